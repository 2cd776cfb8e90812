// Session edits over the real control socket of the ZolvEngine executable, in isolated test storage
// over a simulated world with audio running, read back from the headphones' WAV copy: a fader move
// changes the monitor level by the requested amount with no gap; switching one effect off hands the
// running graph over with no gap; removals, with no hosted plug-in whose state could be lost, answer
// at once.

#include "fixtures/engine_program_world.h"
#include "fixtures/tone_measure.h"

#include <QJsonDocument>
#include <QTest>

#include <cmath>

namespace test_session_edit_program {

using fixture::kToneHz;
using fixture::measure;
using fixture::playedSamples;
using fixture::Stretch;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr std::size_t kRate = 48000;
constexpr std::size_t kWindow = fixture::kToneWindow;

double gainDbOf(const QJsonObject &document, const QString &mixId)
{
    for (const QJsonValue &mix : document.value(QStringLiteral("mixes")).toArray()) {
        if (mix.toObject().value(QStringLiteral("id")).toString() == mixId)
            return mix.toObject().value(QStringLiteral("gainDb")).toDouble();
    }
    return std::nan("");
}

// Whether any id of the lists of `document` equals `id`.
bool listsId(const QJsonObject &document, const QString &id)
{
    for (const char *list : {"sources", "channels", "sends", "mixes"}) {
        for (const QJsonValue &entry : document.value(QLatin1String(list)).toArray()) {
            if (entry.toObject().value(QStringLiteral("id")).toString() == id)
                return true;
            for (const QJsonValue &effect : entry.toObject().value(QStringLiteral("effects")).toArray()) {
                if (effect.toObject().value(QStringLiteral("id")).toString() == id)
                    return true;
            }
        }
    }
    return false;
}

// A flat eight-band equaliser (every band at 0 dB), switched on.
QJsonObject flatEqualizer(const QString &id)
{
    const QJsonArray on{true, true, true, true, true, true, true, true};
    const QJsonArray zeros{0, 0, 0, 0, 0, 0, 0, 0};
    const QJsonObject parameters{{QStringLiteral("enabled"), true},
                                 {QStringLiteral("eqBandEnabled"), on},
                                 {QStringLiteral("eqType"), zeros},
                                 {QStringLiteral("eqHz"), QJsonArray{75, 140, 300, 800, 1800, 3200, 6500, 12000}},
                                 {QStringLiteral("eqDb"), zeros},
                                 {QStringLiteral("eqQ"), QJsonArray{0.7071067811865476, 0.7071067811865476, 1, 1, 0.9, 0.8, 1.4,
                                                                    0.7071067811865476}},
                                 {QStringLiteral("eqSlope"), QJsonArray{12, 12, 12, 12, 12, 12, 12, 12}}};
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("type"), QStringLiteral("free.equalizer8")},
                       {QStringLiteral("enabled"), true}, {QStringLiteral("parameters"), parameters}};
}

// `document` with no effect anywhere but `micEffects` on the microphone's channel.
QJsonObject withMicEffectsOnly(QJsonObject document, const QJsonArray &micEffects)
{
    for (const char *list : {"channels", "sends", "mixes"}) {
        QJsonArray entries = document.value(QLatin1String(list)).toArray();
        for (qsizetype index = 0; index < entries.size(); ++index) {
            QJsonObject entry = entries.at(index).toObject();
            const bool mic = entry.value(QStringLiteral("id")) == QJsonValue(QStringLiteral("channel-mic"));
            entry.insert(QStringLiteral("effects"), mic ? micEffects : QJsonArray());
            entries.replace(index, entry);
        }
        document.insert(QLatin1String(list), entries);
    }
    return document;
}

// A copy of the entry of `list` with id `from`, under id `to`.
QJsonObject copiedEntry(const QJsonObject &document, const char *list, const QString &from, const QString &to)
{
    for (const QJsonValue &entry : document.value(QLatin1String(list)).toArray()) {
        if (entry.toObject().value(QStringLiteral("id")).toString() == from) {
            QJsonObject copy = entry.toObject();
            copy.insert(QStringLiteral("id"), to);
            return copy;
        }
    }
    return {};
}

void append(QJsonObject &document, const char *list, const QJsonObject &entry)
{
    QJsonArray entries = document.value(QLatin1String(list)).toArray();
    entries.append(entry);
    document.insert(QLatin1String(list), entries);
}

// `document` with something of every kind to take away: an equaliser on the microphone's channel
// and an extra source with its channel, its send and its mix.
QJsonObject withRemovableObjects(QJsonObject document)
{
    document = withMicEffectsOnly(document, QJsonArray{flatEqualizer(QStringLiteral("eq-test"))});
    append(document, "sources",
           QJsonObject{{QStringLiteral("id"), QStringLiteral("source-extra")}, {QStringLiteral("name"), QStringLiteral("Extra")},
                       {QStringLiteral("kind"), QStringLiteral("device")}, {QStringLiteral("identity"), QString()},
                       {QStringLiteral("microphone"), false}});
    QJsonObject channel = copiedEntry(document, "channels", QStringLiteral("channel-mic"), QStringLiteral("channel-extra"));
    channel.insert(QStringLiteral("sourceIds"), QJsonArray{QStringLiteral("source-extra")});
    channel.insert(QStringLiteral("effects"), QJsonArray());
    append(document, "channels", channel);
    append(document, "mixes", copiedEntry(document, "mixes", QStringLiteral("mix-live"), QStringLiteral("mix-extra")));
    QJsonObject send = copiedEntry(document, "sends", QStringLiteral("send-mic-live"), QStringLiteral("send-extra"));
    send.insert(QStringLiteral("channelId"), QStringLiteral("channel-extra"));
    send.insert(QStringLiteral("mixId"), QStringLiteral("mix-extra"));
    send.insert(QStringLiteral("enabled"), true);
    append(document, "sends", send);
    return document;
}

} // namespace

class TestSessionEditProgram : public QObject
{
    Q_OBJECT

private:
    fixture::EngineProgramWorld m_world;
    QString m_wav;
    int m_id = 1;

    QJsonObject request(ControlTestClient &client, const QString &op, const QJsonObject &args)
    {
        return client.request(m_id++, op, args);
    }

    // Launches the engine and starts audio from the microphone to the headphones.
    bool launchPlaying(ControlTestClient &client)
    {
        QByteArray failure;
        if (!m_world.launch(kEnginePath, client, &failure)) {
            qWarning("the engine did not start: %s", failure.constData());
            return false;
        }
        const QJsonObject started = fixture::EngineProgramWorld::startAudio(
            client, m_id,
            QJsonObject{{QStringLiteral("input"), fixture::worldEndpointId("mic")},
                        {QStringLiteral("monitor"), fixture::worldEndpointId("headphones")}});
        if (!started.value(QStringLiteral("ok")).toBool())
            qWarning("the start was refused: %s", QJsonDocument(started).toJson().constData());
        return started.value(QStringLiteral("ok")).toBool();
    }

    // A session change, asked again while the start has not committed yet (edits wait for it).
    QJsonObject settledRequest(ControlTestClient &client, const QString &op, const QJsonObject &args)
    {
        QJsonObject reply;
        ControlTestClient::spinUntil(
            [&] {
                reply = request(client, op, args);
                return reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("lifecycle_busy"));
            },
            20000);
        return reply;
    }

    void shutDown(ControlTestClient &client)
    {
        QCOMPARE(request(client, QStringLiteral("shutdown"), {}).value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(m_world.engine().state() == QProcess::NotRunning || m_world.engine().waitForFinished(20000));
        QCOMPARE(m_world.engine().exitCode(), 0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(m_world.describe({QStringLiteral("headphones")}, kToneHz, 0.5));
        m_wav = m_world.wavOf(QStringLiteral("headphones"));
    }

    void aFaderMoveChangesTheMonitorLevelWithoutAGap()
    {
        ControlTestClient client;
        QByteArray failure;
        QVERIFY2(m_world.launch(kEnginePath, client, &failure), failure.constData());
        int id = 1;
        const auto request = [&](const QString &op, const QJsonObject &args) { return client.request(id++, op, args); };
        const auto played = [&] { return playedSamples(m_wav); };
        const auto playedFrames = [&] { return fixture::playedFrameCount(m_wav); };
        const QJsonObject started = fixture::EngineProgramWorld::startAudio(
            client, id,
            QJsonObject{{QStringLiteral("input"), fixture::worldEndpointId("mic")},
                        {QStringLiteral("monitor"), fixture::worldEndpointId("headphones")}});
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), QJsonDocument(started).toJson().constData());

        const auto moveMonitorFader = [&](double gainDb) {
            return request(
                QStringLiteral("sessionEdit"),
                QJsonObject{{QStringLiteral("action"), QStringLiteral("mix.update")},
                            {QStringLiteral("id"), QStringLiteral("mix-monitor")},
                            {QStringLiteral("patch"), QJsonObject{{QStringLiteral("gainDb"), gainDb}}}});
        };
        // The fader from where it is to a known level, then one second of the steady tone there.
        constexpr double kStartDb = -6.0;
        // The start is acknowledged before it commits; edits wait until it has.
        QJsonObject settled;
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                settled = moveMonitorFader(kStartDb);
                return settled.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("lifecycle_busy"));
            },
            20000));
        QVERIFY2(settled.value(QStringLiteral("ok")).toBool(), QJsonDocument(settled).toJson().constData());
        const double revision = settled.value(QStringLiteral("sessionRevision")).toDouble();
        std::size_t toneFrom = playedFrames();
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                const std::vector<float> sofar = played();
                for (std::size_t frame = toneFrom; (frame + kWindow) * 2 <= sofar.size(); frame += kWindow) {
                    if (measure(sofar, frame, kWindow).rms > 0.01) {
                        toneFrom = frame;
                        return sofar.size() / 2 >= frame + 2 * kRate;
                    }
                }
                return false;
            },
            20000));

        constexpr double kStepDb = -12.0;
        const std::size_t movedAfter = playedFrames();
        const QJsonObject moved = moveMonitorFader(kStartDb + kStepDb);
        QVERIFY2(moved.value(QStringLiteral("ok")).toBool(), QJsonDocument(moved).toJson().constData());
        QCOMPARE(moved.value(QStringLiteral("sessionRevision")).toDouble(), revision + 1);
        QCOMPARE(gainDbOf(moved.value(QStringLiteral("document")).toObject(), QStringLiteral("mix-monitor")),
                 kStartDb + kStepDb);
        QVERIFY(ControlTestClient::spinUntil([&] { return playedFrames() >= movedAfter + 2 * kRate; }, 20000));

        const std::vector<float> samples = played();
        const std::size_t frames = samples.size() / 2;
        // The simulated devices drop a period now and then on a loaded machine; such silent windows
        // are left out of the levels.
        const auto soundingRms = [&](std::size_t from, std::size_t to) { return fixture::soundingRms(samples, from, to); };
        const std::size_t steadyFrom = toneFrom + kRate / 4;
        const double before = soundingRms(steadyFrom, movedAfter);
        const double after = soundingRms(frames - kRate / 2, frames);
        const Stretch beforePeak = measure(samples, steadyFrom, movedAfter - steadyFrom);
        QVERIFY2(beforePeak.peak < 0.85, "the tone reaches the limiter: the gain would not be linear");
        QVERIFY(before > 0.01);
        // The step the fader asked for, against 10^(dB/20); the microphone's voice chain (gate,
        // compressor, reverb) keeps the level from being quite stationary, hence the 2 dB.
        const double measuredDb = 20.0 * std::log10(after / before);
        QVERIFY2(std::fabs(measuredDb - kStepDb) < 2.0, qPrintable(QStringLiteral("level moved by %1 dB").arg(measuredDb)));
        // No gap where the level steps down (a flush would silence the output there): the copy
        // reaches the file up to 4096 frames after the request saw it, so the step is looked for
        // from a little before. Dropouts of the loaded machine elsewhere are no concern here.
        std::size_t step = movedAfter > 8192 ? movedAfter - 8192 : 0;
        while (step + kWindow <= frames && measure(samples, step, kWindow).rms >= 0.5 * before)
            step += kWindow;
        QVERIFY(step + kRate / 10 <= frames);
        const std::size_t dropouts = fixture::longestSilence(samples, steadyFrom, movedAfter - 8192);
        const std::size_t aroundMove = fixture::longestSilence(samples, step, step + kRate / 10);
        QVERIFY2(aroundMove <= std::max<std::size_t>(dropouts, 3),
                 qPrintable(QStringLiteral("%1 silent windows in a row at the step (frame %2), %3 before")
                                .arg(aroundMove)
                                .arg(step)
                                .arg(dropouts)));

        QCOMPARE(request(QStringLiteral("shutdown"), {}).value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(m_world.engine().state() == QProcess::NotRunning || m_world.engine().waitForFinished(20000));
        QCOMPARE(m_world.engine().exitCode(), 0);
    }

    // Switching the equaliser off builds a new graph that takes the running one over: the tone goes
    // on with no silent stretch where it happens.
    void switchingOneEffectOffPlaysOnWithoutAGap()
    {
        ControlTestClient client;
        QVERIFY(launchPlaying(client));
        const QJsonObject snapshot = settledRequest(client, QStringLiteral("sessionSnapshot"), {});
        QVERIFY(snapshot.value(QStringLiteral("document")).isObject());
        const QJsonObject document = withMicEffectsOnly(
            snapshot.value(QStringLiteral("document")).toObject(),
            QJsonArray{flatEqualizer(QStringLiteral("eq-test"))});
        const QJsonObject committed = settledRequest(
            client, QStringLiteral("sessionCommit"),
            QJsonObject{{QStringLiteral("schemaVersion"), 5}, {QStringLiteral("document"), document}});
        QVERIFY2(committed.value(QStringLiteral("ok")).toBool(), QJsonDocument(committed).toJson().constData());
        const double revision = committed.value(QStringLiteral("sessionRevision")).toDouble();

        // Two seconds of the tone before the switch.
        const fixture::WavCopy copy(m_wav);
        const std::size_t committedAt = copy.playedByNow();
        QVERIFY(copy.toneAfter(committedAt));
        QVERIFY(ControlTestClient::spinUntil([&] { return copy.playedFrames() >= committedAt + 2 * kRate; }, 20000));

        const std::size_t switchedAfter = copy.playedFrames();
        const QJsonObject switched = request(
            client, QStringLiteral("sessionEdit"),
            QJsonObject{{QStringLiteral("action"), QStringLiteral("effect.update")},
                        {QStringLiteral("id"), QStringLiteral("eq-test")},
                        {QStringLiteral("ownerId"), QStringLiteral("channel-mic")},
                        {QStringLiteral("ownerType"), QStringLiteral("channel")},
                        {QStringLiteral("patch"), QJsonObject{{QStringLiteral("enabled"), false}}}});
        QVERIFY2(switched.value(QStringLiteral("ok")).toBool(), QJsonDocument(switched).toJson().constData());
        QCOMPARE(switched.value(QStringLiteral("sessionRevision")).toDouble(), revision + 1);
        QVERIFY(ControlTestClient::spinUntil([&] { return copy.playedFrames() >= switchedAfter + 2 * kRate; }, 20000));

        // The new graph takes over somewhere after the request was seen (the copy reaches the file
        // up to 4096 frames late).
        const std::vector<float> samples = copy.samples();
        const std::size_t steadyFrom = committedAt + kRate;
        const std::size_t dropouts = fixture::longestSilence(samples, steadyFrom, switchedAfter - 8192);
        const std::size_t aroundSwitch = fixture::longestSilence(samples, switchedAfter - 8192, switchedAfter + kRate / 4);
        QVERIFY2(aroundSwitch <= std::max<std::size_t>(dropouts, 3),
                 qPrintable(QStringLiteral("%1 silent windows in a row after the switch, %2 before").arg(aroundSwitch).arg(dropouts)));
        QVERIFY(copy.toneAfter(switchedAfter + kRate));
        shutDown(client);
    }

    // With no hosted plug-in whose state a removal could lose, every removal commits on the direct
    // road: the acknowledgement carries the new document and revision, nothing is held for later.
    void removalsAnswerAtOnce()
    {
        ControlTestClient client;
        QVERIFY(launchPlaying(client));
        const QJsonObject snapshot = settledRequest(client, QStringLiteral("sessionSnapshot"), {});
        const QJsonObject committed = settledRequest(
            client, QStringLiteral("sessionCommit"),
            QJsonObject{{QStringLiteral("schemaVersion"), 5},
                        {QStringLiteral("document"), withRemovableObjects(snapshot.value(QStringLiteral("document")).toObject())}});
        QVERIFY2(committed.value(QStringLiteral("ok")).toBool(), QJsonDocument(committed).toJson().constData());
        QJsonObject document = committed.value(QStringLiteral("document")).toObject();
        QVERIFY(listsId(document, QStringLiteral("source-extra")));
        const QList<QJsonObject> removals{
            {{"action", "effect.update"}, {"id", "eq-test"}, {"ownerId", "channel-mic"}, {"ownerType", "channel"},
             {"patch", QJsonObject{{"enabled", false}}}},
            {{"action", "effect.remove"}, {"id", "eq-test"}, {"ownerId", "channel-mic"}, {"ownerType", "channel"}},
            {{"action", "send.update"}, {"id", "send-extra"}, {"patch", QJsonObject{{"enabled", false}}}},
            {{"action", "send.remove"}, {"id", "send-extra"}},
            {{"action", "mix.remove"}, {"id", "mix-extra"}},
            {{"action", "source.remove"}, {"id", "source-extra"}},
            {{"action", "channel.remove"}, {"id", "channel-extra"}},
        };
        double revision = committed.value(QStringLiteral("sessionRevision")).toDouble();
        for (const QJsonObject &removal : removals) {
            const QJsonObject reply = settledRequest(client, QStringLiteral("sessionEdit"), removal);
            const QByteArray shown = QJsonDocument(QJsonObject{{"request", removal}, {"reply", reply}}).toJson();
            QVERIFY2(reply.value(QStringLiteral("ok")).toBool(), shown.constData());
            QVERIFY2(!reply.contains(QStringLiteral("pendingPluginCapture")), shown.constData());
            const QJsonObject after = reply.value(QStringLiteral("document")).toObject();
            if (removal.value(QStringLiteral("action")).toString().endsWith(QLatin1String(".remove")))
                QVERIFY2(!listsId(after, removal.value(QStringLiteral("id")).toString()), shown.constData());
            QVERIFY2(after != document, shown.constData());
            QCOMPARE(reply.value(QStringLiteral("sessionRevision")).toDouble(), revision + 1);
            revision = reply.value(QStringLiteral("sessionRevision")).toDouble();
            document = after;
            QCOMPARE(request(client, QStringLiteral("sessionSnapshot"), {}).value(QStringLiteral("document")).toObject(), document);
        }
        // The microphone still reaches the headphones.
        const fixture::WavCopy copy(m_wav);
        QVERIFY(copy.toneAfter(copy.playedByNow()));
        shutDown(client);
    }
};

} // namespace test_session_edit_program

QTEST_GUILESS_MAIN(test_session_edit_program::TestSessionEditProgram)
#include "test_session_edit_program.moc"
