// The control channel of an isolated plug-in against workers that misbehave, and the operations'
// own argument checks on the real worker.
#include "plugins/isolation/isolated_plugin.h"
#include "fixtures/vst3/gain_parameters.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <atomic>
#include <signal.h>
#include <thread>
#include <unistd.h>

using namespace zolv::plugins;

namespace test_isolated_plugin_channel {

PrepareOptions scriptedOptions(const QByteArray &script, quint32 timeoutMs)
{
    qputenv("ZOLV_TEST_WORKER_SCRIPT", script);
    PrepareOptions options;
    options.workerPath = QByteArrayLiteral(ZOLV_SCRIPTED_PLUGIN_WORKER);
    options.modulePath = QByteArrayLiteral(ZOLV_TEST_GAIN_BUNDLE);
    options.classId = zolv::vst3fixture::gain::kGainClassId;
    options.controlTimeoutMs = timeoutMs;
    return options;
}

// The error with how the worker stands, for a failure's message.
QString withWorker(const QString &error, const IsolatedPlugin &plugin)
{
    const IsolatedPlugin::Statistics statistics = plugin.statistics();
    return error + QStringLiteral(" (status %1, worker exit %2 signal %3)")
                       .arg(statistics.status)
                       .arg(statistics.workerExitObserved ? int(statistics.workerExitCode) : -1)
                       .arg(statistics.workerExitSignal);
}

class TestIsolatedPluginChannel : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { qunsetenv("ZOLV_TEST_WORKER_SCRIPT"); }

    void replyWithPreviousSequenceIsProtocolError()
    {
        QString error;
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(scriptedOptions("stale-after-start", 5000), error);
        QVERIFY2(plugin, qPrintable(error));
        QByteArray info;
        QVERIFY(!plugin->info(info, error));
        QCOMPARE(error, QStringLiteral("插件控制协议无效，请使用配套的 Engine 和 Worker"));
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::ProtocolError);
        QCOMPARE(plugin->statistics().faultReason, 5u);
    }

    void silentWorkerTimesOutAndBecomesUnresponsive()
    {
        QString error;
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(scriptedOptions("silent-after-start", 300), error);
        QVERIFY2(plugin, qPrintable(error));
        QByteArray info;
        QVERIFY(!plugin->info(info, error));
        QCOMPARE(error, QStringLiteral("插件控制操作超时、已取消或插件进程失效"));
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::ControlUnresponsive);
        QVERIFY(plugin->controlAvailable()); // not a tolerated time-out
        // Every later exchange is refused without being sent.
        QVERIFY(!plugin->info(info, error));
        QCOMPARE(error, QStringLiteral("插件控制连接超时或已断开，请重新加载插件"));
    }

    // A caller that queries while audio goes on tolerates the time-out: only the control is lost.
    void toleratedTimeOutKeepsTheAudio()
    {
        QString error;
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(scriptedOptions("silent-after-start", 300), error);
        QVERIFY2(plugin, qPrintable(error));
        QByteArray info;
        QVERIFY(!plugin->info(info, error, true));
        QCOMPARE(error, QStringLiteral("插件控制操作超时、已取消或插件进程失效"));
        QVERIFY(!plugin->controlAvailable());
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::Ready);
        QCOMPARE(plugin->readiness(-1), 0);
    }

    // A cancel ends a pending exchange long before its deadline, and records no fault.
    void cancelEndsAPendingExchange()
    {
        QString error;
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(scriptedOptions("silent-after-start", 60000), error);
        QVERIFY2(plugin, qPrintable(error));
        std::thread canceller([&] {
            // The exchange is under way once the control lock is taken; give it a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            plugin->cancel();
        });
        QElapsedTimer clock;
        clock.start();
        QByteArray info;
        const bool answered = plugin->info(info, error);
        canceller.join();
        QVERIFY(!answered);
        QCOMPARE(error, QStringLiteral("插件控制操作超时、已取消或插件进程失效"));
        QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::Cancelled);
        QCOMPARE(plugin->statistics().faultReason, 1u);
        QVERIFY(plugin->controlAvailable());
    }

    void unacknowledgedPauseIsProtocolError()
    {
        QString error;
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(scriptedOptions("no-pause-ack", 5000), error);
        QVERIFY2(plugin, qPrintable(error));
        QByteArray state;
        QVERIFY(!plugin->captureState(state, error));
        QCOMPARE(error, QStringLiteral("插件 Worker 未确认控制暂停，已保持静音"));
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::ProtocolError);
        QCOMPARE(plugin->statistics().faultReason, 5u);
    }

    // A worker killed while a 48 MiB initialize waits in the socket ends the exchange at once,
    // not at the deadline of a minute, and the report carries its death by signal 9.
    void killedWorkerEndsALongTransfer()
    {
        PrepareOptions options = scriptedOptions("no-reading", 60000);
        options.state = QByteArray(kMaxStateBytes, ' ');
        std::atomic<bool> done{false};
        std::thread killer([&] {
            // The worker's pid is the newest child; find it by its script.
            for (int attempt = 0; attempt < 400 && !done.load(); ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const QDir tasks(QStringLiteral("/proc/self/task"));
                for (const QString &task : tasks.entryList(QDir::NoDotAndDotDot | QDir::Dirs)) {
                    QFile list(tasks.filePath(task + QStringLiteral("/children")));
                    if (!list.open(QIODevice::ReadOnly))
                        continue;
                    const QByteArray pid = list.readAll().trimmed();
                    if (!pid.isEmpty()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        ::kill(pid.split(' ').first().toInt(), SIGKILL);
                        return;
                    }
                }
            }
        });
        QElapsedTimer clock;
        clock.start();
        QString error;
        const bool created = bool(IsolatedPlugin::create(options, error));
        done.store(true);
        killer.join();
        QVERIFY(!created);
        // Not the deadline's minute: the worker's end stopped the wait.
        QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(error.contains(QStringLiteral(", exitCode=137, stateBytes=50266112]")), qPrintable(error));
    }

    // The channel carries a payload of exactly 48 MiB; one byte more is refused before the frame's
    // header is written (the worker would leave with code 7 on seeing such a header). The state
    // alone cannot reach the limit, so control characters in the module path, six bytes each in the
    // initialize text, make up the rest; the first start measures the text around them.
    void payloadLimitIsFortyEightMebibytes()
    {
        constexpr qsizetype limit = 50331648;
        const auto start = [](const QByteArray &modulePath, QString &error) {
            PrepareOptions options = scriptedOptions("frame-limit", 20000);
            options.modulePath = modulePath;
            options.state = QByteArray(kMaxStateBytes, ' ');
            return IsolatedPlugin::create(options, error);
        };
        const auto receivedBytes = [](IsolatedPlugin &plugin) {
            QByteArray info;
            QString error;
            if (!plugin.info(info, error))
                return qsizetype(-1);
            return qsizetype(info.mid(info.indexOf(':') + 1).chopped(1).toLongLong());
        };
        // Path bytes that take up `bytes` bytes of the initialize text.
        const auto pathTaking = [](qsizetype bytes) {
            return QByteArray(bytes / 6, '\x01') + QByteArray(bytes % 6, 'a');
        };
        QString error;
        std::unique_ptr<IsolatedPlugin> measured = start("a", error);
        QVERIFY2(measured, qPrintable(error));
        const qsizetype around = receivedBytes(*measured) - 1;
        QVERIFY(around > kMaxStateBytes && limit - around > 6);
        measured.reset();

        std::unique_ptr<IsolatedPlugin> largest = start(pathTaking(limit - around), error);
        QVERIFY2(largest, qPrintable(error));
        QCOMPARE(receivedBytes(*largest), limit);
        QCOMPARE(largest->status(), IsolatedPlugin::Status::Ready);
        largest.reset();

        QVERIFY(!start(pathTaking(limit - around + 1), error));
        QVERIFY2(error.startsWith(QStringLiteral("插件控制数据超过 48 MiB 上限，已拒绝操作 [workerPid=")), qPrintable(error));
        // The worker still runs: no header reached it.
        QVERIFY2(error.contains(QStringLiteral(", exitCode=259, stateBytes=50266112]")), qPrintable(error));
    }

    // A worker killed halfway through a 48 MiB reply of a started instance ends the exchange at
    // once, not at the minute's deadline, and the instance reports the crash with its signal.
    void killedWorkerMidReplyIsCrashed()
    {
        QString error;
        PrepareOptions options = scriptedOptions("die-mid-capture", 60000);
        options.faultFlag = std::make_shared<std::uint8_t>(0);
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(options, error);
        QVERIFY2(plugin, qPrintable(error));
        QElapsedTimer clock;
        clock.start();
        QByteArray state;
        QVERIFY(!plugin->captureState(state, error));
        QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(state.isEmpty());
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::Crashed);
        const IsolatedPlugin::Statistics statistics = plugin->statistics();
        QCOMPARE(int(statistics.status), 4);
        QCOMPARE(statistics.faultReason, 4u);
        QVERIFY(statistics.workerExitObserved);
        QCOMPARE(statistics.workerExitCode, 137u);
        QCOMPARE(statistics.workerExitSignal, 9u);
        QCOMPARE(std::atomic_ref<std::uint8_t>(*options.faultFlag).load(), 1);
        QCOMPARE(plugin->readiness(-1), 3);
        QByteArray info;
        QVERIFY(!plugin->info(info, error));
    }

    // Capturing the state while processing is refused at once by a worker that never announced it:
    // this one would break the protocol on any further exchange.
    void activeSnapshotNeedsTheAnnouncement()
    {
        QString error;
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(scriptedOptions("stale-after-start", 5000), error);
        QVERIFY2(plugin, qPrintable(error));
        QVERIFY(!plugin->supportsActiveStateSnapshot());
        IsolatedPlugin::ActiveStateSnapshot snapshot;
        QVERIFY(!plugin->captureActiveStateSnapshot(snapshot, error));
        QCOMPARE(error, QStringLiteral("插件 Worker 不支持持续处理期间的状态快照"));
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::Ready);
    }

    void cancelEndsControlForGood()
    {
        QString error;
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(scriptedOptions("echo", 5000), error);
        QVERIFY2(plugin, qPrintable(error));
        plugin->cancel();
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::Cancelled);
        QCOMPARE(plugin->readiness(-1), 3);
        QByteArray info;
        QVERIFY(!plugin->info(info, error));
        QCOMPARE(error, QStringLiteral("插件操作已取消"));
        QCOMPARE(plugin->statistics().faultReason, 1u);
    }

    void operationsOnTheRealWorker()
    {
        PrepareOptions options;
        options.workerPath = QByteArrayLiteral(ZOLV_PLUGIN_WORKER);
        options.modulePath = QByteArrayLiteral(ZOLV_TEST_GAIN_BUNDLE);
        options.classId = zolv::vst3fixture::gain::kGainClassId;
        options.initialParameters = {{zolv::vst3fixture::gain::kGain, 0.25}};
        QString error;
        std::unique_ptr<IsolatedPlugin> first = IsolatedPlugin::create(options, error);
        QVERIFY2(first, qPrintable(error));
        QVERIFY(first->supportsActiveStateSnapshot());

        // resume needs a reconfigure before it; reconfigure leaves the instance paused.
        QVERIFY(!first->resume(error));
        QCOMPARE(error, QStringLiteral("恢复音频图前必须完成明确的暂停与重新配置"));
        const std::uint64_t stream = first->streamGeneration();
        QVERIFY2(first->reconfigure(error), qPrintable(error));
        QCOMPARE(first->status(), IsolatedPlugin::Status::Paused);
        QCOMPARE(first->readiness(-1), 2); // silent while paused, kept
        QVERIFY2(first->resume(error), qPrintable(error));
        QCOMPARE(first->status(), IsolatedPlugin::Status::Ready);
        QCOMPARE(first->streamGeneration(), stream + 1);
        QVERIFY(!first->resume(error));

        // The captured state, given to a new instance, is the state that instance captures.
        QByteArray state;
        QVERIFY2(first->captureState(state, error), qPrintable(withWorker(error, *first)));
        QVERIFY(state.startsWith("{\"component\":"));
        QCOMPARE(first->status(), IsolatedPlugin::Status::Ready);
        options.initialParameters.clear();
        options.state = state;
        std::unique_ptr<IsolatedPlugin> second = IsolatedPlugin::create(options, error);
        QVERIFY2(second, qPrintable(error));
        QByteArray restored;
        QVERIFY2(second->captureState(restored, error), qPrintable(withWorker(error, *second)));
        QCOMPARE(restored, state);

        // The exit capture mutes the instance for good.
        QByteArray exitState, exitInfo;
        QVERIFY2(second->captureExitState(exitState, exitInfo, error), qPrintable(withWorker(error, *second)));
        QCOMPARE(exitState, state);
        QVERIFY(exitInfo.contains("\"parameters\""));
        QCOMPARE(second->status(), IsolatedPlugin::Status::HistoryInvalidated);
        QCOMPARE(second->readiness(-1), 3);
        QVERIFY(!second->setParameter(zolv::vst3fixture::gain::kGain, 0.5, 0, error));
        QCOMPARE(error, QStringLiteral("插件音频历史已失效，请重新加载插件"));
    }

    void parameterOffsetsStayInsideTheQuantum()
    {
        PrepareOptions options;
        options.workerPath = QByteArrayLiteral(ZOLV_PLUGIN_WORKER);
        options.modulePath = QByteArrayLiteral(ZOLV_TEST_GAIN_BUNDLE);
        options.classId = zolv::vst3fixture::gain::kGainClassId;
        options.quantumFrames = 64;
        options.initialParameters = {{zolv::vst3fixture::gain::kGain, 0.5}};
        QString error;
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(options, error);
        QVERIFY2(plugin, qPrintable(error));
        const QString refused = QStringLiteral("插件归一化参数值或处理块内偏移无效，未应用更改");
        QVERIFY(!plugin->setParameter(zolv::vst3fixture::gain::kGain, 0.25, 64, error));
        QCOMPARE(error, refused);
        QVERIFY(!plugin->setParameter(zolv::vst3fixture::gain::kGain, 0.25, -1, error));
        QCOMPARE(error, refused);
        QVERIFY(!plugin->setParameter(zolv::vst3fixture::gain::kGain, 1.5, 0, error));
        QCOMPARE(error, refused);
        QVERIFY2(plugin->setParameter(zolv::vst3fixture::gain::kGain, 0.25, 63, error), qPrintable(error));
        QByteArray info;
        QVERIFY2(plugin->info(info, error), qPrintable(error));
        QVERIFY(info.contains("\"parameters\""));
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::Ready);
    }
};

} // namespace test_isolated_plugin_channel

QTEST_GUILESS_MAIN(test_isolated_plugin_channel::TestIsolatedPluginChannel)
#include "test_isolated_plugin_channel.moc"
