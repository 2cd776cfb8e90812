// A fader move over the real control socket of the ZolvEngine executable, in isolated test storage
// over a simulated world with audio running: the monitor mix's level drops by the requested amount
// in the headphones' WAV copy, with no gap and no burst while it moves.

#include "fixtures/engine_program_world.h"
#include "fixtures/tone_measure.h"

#include <QJsonDocument>
#include <QTest>

#include <cmath>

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

} // namespace

class TestSessionEditProgram : public QObject
{
    Q_OBJECT

private:
    fixture::EngineProgramWorld m_world;
    QString m_wav;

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
        const auto playedFrames = [&] { return played().size() / 2; };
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
        const auto longestSilence = [&](std::size_t from, std::size_t to) {
            return fixture::longestSilence(samples, from, to);
        };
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
        const std::size_t dropouts = longestSilence(steadyFrom, movedAfter - 8192);
        const std::size_t aroundMove = longestSilence(step, step + kRate / 10);
        QVERIFY2(aroundMove <= std::max<std::size_t>(dropouts, 3),
                 qPrintable(QStringLiteral("%1 silent windows in a row at the step (frame %2), %3 before")
                                .arg(aroundMove)
                                .arg(step)
                                .arg(dropouts)));

        QCOMPARE(request(QStringLiteral("shutdown"), {}).value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(m_world.engine().waitForFinished(20000));
        QCOMPARE(m_world.engine().exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSessionEditProgram)
#include "test_session_edit_program.moc"
