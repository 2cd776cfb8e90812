// The devices dialog after a device save that an earlier engine left unfinished, against the real
// engine program on a private sound server: "保留已保存的设备" resumes the stored routing and audio
// starts; with stored output bindings that do not read only "重新选择设备" is offered, and audio
// starts on the devices chosen again; a different stored fault shows neither action.
//
// The sound server is the test world's PulseAudio server (`World`); a PipeWire world can take its
// place once the fixtures have one.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_sound_server.h"
#include "apps/desktop/desktop_test_homes.h"

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "fixtures/pulse_test_world.h"
#include "fixtures/process_runs.h"
#include "fixtures/test_services.h"

#include <csignal>
#include <functional>
#include <memory>

namespace test_interrupted_routing_sound_server {

using zolv::desktop::Backend;
using World = zolv::testing::PulseTestWorld;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr int kEngineWaitMs = 60000;
const QString kMarker = QStringLiteral("devices/routingWritePendingV1");

QString endpointId(const char *endpoint)
{
    return QString::fromLatin1(QByteArray(endpoint).toBase64());
}

// The main window over a Backend that starts the engine on the server.
struct Desk
{
    Backend backend;
    QQmlApplicationEngine engine;
    QObject *window = nullptr;
    QObject *controller = nullptr;
    qint64 enginePid = 0;

    Desk()
    {
        backend.setEngineLaunch({kEnginePath, {QStringLiteral("--audio-host"), QStringLiteral("server")}});
        engine.rootContext()->setContextProperty(QStringLiteral("backend"), &backend);
        engine.rootContext()->setContextProperty(QStringLiteral("systemTrayAvailable"), false);
        engine.load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
        if (engine.rootObjects().isEmpty())
            return;
        window = engine.rootObjects().constFirst();
        window->setProperty("autoStartEnabled", false);
        controller = item("audioStartController");
    }
    ~Desk()
    {
        if (enginePid > 0) {
            ::kill(pid_t(enginePid), SIGKILL);
            QTest::qWaitFor([this] { return !zolv::testing::processRuns(pid_t(enginePid)); }, kEngineWaitMs);
        }
    }
    QObject *item(const char *name) const { return window->findChild<QObject *>(QString::fromLatin1(name)); }
    bool shown(const char *name) const
    {
        QObject *found = item(name);
        return found && found->property("visible").toBool();
    }
    QString text(const char *name) const { return item(name)->property("text").toString(); }
    bool running() const { return backend.stateValue(QStringLiteral("running")).toBool(); }
    bool listed(const char *list, const QString &id) const
    {
        for (const QVariant &entry : controller->property(list).toList())
            if (entry.toMap().value(QStringLiteral("id")).toString() == id)
                return true;
        return false;
    }
    // Connected, its state read and the server's devices listed, with the devices dialog open.
    bool open()
    {
        backend.connectToEngine(true);
        if (!QTest::qWaitFor([this] { return backend.stateReady(); }, kEngineWaitMs))
            return false;
        enginePid = backend.stateValue(QStringLiteral("enginePid")).toLongLong();
        QMetaObject::invokeMethod(window, "openDevicesDialog");
        return item("deviceSettingsDialog")
            && QTest::qWaitFor([this] { return listed("microphoneInputs", endpointId("pulse:source:microphone"))
                                               && listed("localOutputs", endpointId("pulse:sink:speakers")); },
                               kEngineWaitMs);
    }
    void chooseWorldDevices() const
    {
        QMetaObject::invokeMethod(controller, "selectAudioDevice", Q_ARG(QVariant, QStringLiteral("input")),
                                  Q_ARG(QVariant, endpointId("pulse:source:microphone")));
        QMetaObject::invokeMethod(controller, "selectAudioDevice", Q_ARG(QVariant, QStringLiteral("monitor")),
                                  Q_ARG(QVariant, endpointId("pulse:sink:speakers")));
    }
    bool click(const char *name) const
    {
        QObject *button = item(name);
        if (!button || !QTest::qWaitFor([button] { return button->property("enabled").toBool(); }, kEngineWaitMs))
            return false;
        QMetaObject::invokeMethod(button, "clicked");
        return true;
    }
    // Audio started with the dialog's button, then stopped again.
    bool startAndStop()
    {
        if (!click("audioToggleButton") || !QTest::qWaitFor([this] { return running(); }, kEngineWaitMs))
            return false;
        backend.command(QStringLiteral("stop"), {});
        return QTest::qWaitFor([this] { return !running(); }, kEngineWaitMs);
    }
};

// The engine's settings in the test's home, changed by hand while no engine runs.
void changeEngineSettings(const std::function<void(QSettings &)> &change)
{
    QSettings settings(QStringLiteral("Zolv"), QStringLiteral("Engine"));
    change(settings);
    settings.sync();
}

bool markerStored()
{
    return QSettings(QStringLiteral("Zolv"), QStringLiteral("Engine")).contains(kMarker);
}

} // namespace

class TestInterruptedRoutingSoundServer : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    World m_world;

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        bool skipped = false;
        const QString failure = startDesktopSoundServer(m_world, m_home.path(), 1000.0, 0.25f, 120, skipped);
        if (skipped)
            ZOLV_SKIP_WITHOUT_SERVICE(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // A first run stores the world's devices as the routing every case starts from.
        Desk desk;
        QVERIFY(desk.window);
        QVERIFY(desk.open());
        desk.chooseWorldDevices();
        QVERIFY(desk.startAndStop());
        QVERIFY(QSettings(QStringLiteral("Zolv"), QStringLiteral("Engine")).contains(QStringLiteral("devices/bindingsV1")));
    }

    void cleanupTestCase() { m_world.stopFeeding(); }

    // The marker beside routing that reads back: both actions; keeping the saved devices clears the
    // notice and the marker, and audio starts with the dialog's button.
    void keepingTheSavedDevicesStartsAudio()
    {
        changeEngineSettings([](QSettings &settings) { settings.setValue(kMarker, true); });
        Desk desk;
        QVERIFY(desk.window);
        QVERIFY(desk.open());
        QTRY_VERIFY_WITH_TIMEOUT(desk.shown("interruptedRoutingNotice"), kEngineWaitMs);
        QVERIFY(desk.shown("keepSavedDevicesButton"));
        QVERIFY(desk.shown("chooseDevicesAnewButton"));
        QCOMPARE(desk.text("keepSavedDevicesButton"), QStringLiteral("保留已保存的设备"));
        QCOMPARE(desk.text("chooseDevicesAnewButton"), QStringLiteral("重新选择设备"));

        QVERIFY(desk.click("keepSavedDevicesButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!desk.shown("interruptedRoutingNotice"), kEngineWaitMs);
        QVERIFY(!markerStored());
        QVERIFY(desk.startAndStop());
    }

    // Stored output bindings that do not read: the notice says why, keeping is not offered, and
    // audio starts on the devices chosen again, whose save removes the marker.
    void choosingAgainReplacesBindingsThatDoNotRead()
    {
        changeEngineSettings([](QSettings &settings) {
            const QByteArray whole = settings.value(QStringLiteral("devices/bindingsV1")).toByteArray();
            settings.setValue(QStringLiteral("devices/bindingsV1"), whole.left(whole.size() / 2));
            settings.setValue(kMarker, true);
        });
        Desk desk;
        QVERIFY(desk.window);
        QVERIFY(desk.open());
        QTRY_VERIFY_WITH_TIMEOUT(desk.shown("interruptedRoutingNotice"), kEngineWaitMs);
        QVERIFY(!desk.shown("keepSavedDevicesButton"));
        QVERIFY2(desk.text("keepSavedDevicesRefusal").startsWith(QStringLiteral("输出绑定读取失败，原配置未覆盖：")),
                 qPrintable(desk.text("keepSavedDevicesRefusal")));

        QVERIFY(desk.click("chooseDevicesAnewButton"));
        QTRY_VERIFY(desk.controller->property("choosingDevicesAnew").toBool());
        desk.chooseWorldDevices();
        QVERIFY(desk.click("audioToggleButton"));
        QTRY_VERIFY_WITH_TIMEOUT(desk.running(), kEngineWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!markerStored(), kEngineWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!desk.shown("interruptedRoutingNotice"), kEngineWaitMs);
        desk.backend.command(QStringLiteral("stop"), {});
        QTRY_VERIFY_WITH_TIMEOUT(!desk.running(), kEngineWaitMs);
    }

    // A stored fault of another kind (an invalid initialised flag) keeps its own notice: neither
    // action is shown.
    void anotherStoredFaultShowsNeitherAction()
    {
        changeEngineSettings([](QSettings &settings) {
            settings.setValue(QStringLiteral("devices/routingInitializedV1"), QStringLiteral("TRUE"));
        });
        const auto restore = qScopeGuard([] {
            changeEngineSettings([](QSettings &settings) { settings.setValue(QStringLiteral("devices/routingInitializedV1"), true); });
        });
        Desk desk;
        QVERIFY(desk.window);
        QVERIFY(desk.open());
        QTRY_COMPARE_WITH_TIMEOUT(desk.backend.stateValue(QStringLiteral("error")).toString(),
                                  QStringLiteral("保存的设备初始化标记无效，已保留原配置"), kEngineWaitMs);
        QVERIFY(!desk.shown("interruptedRoutingNotice"));
        QVERIFY(!desk.shown("keepSavedDevicesButton"));
    }
};

} // namespace test_interrupted_routing_sound_server

QTEST_MAIN(test_interrupted_routing_sound_server::TestInterruptedRoutingSoundServer)
#include "test_interrupted_routing_sound_server.moc"
