// The ZolvEngine executable with audio running on a private sound server laid out as a desktop:
// sinks and sources that arrive and leave without touching a bound endpoint change the device
// lists only; no fault is latched, nothing is muted, and the running mix keeps its outputs.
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
#include <QTest>

namespace test_device_arrivals_sound_server {

using fixture::sinkId;
using fixture::sourceId;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kSocketName = QStringLiteral("Zolv.Engine.v1.device-arrivals-server");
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

} // namespace

class TestDeviceArrivalsSoundServer : public QObject
{
    Q_OBJECT

    zolv::testing::PulseRouteDesk m_desk;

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
        QTest::addColumn<QString>("listed"); // a sink the inventory lists once they came
        QTest::newRow("two plain null sinks")
            << QStringList{QStringLiteral("module-null-sink sink_name=arrival-a"), QStringLiteral("module-null-sink sink_name=arrival-b")}
            << QStringLiteral("pulse:sink:arrival-b");
        QTest::newRow("a USB headset with bus facts")
            << QStringList{QStringLiteral("module-null-sink sink_name=usb-headset \"sink_properties='device.bus=usb "
                                          "device.vendor.id=1b1c device.product.id=0a51 device.serial=HS9 "
                                          "device.form_factor=headset device.description=Headset'\""),
                           QStringLiteral("module-remap-source master=usb-headset.monitor source_name=usb-headset-mic "
                                          "\"source_properties='device.bus=usb device.vendor.id=1b1c device.product.id=0a51 "
                                          "device.serial=HS9 device.form_factor=headset'\"")}
            << QStringLiteral("pulse:sink:usb-headset");
    }

    // Audio runs from the microphone to the headphones (monitor) and the "stream" sink (live); the
    // modules come, are listed, and go again; the engine stays unfaulted and running throughout.
    void arrivalsLeaveTheRunningMixAlone()
    {
        QFETCH(QStringList, modules);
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
        QVERIFY2(fixture::ServerEngine::awaitState(*client, faulted, kWatchMs).isEmpty(), "a fault or a stop after the removal");
        // The running mix still plays on its outputs.
        const QJsonObject state = fixture::ServerEngine::awaitState(*client, [](const QJsonObject &) { return true; });
        QVERIFY(state.value("running").toBool());
        QVERIFY(!state.value("audioSafety").toObject().value("effectiveSilent").toBool());
    }
};

} // namespace test_device_arrivals_sound_server

QTEST_GUILESS_MAIN(test_device_arrivals_sound_server::TestDeviceArrivalsSoundServer)
#include "test_device_arrivals_sound_server.moc"
