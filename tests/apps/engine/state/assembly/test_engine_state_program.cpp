// The state sections as ZolvEngine pushes them over its real control socket, in isolated test
// storage over a simulated world: headphones and a microphone playing a 1 kHz stereo sine at
// -23 dBFS. Start, panic and stop are read back from the pushed states.

#include "core/session/effects/effect_record.h"
#include "fixtures/engine_program_world.h"
#include "state_document_keys.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>
#include <deque>
#include <functional>
#include <numeric>

namespace test_engine_state_program {

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);

using fixture::worldEndpointId;

QJsonArray reasonsOf(const QJsonObject &state)
{
    return state.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("reasons")).toArray();
}

// The level of the world's tone: a 1 kHz sine whose peak is at -23 dBFS on both channels, which the
// loudness scale defines as -23 LUFS.
constexpr double kToneLufs = -23.0;
constexpr double kLoudnessTolerance = 0.1;
// Momentary readings the integrated value is compared with: enough for a few seconds of pushes.
constexpr int kMomentaryReadings = 30;

QJsonObject mixLoudness(const QJsonObject &state, const QString &mixId)
{
    return state.value(QStringLiteral("sessionMeters")).toObject().value(QStringLiteral("mixes")).toObject()
        .value(mixId).toObject().value(QStringLiteral("loudness")).toObject();
}

// `document` with one more mix, a copy of the monitor mix that the microphone reaches untouched: no
// effect on its channel, a unity send of its own and unity levels. Every mix keeps its limiter for
// good; its -1 dBFS ceiling leaves a -23 dBFS tone alone.
const QString kPlainMix = QStringLiteral("mix-measure");
const QString kPlainSend = QStringLiteral("send-mic-measure");

QJsonObject plainMicrophoneMix(QJsonObject document)
{
    const auto edit = [&](const char *list, const std::function<void(QJsonObject &)> &change) {
        QJsonArray entries = document.value(QLatin1String(list)).toArray();
        for (qsizetype index = 0; index < entries.size(); ++index) {
            QJsonObject entry = entries.at(index).toObject();
            change(entry);
            entries.replace(index, entry);
        }
        document.insert(QLatin1String(list), entries);
    };
    const auto plain = [](QJsonObject &entry) {
        entry.insert(QStringLiteral("effects"), QJsonArray());
        entry.insert(QStringLiteral("gainDb"), 0.0);
        entry.insert(QStringLiteral("muted"), false);
    };
    edit("channels", [&](QJsonObject &channel) {
        if (channel.value(QStringLiteral("id")) == QJsonValue(QStringLiteral("channel-mic")))
            plain(channel);
    });
    QJsonArray mixes = document.value(QStringLiteral("mixes")).toArray();
    for (const QJsonValue &mix : document.value(QStringLiteral("mixes")).toArray()) {
        if (mix.toObject().value(QStringLiteral("id")) != QJsonValue(QStringLiteral("mix-monitor")))
            continue;
        QJsonObject copy = mix.toObject();
        copy.insert(QStringLiteral("id"), kPlainMix);
        copy.insert(QStringLiteral("name"), QStringLiteral("Measure"));
        mixes.append(copy);
    }
    document.insert(QStringLiteral("mixes"), mixes);
    QJsonObject send{{QStringLiteral("id"), kPlainSend},
                     {QStringLiteral("channelId"), QStringLiteral("channel-mic")},
                     {QStringLiteral("mixId"), kPlainMix},
                     {QStringLiteral("enabled"), true}};
    plain(send);
    QJsonArray sends = document.value(QStringLiteral("sends")).toArray();
    sends.append(send);
    document.insert(QStringLiteral("sends"), sends);
    edit("mixes", [&](QJsonObject &mix) {
        if (mix.value(QStringLiteral("id")) != QJsonValue(kPlainMix))
            return;
        plain(mix);
    });
    return document;
}

// What keeps the microphone's path into the measured mix from being plain in `document` (an effect
// switched on, a level other than unity); empty when nothing does.
QStringList plainPathFaults(const QJsonObject &document)
{
    QStringList faults;
    const auto check = [&](const QJsonObject &entry) {
        const QString id = entry.value(QStringLiteral("id")).toString();
        if (entry.value(QStringLiteral("gainDb")).toDouble() != 0.0 || entry.value(QStringLiteral("muted")).toBool())
            faults.append(id + QStringLiteral(" level"));
        for (const QJsonValue &effect : entry.value(QStringLiteral("effects")).toArray()) {
            if (effect.toObject().value(QStringLiteral("enabled")) != QJsonValue(false))
                faults.append(id + QStringLiteral(" effect ") + effect.toObject().value(QStringLiteral("id")).toString());
        }
    };
    for (const QJsonValue &channel : document.value(QStringLiteral("channels")).toArray()) {
        if (channel.toObject().value(QStringLiteral("id")) == QJsonValue(QStringLiteral("channel-mic")))
            check(channel.toObject());
    }
    for (const QJsonValue &send : document.value(QStringLiteral("sends")).toArray()) {
        const QJsonObject entry = send.toObject();
        if (entry.value(QStringLiteral("channelId")) == QJsonValue(QStringLiteral("channel-mic"))
            && entry.value(QStringLiteral("mixId")) == QJsonValue(kPlainMix))
            check(entry);
    }
    for (const QJsonValue &mix : document.value(QStringLiteral("mixes")).toArray()) {
        const QJsonObject entry = mix.toObject();
        if (entry.value(QStringLiteral("id")) != QJsonValue(kPlainMix))
            continue;
        check(entry);
    }
    return faults;
}

// `document` with an adaptive equaliser as the only effect of the microphone's channel.
const QString kAdaptiveEffect = QStringLiteral("fx-adaptive");

QJsonObject adaptiveMicrophone(QJsonObject document)
{
    QJsonArray channels = document.value(QStringLiteral("channels")).toArray();
    for (qsizetype index = 0; index < channels.size(); ++index) {
        QJsonObject channel = channels.at(index).toObject();
        if (channel.value(QStringLiteral("id")) != QJsonValue(QStringLiteral("channel-mic")))
            continue;
        channel.insert(QStringLiteral("effects"),
                       QJsonArray{zolv::session::makeEffectRecord(kAdaptiveEffect, QStringLiteral("adaptiveeq"))});
        channels.replace(index, channel);
    }
    document.insert(QStringLiteral("channels"), channels);
    return document;
}

} // namespace

class TestEngineStateProgram : public QObject
{
    Q_OBJECT

private:
    fixture::EngineProgramWorld m_world;
    ControlTestClient m_client;
    QJsonObject m_state; // the newest pushed state
    int m_id = 1;

    // Reads pushes until one satisfies the test, within the patience.
    bool pushedStateWhere(const std::function<bool(const QJsonObject &)> &wanted, int patienceMs = 20000)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < patienceMs && !m_client.hasEnded()) {
            const QJsonObject message = m_client.readMessage(1000);
            if (message.value(QStringLiteral("type")) != QLatin1String("state"))
                continue;
            m_state = message.value(QStringLiteral("state")).toObject();
            if (wanted(m_state))
                return true;
        }
        return false;
    }

    // A request whose acknowledgement is read among the pushes, which are kept.
    QJsonObject request(const QString &op, const QJsonObject &args = {})
    {
        const int id = m_id++;
        m_client.write(m_client.requestLine(id, op, args.isEmpty() ? QJsonValue(QJsonValue::Undefined) : QJsonValue(args)));
        for (int k = 0; k < 1000; ++k) {
            const QJsonObject message = m_client.readMessage();
            if (message.isEmpty())
                return {};
            if (message.value(QStringLiteral("type")) == QLatin1String("state"))
                m_state = message.value(QStringLiteral("state")).toObject();
            else if (message.value(QStringLiteral("id")) == QJsonValue(id))
                return message;
        }
        return {};
    }

    // "start" from the microphone to the headphones, asked again while the first inventory is pending.
    QJsonObject startAudio()
    {
        QJsonObject started;
        const QJsonObject startArguments{{QStringLiteral("input"), worldEndpointId("mic")},
                                         {QStringLiteral("monitor"), worldEndpointId("headphones")}};
        ControlTestClient::spinUntil(
            [&] {
                started = request(QStringLiteral("start"), startArguments);
                return started.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("device_inventory_pending"));
            },
            10000);
        return started;
    }

    void shutDown()
    {
        QCOMPARE(request(QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(m_world.engine().state() == QProcess::NotRunning || m_world.engine().waitForFinished(20000));
        QCOMPARE(m_world.engine().exitCode(), 0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(m_world.describe({QStringLiteral("headphones")}, 1000.0, std::pow(10.0, -23.0 / 20.0)));
    }

    void pushedSectionsFollowStartPanicAndStop()
    {
        QByteArray failure;
        QVERIFY2(m_world.launch(kEnginePath, m_client, &failure), failure.constData());
        m_state = m_client.firstState().value(QStringLiteral("state")).toObject();
        QCOMPARE(reasonsOf(m_state), (QJsonArray{QStringLiteral("stopped")}));
        // Every pushed document has the same keys, the desktop's "running" among them.
        QVERIFY2(fixture::stateKeyMismatch(m_state).isEmpty(), qPrintable(fixture::stateKeyMismatch(m_state)));
        QCOMPARE(m_state.value(QStringLiteral("running")), QJsonValue(false));
        QCOMPARE(m_state.value(QStringLiteral("latencyMs")), QJsonValue(QJsonValue::Null));

        const QJsonObject started = startAudio();
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), QJsonDocument(started).toJson().constData());
        // The start holds the outputs silent while it prepares, then nothing does.
        QVERIFY2(reasonsOf(m_state).contains(QStringLiteral("preparing"))
                     || pushedStateWhere([](const QJsonObject &state) {
                            return reasonsOf(state).contains(QStringLiteral("preparing"));
                        }),
                 QJsonDocument(m_state.value(QStringLiteral("audioSafety")).toObject()).toJson().constData());
        QVERIFY2(pushedStateWhere([](const QJsonObject &state) { return reasonsOf(state).isEmpty(); }),
                 QJsonDocument(m_state.value(QStringLiteral("audioSafety")).toObject()).toJson().constData());
        QCOMPARE(m_state.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("lifecycle")),
                 QJsonValue(QStringLiteral("running")));
        QVERIFY2(pushedStateWhere([](const QJsonObject &state) { return state.value(QStringLiteral("running")).toBool(); }),
                 "never running");
        QVERIFY2(fixture::stateKeyMismatch(m_state).isEmpty(), qPrintable(fixture::stateKeyMismatch(m_state)));

        // The monitor is heard on the headphones, and the microphone reaches the microphone's channel.
        // Nothing configures output or input bindings over the socket yet, so the preview selection
        // (which follows the monitor binding the engine applied) reports the monitor.
        QVERIFY2(pushedStateWhere([](const QJsonObject &state) {
                     const QJsonObject preview = state.value(QStringLiteral("previewSelection")).toObject();
                     return preview.value(QStringLiteral("online")).toBool()
                         && preview.value(QStringLiteral("endpointId")) == QJsonValue(worldEndpointId("headphones"));
                 }),
                 QJsonDocument(m_state.value(QStringLiteral("previewSelection")).toObject()).toJson().constData());
        QVERIFY2(pushedStateWhere([](const QJsonObject &state) {
                     const QJsonObject meters = state.value(QStringLiteral("sessionMeters")).toObject();
                     const QJsonObject channel =
                         meters.value(QStringLiteral("channels")).toObject().value(QStringLiteral("channel-mic")).toObject();
                     return meters.value(QStringLiteral("sources")).toObject().value(QStringLiteral("source-mic")).toObject()
                                .value(QStringLiteral("online")).toBool()
                         && channel.value(QStringLiteral("available")).toBool()
                         && channel.value(QStringLiteral("peak")).toArray().at(0).toDouble() > 0.03;
                 }),
                 QJsonDocument(m_state.value(QStringLiteral("sessionMeters")).toObject()).toJson().constData());

        // The monitor mix's loudness is measured: momentary first, as a finite LUFS value.
        QVERIFY2(pushedStateWhere([](const QJsonObject &state) {
                     const QJsonObject loudness = state.value(QStringLiteral("sessionMeters")).toObject()
                                                      .value(QStringLiteral("mixes")).toObject()
                                                      .value(QStringLiteral("mix-monitor")).toObject()
                                                      .value(QStringLiteral("loudness")).toObject();
                     return loudness.value(QStringLiteral("available")).toBool()
                         && loudness.value(QStringLiteral("momentaryReady")).toBool()
                         && loudness.value(QStringLiteral("momentaryLufs")).isDouble();
                 }),
                 QJsonDocument(m_state.value(QStringLiteral("sessionMeters")).toObject()).toJson().constData());
        QVERIFY(m_state.value(QStringLiteral("sessionMeters")).toObject().value(QStringLiteral("frame")).toString().toULongLong() > 0);

        const QJsonObject panic = request(QStringLiteral("panic"));
        QVERIFY2(panic.value(QStringLiteral("ok")).toBool(), QJsonDocument(panic).toJson().constData());
        QVERIFY2(pushedStateWhere([](const QJsonObject &state) {
                     return reasonsOf(state).contains(QStringLiteral("user_panic"));
                 }),
                 QJsonDocument(m_state.value(QStringLiteral("audioSafety")).toObject()).toJson().constData());
        QCOMPARE(m_state.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("userPanic")), QJsonValue(true));
        QVERIFY2(fixture::stateKeyMismatch(m_state).isEmpty(), qPrintable(fixture::stateKeyMismatch(m_state)));

        QCOMPARE(request(QStringLiteral("stop")).value(QStringLiteral("ok")), QJsonValue(true));
        // Stopped: no meters, nothing online.
        QVERIFY(pushedStateWhere([](const QJsonObject &state) {
            return state.value(QStringLiteral("sessionMeters")).toObject().value(QStringLiteral("frame"))
                    == QJsonValue(QStringLiteral("0"))
                && state.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("lifecycle"))
                    == QJsonValue(QStringLiteral("stopped"));
        }));
        QCOMPARE(m_state.value(QStringLiteral("previewSelection")).toObject().value(QStringLiteral("online")), QJsonValue(false));

        shutDown();
    }

    // An adaptive equaliser on the microphone, inspected while audio runs: the pushed telemetry
    // carries its live response and its three band readings, the tone's band the loudest input.
    void inspectedAdaptiveEqualizerShowsItsLiveResponse()
    {
        m_client.socket().abort();
        QByteArray failure;
        QVERIFY2(m_world.launch(kEnginePath, m_client, &failure), failure.constData());
        m_state = m_client.firstState().value(QStringLiteral("state")).toObject();
        const QJsonObject started = startAudio();
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), QJsonDocument(started).toJson().constData());

        QJsonObject reply = request(QStringLiteral("sessionSnapshot"));
        QVERIFY2(reply.value(QStringLiteral("document")).isObject(), QJsonDocument(reply).toJson().constData());
        const QJsonObject document = adaptiveMicrophone(reply.value(QStringLiteral("document")).toObject());
        // Both wait while the start is still being committed.
        for (const auto &[op, args] : {std::pair{QStringLiteral("sessionCommit"),
                                                 QJsonObject{{QStringLiteral("schemaVersion"), 5}, {QStringLiteral("document"), document}}},
                                       std::pair{QStringLiteral("effectInspect"), QJsonObject{{QStringLiteral("id"), kAdaptiveEffect}}}}) {
            QVERIFY(ControlTestClient::spinUntil(
                [&] {
                    reply = request(op, args);
                    return reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("lifecycle_busy"));
                },
                20000));
            QVERIFY2(reply.value(QStringLiteral("ok")).toBool(), QJsonDocument(reply).toJson().constData());
        }

        const auto telemetryOf = [](const QJsonObject &state) {
            return state.value(QStringLiteral("effectTelemetry")).toObject().value(kAdaptiveEffect).toObject();
        };
        QVERIFY2(pushedStateWhere([&](const QJsonObject &state) {
                     const QJsonObject telemetry = telemetryOf(state);
                     const QJsonArray input = telemetry.value(QStringLiteral("inputBandDb")).toArray();
                     return telemetry.value(QStringLiteral("available")).toBool() && input.size() == 3
                         && input.at(1).toDouble() > input.at(0).toDouble() && input.at(1).toDouble() > input.at(2).toDouble();
                 }),
                 QJsonDocument(telemetryOf(m_state)).toJson().constData());
        const QJsonObject telemetry = telemetryOf(m_state);
        QCOMPARE(telemetry.value(QStringLiteral("responseMode")), QJsonValue(QStringLiteral("adaptive-live")));
        const QJsonArray response = telemetry.value(QStringLiteral("response")).toArray();
        QCOMPARE(response.size(), 128);
        for (const QJsonValue &point : response)
            QVERIFY(point.toObject().value(QStringLiteral("db")).isDouble());
        QCOMPARE(telemetry.value(QStringLiteral("correctionDb")).toArray().size(), 3);
        QCOMPARE(telemetry.value(QStringLiteral("outputBandDb")).toArray().size(), 3);
        QVERIFY2(fixture::stateKeyMismatch(m_state).isEmpty(), qPrintable(fixture::stateKeyMismatch(m_state)));

        shutDown();
    }

    // The tone through a plain path into a mix: the mix's momentary, short-term and integrated
    // loudness read the tone's -23 LUFS; the monitor binding is online.
    void aPlainMixMeasuresTheToneLoudness()
    {
        m_client.socket().abort();
        QByteArray failure;
        QVERIFY2(m_world.launch(kEnginePath, m_client, &failure), failure.constData());
        m_state = m_client.firstState().value(QStringLiteral("state")).toObject();

        // The microphone's own noise gate sits outside the document.
        QJsonObject reply = request(QStringLiteral("set"), QJsonObject{{QStringLiteral("path"), QStringLiteral("microphoneNoiseGate")},
                                                                       {QStringLiteral("value"), false}});
        QVERIFY2(reply.value(QStringLiteral("ok")).toBool(), QJsonDocument(reply).toJson().constData());
        const QJsonObject started = startAudio();
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), QJsonDocument(started).toJson().constData());

        QVERIFY2(pushedStateWhere([](const QJsonObject &state) {
                     for (const QJsonValue &binding : state.value(QStringLiteral("sessionBindings")).toArray()) {
                         const QJsonObject entry = binding.toObject();
                         if (entry.value(QStringLiteral("mixId")) == QJsonValue(QStringLiteral("mix-monitor"))
                             && entry.value(QStringLiteral("endpointId")) == QJsonValue(worldEndpointId("headphones")))
                             return entry.value(QStringLiteral("online")).toBool();
                     }
                     return false;
                 }),
                 QJsonDocument(m_state.value(QStringLiteral("sessionBindings")).toArray()).toJson().constData());

        // The measured mix joins once audio runs steadily, so that its loudness leaves out the start.
        reply = request(QStringLiteral("sessionSnapshot"));
        QVERIFY2(reply.value(QStringLiteral("document")).isObject(), QJsonDocument(reply).toJson().constData());
        const QJsonObject plain = plainMicrophoneMix(reply.value(QStringLiteral("document")).toObject());
        // The start is acknowledged before it commits; the change waits until it has.
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                reply = request(QStringLiteral("sessionCommit"), QJsonObject{{QStringLiteral("schemaVersion"), 5},
                                                                             {QStringLiteral("document"), plain}});
                return reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("lifecycle_busy"));
            },
            20000));
        QVERIFY2(reply.value(QStringLiteral("ok")).toBool(), QJsonDocument(reply).toJson().constData());

        reply = request(QStringLiteral("sessionSnapshot"));
        const QStringList faults = plainPathFaults(reply.value(QStringLiteral("document")).toObject());
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral(", "))));

        // Integration starts with the mix; short-term loudness needs three seconds of it. A period
        // that the simulated devices drop on a loaded machine is silence in the measured stretch: the
        // momentary and short-term values read the tone again once it leaves their window, while the
        // integrated value keeps every drop. It is therefore compared with the energy mean of the
        // momentary readings pushed since the mix joined, and may never read louder than the tone;
        // the short-term value, where no three seconds pass without a drop, likewise with the mean
        // of the latest readings.
        const auto nearTone = [](double lufs) { return std::fabs(lufs - kToneLufs) <= kLoudnessTolerance; };
        bool momentaryAtTone = false;
        bool shortTermAtTone = false;
        bool integratedAtMean = false;
        double momentaryEnergy = 0.0;
        int momentaryReadings = 0;
        std::deque<double> recentEnergies;
        const auto energyMean = [](double energy, std::size_t readings) {
            return 10.0 * std::log10(energy / double(std::max<std::size_t>(readings, 1)));
        };
        QVERIFY2(pushedStateWhere(
                     [&](const QJsonObject &state) {
                         const QJsonObject loudness = mixLoudness(state, kPlainMix);
                         if (!loudness.value(QStringLiteral("available")).toBool()
                             || !loudness.value(QStringLiteral("momentaryReady")).toBool())
                             return false;
                         const double momentary = loudness.value(QStringLiteral("momentaryLufs")).toDouble();
                         const double energy = std::pow(10.0, momentary / 10.0);
                         momentaryEnergy += energy;
                         ++momentaryReadings;
                         recentEnergies.push_back(energy);
                         if (recentEnergies.size() > std::size_t(kMomentaryReadings))
                             recentEnergies.pop_front();
                         momentaryAtTone = momentaryAtTone || nearTone(momentary);
                         const double shortTerm = loudness.value(QStringLiteral("shortTermLufs")).toDouble();
                         const double recentMean = energyMean(std::accumulate(recentEnergies.begin(), recentEnergies.end(), 0.0),
                                                              recentEnergies.size());
                         shortTermAtTone = shortTermAtTone
                             || (loudness.value(QStringLiteral("shortTermReady")).toBool()
                                 && recentEnergies.size() == std::size_t(kMomentaryReadings)
                                 && (nearTone(shortTerm) || std::fabs(shortTerm - recentMean) <= kLoudnessTolerance)
                                 && shortTerm <= kToneLufs + kLoudnessTolerance);
                         const double integrated = loudness.value(QStringLiteral("integratedLufs")).toDouble();
                         const double mean = energyMean(momentaryEnergy, std::size_t(momentaryReadings));
                         integratedAtMean = integratedAtMean
                             || (loudness.value(QStringLiteral("integratedReady")).toBool()
                                 && momentaryReadings >= kMomentaryReadings
                                 && std::fabs(integrated - mean) <= kLoudnessTolerance
                                 && integrated <= kToneLufs + kLoudnessTolerance);
                         return momentaryAtTone && shortTermAtTone && integratedAtMean;
                     },
                     60000),
                 qPrintable(QStringLiteral("momentary %1, short-term %2, integrated %3 (mean of %4 readings %5): ")
                                .arg(momentaryAtTone)
                                .arg(shortTermAtTone)
                                .arg(integratedAtMean)
                                .arg(momentaryReadings)
                                .arg(energyMean(momentaryEnergy, std::size_t(momentaryReadings)))
                            + QString::fromUtf8(QJsonDocument(mixLoudness(m_state, kPlainMix)).toJson())));

        shutDown();
    }
};

} // namespace test_engine_state_program

QTEST_GUILESS_MAIN(test_engine_state_program::TestEngineStateProgram)
#include "test_engine_state_program.moc"
