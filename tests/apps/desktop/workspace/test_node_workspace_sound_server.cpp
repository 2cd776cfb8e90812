// The node canvas against the real engine program on a private sound server: null sinks are the
// outputs and the microphone is a null sink's monitor that the test feeds with a tone. Dragging the microphone's port onto the monitor's card
// puts the tone into a recording of the monitor sink's monitor (made with the server's own tools);
// "删除此连接" takes it out again.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_sound_server.h"
#include "apps/desktop/desktop_test_homes.h"
#include "apps/desktop/window_items.h"

#include <QJSValue>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"

#include <cmath>
#include <csignal>

namespace test_node_workspace_sound_server {

using zolv::desktop::Backend;
using zolv::testing::PulseTestWorld;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr int kEngineWaitMs = 60000;
constexpr double kToneHz = 1000.0;
constexpr float kToneAmplitude = 0.25f;
constexpr int kFeedSeconds = 180;
// Longer than the one second that gets measured, so about 500 ms may go missing while the recorder
// starts.
constexpr int kRecordMs = 1500;
constexpr int kAudibleAttempts = 20;
// Clearly there, and clearly the tone rather than noise beside it; or clearly gone.
constexpr double kAudibleDbfs = -40.0;
// 30 dB is an amplitude ratio of about 32 to 1. Between -70 and -40 dBFS a reading counts neither
// as silent nor as audible, so a half-faded tone fails both checks.
constexpr double kAboveNeighbourDb = 30.0;
constexpr double kSilentDbfs = -70.0;

// The desktop lists devices under the Base64 form of their names, so "pulse:sink:speakers" has to
// be looked up as "cHVsc2U6c2luazpzcGVha2Vycw==".
QString endpointId(const char *endpoint) { return QString::fromLatin1(QByteArray(endpoint).toBase64()); }

// A QML function's `var` result can arrive as a QJSValue wrapped in the QVariant. Unwrapping it
// first lets toMap() see the object's fields; a JavaScript null or undefined ends up as an empty
// map.
QVariant plain(const QVariant &value) { return value.canConvert<QJSValue>() ? value.value<QJSValue>().toVariant() : value; }

// Levels in dBFS at the tone and at a frequency beside it. The defaults lie far below any
// threshold here, so while waiting for the tone an unusable recording just leads to another
// attempt.
struct Heard
{
    double toneDb = -200.0;
    double besideDb = -200.0;
};

// The last second of one recording of the speakers' monitor.
Heard recordOnce(PulseTestWorld &world)
{
    if (!world.startRecording(QStringLiteral("speakers.monitor")))
        return {};
    QTest::qWait(kRecordMs);
    const std::vector<float> samples = world.stopRecording();
    // Two interleaved channels: one second is 2 * kRate values. The second is counted back from
    // the end, which leaves out the start of the recording.
    if (samples.size() < std::size_t(2 * PulseTestWorld::kRate))
        return {};
    const std::vector<float> second(samples.end() - 2 * PulseTestWorld::kRate, samples.end());
    // The neighbour is 1500 Hz, which is not a multiple of 1000 Hz, so overtones of the tone do
    // not raise it. Broadband noise would raise both levels and fail the comparison.
    return {zolv::testing::hannGoertzelDbfs(second, kToneHz), zolv::testing::hannGoertzelDbfs(second, 1.5 * kToneHz)};
}

} // namespace

class TestNodeWorkspaceSoundServer : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    // Declared after the home directory, so it is destroyed first, while the directory it was
    // started with still exists.
    PulseTestWorld m_world;
    // Kept outside the test function because its Backend is already destroyed when cleanupTestCase
    // needs the process id. Stays 0 if the engine's state was never read.
    qint64 m_enginePid = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        bool skipped = false;
        const QString failure = startDesktopSoundServer(m_world, m_home.path(), kToneHz, kToneAmplitude, kFeedSeconds, skipped);
        // Checked before the failure text, because that text also carries the reason for a skip
        // and would otherwise fail the test.
        if (skipped)
            ZOLV_SKIP_WITHOUT_SERVICE(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    void cleanupTestCase()
    {
        stopDesktopSoundServer(m_world, m_enginePid);
    }

    void portDragRoutesTheMicrophoneToTheMonitor()
    {
        // Declared before the QML engine, so it is destroyed after it: the QML context holds only
        // a plain pointer to it.
        Backend backend;
        backend.setEngineLaunch({kEnginePath, {QStringLiteral("--audio-host"), QStringLiteral("server")}});
        QQmlApplicationEngine engine;
        engine.rootContext()->setContextProperty(QStringLiteral("backend"), &backend);
        engine.rootContext()->setContextProperty(QStringLiteral("systemTrayAvailable"), false);
        engine.load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
        QVERIFY(!engine.rootObjects().isEmpty());
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
        window->setProperty("autoStartEnabled", false);
        window->resize(1280, 720);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Looks the item up afresh on each call and gives null when there is none, so the same
        // helper can wait for a curve to appear or to be gone.
        const auto item = [window](const QString &name) { return qobject_cast<QQuickItem *>(windowItem(window, name)); };
        QObject *controller = windowItem(window, QStringLiteral("audioStartController"));
        QObject *routing = windowItem(window, QStringLiteral("routingController"));
        QVERIFY(controller && routing);
        const auto listed = [controller](const char *list, const QString &id) {
            for (const QVariant &entry : controller->property(list).toList())
                if (entry.toMap().value(QStringLiteral("id")).toString() == id)
                    return true;
            return false;
        };

        backend.connectToEngine(true);
        QTRY_VERIFY_WITH_TIMEOUT(backend.stateReady(), kEngineWaitMs);
        m_enginePid = backend.stateValue(QStringLiteral("enginePid")).toLongLong();
        QTRY_VERIFY_WITH_TIMEOUT(listed("microphoneInputs", endpointId("pulse:source:microphone")), kEngineWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(listed("localOutputs", endpointId("pulse:sink:speakers")), kEngineWaitMs);
        QMetaObject::invokeMethod(controller, "selectAudioDevice", Q_ARG(QVariant, QStringLiteral("input")),
                                  Q_ARG(QVariant, endpointId("pulse:source:microphone")));
        QMetaObject::invokeMethod(controller, "selectAudioDevice", Q_ARG(QVariant, QStringLiteral("monitor")),
                                  Q_ARG(QVariant, endpointId("pulse:sink:speakers")));
        // The button is the devices dialog's; the dialog closes again once it is pressed.
        QObject *dialog = openedDevicesDialog(window);
        QVERIFY(dialog);
        // Emitting "clicked" directly bypasses the pointer and the button's enabled state, so the
        // wait has to make sure that the button could really be pressed.
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("audioToggleButton"))->isEnabled(), kEngineWaitMs);
        QMetaObject::invokeMethod(item(QStringLiteral("audioToggleButton")), "clicked");
        QMetaObject::invokeMethod(dialog, "close");
        QTRY_VERIFY_WITH_TIMEOUT(backend.stateValue(QStringLiteral("running")).toBool(), kEngineWaitMs);
        if (backend.stateValue(QStringLiteral("emergency")).toBool())
            backend.setValue(QStringLiteral("emergency"), false);
        QTRY_VERIFY_WITH_TIMEOUT(!backend.stateValue(QStringLiteral("emergency")).toBool(), kEngineWaitMs);

        // The microphone's channel and the group bound to the speakers.
        const QVariantMap session = backend.stateValue(QStringLiteral("session")).toMap();
        // If no source is marked as microphone this stays empty, no channel matches it, and the
        // check on channelId below reports it.
        QString microphoneSource;
        for (const QVariant &source : session.value(QStringLiteral("sources")).toList())
            if (source.toMap().value(QStringLiteral("microphone")).toBool())
                microphoneSource = source.toMap().value(QStringLiteral("id")).toString();
        QString channelId;
        for (const QVariant &channel : session.value(QStringLiteral("channels")).toList())
            if (channel.toMap().value(QStringLiteral("sourceIds")).toStringList().contains(microphoneSource))
                channelId = channel.toMap().value(QStringLiteral("id")).toString();
        QString mixId;
        // The macro evaluates the lambda again on each poll, so the bindings are read fresh each
        // time, unlike the session copied once above. mixId is filled in as a side effect.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QVariant &binding : backend.stateValue(QStringLiteral("sessionBindings")).toList())
                    if (binding.toMap().value(QStringLiteral("endpointId")) == endpointId("pulse:sink:speakers"))
                        mixId = binding.toMap().value(QStringLiteral("mixId")).toString();
                return !mixId.isEmpty();
            }(),
            kEngineWaitMs);
        QVERIFY2(!channelId.isEmpty(), "a channel holds the microphone");
        // An empty map means that the two are not connected. Each call asks the controller again,
        // so it can be polled after an edit.
        const auto send = [&] {
            QVariant found;
            QMetaObject::invokeMethod(routing, "findSend", Q_RETURN_ARG(QVariant, found), Q_ARG(QVariant, channelId),
                                      Q_ARG(QVariant, mixId));
            return plain(found).toMap();
        };
        // Start from no connection between them, and silence on the speakers.
        if (!send().isEmpty()) {
            QVariant id;
            QMetaObject::invokeMethod(routing, "removeSend", Q_RETURN_ARG(QVariant, id), Q_ARG(QVariant, send()));
            QTRY_VERIFY_WITH_TIMEOUT(send().isEmpty(), kEngineWaitMs);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("nodeLine_") + channelId + u'_' + mixId), kEngineWaitMs);
        Heard heard = recordOnce(m_world);
        QVERIFY2(heard.toneDb < kSilentDbfs, qPrintable(QString::number(heard.toneDb)));

        // The drag: press on the microphone's port, walk to the monitor's card, release.
        QQuickItem *port = item(QStringLiteral("nodePort_") + channelId);
        QQuickItem *card = item(QStringLiteral("nodeOutput_") + mixId);
        QTRY_VERIFY_WITH_TIMEOUT(port->isEnabled(), kEngineWaitMs);
        // Points are given inside the item and mapped to the scene, whose coordinates the window's
        // mouse events use.
        const QPoint from = port->mapToScene(QPointF(12, 12)).toPoint();
        const QPoint to = card->mapToScene(QPointF(120, 27)).toPoint();
        QTest::mousePress(window, Qt::LeftButton, {}, from);
        // Multiplying before dividing keeps rounding from adding up: over 400 pixels the steps are
        // 50, 100 and so on, and the eighth lands exactly on the release point.
        for (int i = 1; i <= 8; ++i)
            QTest::mouseMove(window, from + (to - from) * i / 8);
        QTest::mouseRelease(window, Qt::LeftButton, {}, to);
        QTRY_VERIFY_WITH_TIMEOUT(!send().isEmpty(), kEngineWaitMs);
        // A new connection starts at a linear gain of 0.88, which is 20 * log10(0.88), about -1.11
        // dB.
        QVERIFY(std::abs(send().value(QStringLiteral("gainDb")).toDouble() - 20.0 * std::log10(0.88)) < 1e-6);
        // `heard` still holds the silent reading, so at least one recording is made. Sound may
        // take a while to come through; 20 attempts allow at least 30 seconds of recording.
        for (int attempt = 0; attempt < kAudibleAttempts && heard.toneDb <= kAudibleDbfs; ++attempt)
            heard = recordOnce(m_world);
        qInfo("connected: %.2f dBFS at %.0f Hz, %.2f dBFS beside it", heard.toneDb, kToneHz, heard.besideDb);
        QVERIFY2(heard.toneDb > kAudibleDbfs, qPrintable(QString::number(heard.toneDb)));
        QVERIFY2(heard.toneDb - heard.besideDb > kAboveNeighbourDb, qPrintable(QString::number(heard.besideDb)));

        // "删除此连接" from the connection's tools.
        const QString key = channelId + u'_' + mixId;
        QQuickItem *midpoint = nullptr;
        QTRY_VERIFY((midpoint = item(QStringLiteral("nodeWirePoint_") + key)) && midpoint->isVisible());
        QTest::qWait(100);
        QTest::mouseClick(window, Qt::LeftButton, {}, midpoint->mapToScene(QPointF(8, 8)).toPoint());
        // The delete button is located only after the tools have fully opened, so the click goes
        // to its final position.
        QTRY_COMPARE(item(QStringLiteral("nodeWireTools"))->property("progress").toDouble(), 1.0);
        QQuickItem *remove = item(QStringLiteral("nodeWireDelete"));
        QTest::mouseClick(window, Qt::LeftButton, {}, remove->mapToScene(QPointF(14, 14)).toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(send().isEmpty(), kEngineWaitMs);
        // Lets sound already on its way run out. With the 1500 ms recording, the measured second
        // begins roughly 800 ms after the connection is gone; there is no retry here.
        QTest::qWait(300);
        heard = recordOnce(m_world);
        QVERIFY2(heard.toneDb < kSilentDbfs, qPrintable(QString::number(heard.toneDb)));
    }
};

} // namespace test_node_workspace_sound_server

// The class is declared in a .cpp file, so its moc output must be included below it, or the
// Q_OBJECT members would be undefined at link time.
QTEST_MAIN(test_node_workspace_sound_server::TestNodeWorkspaceSoundServer)
#include "test_node_workspace_sound_server.moc"
