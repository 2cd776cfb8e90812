// The devices dialog and the audio button in the real main window over a real Backend, with the
// engine played by the test: texts and enabling per audio state, screenshots stopped, starting and
// running, the noise-gate controls on Windows, and a start parked behind the microphone permission.

#include "apps/desktop/shortcuts/hotkeys.h"
#include "apps/desktop/app/screenshot_compare.h"
#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/fake_engine_peer.h"
#include "apps/desktop/desktop_test_homes.h"
#include "apps/desktop/window_items.h"
#include "core/session/common/live_endpoint_ids.h"

#include <QJsonArray>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

namespace test_devices_dialog {

using zolv::desktop::Backend;
using zolv::desktop::MicrophonePermissionGate;

namespace {

// Folder of the reference pictures, fixed when the test is built. The file names appended to it
// bring their own leading slash, as in "/devices-stopped.png".
const QString kBaselineFolder = QStringLiteral(ZOLV_BASELINE_DIR);

// Builds one entry of the state's device lists. Role and engine format are marked known and
// supported on each entry, so the entries differ in id, name, role and channel count alone; the
// count goes one level down, under engineFormat.
QJsonObject device(const QString &id, const QString &name, const QString &role, int channels)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("roleKnown"), true},
                       {QStringLiteral("deviceRole"), role},
                       {QStringLiteral("supportsEngineFormat"), true},
                       {QStringLiteral("engineFormat"), QJsonObject{{QStringLiteral("channels"), channels}}}};
}

// Two microphones, headphones and the own live endpoint; the routing confirmed on the first two.
QJsonObject workspaceState(bool running, const QString &generation)
{
    // The inventory id is derived from the same identifier that is stored unchanged as
    // recordingEndpointNativeId below. Both must come from that one constant, or the entry would
    // describe two different endpoints.
    QJsonObject live = device(zolv::session::liveEndpointInventoryId(zolv::session::kLiveDeviceIdentifier), QStringLiteral("Zolv Live"),
                              QStringLiteral("line-level"), 2);
    // These two keys are added after device() because they belong to the live endpoint alone; the
    // microphones and the headphones carry neither.
    live.insert(QStringLiteral("virtual"), true);
    live.insert(QStringLiteral("recordingEndpointNativeId"), QString(zolv::session::kLiveDeviceIdentifier));
    // The ids are used again further down: startupRouting names mic-a and hp-a, which the settings
    // checks expect, and the mix names appear in the replace confirmation. The latencies have two
    // decimals so that the rounding to one can be tested.
    QJsonObject state{
        {QStringLiteral("running"), running},
        {QStringLiteral("scene"), QStringLiteral("default")},
        {QStringLiteral("deviceDiscovery"), QJsonObject{{QStringLiteral("ready"), true}}},
        {QStringLiteral("sessionCapabilities"), QJsonObject{{QStringLiteral("available"), true}, {QStringLiteral("independentPreview"), true}}},
        {QStringLiteral("session"),
         QJsonObject{{QStringLiteral("mixes"),
                      QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("mix-monitor")}, {QStringLiteral("name"), QStringLiteral("监听")}},
                                 QJsonObject{{QStringLiteral("id"), QStringLiteral("mix-live")}, {QStringLiteral("name"), QStringLiteral("直播")}}}}}},
        {QStringLiteral("devices"),
         QJsonObject{{QStringLiteral("inputs"), QJsonArray{device(QStringLiteral("mic-a"), QStringLiteral("USB 麦克风"), QStringLiteral("microphone"), 1),
                                                           device(QStringLiteral("mic-b"), QStringLiteral("声卡输入"), QStringLiteral("microphone"), 2)}},
                     {QStringLiteral("outputs"), QJsonArray{device(QStringLiteral("hp-a"), QStringLiteral("耳机"), QStringLiteral("headphones"), 2), live}}}},
        {QStringLiteral("startupRouting"),
         QJsonObject{{QStringLiteral("valid"), true}, {QStringLiteral("initialized"), true}, {QStringLiteral("ready"), true},
                     {QStringLiteral("revision"), 4}, {QStringLiteral("input"), QStringLiteral("mic-a")},
                     {QStringLiteral("monitor"), QStringLiteral("hp-a")}, {QStringLiteral("output"), QString()}}},
        {QStringLiteral("previewSelection"),
         QJsonObject{{QStringLiteral("followsMonitor"), true}, {QStringLiteral("mixId"), QStringLiteral("mix-monitor")},
                     {QStringLiteral("online"), running}, {QStringLiteral("muted"), false}}},
        {QStringLiteral("monitorProcessingLatencyMs"), 12.34},
        {QStringLiteral("liveProcessingLatencyMs"), 20.05},
    };
    // A stopped state has no audioIo key at all, rather than one with running set to false. The
    // session in nativeSafety is the generation of the start, the same string that safety()
    // receives from push().
    if (running) {
        state.insert(QStringLiteral("audioIo"),
                     QJsonObject{{QStringLiteral("running"), true},
                                 {QStringLiteral("sessionRoutingReady"), true},
                                 {QStringLiteral("nativeSafety"),
                                  QJsonObject{{QStringLiteral("session"), generation}, {QStringLiteral("active"), true},
                                              {QStringLiteral("healthy"), true}, {QStringLiteral("admissionOpen"), true},
                                              {QStringLiteral("acknowledgedUserPanic"), false}, {QStringLiteral("appliedSequence"), QStringLiteral("3")}}}});
    }
    return state;
}

// The safety half of a pushed state, made from the peer's stopped record with some keys replaced.
// With running false and a new generation it stands for a start that was acknowledged but not yet
// confirmed.
QJsonObject safety(bool running, const QString &generation)
{
    QJsonObject record = FakeEnginePeer::stoppedSafety();
    record.insert(QStringLiteral("startupDeclarationReady"), true);
    record.insert(QStringLiteral("generation"), generation);
    record.insert(QStringLiteral("gateToken"), generation);
    // Running replaces the silence flag, its reasons and the lifecycle together. Changing one
    // without the others would describe a state that contradicts itself, such as running audio
    // that still lists reasons for silence.
    if (running) {
        record.insert(QStringLiteral("effectiveSilent"), false);
        record.insert(QStringLiteral("reasons"), QJsonArray());
        record.insert(QStringLiteral("lifecycle"), QStringLiteral("running"));
    }
    return record;
}

// The main window on a Backend connected to the test's engine peer, with the first state pushed.
struct Workspace
{
    // The member order matters: members are destroyed in reverse, so the QML engine, which holds
    // plain pointers to backend and hotkeys as context properties, goes before both of them.
    Backend backend;
    // Tests emit its activated signal themselves, so no real key press is needed.
    zolv::desktop::Hotkeys hotkeys{false};
    QQmlApplicationEngine engine;
    // Owned by the QML engine, not by this struct. It stays null when the main file does not load,
    // so each test verifies it before using the helpers below, which dereference it without a
    // check.
    QQuickWindow *window = nullptr;
    FakeEnginePeer peer;
    // Number of the last pushed state. push() raises it before sending, so the first state is 1
    // and each later one is higher than the one before.
    double revision = 0;

    // Loads the window but does not connect it, which leaves a test room to change the backend
    // first, as permissionParksTheStart() does with the permission calls. An empty platform leaves
    // the controller's platformName as it is.
    explicit Workspace(const QString &platform = QString())
    {
        // Context properties are set before load() so that the bindings of the main file find them
        // at their first evaluation.
        engine.rootContext()->setContextProperty(QStringLiteral("backend"), &backend);
        engine.rootContext()->setContextProperty(QStringLiteral("hotkeys"), &hotkeys);
        engine.rootContext()->setContextProperty(QStringLiteral("systemTrayAvailable"), false);
        engine.load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
        if (engine.rootObjects().isEmpty())
            return;
        window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
        // A fixed window size gives the dialog the same room in each run, which the comparison
        // with stored pictures relies on.
        window->resize(1280, 800);
        // The test decides when audio starts.
        window->setProperty("autoStartEnabled", false);
        // Set before connect(), so the first pushed state already meets the platform under test.
        if (!platform.isEmpty())
            item("audioStartController")->setProperty("platformName", platform);
    }

    // Goes through the handshake in its needed order: the peer listens before the backend
    // connects, accepts, then pushes a stopped state of generation "0". False means that one of
    // the steps failed or that the backend did not become ready in time.
    bool connect()
    {
        if (!window || !peer.listen(backend.engineSocketName()))
            return false;
        backend.connectToEngine(false);
        if (!peer.accept())
            return false;
        push(false, QStringLiteral("0"));
        // The wait runs the event loop, without which the backend could not read the state just
        // pushed.
        return QTest::qWaitFor([this] { return backend.stateReady(); }, FakeEnginePeer::kConnectWaitMs);
    }

    // Passes the same two values to both halves of the document, so they cannot disagree. The
    // tests use three combinations: false with "0" is stopped, false with "1" is starting after an
    // acknowledged start, and true with "1" is running.
    void push(bool running, const QString &generation)
    {
        peer.pushState(++revision, FakeEnginePeer::stateDocument(safety(running, generation), workspaceState(running, generation)));
    }

    // Searches the QObject tree only, so unlike windowItem() it does not find delegates of
    // repeaters. It returns null for an unknown name, and text(), enabled() and click() need an
    // item that exists; those inside the dialog exist after openDialog().
    QObject *item(const char *name) const { return window->findChild<QObject *>(QString::fromLatin1(name)); }
    QString text(const char *name) const { return item(name)->property("text").toString(); }
    bool enabled(const char *name) const { return item(name)->property("enabled").toBool(); }
    // Emits the clicked signal directly, with no mouse event. It therefore works on a disabled
    // button too, which is why the tests check enabled() separately where it matters.
    void click(const char *name) const { QMetaObject::invokeMethod(item(name), "clicked"); }

    // The dialog alone, so a change inside it weighs more than against the whole window.
    QImage dialogShot() const
    {
        // The geometry is read through properties because item() returns a plain QObject, and it
        // is rounded to whole pixels for the copy.
        const QObject *dialog = item("deviceSettingsDialog");
        const QRect area(qRound(dialog->property("x").toReal()), qRound(dialog->property("y").toReal()),
                         qRound(dialog->property("width").toReal()), qRound(dialog->property("height").toReal()));
        return window->grabWindow().copy(area);
    }

    // The dialog is made when it first opens.
    bool openDialog()
    {
        // Finding the dialog is not enough: opened becomes true when the opening has finished, and
        // a picture taken earlier could catch it halfway.
        QObject *dialog = openedDevicesDialog(window);
        return dialog && QTest::qWaitFor([dialog] { return dialog->property("opened").toBool(); });
    }

    // An empty object means that no such request came. Tests use this both ways, to demand a
    // request and to show that none was sent.
    QJsonObject nextRequest(const QString &op) { return peer.nextRequest(op); }

    // Accepts the start but leaves it pending, so the window may not yet treat audio as running;
    // that takes a push() with running true. The generation given here must be the one pushed
    // afterwards.
    void acknowledgeStart(const QJsonObject &request, const QString &generation)
    {
        peer.acknowledge(request, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("accepted"), true}, {QStringLiteral("pending"), true},
                                              {QStringLiteral("generation"), generation}, {QStringLiteral("gateToken"), generation}});
    }
};

} // namespace

// Each test builds a Workspace of its own, with its own backend, window and peer. What they share
// is the process-wide QSettings, which cleanup() clears between them.
class TestDevicesDialog : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_settings;

private slots:
    void initTestCase()
    {
        // Must run before the first Workspace, because the window stores the chosen devices
        // through QSettings and the tests read them back with a default-constructed QSettings.
        useThrowAwaySettings(m_settings.path(), QStringLiteral("DevicesDialog"));
    }

    void cleanup()
    {
        // Runs after each test and each data row, and removes the whole group. Otherwise the
        // devices stored by a confirmed start would still be there for the next test, and the
        // check that nothing is stored while starting would depend on the order of the tests.
        QSettings().remove(QStringLiteral("Workspace"));
    }

    // Stopped, starting (the start sent and acknowledged, not yet confirmed) and running: the audio
    // button, the selectors' enabling, the status, the stored devices and the picture.
    void followsTheAudioState()
    {
        Workspace workspace;
        QVERIFY(workspace.window);
        QVERIFY(workspace.connect());
        QVERIFY(workspace.openDialog());
        // The retrying compare leaves time for the pushed state to reach the button through the
        // bindings; the plain checks after it rely on that state having arrived.
        QTRY_COMPARE(workspace.text("audioToggleButton"), QStringLiteral("启动音频"));
        QVERIFY(workspace.enabled("audioToggleButton"));
        QVERIFY(workspace.enabled("audioInputSelector"));
        QVERIFY(workspace.enabled("audioMonitorSelector"));
        QVERIFY(workspace.enabled("audioLiveSelector"));
        QCOMPARE(workspace.text("deviceConnectionStatus"), QStringLiteral("音频已停止"));
        QCOMPARE(workspace.item("audioInputSelector")->property("displayText").toString(), QStringLiteral("USB 麦克风"));
        QVERIFY(!workspace.item("microphoneNoiseGate")->property("visible").toBool());
        // The section is opened to read the latency text and closed again, so that the picture
        // below shows the dialog as it first opens.
        workspace.click("deviceAdvancedToggle");
        // One decimal is shown: 12.34 becomes 12.3 and 20.05 becomes 20.1.
        QCOMPARE(workspace.text("audioLatencyInfo"), QStringLiteral("监听算法延迟 12.3 ms · 直播算法延迟 20.1 ms；物理往返延迟尚未测量。"));
        workspace.click("deviceAdvancedToggle");
        // An empty result means that the pictures match; otherwise the text says what differs and
        // becomes the failure message.
        QString mismatch = screenshotMismatch(workspace.dialogShot(), kBaselineFolder + QStringLiteral("/devices-stopped.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        workspace.click("audioToggleButton");
        const QJsonObject start = workspace.nextRequest(QStringLiteral("start"));
        QVERIFY(!start.isEmpty());
        const QJsonObject routing = start.value(QStringLiteral("args")).toObject().value(QStringLiteral("routing")).toObject();
        QCOMPARE(routing.value(QStringLiteral("intent")).toString(), QStringLiteral("restore"));
        // The default of true makes a missing key fail: a start by the button has to say
        // explicitly that it is not automatic.
        QCOMPARE(routing.value(QStringLiteral("automatic")).toBool(true), false);
        workspace.acknowledgeStart(start, QStringLiteral("1"));
        // Still not running, but with the generation just acknowledged. This is the starting
        // state, in which the button stays usable to cancel while the input and monitor selectors
        // are locked.
        workspace.push(false, QStringLiteral("1"));
        QTRY_COMPARE(workspace.text("audioToggleButton"), QStringLiteral("停止/取消"));
        QVERIFY(workspace.enabled("audioToggleButton"));
        QVERIFY(!workspace.enabled("audioInputSelector"));
        QVERIFY(!workspace.enabled("audioMonitorSelector"));
        QCOMPARE(workspace.text("deviceConnectionStatus"), QStringLiteral("正在等待原生音频确认"));
        // Nothing is stored before the engine confirms the start. The same key holds mic-a after
        // the running state below.
        QVERIFY(QSettings().value(QStringLiteral("Workspace/inputDevice")).toString().isEmpty());
        mismatch = screenshotMismatch(workspace.dialogShot(), kBaselineFolder + QStringLiteral("/devices-starting.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        // Carries generation "1" again, so it confirms the start acknowledged above and not
        // another one.
        workspace.push(true, QStringLiteral("1"));
        QTRY_COMPARE(workspace.text("audioToggleButton"), QStringLiteral("停止音频"));
        QCOMPARE(workspace.text("deviceConnectionStatus"), QStringLiteral("音频运行已就绪"));
        QCOMPARE(workspace.text("audioSafetyStatus"), QStringLiteral("音频运行已就绪"));
        QVERIFY(workspace.enabled("audioInputSelector"));
        // Storing follows the running state with some delay, hence the retry. The stored values
        // are the input and monitor of startupRouting.
        QTRY_COMPARE(QSettings().value(QStringLiteral("Workspace/inputDevice")).toString(), QStringLiteral("mic-a"));
        QCOMPARE(QSettings().value(QStringLiteral("Workspace/monitorDevice")).toString(), QStringLiteral("hp-a"));
        mismatch = screenshotMismatch(workspace.dialogShot(), kBaselineFolder + QStringLiteral("/devices-running.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        // The same button now sends stop, where its first click sent start.
        workspace.click("audioToggleButton");
        QVERIFY(!workspace.nextRequest(QStringLiteral("stop")).isEmpty());
    }

    void noiseGateOnWindows_data()
    {
        // The platform name is given to the controller rather than taken from the host, so both
        // rows run on one machine.
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("shown");
        QTest::newRow("windows") << QStringLiteral("windows") << true;
        QTest::newRow("linux") << QStringLiteral("linux") << false;
    }

    void noiseGateOnWindows()
    {
        QFETCH(QString, platform);
        QFETCH(bool, shown);
        Workspace workspace(platform);
        QVERIFY(workspace.window);
        QVERIFY(workspace.connect());
        QVERIFY(workspace.openDialog());
        QObject *gate = workspace.item("microphoneNoiseGate");
        QObject *threshold = workspace.item("microphoneNoiseGateThreshold");
        QTRY_COMPARE(gate->property("visible").toBool(), shown);
        QCOMPARE(workspace.item("windowsManualRoutingHelp")->property("visible").toBool(), shown);
        // On the other platform hidden controls are the whole expectation; the values below matter
        // only where they are shown.
        if (!shown)
            return;
        // The expected starting values: gate on, range -80 to -20 dB, threshold -45 dB. Nothing in
        // workspaceState() sets them.
        QVERIFY(gate->property("checked").toBool());
        QCOMPARE(threshold->property("from").toDouble(), -80.0);
        QCOMPARE(threshold->property("to").toDouble(), -20.0);
        QCOMPARE(threshold->property("value").toDouble(), -45.0);
        QCOMPARE(workspace.text("microphoneNoiseGateThresholdValue"), QStringLiteral("-45 dB"));
        // A keyboard move sends the rounded value at once.
        threshold->setProperty("value", -51.6);
        // Setting value from code does not count as a move by the user, so the signal is emitted
        // by hand. The value -51.6 must arrive as -52, and the whole argument object is compared,
        // so an extra key would fail as well.
        QMetaObject::invokeMethod(threshold, "moved");
        const QJsonObject set = workspace.nextRequest(QStringLiteral("set"));
        QCOMPARE(set.value(QStringLiteral("args")).toObject(),
                 (QJsonObject{{QStringLiteral("path"), QStringLiteral("microphoneNoiseGateThresholdDb")}, {QStringLiteral("value"), -52}}));
    }

    void productPermissionIsGranted()
    {
        // Here the system's own permission calls are used, not replaced ones: the status must be
        // granted without a request, and a new Backend must have nothing pending.
        const MicrophonePermissionGate::Api api = MicrophonePermissionGate::systemApi();
        QVERIFY(api.status() == MicrophonePermissionGate::Status::Granted);
        Backend backend;
        QVERIFY(!backend.microphonePermissionPending());
    }

    void permissionParksTheStart_data()
    {
        QTest::addColumn<bool>("grantedOnRequest");
        QTest::newRow("denied, then granted on request") << true;
        QTest::newRow("denied for good") << false;
    }

    // Denied at first; the request answers later, and only a grant sends the parked start.
    void permissionParksTheStart()
    {
        QFETCH(bool, grantedOnRequest);
        Workspace workspace;
        QVERIFY(workspace.window);
        // Read again at each status call through the reference, so changing it later changes what
        // the backend sees.
        bool granted = false;
        std::function<void(MicrophonePermissionGate::Status)> answer;
        int requests = 0;
        // The first function reports the status, the second takes a request. It keeps the
        // completion instead of calling it, so the request stays open until the test calls answer.
        // Installed before connect(), so that it is in place for the first start.
        workspace.backend.setMicrophonePermissionApi(
            {[&granted] { return granted ? MicrophonePermissionGate::Status::Granted : MicrophonePermissionGate::Status::Denied; },
             [&answer, &requests](QObject *, std::function<void(MicrophonePermissionGate::Status)> completion) {
                 ++requests;
                 answer = std::move(completion);
             }});
        QVERIFY(workspace.connect());
        QVERIFY(workspace.openDialog());
        QTRY_VERIFY(workspace.enabled("audioToggleButton"));
        workspace.click("audioToggleButton");
        // Compared without a wait: the click itself must make the request.
        QCOMPARE(requests, 1);
        QVERIFY(workspace.backend.microphonePermissionPending());
        // The start is kept by the controller while the permission is open, which is what lets it
        // go out later without another click.
        QVERIFY(!workspace.item("audioStartController")->property("pendingPermissionStart").isNull());
        // A second press while the request is open asks nothing more.
        workspace.click("audioToggleButton");
        QCOMPARE(requests, 1);
        // Nothing reached the engine while the permission is open.
        for (QByteArray line = workspace.peer.readLine(300); !line.isEmpty(); line = workspace.peer.readLine(300))
            QVERIFY2(!line.contains("\"op\":\"start\""), line.constData());

        // The status changes before the completion runs, so a backend that asks for the status
        // while handling the answer gets the same result from both.
        granted = grantedOnRequest;
        answer(grantedOnRequest ? MicrophonePermissionGate::Status::Granted : MicrophonePermissionGate::Status::Denied);
        QTRY_VERIFY(!workspace.backend.microphonePermissionPending());
        if (grantedOnRequest) {
            // The parked start is sent by the grant alone; the test does not click again.
            QVERIFY(!workspace.nextRequest(QStringLiteral("start")).isEmpty());
        } else {
            // After a denial no start may follow, and the dialog has to give the reason.
            QVERIFY(workspace.nextRequest(QStringLiteral("start")).isEmpty());
            QTRY_COMPARE(workspace.text("deviceSelectionError"),
                         QStringLiteral("未获得麦克风使用权限，音频未启动。请在系统设置中允许 Zolv 使用麦克风。"));
        }
        // Neither answer may lead to a second request.
        QCOMPARE(requests, 1);
    }

    // The "audioToggle" shortcut starts stopped audio and stops running audio, as the button does.
    void audioToggleShortcutStartsAndStops()
    {
        Workspace workspace;
        QVERIFY(workspace.window);
        QVERIFY(workspace.connect());
        // The dialog is not opened here, so the test waits on the controller instead of the
        // button. The flag comes from the safety record of the first state; the shortcut is sent
        // once the window has it.
        QTRY_VERIFY(workspace.item("audioStartController")->property("startupDeclarationReady").toBool());
        emit workspace.hotkeys.activated(QStringLiteral("audioToggle"));
        const QJsonObject start = workspace.nextRequest(QStringLiteral("start"));
        QVERIFY(!start.isEmpty());
        workspace.acknowledgeStart(start, QStringLiteral("1"));
        // Goes straight to running, without the starting state in between. The status text is then
        // awaited, because the second shortcut can mean stop only when the window knows that audio
        // runs.
        workspace.push(true, QStringLiteral("1"));
        QTRY_COMPARE(workspace.text("audioSafetyStatus"), QStringLiteral("音频运行已就绪"));
        // Other actions are the program's; they send nothing from the window.
        emit workspace.hotkeys.activated(QStringLiteral("floating"));
        // Silence is shown by 300 ms without a line from the window.
        QVERIFY(workspace.peer.readLine(300).isEmpty());
        emit workspace.hotkeys.activated(QStringLiteral("audioToggle"));
        QVERIFY(!workspace.nextRequest(QStringLiteral("stop")).isEmpty());
    }

    // The headphone level is the shared gain fader: a drag sends the released position in decibels.
    void headphoneLevelSendsTheReleasedPosition()
    {
        Workspace workspace;
        QVERIFY(workspace.window);
        QVERIFY(workspace.connect());
        QVERIFY(workspace.openDialog());
        // The cast is needed for mapToScene() and isEnabled(), which a plain QObject does not
        // have.
        auto *fader = qobject_cast<QQuickItem *>(workspace.item("previewHeadphoneGain"));
        QVERIFY(fader);
        QTRY_VERIFY(fader->isEnabled());
        // The drag below starts at this same position, so the press lands where the handle is.
        QCOMPARE(fader->property("value").toDouble(), 0.8);
        const qreal left = fader->property("leftPadding").toReal();
        const qreal span = fader->property("availableWidth").toReal();
        // Turns a position from 0 to 1 into a point of the window, at half the fader's height.
        // With a left padding of 10 and an available width of 200, position 0.5 lies at x = 110.
        const auto at = [&](qreal position) { return fader->mapToScene(QPointF(left + position * span, fader->height() / 2)).toPoint(); };
        QTest::mousePress(workspace.window, Qt::LeftButton, {}, at(0.8));
        QTest::mouseMove(workspace.window, at(0.6));
        QTest::mouseMove(workspace.window, at(0.5));
        QTest::mouseRelease(workspace.window, Qt::LeftButton, {}, at(0.5));
        // The value is read back instead of assumed to be 0.5, since rounding to whole pixels can
        // move it a little. The wide range proves that the drag happened, and the exact value
        // serves for the comparison of the request.
        const double released = fader->property("value").toDouble();
        QVERIFY2(released > 0.4 && released < 0.6, qPrintable(QString::number(released)));
        // A drag may send intermediate positions; the last request carries the released one.
        QJsonObject gain;
        // Reads on until 500 ms pass without a request and keeps the last previewGain; other
        // requests in between are passed over.
        for (QJsonObject next = workspace.nextRequest(QStringLiteral("previewGain")); !next.isEmpty();
             next = workspace.peer.readRequest(500)) {
            if (next.value(QStringLiteral("op")).toString() == QStringLiteral("previewGain"))
                gain = next;
        }
        QVERIFY(!gain.isEmpty());
        // Position to decibels: 1.0 gives 0 dB and 0.5 gives about -6.02 dB.
        QCOMPARE(gain.value(QStringLiteral("args")).toObject().value(QStringLiteral("gainDb")).toDouble(), 20 * std::log10(released));
    }

    // "应用监听" sends the chosen pair; a pair used by a formal output asks first, and the
    // confirmation sends it again with replace set.
    void previewChoiceAsksBeforeTakingAFormalPair()
    {
        Workspace workspace;
        QVERIFY(workspace.window);
        QVERIFY(workspace.connect());
        QVERIFY(workspace.openDialog());
        workspace.click("deviceAdvancedToggle");
        // The choice is written to the dialog's properties directly, without going through its
        // selectors.
        workspace.item("deviceSettingsDialog")->setProperty("previewEndpoint", QStringLiteral("hp-a"));
        workspace.item("deviceSettingsDialog")->setProperty("previewMix", QStringLiteral("mix-live"));
        QTRY_VERIFY(workspace.enabled("applyPreviewSelection"));
        workspace.click("applyPreviewSelection");
        const QJsonObject first = workspace.nextRequest(QStringLiteral("previewSelect"));
        // Channels count from 0 in the request, while the confirmation text below names the same
        // pair 1 / 2. The first attempt has to carry replace as false, so that the engine can
        // object.
        QCOMPARE(first.value(QStringLiteral("args")).toObject(),
                 (QJsonObject{{QStringLiteral("endpointId"), QStringLiteral("hp-a")}, {QStringLiteral("left"), 0}, {QStringLiteral("right"), 1},
                              {QStringLiteral("mixId"), QStringLiteral("mix-live")}, {QStringLiteral("replace"), false}}));
        // One request at a time.
        QTRY_VERIFY(!workspace.enabled("applyPreviewSelection"));

        // The refusal names its code and the binding in the way. The confirmation shows names, not
        // ids, so hp-a and mix-live have to be looked up in the pushed devices and mixes to give
        // 耳机 and 直播.
        workspace.peer.acknowledge(first, QJsonObject{{QStringLiteral("ok"), false},
                                                      {QStringLiteral("code"), QStringLiteral("bindingConflict")},
                                                      {QStringLiteral("error"), QStringLiteral("该声道对用于正式混音输出，确认后改为本机监听")},
                                                      {QStringLiteral("existing"),
                                                       QJsonObject{{QStringLiteral("endpointId"), QStringLiteral("hp-a")}, {QStringLiteral("left"), 0},
                                                                   {QStringLiteral("right"), 1}, {QStringLiteral("mixId"), QStringLiteral("mix-live")}}}});
        QObject *confirmation = workspace.item("replaceOutputConfirmation");
        QTRY_VERIFY(confirmation->property("opened").toBool());
        QCOMPARE(workspace.text("replaceOutputDescription"), QStringLiteral("耳机 的 1 / 2 声道已分配给“直播”。"));
        workspace.click("confirmReplaceOutput");
        // The confirmation repeats the request for the same endpoint, now with replace true;
        // without the confirming click the first refusal would stand.
        const QJsonObject second = workspace.nextRequest(QStringLiteral("previewSelect"));
        QCOMPARE(second.value(QStringLiteral("args")).toObject().value(QStringLiteral("replace")).toBool(), true);
        QCOMPARE(second.value(QStringLiteral("args")).toObject().value(QStringLiteral("endpointId")).toString(), QStringLiteral("hp-a"));
        workspace.peer.acknowledge(second);
        // Checks visible rather than opened, because opened turns false as soon as the closing
        // starts, while visible stays true until it has finished.
        QTRY_VERIFY(!confirmation->property("visible").toBool());
        // The accepted answer also ends the one-request limit, so the button can be used again.
        QTRY_VERIFY(workspace.enabled("applyPreviewSelection"));
    }
};

} // namespace test_devices_dialog

// The test class is declared in this source file, so the moc output has to be included after it;
// without that its meta-object code would be missing at link time.
QTEST_MAIN(test_devices_dialog::TestDevicesDialog)
#include "test_devices_dialog.moc"
