// The shell against the real engine program, started by the Backend in this test's own folders over
// a simulated world: what a new user's first launch shows, the mini console's controls, the restart
// that a restart-required fault asks for, and the word the window gives after the engine came back.

#include "apps/desktop/shortcuts/hotkeys.h"
#include "apps/desktop/app/screenshot_compare.h"
#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_test_homes.h"
#include "apps/desktop/window_items.h"
#include "apps/desktop/workspace/workspace_window.h"

#include <QFile>
#include <QFileInfo>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <csignal>

namespace test_shell_engine {

using zolv::desktop::Backend;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kBaselineFolder = QStringLiteral(ZOLV_BASELINE_DIR);
constexpr int kEngineWaitMs = 30000;

QJsonObject endpoint(const QString &id, const QString &name, bool capture, int channels)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("flow"), capture ? QStringLiteral("capture") : QStringLiteral("render")},
                       {QStringLiteral("mixFormat"), QJsonObject{{QStringLiteral("rate"), 48000}, {QStringLiteral("channels"), channels}}}};
}

// Gone, or a zombie that nobody in this container reaps yet.
bool processEnded(qint64 pid)
{
    if (::kill(pid_t(pid), 0) != 0)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end > 0 && line.size() > end + 2 && line.at(end + 2) == 'Z';
}

bool endEngine(qint64 pid, int signal = SIGKILL)
{
    if (pid <= 0 || processEnded(pid))
        return true;
    ::kill(pid_t(pid), signal);
    return QTest::qWaitFor([pid] { return processEnded(pid); }, kEngineWaitMs);
}

// Asks the engine to quit in order and waits for its end. A killed engine may have been inside a
// routing write (a scene save after the last change, for one): its successor in the same home then
// finds the write's pending marker and refuses to start audio. What is left running after a quit
// that did not end is killed, and the quit counts as failed.
bool quitEngine(qint64 pid)
{
    if (endEngine(pid, SIGTERM))
        return true;
    endEngine(pid);
    return false;
}

// The engine's settings in the test's home hold no routing write that did not finish.
bool routingWriteFinished()
{
    const QSettings engineSettings(QStringLiteral("Zolv"), QStringLiteral("Engine"));
    return !engineSettings.contains(QStringLiteral("devices/routingWritePendingV1"));
}

// The start controller's request records that are held (an unanswered or parked request).
QString heldRecords(const QObject *controller)
{
    QStringList held;
    for (const char *name : {"pendingStartRequest", "pendingDeviceRestart", "pendingMonitorSelect", "autoStartRetry",
                             "autoStartDeclarationWait", "pendingPermissionStart"}) {
        const QVariant value = controller->property(name);
        if (value.value<QJSValue>().isObject() || value.metaType() == QMetaType::fromType<QVariantMap>())
            held.append(QString::fromLatin1(name));
    }
    return held.isEmpty() ? QStringLiteral("none") : held.join(QLatin1Char(' '));
}

// The main window on a Backend that starts the engine program when it finds none; no automatic
// audio start, so each test decides when audio starts.
struct EngineShell
{
    Backend backend;
    zolv::desktop::Hotkeys hotkeys{false};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    EngineShell()
    {
        backend.setEngineLaunch({kEnginePath, {}});
        if ((window = workspace_window::loadMainWindow(engine, &backend, &hotkeys)))
            window->resize(1280, 800);
    }
    QObject *item(const char *name) const { return windowItem(window, QString::fromLatin1(name)); }
    QObject *miniItem(const char *name) const
    {
        auto *mini = qobject_cast<QQuickWindow *>(item("miniConsole"));
        return mini ? windowItem(mini, QString::fromLatin1(name)) : nullptr;
    }
    QString text(const char *name) const { return item(name)->property("text").toString(); }
    QString status() const { return text("audioSafetyStatus"); }
    QVariant state(const QString &path) const
    {
        QVariant value = backend.stateValue(path.section(QLatin1Char('.'), 0, 0));
        for (const QString &member : path.section(QLatin1Char('.'), 1).split(QLatin1Char('.'), Qt::SkipEmptyParts))
            value = value.toMap().value(member);
        return value;
    }
    QVariantList listed(const char *property) const
    {
        return item("routingController")->property(property).value<QJSValue>().toVariant().toList();
    }
    bool restartRequired() const { return backend.audioSafety().value(QStringLiteral("restartRequired")).toBool(); }
    qint64 enginePid() const { return backend.stateValue(QStringLiteral("enginePid")).toLongLong(); }
    bool connectAndWait()
    {
        backend.connectToEngine(true);
        return QTest::qWaitFor([this] { return backend.stateReady(); }, kEngineWaitMs);
    }
    // Starts audio from the devices dialog; what stood in the way when it did not.
    QString startAudio()
    {
        QMetaObject::invokeMethod(window, "openDevicesDialog");
        QObject *dialog = item("deviceSettingsDialog");
        if (!dialog)
            return QStringLiteral("no devices dialog");
        QObject *button = item("audioToggleButton");
        if (!QTest::qWaitFor([button] { return button->property("enabled").toBool(); }, kEngineWaitMs)
            || button->property("text").toString() != QStringLiteral("启动音频"))
            return QStringLiteral("the start button: \"%1\", enabled %2; status \"%3\"")
                .arg(button->property("text").toString())
                .arg(button->property("enabled").toBool())
                .arg(status());
        // What the engine answered after the click, for the message below.
        QStringList answers;
        const QMetaObject::Connection answered = QObject::connect(
            &backend, &Backend::commandFinished, [&answers](quint64, const QString &op, bool ok, const QString &error, const QVariantMap &) {
                answers.append(QStringLiteral("%1 %2 \"%3\"").arg(op, ok ? QStringLiteral("ok") : QStringLiteral("refused"), error));
            });
        QMetaObject::invokeMethod(button, "clicked");
        const bool running = QTest::qWaitFor([this] { return status() == QStringLiteral("音频运行已就绪"); }, kEngineWaitMs);
        QObject::disconnect(answered);
        QMetaObject::invokeMethod(dialog, "close");
        if (running)
            return QString();
        QObject *controller = item("audioStartController");
        return QStringLiteral("status \"%1\", error \"%2\", start error \"%5\", held %6, answers [%7], running %3, audio safety %4")
            .arg(status(), backend.error())
            .arg(backend.stateValue(QStringLiteral("running")).toBool())
            .arg(QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(backend.audioSafety())).toJson(QJsonDocument::Compact)))
            .arg(controller->property("deviceError").toString())
            .arg(heldRecords(controller))
            .arg(answers.join(QStringLiteral("; ")));
    }
};

// Every shown glyph under the item has drawn (glyphs draw on a later frame).
bool glyphsDrawn(const QQuickItem *under)
{
    const QVariant drawn = under->property("drawn");
    if (under->isVisible() && drawn.isValid() && !drawn.toBool())
        return false;
    const QList<QQuickItem *> children = under->childItems();
    return std::all_of(children.begin(), children.end(), [](const QQuickItem *child) { return glyphsDrawn(child); });
}

} // namespace

class TestShellEngine : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    qint64 m_enginePid = 0;

    // Each test meets an engine of its own start, in a home that the engine before it left in order;
    // what went wrong otherwise.
    QString endRunningEngine()
    {
        if (!quitEngine(std::exchange(m_enginePid, 0)))
            return QStringLiteral("the engine before did not quit when asked");
        if (!routingWriteFinished())
            return QStringLiteral("the engine before left a routing write unfinished");
        return QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(useEngineHome(m_home.path()));
        QJsonObject microphone = endpoint(QStringLiteral("mic-a"), QStringLiteral("麦克风 A"), true, 1);
        microphone.insert(QStringLiteral("capture"), QJsonObject{{QStringLiteral("source"), QStringLiteral("sine")},
                                                                 {QStringLiteral("frequency"), 1000.0},
                                                                 {QStringLiteral("amplitude"), 0.5}});
        const QJsonObject world{{QStringLiteral("endpoints"),
                                 QJsonArray{microphone, endpoint(QStringLiteral("monitor"), QStringLiteral("监听耳机"), false, 2),
                                            endpoint(QStringLiteral("live"), QStringLiteral("直播输出"), false, 2)}}};
        QFile file(m_home.filePath(QStringLiteral("world.json")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(world).toJson()) > 0);
        file.close();
        qputenv("ZOLV_AUDIO_WORLD", QFile::encodeName(file.fileName()));
    }

    void cleanupTestCase() { endRunningEngine(); }

    // A new profile opens on the node view with the engine's first channels and output groups, as
    // the baseline shows it.
    void firstLaunchOpensOnTheNodeView()
    {
        EngineShell shell;
        QVERIFY(shell.window);
        shell.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(shell.window));
        QCOMPARE(shell.window->property("workspaceSkin").toString(), QStringLiteral("nodes"));
        QVERIFY(shell.connectAndWait());
        m_enginePid = shell.enginePid();
        QTRY_COMPARE_WITH_TIMEOUT(shell.status(), QStringLiteral("音频已停止"), kEngineWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!shell.listed("channels").isEmpty() && !shell.listed("mixes").isEmpty(), kEngineWaitMs);
        QVERIFY(!shell.item("routeMatrix")->property("visible").toBool());
        QVERIFY(shell.item("nodeWorkspace") && shell.item("nodeWorkspace")->property("visible").toBool());
        QVERIFY(shell.item("nodeWorkspaceButton")->property("enabled").toBool());
        QVERIFY(QTest::qWaitFor([&] { return glyphsDrawn(shell.window->contentItem()); }));
        QTest::qWait(300);
        const QString mismatch = screenshotMismatch(shell.window->grabWindow(), kBaselineFolder + QStringLiteral("/first-launch.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // The mini console's microphone and monitor controls send what the main window sends: each change
    // reaches the engine and shows in the console from the next push.
    void miniConsoleDrivesTheEngine()
    {
        EngineShell shell;
        QVERIFY(shell.window);
        QVERIFY(shell.connectAndWait());
        m_enginePid = shell.enginePid();
        shell.window->setProperty("compactMode", true);
        QTRY_VERIFY(shell.item("miniConsole")->property("visible").toBool());
        QObject *micButton = shell.miniItem("miniAction_mic");
        QObject *micGain = shell.miniItem("miniMicrophoneGain");
        QObject *micCard = shell.miniItem("miniMicrophoneCard");
        QVERIFY(micButton && micGain && micCard);
        // Without a bound (or sounding) microphone the console has none to offer.
        QCOMPARE(micButton->property("text").toString(), QStringLiteral("无可用麦克风"));
        QVERIFY(!micGain->property("enabled").toBool());
        QVERIFY(shell.backend.command(QStringLiteral("sourceInputBind"),
                                      {{QStringLiteral("sourceId"), QStringLiteral("source-mic")},
                                       {QStringLiteral("endpointId"), QString::fromLatin1(QByteArray("mic-a").toBase64())},
                                       {QStringLiteral("left"), 0},
                                       {QStringLiteral("right"), 0}}) != 0);
        QTRY_VERIFY_WITH_TIMEOUT(micGain->property("enabled").toBool(), kEngineWaitMs);
        const QVariantMap channel = shell.item("miniConsole")->property("microphone").value<QJSValue>().toVariant().toMap();
        QVERIFY(!channel.value(QStringLiteral("id")).toString().isEmpty());
        QCOMPARE(micButton->property("text").toString(), channel.value(QStringLiteral("name")).toString());

        QVERIFY(!shell.state(QStringLiteral("micMuted")).toBool());
        QMetaObject::invokeMethod(micButton, "clicked");
        QTRY_VERIFY_WITH_TIMEOUT(shell.state(QStringLiteral("micMuted")).toBool(), kEngineWaitMs);
        QTRY_VERIFY(micCard->property("warning").toBool());
        QVERIFY(micButton->property("warning").toBool());

        const auto channelGain = [&] {
            for (const QVariant &entry : shell.state(QStringLiteral("session.channels")).toList()) {
                if (entry.toMap().value(QStringLiteral("id")) == channel.value(QStringLiteral("id")))
                    return entry.toMap().value(QStringLiteral("gainDb"));
            }
            return QVariant();
        };
        QMetaObject::invokeMethod(micGain, "edited", Q_ARG(double, 0.5));
        QTRY_VERIFY_WITH_TIMEOUT(std::fabs(channelGain().toDouble() - 20.0 * std::log10(0.5)) < 1e-6, kEngineWaitMs);
        QTRY_VERIFY(std::fabs(micGain->property("stateValue").toDouble() - 0.5) < 1e-6);

        QObject *monitorMute = shell.miniItem("miniMix_mix-monitorMute");
        QObject *monitorGain = shell.miniItem("miniMix_mix-monitorGain");
        QObject *monitorCard = shell.miniItem("miniMix_mix-monitor");
        QVERIFY(monitorMute && monitorGain && monitorCard);
        QVERIFY(!shell.state(QStringLiteral("previewSelection.muted")).toBool());
        QMetaObject::invokeMethod(monitorMute, "clicked");
        QTRY_VERIFY_WITH_TIMEOUT(shell.state(QStringLiteral("previewSelection.muted")).toBool(), kEngineWaitMs);
        QTRY_VERIFY(monitorCard->property("warning").toBool());
        QCOMPARE(monitorMute->property("text").toString(), QStringLiteral("取消输出静音"));
        QMetaObject::invokeMethod(monitorGain, "edited", Q_ARG(double, 0.25));
        QTRY_VERIFY_WITH_TIMEOUT(std::fabs(shell.state(QStringLiteral("previewSelection.gainDb")).toDouble() - 20.0 * std::log10(0.25)) < 1e-6,
                                 kEngineWaitMs);
        QTRY_VERIFY(std::fabs(monitorGain->property("stateValue").toDouble() - 0.25) < 1e-6);

        QMetaObject::invokeMethod(shell.miniItem("miniAction_main"), "clicked");
        QTRY_VERIFY(!shell.window->property("compactMode").toBool());
    }

    // An engine whose fault requires a restart is left through the one action offered: the Backend
    // shuts it down, starts the next one as one counted relaunch, the status line tells of the new
    // engine and audio starts again.
    void restartRequiredIsLeftByRestartingTheEngine()
    {
        const QString notEnded = endRunningEngine();
        QVERIFY2(notEnded.isEmpty(), qPrintable(notEnded));
        const QString marker = m_home.filePath(QStringLiteral("restart-required.mark"));
        QFile markerFile(marker);
        QVERIFY(markerFile.open(QIODevice::WriteOnly));
        markerFile.close();
        qputenv("ZOLV_TEST_RESTART_REQUIRED_MARKER", QFile::encodeName(marker));
        // The engines of the later tests start without the fault, however this one ends.
        const auto unsetMarker = qScopeGuard([] { qunsetenv("ZOLV_TEST_RESTART_REQUIRED_MARKER"); });

        EngineShell shell;
        QVERIFY(shell.window);
        QVERIFY(shell.connectAndWait());
        const qint64 faultedPid = shell.enginePid();
        m_enginePid = faultedPid;
        QVERIFY(!QFile::exists(marker));
        QTRY_VERIFY_WITH_TIMEOUT(shell.restartRequired(), kEngineWaitMs);
        QTRY_COMPARE(shell.status(), QStringLiteral("音频已保持静音，需重启引擎"));

        QMetaObject::invokeMethod(shell.window, "openDevicesDialog");
        QObject *dialog = shell.item("deviceSettingsDialog");
        QVERIFY(dialog);
        QObject *button = shell.item("audioToggleButton");
        QTRY_COMPARE(button->property("text").toString(), QStringLiteral("重新启动音频引擎"));
        QTRY_VERIFY(button->property("enabled").toBool());

        // The relaunch count, read while the restart runs: one start, and none by the reconnect step.
        quint32 mostRelaunches = 0;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] { mostRelaunches = std::max(mostRelaunches, shell.backend.relaunchCount()); });
        watch.start(5);
        QMetaObject::invokeMethod(button, "clicked");
        QVERIFY(shell.backend.engineRestarting());
        QTRY_VERIFY_WITH_TIMEOUT(!shell.backend.connected(), kEngineWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(shell.backend.stateReady() && shell.enginePid() != faultedPid, kEngineWaitMs);
        m_enginePid = shell.enginePid();
        QVERIFY(processEnded(faultedPid));
        QVERIFY(!shell.restartRequired());
        watch.stop();
        QCOMPARE(mostRelaunches, quint32(1));
        QVERIFY(!shell.backend.engineRestarting());
        QTRY_COMPARE_WITH_TIMEOUT(shell.status(), QStringLiteral("音频引擎已重新启动 · 音频已停止"), kEngineWaitMs);
        // Still one engine after the reconnect step's spacing has passed.
        QTest::qWait(int(Backend::kRelaunchSpacingMs) + 1000);
        QCOMPARE(shell.enginePid(), m_enginePid);
        QVERIFY(shell.backend.connected());

        QMetaObject::invokeMethod(dialog, "close");
        const QString notStarted = shell.startAudio();
        QVERIFY2(notStarted.isEmpty(), qPrintable(notStarted));
    }

    // An engine that ended is started again by the Backend; the window says once that it was
    // restarted, and no longer after audio ran again.
    void relaunchedEngineIsToldOnce()
    {
        const QString notEnded = endRunningEngine();
        QVERIFY2(notEnded.isEmpty(), qPrintable(notEnded));
        EngineShell shell;
        QVERIFY(shell.window);
        QVERIFY(shell.connectAndWait());
        const qint64 first = shell.enginePid();
        m_enginePid = first;
        QTRY_COMPARE_WITH_TIMEOUT(shell.status(), QStringLiteral("音频已停止"), kEngineWaitMs);

        QVERIFY(endEngine(first));
        QTRY_VERIFY_WITH_TIMEOUT(shell.backend.stateReady() && shell.enginePid() != first, kEngineWaitMs);
        m_enginePid = shell.enginePid();
        QTRY_COMPARE_WITH_TIMEOUT(shell.status(), QStringLiteral("音频引擎已重新启动 · 音频已停止"), kEngineWaitMs);
        const QString notStarted = shell.startAudio();
        QVERIFY2(notStarted.isEmpty(), qPrintable(notStarted));
        QMetaObject::invokeMethod(shell.window, "openDevicesDialog");
        QObject *dialog = shell.item("deviceSettingsDialog");
        QVERIFY(dialog);
        QMetaObject::invokeMethod(shell.item("audioToggleButton"), "clicked");
        QTRY_COMPARE_WITH_TIMEOUT(shell.status(), QStringLiteral("音频已停止"), kEngineWaitMs);
    }

    // A routing write that an ended engine left unfinished: the next engine keeps the stored routing
    // and refuses to start audio, and the devices dialog says why at the click.
    void unfinishedRoutingWriteRefusesTheStart()
    {
        const QString notEnded = endRunningEngine();
        QVERIFY2(notEnded.isEmpty(), qPrintable(notEnded));
        const auto removeMarker = qScopeGuard([] {
            QSettings(QStringLiteral("Zolv"), QStringLiteral("Engine")).remove(QStringLiteral("devices/routingWritePendingV1"));
        });
        {
            QSettings engineSettings(QStringLiteral("Zolv"), QStringLiteral("Engine"));
            engineSettings.setValue(QStringLiteral("devices/routingWritePendingV1"), true);
            engineSettings.sync();
            QCOMPARE(engineSettings.status(), QSettings::NoError);
        }
        QVERIFY(!routingWriteFinished());

        EngineShell shell;
        QVERIFY(shell.window);
        QVERIFY(shell.connectAndWait());
        m_enginePid = shell.enginePid();
        QTRY_COMPARE_WITH_TIMEOUT(shell.status(), QStringLiteral("音频已停止"), kEngineWaitMs);
        QMetaObject::invokeMethod(shell.window, "openDevicesDialog");
        QObject *dialog = shell.item("deviceSettingsDialog");
        QVERIFY(dialog);
        QObject *button = shell.item("audioToggleButton");
        QTRY_VERIFY_WITH_TIMEOUT(button->property("enabled").toBool(), kEngineWaitMs);
        QCOMPARE(button->property("text").toString(), QStringLiteral("启动音频"));
        QMetaObject::invokeMethod(button, "clicked");
        QObject *controller = shell.item("audioStartController");
        QTRY_COMPARE_WITH_TIMEOUT(controller->property("errorText").toString(),
                                  QStringLiteral("上次设备绑定保存未完成，已保留配置并关闭自动启动"), kEngineWaitMs);
        QVERIFY(!shell.backend.stateValue(QStringLiteral("running")).toBool());
        QCOMPARE(shell.status(), QStringLiteral("音频已停止"));
    }
};

} // namespace test_shell_engine

QTEST_MAIN(test_shell_engine::TestShellEngine)
#include "test_shell_engine.moc"
