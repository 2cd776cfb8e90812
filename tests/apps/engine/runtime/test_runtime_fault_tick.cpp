// The Runtime's device tick over its neighbours' seams: their periodic steps run in the tick's order,
// and an application capture that ended is restarted through the capture pump.

#include "bound_runtime.h"
#include "core/session/document/default_session_document.h"
#include "fixtures/session_document_edits.h"

#include <QJsonDocument>

#include <QMutex>
#include <QTemporaryDir>
#include <QTest>

namespace test_runtime_fault_tick {

using namespace zolv::engine;
using namespace fixture;

namespace {

// Warnings that start with a prefix, from any thread.
struct WarningCapture {
    explicit WarningCapture(QString prefix)
        : prefix(std::move(prefix))
    {
        instance = this;
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
            QMutexLocker lock(&instance->mutex);
            if (type == QtWarningMsg && message.startsWith(instance->prefix))
                instance->lines.append(message);
        });
    }
    ~WarningCapture()
    {
        qInstallMessageHandler(previous);
        instance = nullptr;
    }
    QStringList taken()
    {
        QMutexLocker lock(&mutex);
        return std::exchange(lines, {});
    }
    static inline WarningCapture *instance = nullptr;
    QtMessageHandler previous = nullptr;
    QString prefix;
    QMutex mutex;
    QStringList lines;
};

} // namespace

class TestRuntimeFaultTick : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    BoundRuntime m_bound;

    // The fakes' calls in order; a member, so that it outlives the Runtime the fakes live in.
    CallLog m_log;

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_directory.path())); }
    void cleanup() { m_bound.reset(); }

    // System route, tuning, plug-in queue, then whether the engine is ready: with audio stopped and
    // with audio running.
    void neighbourStepsRunInTheTickOrder()
    {
        CallLog &log = m_log;
        m_bound.make([&](SeamFakes &fakes) {
            fakes.externalSources->log = &log;
            fakes.tuning->log = &log;
            fakes.plugins->log = &log;
            // A scene save in the tick would show as a write of the scene keys.
            fakes.settings->onWrite = [&log](const QString &key) {
                if (key.startsWith(QLatin1String("panelScenes/")))
                    log.note(QStringLiteral("write ") + key);
            };
            fakes.services->log = &log;
        });
        m_bound.bench.hold(RuntimeTimer::PeriodicTick);
        const auto tickSteps = [&] {
            log.entries.clear();
            m_bound.bench.fire(RuntimeTimer::PeriodicTick);
            return log.entries;
        };
        const QStringList order{QStringLiteral("pollSystemRoute"), QStringLiteral("pollTuning"),
                                QStringLiteral("drainControlQueue")};
        const QStringList stopped = order + QStringList{QStringLiteral("setEngineReady(false)"), QStringLiteral("syncMonitorMute")};
        QCOMPARE(tickSteps(), stopped);
        QVERIFY(m_bound.startHeadphonePlan());
        const QStringList running = order + QStringList{QStringLiteral("setEngineReady(true)"), QStringLiteral("syncMonitorMute")};
        QCOMPARE(tickSteps(), running);
    }

    // The external sources report the capture's loopback state; an ended or failed capture of an
    // application selection is logged and queued once, restarted by the pump, and queued again by
    // the next tick if it is still ended. A process-tree selection recovers on its own path.
    void endedApplicationCaptureIsRestarted_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("processTree");
        QTest::addColumn<QString>("logged");
        QTest::newRow("ended") << 5 << false << QStringLiteral("ended");
        QTest::newRow("error") << 4 << false << QStringLiteral("error");
        QTest::newRow("capturing") << 2 << false << QString();
        QTest::newRow("process tree, ended") << 5 << true << QString();
    }
    void endedApplicationCaptureIsRestarted()
    {
        QFETCH(int, state);
        QFETCH(bool, processTree);
        QFETCH(QString, logged);
        const QString selection = QStringLiteral("/usr/bin/player");
        FakeExternalSources *sources = nullptr;
        // The scene's document names the music source's program, which makes it the selection.
        Runtime &runtime = m_bound.make(
            [&](SeamFakes &fakes) { sources = fakes.externalSources.get(); },
            [&](QSettings &stored) {
                QJsonObject document = zolv::session::defaultSessionDocument();
                fixture::editEntry(document, "sources", "source-music",
                                   [&](QJsonObject &source) { source.insert("identity", selection); });
                stored.setValue("panelScenes/v5/workspace",
                                QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)));
            });
        m_bound.bench.hold(RuntimeTimer::PeriodicTick);
        QVERIFY(m_bound.startHeadphonePlan());
        // The commit's own source scan restarts every selected capture once; let it finish.
        QTRY_VERIFY_WITH_TIMEOUT(!m_bound.bench.active(RuntimeTimer::ApplicationCapturePump)
                                     && runtime.pendingApplicationCaptures().isEmpty(), 10000);
        m_bound.bench.hold(RuntimeTimer::ApplicationCapturePump);
        sources->refreshedCaptures.clear();

        WarningCapture warnings(QStringLiteral("Zolv fast recover app source"));
        sources->captureStates[QStringLiteral("source-music")] = state;
        if (processTree)
            sources->processTreeKeys = QStringList{selection};
        m_bound.bench.fire(RuntimeTimer::PeriodicTick);
        m_bound.bench.fire(RuntimeTimer::PeriodicTick);
        const QStringList expected =
            logged.isEmpty() ? QStringList() : QStringList{QStringLiteral("Zolv fast recover app source \"source-music\" ") + logged};
        QCOMPARE(warnings.taken(), expected);
        QCOMPARE(m_bound.bench.active(RuntimeTimer::ApplicationCapturePump), !logged.isEmpty());
        if (logged.isEmpty())
            return;
        QCOMPARE(runtime.pendingApplicationCaptures(), QStringList{QStringLiteral("source-music")});
        m_bound.bench.fire(RuntimeTimer::ApplicationCapturePump);
        QCOMPARE(sources->refreshedCaptures, QStringList{QStringLiteral("source-music")});
        QVERIFY(!m_bound.bench.active(RuntimeTimer::ApplicationCapturePump));
        m_bound.bench.fire(RuntimeTimer::PeriodicTick);
        QCOMPARE(warnings.taken(), expected);
    }
};

} // namespace test_runtime_fault_tick

QTEST_MAIN(test_runtime_fault_tick::TestRuntimeFaultTick)
#include "test_runtime_fault_tick.moc"
