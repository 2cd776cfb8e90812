// The workspace's audio button against the real engine program on a private sound server: the
// microphone is a null sink's monitor fed with a tone, the monitor a null sink whose own monitor the
// test records with the server's tools, so what it hears never passes through the code under test.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_sound_server.h"
#include "apps/desktop/desktop_test_homes.h"

#include <QJsonDocument>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QTemporaryDir>
#include <QTest>
#include <QJSValue>
#include <QElapsedTimer>
#include <QSignalSpy>

#include "fixtures/pulse_test_world.h"
#include "fixtures/process_runs.h"
#include "fixtures/test_services.h"

#include <csignal>
#include <memory>

namespace test_workspace_sound_server {

using zolv::desktop::Backend;
using zolv::testing::PulseTestWorld;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr int kEngineWaitMs = 60000;
constexpr double kToneHz = 1000.0;
constexpr float kToneAmplitude = 0.25f;
constexpr int kFeedSeconds = 180;
constexpr int kRecordAttempts = 30;
constexpr int kRecordMs = 1000;
constexpr int kStartAttempts = 3;
// Clearly there, and clearly the tone rather than noise beside it.
constexpr double kAudibleDbfs = -40.0;
constexpr double kAboveNeighbourDb = 30.0;

// The engine's id of a server device: its endpoint id ("pulse:sink:<name>", "pulse:source:<name>")
// in Base64.
QString endpointId(const char *endpoint)
{
    return QString::fromLatin1(QByteArray(endpoint).toBase64());
}

struct Heard
{
    double toneDb = -200.0;
    double besideDb = -200.0;
};

// The last second of a recording of the speakers' monitor, once one carries the tone.
Heard listen(PulseTestWorld &world)
{
    Heard heard;
    for (int attempt = 0; attempt < kRecordAttempts; ++attempt) {
        if (!world.startRecording(QStringLiteral("speakers.monitor")))
            return heard;
        QTest::qWait(kRecordMs);
        const std::vector<float> samples = world.stopRecording();
        if (samples.size() < std::size_t(2 * PulseTestWorld::kRate))
            continue;
        const std::vector<float> second(samples.end() - 2 * PulseTestWorld::kRate, samples.end());
        heard = {zolv::testing::hannGoertzelDbfs(second, kToneHz), zolv::testing::hannGoertzelDbfs(second, 1.5 * kToneHz)};
        if (heard.toneDb > kAudibleDbfs)
            return heard;
    }
    return heard;
}

// The main window over a Backend that starts the engine on the server, devices chosen by hand.
struct Desk
{
    Backend backend;
    QQmlApplicationEngine engine;
    QObject *window = nullptr;
    QObject *controller = nullptr;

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
    QObject *item(const char *name) const { return window->findChild<QObject *>(QString::fromLatin1(name)); }
    QString text(const char *name) const { return item(name)->property("text").toString(); }
    QString lifecycle() const { return backend.audioSafety().value(QStringLiteral("lifecycle")).toString(); }
    bool restartRequired() const { return backend.audioSafety().value(QStringLiteral("restartRequired")).toBool(); }
    bool listed(const char *list, const QString &id) const
    {
        for (const QVariant &entry : controller->property(list).toList()) {
            if (entry.toMap().value(QStringLiteral("id")).toString() == id)
                return true;
        }
        return false;
    }
    void choose(const char *kind, const char *device) const
    {
        QMetaObject::invokeMethod(controller, "selectAudioDevice", Q_ARG(QVariant, QString::fromLatin1(kind)),
                                  Q_ARG(QVariant, endpointId(device)));
    }
};

// Calls a QML function of `object` with up to two arguments; its result.
QVariant callQml(QObject *object, const char *method, const QVariantList &arguments = {})
{
    QVariant result;
    bool called = false;
    if (arguments.isEmpty())
        called = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result));
    else if (arguments.size() == 1)
        called = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, arguments[0]));
    else
        called = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, arguments[0]),
                                           Q_ARG(QVariant, arguments[1]));
    if (!called)
        return {};
    return result.canConvert<QJSValue>() ? result.value<QJSValue>().toVariant() : result;
}

// A QML property as a plain variant (a JavaScript object as a map).
QVariant jsProperty(QObject *object, const char *name)
{
    const QVariant value = object->property(name);
    return value.canConvert<QJSValue>() ? value.value<QJSValue>().toVariant() : value;
}

// Ends an engine process and waits until it is gone.
bool endEngine(qint64 pid)
{
    if (pid <= 0)
        return true;
    ::kill(pid_t(pid), SIGKILL);
    return QTest::qWaitFor([pid] { return !zolv::testing::processRuns(pid_t(pid)); }, kEngineWaitMs);
}

} // namespace

class TestWorkspaceSoundServer : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    PulseTestWorld m_world;
    qint64 m_enginePid = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        bool skipped = false;
        const QString failure = startDesktopSoundServer(m_world, m_home.path(), kToneHz, kToneAmplitude, kFeedSeconds, skipped);
        if (skipped)
            ZOLV_SKIP_WITHOUT_SERVICE(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    void cleanupTestCase()
    {
        stopDesktopSoundServer(m_world, m_enginePid);
    }

    // "启动音频" with the fed microphone and the speakers chosen: the speakers play the tone, and
    // the button stops it again.
    void audioButtonPlaysTheMicrophoneOnTheSpeakers()
    {
        std::unique_ptr<Desk> desk;
        // A machine loaded far beyond its cores can keep the server from confirming the devices in
        // the engine's time; the engine then asks to be restarted, and so does the test.
        for (int attempt = 1;; ++attempt) {
            desk = std::make_unique<Desk>();
            QVERIFY(desk->window);
            desk->backend.connectToEngine(true);
            QTRY_VERIFY_WITH_TIMEOUT(desk->backend.stateReady(), kEngineWaitMs);
            m_enginePid = desk->backend.stateValue(QStringLiteral("enginePid")).toLongLong();
            QMetaObject::invokeMethod(desk->window, "openDevicesDialog");
            QObject *dialog = desk->item("deviceSettingsDialog");
            QVERIFY(dialog);
            QTRY_VERIFY(dialog->property("opened").toBool());

            // The server's devices reach the lists after the engine's first discovery.
            QTRY_VERIFY_WITH_TIMEOUT(desk->listed("microphoneInputs", endpointId("pulse:source:microphone")), kEngineWaitMs);
            QTRY_VERIFY_WITH_TIMEOUT(desk->listed("localOutputs", endpointId("pulse:sink:speakers")), kEngineWaitMs);
            desk->choose("input", "pulse:source:microphone");
            desk->choose("monitor", "pulse:sink:speakers");
            QTRY_VERIFY_WITH_TIMEOUT(desk->item("audioToggleButton")->property("enabled").toBool(), kEngineWaitMs);
            QCOMPARE(desk->text("audioToggleButton"), QStringLiteral("启动音频"));

            QMetaObject::invokeMethod(desk->item("audioToggleButton"), "clicked");
            QVERIFY2(QTest::qWaitFor([&] { return desk->lifecycle() == QLatin1String("running") || desk->restartRequired(); },
                                     kEngineWaitMs),
                     qPrintable(desk->lifecycle() + u' ' + desk->text("deviceConnectionStatus")));
            if (!desk->restartRequired())
                break;
            qInfo("attempt %d: %s", attempt, qPrintable(desk->backend.stateValue(QStringLiteral("error")).toString()));
            QVERIFY(attempt < kStartAttempts);
            desk.reset();
            QVERIFY(endEngine(m_enginePid));
        }

        const Heard heard = listen(m_world);
        qInfo("speakers: %.2f dBFS at %.0f Hz, %.2f dBFS at %.0f Hz", heard.toneDb, kToneHz, heard.besideDb, 1.5 * kToneHz);
        QVERIFY2(heard.toneDb > kAudibleDbfs, qPrintable(QString::number(heard.toneDb)));
        QVERIFY2(heard.toneDb - heard.besideDb > kAboveNeighbourDb, qPrintable(QString::number(heard.besideDb)));

        // Its text follows the engine's "running" where the state says so.
        if (desk->backend.stateValue(QStringLiteral("running")).toBool())
            QTRY_COMPARE_WITH_TIMEOUT(desk->text("audioToggleButton"), QStringLiteral("停止音频"), kEngineWaitMs);
        QMetaObject::invokeMethod(desk->item("audioToggleButton"), "clicked");
        QTRY_COMPARE_WITH_TIMEOUT(desk->lifecycle(), QStringLiteral("stopped"), kEngineWaitMs);
        QTRY_COMPARE(desk->text("audioToggleButton"), QStringLiteral("启动音频"));
    }

    // New output groups, each bound to a sink loaded a moment before, while audio runs, through the
    // routing controller as the group dialog drives it ("mix.add", then "sessionBind"): every one
    // closes once bound, audio keeps running without a fault and the monitor keeps its binding.
    // Twenty in a row, each group removed again with its output bound (five is the most there can be).
    void newGroupsBindWhileAudioRuns()
    {
        auto desk = std::make_unique<Desk>();
        QVERIFY(desk->window);
        desk->backend.connectToEngine(true);
        QTRY_VERIFY_WITH_TIMEOUT(desk->backend.stateReady(), kEngineWaitMs);
        m_enginePid = desk->backend.stateValue(QStringLiteral("enginePid")).toLongLong();
        QTRY_VERIFY_WITH_TIMEOUT(desk->listed("localOutputs", endpointId("pulse:sink:speakers")), kEngineWaitMs);
        desk->choose("input", "pulse:source:microphone");
        desk->choose("monitor", "pulse:sink:speakers");
        // The button is the devices dialog's, which is made when first opened.
        QMetaObject::invokeMethod(desk->window, "openDevicesDialog");
        QObject *dialog = desk->item("deviceSettingsDialog");
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(desk->item("audioToggleButton")->property("enabled").toBool(), kEngineWaitMs);
        QMetaObject::invokeMethod(desk->item("audioToggleButton"), "clicked");
        QMetaObject::invokeMethod(dialog, "close");
        QTRY_VERIFY_WITH_TIMEOUT(desk->backend.stateValue(QStringLiteral("running")).toBool(), kEngineWaitMs);
        QObject *routing = desk->item("routingController");
        QVERIFY(routing);
        const auto monitorBound = [&] {
            for (const QVariant &binding : desk->backend.stateValue(QStringLiteral("sessionBindings")).toList())
                if (binding.toMap().value(QStringLiteral("mixId")) == QStringLiteral("mix-monitor")
                    && binding.toMap().value(QStringLiteral("endpointId")) == endpointId("pulse:sink:speakers"))
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(monitorBound(), kEngineWaitMs);

        for (int round = 0; round < 20; ++round) {
            const QByteArray name = "group" + QByteArray::number(round);
            QString module;
            QVERIFY(m_world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                            QStringLiteral("sink_name=") + QString::fromLatin1(name),
                                            // an output device: a bare null sink is a virtual endpoint
                                            QStringLiteral("sink_properties=device.bus=usb")},
                                           &module));
            const QString sink = endpointId(("pulse:sink:" + name).constData());
            QTRY_VERIFY_WITH_TIMEOUT(desk->listed("localOutputs", sink), kEngineWaitMs);

            QSignalSpy closed(routing, SIGNAL(mixDialogCloseRequested()));
            QSignalSpy finished(&desk->backend, &Backend::commandFinished);
            QElapsedTimer saved;
            saved.start();
            callQml(routing, "openMix", {QVariant()});
            QVariantMap draft = jsProperty(routing, "mixDraft").toMap();
            draft.insert(QStringLiteral("name"), QStringLiteral("录制 %1").arg(round));
            // An icon without a fixed id of its own: every group gets an id of its own.
            draft.insert(QStringLiteral("icon"), QStringLiteral("output"));
            draft.insert(QStringLiteral("endpointId"), sink);
            draft.insert(QStringLiteral("pair"), 0);
            routing->setProperty("mixDraft", draft);
            QVERIFY2(callQml(routing, "saveMix", {false}).toDouble() > 0,
                     qPrintable(QStringLiteral("round %1: %2").arg(round).arg(desk->backend.error())));
            // The commands of the round as the program saw them end, for a dialog that stays open.
            const auto commandsOfTheRound = [&] {
                QStringList ends;
                for (const QList<QVariant> &end : std::as_const(finished))
                    ends << QStringLiteral("%1 %2 %3").arg(end.at(1).toString(), end.at(2).toBool() ? QStringLiteral("ok") : QStringLiteral("failed"),
                                                       end.at(3).toString());
                return ends.join(QStringLiteral("; "));
            };
            QVERIFY2(closed.wait(kEngineWaitMs) || closed.size() == 1,
                     qPrintable(QStringLiteral("round %1: %2 (commands: %3)")
                                    .arg(round)
                                    .arg(desk->backend.stateValue(QStringLiteral("error")).toString(), commandsOfTheRound())));
            qInfo("round %d: group saved and bound in %lld ms", round, saved.elapsed());
            const QString mixId = jsProperty(routing, "mixDraft").toMap().value(QStringLiteral("mixId")).toString();
            QVERIFY(!mixId.isEmpty());
            const QVariantList bound = callQml(routing, "outputBindings", {mixId}).toList();
            QVERIFY2(bound.size() == 1, qPrintable(mixId + u' ' + QJsonDocument::fromVariant(bound).toJson(QJsonDocument::Compact)));
            // "running" reads false while the engine's device work for a change is in flight (the
            // last group's sink going away): audio runs again once it is done, without a fault.
            QTRY_VERIFY2_WITH_TIMEOUT(desk->backend.stateValue(QStringLiteral("running")).toBool(), qPrintable(engineAccount(*desk)),
                                      kEngineWaitMs);
            QCOMPARE(desk->backend.audioSafety().value(QStringLiteral("faultLatched")).toBool(), false);
            QVERIFY(monitorBound());

            // The group goes with its output still bound, as its delete confirmation sends it; the
            // binding stays stored without a mix and must not refuse the next group's.
            QVERIFY(callQml(routing, "removeMix", {mixId}).toDouble() > 0);
            QTRY_VERIFY_WITH_TIMEOUT(callQml(routing, "mixById", {mixId}).isNull()
                                         || !callQml(routing, "mixById", {mixId}).isValid()
                                         || callQml(routing, "mixById", {mixId}).toMap().isEmpty(),
                                     kEngineWaitMs);
            QVERIFY(m_world.server().pactl({QStringLiteral("unload-module"), module.trimmed()}));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(desk->backend.stateValue(QStringLiteral("running")).toBool(), qPrintable(engineAccount(*desk)),
                                  kEngineWaitMs);
    }

private:
    // The engine's own account of why audio is not running.
    static QString engineAccount(Desk &desk)
    {
        QVariantMap why;
        for (const char *key : {"error", "lastError", "audioSafety", "audioRecovery", "lifecycleStatus"})
            why.insert(QLatin1String(key), desk.backend.stateValue(QLatin1String(key)));
        return QString::fromUtf8(QJsonDocument::fromVariant(why).toJson(QJsonDocument::Compact));
    }
};

} // namespace test_workspace_sound_server

QTEST_MAIN(test_workspace_sound_server::TestWorkspaceSoundServer)
#include "test_workspace_sound_server.moc"
