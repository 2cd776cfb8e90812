// The system's own virtual recording endpoints with the ZolvEngine executable on a private sound
// server, over its real control socket: after `ZolvDeviceControl ensure` the engine lists the five
// slots (and not their sinks), chooses the live slot for the live mix, and plays the live mix into
// it, so that a recorder of the slot's source hears the microphone's tone at the level the
// session's gains give it, while another slot stays silent. Binding the microphone to the live
// slot's own source is refused as a loop. `remove` while audio runs is a lost output, and the next
// `ensure` brings audio back by itself. What the slots carry is recorded with the server's own
// tools (pacat, as parecord records).

#include "apps/engine/control/control_test_client.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>

namespace test_virtual_endpoints_on_server {

using fixture::isOutputLost;
using fixture::ServerEngine;
using fixture::sinkId;
using fixture::sourceId;
using zolv::testing::PulseTestWorld;

namespace {

constexpr double kToneHz = 1000.0;
constexpr float kToneAmplitude = 0.25f;
const QStringList kSlotNames{"live", "mix2", "mix3", "mix4", "mix5"};
const QString kLoopRefusal = QStringLiteral("已识别虚拟端点回送环路；请先移除回传发送或配置 Mix-minus");

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString slotName(int slot)
{
    return slot == 0 ? QStringLiteral("Zolv Live · 通用录音端点") : QStringLiteral("Zolv Mix %1 · 通用录音端点").arg(slot + 1);
}

QJsonArray listed(const QJsonObject &state, const char *list)
{
    return state.value(QStringLiteral("devices")).toObject().value(QLatin1String(list)).toArray();
}

QJsonObject entryOf(const QJsonArray &entries, const QString &id)
{
    for (const QJsonValue &entry : entries)
        if (entry.toObject().value(QStringLiteral("id")).toString() == id)
            return entry.toObject();
    return {};
}

// The state lists every slot entry, and the test layout's microphone.
bool slotsListed(const QJsonObject &state)
{
    const QJsonArray outputs = listed(state, "outputs");
    for (int slot = 0; slot < kSlotNames.size(); ++slot)
        if (entryOf(outputs, QStringLiteral("zolv-endpoint:") + kSlotNames[slot]).isEmpty())
            return false;
    return !entryOf(listed(state, "inputs"), sourceId(QStringLiteral("microphone"))).isEmpty();
}

// The live output status' route of the live slot; empty when none.
QJsonObject liveRoute(const QJsonObject &state)
{
    for (const QJsonValue &route : state.value(QStringLiteral("liveOutputStatus")).toObject().value(QStringLiteral("routes")).toArray())
        if (route.toObject().value(QStringLiteral("endpointId")) == QJsonValue(QStringLiteral("zolv-endpoint:live")))
            return route.toObject();
    return {};
}

// The live mix's binding to the live slot is online, and its route connected.
bool liveSlotOnline(const QJsonObject &state)
{
    bool online = false;
    for (const QJsonValue &binding : state.value(QStringLiteral("sessionBindings")).toArray())
        online = online
            || (binding.toObject().value(QStringLiteral("endpointId")) == QJsonValue(QStringLiteral("zolv-endpoint:live"))
                && binding.toObject().value(QStringLiteral("online")).toBool());
    return online && liveRoute(state).value(QStringLiteral("connected")).toBool();
}

// The session's gain in dB from the microphone's source to the live mix's output, read from the
// document as the user sees it: the microphone channel, its send to the live mix and the mix.
double liveGainDb(const QJsonObject &document)
{
    const auto gainOf = [&](const char *list, const char *id) {
        for (const QJsonValue &entry : document.value(QLatin1String(list)).toArray())
            if (entry.toObject().value(QStringLiteral("id")).toString() == QLatin1String(id))
                return entry.toObject().value(QStringLiteral("gainDb")).toDouble(0.0);
        return std::nan("");
    };
    return gainOf("channels", "channel-mic") + gainOf("sends", "send-mic-live") + gainOf("mixes", "mix-live");
}

// The power of interleaved stereo samples' left channel in dB of a full-scale sine.
double sineLevelDb(const std::vector<float> &samples)
{
    double sum = 0.0;
    for (std::size_t at = 0; at < samples.size(); at += 2)
        sum += double(samples[at]) * samples[at];
    return 10.0 * std::log10(2.0 * sum / double(samples.size() / 2) + 1e-30);
}

double peak(const std::vector<float> &samples)
{
    double largest = 0.0;
    for (const float sample : samples)
        largest = std::max(largest, double(std::fabs(sample)));
    return largest;
}

// The engine on the world's server with the microphone fed and a client connected.
struct Session {
    PulseTestWorld world;
    ServerEngine engine;
    std::unique_ptr<ControlTestClient> client;
    QTemporaryDir config;

    // `ZolvDeviceControl <arguments>` on the world's server; its exit code, -1 when it did not end.
    int deviceControl(const QStringList &arguments)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), world.server().address());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path()); // the user's own stays out
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(ZOLV_DEVICE_CONTROL_PATH), arguments);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }

    QJsonObject ask(const QString &op, const QJsonObject &args = {}) { return client->request(engine.nextId++, op, args); }

    QJsonObject edit(const QJsonObject &args) { return ask(QStringLiteral("sessionEdit"), args); }

    // The level of the last second of two that `device` records, in dB of a full-scale sine: the
    // tone is all a slot carries, so its power is the tone's level. A source whose sink idles may
    // take a while to deliver its first frames, so the recording lasts until two seconds are in.
    // The level the tone plays at in the last 2 s of a recording of `device`: the median of its 20 ms
    // windows, so that a gap a loaded machine leaves (a few windows of silence) does not pass for a
    // wrong gain; `quietWindows`, when given, counts the windows 3 dB or more below it.
    double recordedLevelDb(const QString &device, std::vector<float> *samples = nullptr, int *quietWindows = nullptr)
    {
        if (!world.startRecording(device))
            return -300.0;
        ControlTestClient::spinUntil([&] { return world.recordedFrames() >= 2 * std::size_t(PulseTestWorld::kRate); }, 20000);
        const std::vector<float> recorded = world.stopRecording();
        if (samples)
            *samples = recorded;
        if (recorded.size() < 2 * std::size_t(PulseTestWorld::kRate))
            return -300.0;
        constexpr std::ptrdiff_t kWindow = 2 * PulseTestWorld::kRate / 50;
        std::vector<double> levels;
        for (auto at = recorded.end() - 2 * PulseTestWorld::kRate; at + kWindow <= recorded.end(); at += kWindow)
            levels.push_back(sineLevelDb({at, at + kWindow}));
        std::vector<double> sorted = levels;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        if (quietWindows)
            *quietWindows = int(std::count_if(levels.begin(), levels.end(), [median](double level) { return level <= median - 3.0; }));
        return median;
    }
};

} // namespace

class TestVirtualEndpointsOnServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(QStringLiteral(ZOLV_ENGINE_PATH)).isExecutable());
        QVERIFY(QFileInfo(QStringLiteral(ZOLV_DEVICE_CONTROL_PATH)).isExecutable());
    }

    void theLiveMixPlaysIntoTheLiveSlot()
    {
        Session session;
        QString reason;
        if (!session.world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        QVERIFY(session.world.startFeeding(QStringLiteral("micfeed"),
                                           zolv::testing::stereoSine(kToneHz, kToneAmplitude, 180 * PulseTestWorld::kRate)));
        // A user's own sink named like the live slot, without the slot marker: an output as any other.
        QVERIFY(session.world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                              QStringLiteral("sink_name=users_sink"),
                                              QStringLiteral("sink_properties=\"device.description='Zolv Live'\"")}));
        QCOMPARE(session.deviceControl({QStringLiteral("ensure")}), 0);
        QVERIFY2(session.engine.start(session.world.server().address(), reason), qPrintable(reason));
        session.client = session.engine.connect();
        QVERIFY(session.client);
        ControlTestClient &client = *session.client;

        // The slots are listed by their names, their sinks are no outputs of their own, and the live
        // slot is the live mix's choice.
        const QJsonObject listing = ServerEngine::awaitState(client, [](const QJsonObject &state) {
            return slotsListed(state)
                && state.value(QStringLiteral("startupRouting")).toObject().value(QStringLiteral("output")).toString()
                       == QLatin1String("zolv-endpoint:live");
        });
        QVERIFY2(!listing.isEmpty(), "the slots are not listed, or the live slot is not chosen");
        const QJsonArray outputs = listed(listing, "outputs");
        for (int slot = 0; slot < kSlotNames.size(); ++slot) {
            const QJsonObject entry = entryOf(outputs, QStringLiteral("zolv-endpoint:") + kSlotNames[slot]);
            QCOMPARE(entry.value(QStringLiteral("name")).toString(), slotName(slot));
            QCOMPARE(entry.value(QStringLiteral("nativeId")).toString(), QStringLiteral("pulse:source:zolv_") + kSlotNames[slot]);
            QVERIFY(entryOf(outputs, sinkId(QStringLiteral("zolv_") + kSlotNames[slot] + QStringLiteral("_sink"))).isEmpty());
        }
        QCOMPARE(entryOf(outputs, sinkId(QStringLiteral("users_sink"))).value(QStringLiteral("name")).toString(),
                 QStringLiteral("Zolv Live"));
        QCOMPARE(listing.value(QStringLiteral("devices")).toObject().value(QStringLiteral("endpointService")), QJsonValue(true));
        // The slots' sources are inputs, as any recording program sees them.
        QVERIFY(!entryOf(listed(listing, "inputs"), sourceId(QStringLiteral("zolv_live"))).isEmpty());

        // A plain path from the microphone to the live mix: its effects off, the send and the mix at
        // levels of their own.
        const QJsonObject initial = session.ask(QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")).toObject();
        for (const auto &[list, ownerId, ownerType] :
             {std::tuple{"channels", "channel-mic", "channel"}, std::tuple{"sends", "send-mic-live", "send"}}) {
            for (const QJsonValue &owner : initial.value(QLatin1String(list)).toArray()) {
                if (owner.toObject().value(QStringLiteral("id")).toString() != QLatin1String(ownerId))
                    continue;
                for (const QJsonValue &effect : owner.toObject().value(QStringLiteral("effects")).toArray()) {
                    const QJsonObject off = session.edit({{QStringLiteral("action"), QStringLiteral("effect.update")},
                                                          {QStringLiteral("id"), effect.toObject().value(QStringLiteral("id"))},
                                                          {QStringLiteral("ownerId"), QLatin1String(ownerId)},
                                                          {QStringLiteral("ownerType"), QLatin1String(ownerType)},
                                                          {QStringLiteral("patch"), QJsonObject{{QStringLiteral("enabled"), false}}}});
                    QVERIFY2(off.value(QStringLiteral("ok")).toBool(), qPrintable(text(off) + text(effect.toObject())));
                }
            }
        }
        const QJsonObject voice = session.ask(QStringLiteral("voicePatch"),
                                              {{QStringLiteral("bus"), QStringLiteral("live")},
                                               {QStringLiteral("values"), QJsonObject{{QStringLiteral("enabled"), false}}}});
        QVERIFY2(voice.value(QStringLiteral("ok")).toBool(), qPrintable(text(voice)));
        const QJsonObject send = session.edit({{QStringLiteral("action"), QStringLiteral("send.update")},
                                               {QStringLiteral("id"), QStringLiteral("send-mic-live")},
                                               {QStringLiteral("patch"), QJsonObject{{QStringLiteral("gainDb"), -6.0}}}});
        QVERIFY2(send.value(QStringLiteral("ok")).toBool(), qPrintable(text(send)));
        const QJsonObject mix = session.edit({{QStringLiteral("action"), QStringLiteral("mix.update")},
                                              {QStringLiteral("id"), QStringLiteral("mix-live")},
                                              {QStringLiteral("patch"), QJsonObject{{QStringLiteral("gainDb"), -3.0}}}});
        QVERIFY2(mix.value(QStringLiteral("ok")).toBool(), qPrintable(text(mix)));
        const double gainDb = liveGainDb(session.ask(QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")).toObject());
        QVERIFY(std::isfinite(gainDb));
        const double expectedDb = 20.0 * std::log10(kToneAmplitude) + gainDb;

        const QJsonObject started = session.engine.startAudio(
            client, {{QStringLiteral("input"), sourceId(QStringLiteral("microphone"))},
                     {QStringLiteral("monitor"), sinkId(QStringLiteral("speakers"))},
                     {QStringLiteral("output"), QStringLiteral("zolv-endpoint:live")}});
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), qPrintable(text(started)));
        QVERIFY(!ServerEngine::awaitState(client, [](const QJsonObject &state) {
                     return state.value(QStringLiteral("running")).toBool();
                 }).isEmpty());

        // The state shows the live slot's binding online, recorded by the slot's source.
        const QJsonObject online = ServerEngine::awaitState(client, liveSlotOnline);
        QVERIFY2(!online.isEmpty(), "the live slot's binding is not online");
        QCOMPARE(liveRoute(online).value(QStringLiteral("recordingEndpointId")).toString(), QStringLiteral("pulse:source:zolv_live"));

        int quiet = 0;
        const double liveDb = session.recordedLevelDb(QStringLiteral("zolv_live"), nullptr, &quiet);
        qInfo("the live slot records the tone at %.2f dB (%d of its 100 windows 3 dB or more below); the session's gains "
              "of %.2f dB give %.2f dB", liveDb, quiet, gainDb, expectedDb);
        QVERIFY2(std::fabs(liveDb - expectedDb) <= 0.5, qPrintable(QStringLiteral("%1 dB").arg(liveDb)));
        std::vector<float> other;
        session.recordedLevelDb(QStringLiteral("zolv_mix2"), &other);
        QVERIFY(other.size() >= 2 * std::size_t(PulseTestWorld::kRate));
        QCOMPARE(peak(other), 0.0);

        // The microphone recording what the live mix plays into: a loop, refused, audio untouched.
        const QJsonObject looped = session.ask(QStringLiteral("sourceInputBind"),
                                               {{QStringLiteral("sourceId"), QStringLiteral("source-mic")},
                                                {QStringLiteral("endpointId"), sourceId(QStringLiteral("zolv_live"))},
                                                {QStringLiteral("left"), 0},
                                                {QStringLiteral("right"), 1}});
        QCOMPARE(looped.value(QStringLiteral("ok")), QJsonValue(false));
        QCOMPARE(looped.value(QStringLiteral("error")).toString(), kLoopRefusal);
        const double afterRefusalDb = session.recordedLevelDb(QStringLiteral("zolv_live"));
        QVERIFY2(std::fabs(afterRefusalDb - expectedDb) <= 0.5, qPrintable(QStringLiteral("%1 dB").arg(afterRefusalDb)));

        // The slots taken away under the running engine: the output is lost, as an unplugged device's.
        QCOMPARE(session.deviceControl({QStringLiteral("remove")}), 0);
        const QJsonObject lost = ServerEngine::awaitState(client, isOutputLost);
        QVERIFY2(!lost.isEmpty(), "no lost output reported");
        QVERIFY(!liveSlotOnline(lost));
        // … and given back: audio comes back on its own, into the new live slot.
        QCOMPARE(session.deviceControl({QStringLiteral("ensure")}), 0);
        const QJsonObject back = ServerEngine::awaitState(client, [](const QJsonObject &state) {
            return state.value(QStringLiteral("running")).toBool() && !isOutputLost(state) && liveSlotOnline(state);
        }, 30000);
        QVERIFY2(!back.isEmpty(), "audio does not come back");
        const double againDb = session.recordedLevelDb(QStringLiteral("zolv_live"));
        qInfo("after remove and ensure the live slot records %.2f dB", againDb);
        QVERIFY2(std::fabs(againDb - expectedDb) <= 0.5, qPrintable(QStringLiteral("%1 dB").arg(againDb)));
        QCOMPARE(session.engine.process.state(), QProcess::Running);
    }
};

} // namespace test_virtual_endpoints_on_server

QTEST_GUILESS_MAIN(test_virtual_endpoints_on_server::TestVirtualEndpointsOnServer)
#include "test_virtual_endpoints_on_server.moc"
