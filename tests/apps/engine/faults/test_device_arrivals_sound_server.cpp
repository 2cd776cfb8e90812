// The ZolvEngine executable with audio running on a private sound server laid out as a desktop:
// sinks and sources that arrive and leave without touching a bound endpoint change the device
// lists only (plain null sinks, a USB headset, the own slots of the device control); no fault is
// latched, nothing is muted, and the running mix keeps its outputs. A device
// that comes and closes a loop through the server's graph stops the mix before it is heard again.
// What the server does is laid out with pactl, outside the code under test.
//
// The server world is a parameter (ZOLV_TEST_SERVER_WORLD, "pulseaudio" unless told otherwise);
// only the private PulseAudio world exists so far.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/home_engine.h"
#include "fixtures/pulse_route_desk.h"
#include "fixtures/server_engine.h"
#include "fixtures/takeover_desk.h"
#include "fixtures/test_services.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

namespace test_device_arrivals_sound_server {

using fixture::sinkId;
using fixture::sourceId;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kSocketName = QStringLiteral("Zolv.Engine.v1.device-arrivals-server");
const QString kLoop = QStringLiteral("已识别虚拟端点回送环路；请先移除回传发送或配置 Mix-minus");
// The desk's microphone as fixture::addTakeoverSinks loads it.
const QString kDeskMicrophone = QStringLiteral("module-remap-source master=micfeed.monitor source_name=microphone "
                                               "\"source_properties='device.description=Microphone device.form_factor=microphone'\"");
// How long the engine is watched after the arrivals: several discovery passes and fault ticks.
constexpr int kWatchMs = 4000;

bool faulted(const QJsonObject &state)
{
    const QJsonObject safety = state.value(QStringLiteral("audioSafety")).toObject();
    return safety.value(QStringLiteral("faultLatched")).toBool() || !state.value(QStringLiteral("running")).toBool();
}

bool lists(const QJsonObject &state, const QString &nativeId)
{
    for (const QJsonValue &output : state.value("devices").toObject().value("outputs").toArray())
        if (output.toObject().value("nativeId").toString() == nativeId)
            return true;
    return false;
}

// The index of the module whose arguments contain `argument`, empty when none does.
QString moduleOf(const zolv::testing::PulseAudioTestServer &server, const QString &argument)
{
    QString modules;
    server.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}, &modules);
    for (const QString &line : modules.split(u'\n'))
        if (line.section(u'\t', 2).split(u' ').contains(argument))
            return line.section(u'\t', 0, 0);
    return {};
}

// The index of the server's device of this kind ("sinks", "sources") and name, empty when none.
QString deviceIndex(const zolv::testing::PulseAudioTestServer &server, const QString &kind, const QString &name)
{
    QString listing;
    server.pactl({QStringLiteral("list"), QStringLiteral("short"), kind}, &listing);
    for (const QString &line : listing.split(u'\n'))
        if (line.section(u'\t', 1, 1) == name)
            return line.section(u'\t', 0, 0);
    return {};
}

// Whether a stream of this kind ("sink-inputs", "source-outputs") is on the device of that index.
bool streamOn(const zolv::testing::PulseAudioTestServer &server, const QString &kind, const QString &index)
{
    QString listing;
    server.pactl({QStringLiteral("list"), QStringLiteral("short"), kind}, &listing);
    for (const QString &line : listing.split(u'\n'))
        if (!index.isEmpty() && line.section(u'\t', 1, 1) == index)
            return true;
    return false;
}

// Whether some stream plays into the sink within a few seconds.
bool playsInto(const zolv::testing::PulseAudioTestServer &server, const QString &sink)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (streamOn(server, QStringLiteral("sink-inputs"), deviceIndex(server, QStringLiteral("sinks"), sink)))
            return true;
        QTest::qWait(50);
    }
    return false;
}

// The engine's loop through the server: something plays into the live sink "stream" and something
// records the microphone.
bool loopClosed(const zolv::testing::PulseAudioTestServer &server)
{
    return streamOn(server, QStringLiteral("sink-inputs"), deviceIndex(server, QStringLiteral("sinks"), QStringLiteral("stream")))
        && streamOn(server, QStringLiteral("source-outputs"),
                    deviceIndex(server, QStringLiteral("sources"), QStringLiteral("microphone")));
}

// The loop is open within a few seconds.
bool loopOpen(const zolv::testing::PulseAudioTestServer &server)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!loopClosed(server))
            return true;
        QTest::qWait(50);
    }
    return false;
}

} // namespace

class TestDeviceArrivalsSoundServer : public QObject
{
    Q_OBJECT

    zolv::testing::PulseRouteDesk m_desk;
    QTemporaryDir m_config; // the device control's configuration folder; the user's own stays out

    int deviceControl(const QString &command)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), m_desk.server.address());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(ZOLV_DEVICE_CONTROL_PATH), {command});
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        if (qEnvironmentVariable("ZOLV_TEST_SERVER_WORLD", QStringLiteral("pulseaudio")) != QLatin1String("pulseaudio"))
            QSKIP("only the private PulseAudio world is laid out for this test");
        fixture::addTakeoverSinks(m_desk);
        QString error;
        if (!m_desk.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
    }

    void arrivalsLeaveTheRunningMixAlone_data()
    {
        QTest::addColumn<QStringList>("modules");
        QTest::addColumn<bool>("ownSlots"); // the device control's "ensure" makes the own slots, "remove" takes them
        QTest::addColumn<QString>("listed"); // a sink the inventory lists once they came
        QTest::newRow("the own slots of ZolvDeviceControl ensure")
            << QStringList{} << true << QStringLiteral("pulse:source:zolv_live");
        QTest::newRow("two plain null sinks")
            << QStringList{QStringLiteral("module-null-sink sink_name=arrival-a"), QStringLiteral("module-null-sink sink_name=arrival-b")}
            << false << QStringLiteral("pulse:sink:arrival-b");
        QTest::newRow("a USB headset with bus facts")
            << QStringList{QStringLiteral("module-null-sink sink_name=usb-headset \"sink_properties='device.bus=usb "
                                          "device.vendor.id=1b1c device.product.id=0a51 device.serial=HS9 "
                                          "device.form_factor=headset device.description=Headset'\""),
                           QStringLiteral("module-remap-source master=usb-headset.monitor source_name=usb-headset-mic "
                                          "\"source_properties='device.bus=usb device.vendor.id=1b1c device.product.id=0a51 "
                                          "device.serial=HS9 device.form_factor=headset'\"")}
            << false << QStringLiteral("pulse:sink:usb-headset");
    }

    // Audio runs from the microphone to the headphones (monitor) and the "stream" sink (live); the
    // modules come, are listed, and go again; the engine stays unfaulted and running throughout.
    void arrivalsLeaveTheRunningMixAlone()
    {
        QFETCH(QStringList, modules);
        QFETCH(bool, ownSlots);
        QFETCH(QString, listed);
        fixture::HomeEngine home{{}, kSocketName};
        QVERIFY(home.prepare());
        std::unique_ptr<QProcess> engine = home.start(m_desk.server.address());
        std::unique_ptr<ControlTestClient> client = home.connect();
        QVERIFY(client);
        const auto stop = qScopeGuard([&] {
            client.reset();
            fixture::HomeEngine::stop(*engine);
        });
        int id = 1;
        const QJsonObject started = fixture::startTakeoverAudio(*client, id);
        QVERIFY2(started.value("ok").toBool(), QJsonDocument(started).toJson().constData());
        QVERIFY(fixture::awaitSettledAudio(*client, id));
        QVERIFY(fixture::ServerEngine::awaitState(*client, faulted, 1000).isEmpty());

        QStringList loaded;
        for (const QString &module : modules) {
            QString index;
            QVERIFY(m_desk.server.pactl(QStringList{QStringLiteral("load-module")} + QProcess::splitCommand(module), &index));
            loaded.append(index.trimmed());
        }
        if (ownSlots)
            QCOMPARE(deviceControl(QStringLiteral("ensure")), 0);
        // Every state on the way counts, so that a fault the recovery cleared again is seen too.
        bool faultOnTheWay = false;
        QVERIFY2(!fixture::ServerEngine::awaitState(*client,
                                                    [&](const QJsonObject &state) {
                                                        faultOnTheWay = faultOnTheWay || faulted(state);
                                                        return lists(state, listed);
                                                    })
                      .isEmpty(),
                 "the arrival was never listed");
        QVERIFY2(!faultOnTheWay, "a fault or a stop while the arrival was listed");
        QVERIFY2(fixture::ServerEngine::awaitState(*client, faulted, kWatchMs).isEmpty(), "a fault or a stop after the arrival");
        // The last first: a filter goes with its master.
        for (auto index = loaded.crbegin(); index != loaded.crend(); ++index)
            QVERIFY(m_desk.server.pactl({QStringLiteral("unload-module"), *index}));
        if (ownSlots)
            QCOMPARE(deviceControl(QStringLiteral("remove")), 0);
        QVERIFY2(fixture::ServerEngine::awaitState(*client, faulted, kWatchMs).isEmpty(), "a fault or a stop after the removal");
        // The running mix still plays on its outputs.
        const QJsonObject state = fixture::ServerEngine::awaitState(*client, [](const QJsonObject &) { return true; });
        QVERIFY(state.value("running").toBool());
        QVERIFY(!state.value("audioSafety").toObject().value("effectiveSilent").toBool());
        QVERIFY2(playsInto(m_desk.server, QStringLiteral("stream")), "the live mix left its sink");
    }

    void aLoopClosedWhileAudioRunsStopsTheMix_data()
    {
        QTest::addColumn<bool>("replaced"); // the microphone goes first, the modules bring it back
        QTest::addColumn<QStringList>("modules");
        QTest::newRow("a remap source over the live sink's monitor")
            << true << QStringList{QStringLiteral("module-remap-source master=stream.monitor source_name=microphone")};
        QTest::newRow("a remap source over a remap source over it")
            << true
            << QStringList{QStringLiteral("module-remap-source master=stream.monitor source_name=inner"),
                           QStringLiteral("module-remap-source master=inner source_name=microphone")};
        QTest::newRow("a loopback from the live sink's monitor into the microphone's sink")
            << false << QStringList{QStringLiteral("module-loopback source=stream.monitor sink=micfeed")};
    }

    // Audio runs from the microphone to the live sink "stream"; the microphone comes to record that
    // sink (it goes and comes back under its name as a filter over that sink's monitor, or a
    // loopback plays the sink into the microphone's own), so that the live mix would be recorded
    // into itself. The engine stops before it plays into the loop, with the loop's text, and a new
    // start is refused while the loop stands.
    void aLoopClosedWhileAudioRunsStopsTheMix()
    {
        QFETCH(bool, replaced);
        QFETCH(QStringList, modules);
        fixture::HomeEngine home{{}, kSocketName};
        QVERIFY(home.prepare());
        std::unique_ptr<QProcess> engine = home.start(m_desk.server.address());
        std::unique_ptr<ControlTestClient> client = home.connect();
        QVERIFY(client);
        const auto stop = qScopeGuard([&] {
            client.reset();
            fixture::HomeEngine::stop(*engine);
        });
        int id = 1;
        const QJsonObject started = fixture::startTakeoverAudio(*client, id);
        QVERIFY2(started.value("ok").toBool(), QJsonDocument(started).toJson().constData());
        QVERIFY(fixture::awaitSettledAudio(*client, id));
        QVERIFY2(playsInto(m_desk.server, QStringLiteral("stream")) && loopClosed(m_desk.server), "the live mix never ran");

        const QString original = moduleOf(m_desk.server, QStringLiteral("source_name=microphone"));
        QVERIFY(!original.isEmpty());
        QStringList loaded;
        // The desk as it was comes back for the next test, whatever this one ends with.
        const auto restore = qScopeGuard([&] {
            for (auto index = loaded.crbegin(); index != loaded.crend(); ++index)
                m_desk.server.pactl({QStringLiteral("unload-module"), *index});
            if (replaced)
                m_desk.server.pactl(QStringList{QStringLiteral("load-module")} + QProcess::splitCommand(kDeskMicrophone));
        });
        if (replaced)
            QVERIFY(m_desk.server.pactl({QStringLiteral("unload-module"), original}));
        for (const QString &module : modules) {
            QString index;
            QVERIFY(m_desk.server.pactl(QStringList{QStringLiteral("load-module")} + QProcess::splitCommand(module), &index));
            loaded.append(index.trimmed());
        }

        const QJsonObject told = fixture::ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return state.value(QStringLiteral("error")).toString() == kLoop;
        });
        QVERIFY2(!told.isEmpty(), "the loop was never reported");
        // Either the mix stopped, or the input that would close the loop was left out of it: the
        // engine never both plays into the sink and records the microphone, and no automatic
        // step takes it back into the loop.
        QVERIFY2(loopOpen(m_desk.server), "the engine plays into the loop");
        // A restart would be pushed as a state that runs; none comes, and the loop stays open.
        if (!told.value(QStringLiteral("running")).toBool())
            QVERIFY2(fixture::ServerEngine::awaitState(*client, [](const QJsonObject &state) {
                         return state.value(QStringLiteral("running")).toBool();
                     }, 2000).isEmpty(),
                     "the mix started again into the loop");
        QVERIFY2(loopOpen(m_desk.server), "the engine went back into the loop");
        if (told.value(QStringLiteral("running")).toBool())
            return;
        QVERIFY(told.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("faultLatched")).toBool());
        // The explicit recovery is refused while the loop stands.
        const QJsonObject refused = fixture::startTakeoverAudio(*client, id);
        QVERIFY(!refused.value(QStringLiteral("ok")).toBool());
        const QJsonObject recovered = client->request(
            id++, QStringLiteral("audioRecover"),
            QJsonObject{{QStringLiteral("expectedFaultEpoch"), refused.value(QStringLiteral("faultEpoch"))}});
        QCOMPARE(recovered.value(QStringLiteral("error")).toString(), kLoop);
        QVERIFY(loopOpen(m_desk.server));
    }
};

} // namespace test_device_arrivals_sound_server

QTEST_GUILESS_MAIN(test_device_arrivals_sound_server::TestDeviceArrivalsSoundServer)
#include "test_device_arrivals_sound_server.moc"
