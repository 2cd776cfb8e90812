// Effect edits on a running chain, heard as a user hears them: the ZolvEngine executable on a
// private sound server, over its real control socket, with a steady 1 kHz tone at -12 dBFS into
// the microphone; effects are added to and removed from the microphone's channel, its sends and
// the mixes, and their controls are moved, while the speakers (the monitor mix) and the headset
// (the live mix) are recorded in float with the server's own tools. Within a second of every edit
// neither recording may hold a run of exact zeros of a millisecond or more, nor a step between two
// samples larger than four times the dry tone's own largest step in the same recording, nor after a
// control's move a jump of the tone's level or phase larger than a fifth of the dry tone's
// amplitude (found at whatever phase of the tone it lands, where its step may be no larger than the
// tone's own), unless a stall of the host's accounts for it: witnesses beside the recordings (the
// server's packets to record streams of the test's own on both sinks, a real-time thread of the
// test's own, the kernel's account of the server's and the engine's real-time threads) see every
// real-time thread on the machine woken late, and a hole no longer than such a stall (and the
// outputs' refill after running dry), at its time, is the host's (reported, not failed); so is a
// fault beside a skip the engine counts on its outputs to keep their queues at their targets (a
// starved output, a trim or a settle skip).
//
// The table is shared between PulseAudio and PipeWire (pipewire-pulse), as CTest entries of their
// own: every effect type's channel rows run on both, 10 cycles on each (20 in all); the send's rows
// run on PulseAudio and the mix's on PipeWire; the controls alternate between the two.
//
// The test command runs the judge's own tables and, on both servers, the whole add/remove table in
// one engine run (everyTypeAddedAndRemovedInOneRun: 20 cycles of every type on the channel on
// PulseAudio, 5 on PipeWire, 2 on a send and on a mix, an edit every 80 ms), its rows on a playing
// sound-effect slot in another (everyTypeOnAPlayingSoundEffectSlot) and every control moved on the
// channel, on a send and on a mix in a third (everyControlMovedInOneRun);
// the rest runs by hand (runsByHand below):
// ZOLV_EFFECT_EDITS_ON_SERVER=1 ctest --test-dir build -R effect_edits -j4 --output-on-failure
//
// One table: effect type x edit (add, remove, a control moved) x owner (channel, send, mix, slot).
// The sound-effect slots take no effect edits of their own over the socket: each playing slot runs a
// copy of the effects source's channel and sends, so a slot's rows are edits of that channel while
// the slot plays the tone in a loop and the microphone is silent. The rows of one function
// run one after the other in one engine run: each edit is judged from the frame the sink played when
// it was asked for up to the next one's (kEditSpacingMs or kDenseSpacingMs later, and never more than
// a second), so no two rows' edits overlap.

#include "apps/engine/session_edits/effect_edit_run.h"
#include "fixtures/host_stalls.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/recorded_tone.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"
#include "fixtures/test_shard.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <utility>

namespace test_effect_edits_on_server {

using namespace effect_edit_run;

namespace {

// On each server: the channel's rows run on both.
constexpr int kChannelCycles = 10;
// Fewer cycles on the sends and mixes: the run time of the whole table stays within minutes.
constexpr int kOtherOwnerCycles = 4;
constexpr int kControlMoves = 10;
// The table in the test command: the time from one edit's request to the next one's (an edit is
// in force when its reply comes, within 50 ms of the request, and a stage with a latency joins
// after it), and the cycles of each type on the channel on PulseAudio, on PipeWire, and on a send
// and a mix.
constexpr int kDenseSpacingMs = 80;
constexpr int kDenseChannelCycles = 20;
constexpr int kTwinChannelCycles = 5;
constexpr int kDenseOtherOwnerCycles = 2;
constexpr int kSlotCycles = 2;
// The controls' rows in the test command: each control moved back and forth this many times, every
// control on the channel and the modules' ones (the first kModuleControls of controlMoves()) on a
// send and on a mix; the built-in ones there and back once (a jump shows at a single move).
constexpr int kDenseControlMoves = 4;
constexpr int kModuleControls = 6;
constexpr int kBuiltinOtherOwnerMoves = 2;

const QStringList kModuleTypes{QStringLiteral("oss.limiter"), QStringLiteral("oss.compressor"),
                               QStringLiteral("free.equalizer8"), QStringLiteral("oss.reverb")};
// The built-in types a chain can take (the "pitch" correction is refused by name).
const QStringList kBuiltinTypes{
    QStringLiteral("stereo"),    QStringLiteral("expander"), QStringLiteral("equalizer"),  QStringLiteral("compressor"),
    QStringLiteral("reverb"),    QStringLiteral("transform"), QStringLiteral("adaptiveeq"), QStringLiteral("softclip"),
    QStringLiteral("deesser"),   QStringLiteral("denoise"),  QStringLiteral("resonance"),  QStringLiteral("voice"),
    QStringLiteral("gain"),      QStringLiteral("voicechanger")};

double fromDb(double db)
{
    return std::pow(10.0, db / 20.0);
}

bool onPipeWire()
{
    return qgetenv("ZOLV_TEST_SOUND_SERVER") == "pipewire";
}

// The band of an array of band frequencies ("eqHz") nearest to the tone.
int bandNearTone(const QJsonObject &parameters)
{
    const QJsonArray hertz = parameters.value(QStringLiteral("eqHz")).toArray();
    int nearest = 0;
    for (int band = 1; band < hertz.size(); ++band)
        if (std::abs(std::log(hertz.at(band).toDouble() / kToneHz)) < std::abs(std::log(hertz.at(nearest).toDouble() / kToneHz)))
            nearest = band;
    return nearest;
}

QJsonObject withBand(const QJsonObject &parameters, const QString &key, int band, double value)
{
    QJsonArray values = parameters.value(key).toArray();
    values.replace(band, value);
    return {{key, values}};
}

// The controls moved: the module compressor's threshold (a typed jump -18 -> -30 dB), ratio and
// makeup; the limiter's threshold (the same typed jump); the 8-band equaliser's gain and frequency
// of the band nearest the tone; the built-in compressor's threshold, ratio and makeup and the
// built-in equaliser's gain and frequency.
QList<ControlMove> controlMoves()
{
    const auto fixed = [](const QString &key, double first, double second) {
        return [=](const QJsonObject &, bool toSecond) { return QJsonObject{{key, toSecond ? second : first}}; };
    };
    const auto band = [](const QString &key, double factorOrDb, bool multiply) {
        return [=](const QJsonObject &start, bool toSecond) {
            const int nearest = bandNearTone(start);
            const double original = start.value(key).toArray().at(nearest).toDouble();
            const double moved = multiply ? original * factorOrDb : original + factorOrDb;
            return withBand(start, key, nearest, toSecond ? moved : original);
        };
    };
    return {
        {QStringLiteral("oss.compressor threshold -18 -> -30 dB"), QStringLiteral("oss.compressor"),
         fixed(QStringLiteral("al"), fromDb(-18), fromDb(-30))},
        {QStringLiteral("oss.compressor ratio 3 -> 8"), QStringLiteral("oss.compressor"), fixed(QStringLiteral("cr"), 3, 8)},
        {QStringLiteral("oss.compressor makeup 0 -> +6 dB"), QStringLiteral("oss.compressor"),
         fixed(QStringLiteral("mk"), 1, fromDb(6))},
        {QStringLiteral("oss.limiter threshold -18 -> -30 dB"), QStringLiteral("oss.limiter"),
         fixed(QStringLiteral("th"), fromDb(-18), fromDb(-30))},
        {QStringLiteral("free.equalizer8 gain near 1 kHz +6 dB"), QStringLiteral("free.equalizer8"),
         band(QStringLiteral("eqDb"), 6, false)},
        {QStringLiteral("free.equalizer8 frequency near 1 kHz x2"), QStringLiteral("free.equalizer8"),
         band(QStringLiteral("eqHz"), 2, true)},
        {QStringLiteral("compressor threshold -18 -> -30 dB"), QStringLiteral("compressor"),
         fixed(QStringLiteral("thresholdDb"), -18, -30)},
        {QStringLiteral("compressor ratio 3 -> 8"), QStringLiteral("compressor"), fixed(QStringLiteral("ratio"), 3, 8)},
        {QStringLiteral("compressor makeup 0 -> +6 dB"), QStringLiteral("compressor"),
         fixed(QStringLiteral("makeupGain"), 1, fromDb(6))},
        {QStringLiteral("equalizer gain near 1 kHz +6 dB"), QStringLiteral("equalizer"), band(QStringLiteral("eqDb"), 6, false)},
        {QStringLiteral("equalizer frequency near 1 kHz x2"), QStringLiteral("equalizer"), band(QStringLiteral("eqHz"), 2, true)},
    };
}

// A synthetic recording: the tone on both channels, as the sinks play it.
std::vector<float> toneRecording(int frames, float amplitude = 0.2f)
{
    return zolv::testing::stereoSine(kToneHz, amplitude, frames);
}

// A second of the tone at -12 dBFS on both channels (a whole number of its periods, so that it loops
// without a seam) as a 48 kHz stereo float WAV.
bool writeToneClip(const QString &path)
{
    const std::vector<float> samples = zolv::testing::stereoSine(kToneHz, kToneAmplitude, PulseTestWorld::kRate);
    const auto word = [](QByteArray &bytes, quint32 value, int size) {
        for (int k = 0; k < size; ++k)
            bytes.append(char((value >> (8 * k)) & 0xff));
    };
    const quint32 dataBytes = quint32(samples.size() * sizeof(float));
    QByteArray bytes("RIFF");
    word(bytes, 36 + dataBytes, 4);
    bytes.append("WAVEfmt ");
    word(bytes, 16, 4);
    word(bytes, 3, 2); // float
    word(bytes, 2, 2);
    word(bytes, PulseTestWorld::kRate, 4);
    word(bytes, PulseTestWorld::kRate * 2 * sizeof(float), 4);
    word(bytes, 2 * sizeof(float), 2);
    word(bytes, 32, 2);
    bytes.append("data");
    word(bytes, dataBytes, 4);
    bytes.append(reinterpret_cast<const char *>(samples.data()), qsizetype(dataBytes));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The longer tables (RUN_OR_SKIP) run by hand, on a quiet machine: ZOLV_EFFECT_EDITS_ON_SERVER=1;
// the functions that start their run with START_RUN run in the test command on both servers.
bool runsByHand()
{
    return qEnvironmentVariableIntValue("ZOLV_EFFECT_EDITS_ON_SERVER") == 1;
}

#define RUN_OR_SKIP(run, seconds)                                                                    \
    if (!runsByHand())                                                                               \
        QSKIP("runs by hand on a quiet machine: ZOLV_EFFECT_EDITS_ON_SERVER=1");                      \
    START_RUN(run, seconds)

#define START_RUN(run, seconds) START_RUN_PLAYING(run, seconds, QString())

#define START_RUN_PLAYING(run, seconds, clip)                                                        \
    EditRun run;                                                                                     \
    run.clipPath = clip;                                                                             \
    do {                                                                                             \
        QString reason;                                                                              \
        if (!run.world.start(reason))                                                                \
            ZOLV_SKIP_WITHOUT_SERVICE(reason);                                                       \
        reason = run.start(seconds);                                                                 \
        QVERIFY2(reason.isEmpty(), qPrintable(reason));                                              \
        run.readDocument();                                                                          \
    } while (false)

} // namespace

class TestEffectEditsOnServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(QFileInfo(QStringLiteral(ZOLV_ENGINE_PATH)).isExecutable()); }
    void init() { ZOLV_SKIP_OUTSIDE_SHARD(); }

    // The judge itself, on recordings made here, with edits at 1 s and 2.5 s: a hole shorter than a
    // millisecond and a step within the limit pass, a millisecond of zeros and a larger step fail,
    // each given to the edit before it; a fault more than a second after an edit is no edit's.
    void theJudgeFindsHolesAndSteps_data()
    {
        QTest::addColumn<int>("zeroFrames");
        QTest::addColumn<double>("stepTimesLimit");
        QTest::addColumn<int>("atMs");
        QTest::addColumn<int>("faults");
        QTest::addColumn<int>("mark");
        QTest::newRow("clean") << 0 << 0.0 << 1300 << 0 << -1;
        QTest::newRow("47 zero frames") << 47 << 0.0 << 1300 << 0 << -1;
        QTest::newRow("48 zero frames") << 48 << 0.0 << 1300 << 1 << 0;
        QTest::newRow("2 ms of zeros after the second edit") << 96 << 0.0 << 2800 << 1 << 1;
        QTest::newRow("step just within") << 0 << 0.95 << 1300 << 0 << -1;
        QTest::newRow("step just over") << 0 << 1.05 << 1300 << 1 << 0;
        QTest::newRow("step just over, after the second edit") << 0 << 1.05 << 3400 << 1 << 1;
        QTest::newRow("hole more than a second after the first edit") << 96 << 0.0 << 2100 << 0 << -1;
    }
    void theJudgeFindsHolesAndSteps()
    {
        QFETCH(int, zeroFrames);
        QFETCH(double, stepTimesLimit);
        QFETCH(int, atMs);
        QFETCH(int, faults);
        QFETCH(int, mark);
        std::vector<float> recording = toneRecording(4 * PulseTestWorld::kRate);
        const double dry = edit_sound_judge::largestStep(recording, 0, PulseTestWorld::kRate);
        // The sine's largest step is A * 2 sin(pi f / rate).
        QVERIFY(std::abs(dry - 0.2 * 2 * std::sin(std::numbers::pi * kToneHz / PulseTestWorld::kRate)) < 1e-4);
        const std::vector<Mark> marks{{QStringLiteral("a"), QStringLiteral("first"), std::size_t(PulseTestWorld::kRate)},
                                      {QStringLiteral("b"), QStringLiteral("second"), std::size_t(PulseTestWorld::kRate) * 5 / 2}};
        // Off the sine's zero crossings, which are exact zeros of a frame.
        const std::size_t at = std::size_t(atMs) * edit_sound_judge::kFramesPerMs + 5;
        for (int frame = 0; frame < zeroFrames; ++frame)
            recording[2 * (at + std::size_t(frame))] = recording[2 * (at + std::size_t(frame)) + 1] = 0.0f;
        if (stepTimesLimit > 0)
            recording[2 * at] = recording[2 * (at - 1)] + float(stepTimesLimit * kStepFactor * dry);
        const edit_sound_judge::Judgement judgement = edit_sound_judge::judge(recording, marks, kStepFactor * dry);
        int found = 0;
        for (const edit_sound_judge::Fault &fault : judgement.faults) {
            QCOMPARE(int(fault.mark), mark);
            if (fault.zeroFrames > 0) {
                QCOMPARE(fault.zeroFrames, std::size_t(zeroFrames));
                QCOMPARE(fault.frame, at);
            }
            // A hole counts as its zeros (its edges may step too, which says nothing more).
            found += zeroFrames >= 48 ? (fault.zeroFrames > 0 ? 1 : 0) : 1;
        }
        QCOMPARE(found, faults);
        QCOMPARE(judgement.unattributed > 0, zeroFrames >= 48 && mark < 0);
        // The largest step after the edit before the planted one is the planted one, within the
        // limit or not; with nothing planted, the sine's own.
        const std::size_t before = atMs < 2500 ? 0 : 1;
        const double planted = stepTimesLimit * kStepFactor * dry;
        QVERIFY2(judgement.largestSteps[before] >= std::max(planted, dry) - 1e-6, qPrintable(QString::number(judgement.largestSteps[before])));
    }

    // The host's stalls on the judge's recordings: a hole at the time of a stall at least as long as
    // it (but for the witnesses' 2 ms grid and the output's restart after running dry), or one that
    // ended within the recorder's lag after it, is the host's, and so are the steps within the stall's
    // length of its edges or of a run of zeros too short to be a hole; a hole longer than that, one
    // far from the stall, or a step alone is not.
    void theJudgeExcusesHostStalls_data()
    {
        QTest::addColumn<int>("holeFrames");
        QTest::addColumn<double>("stallMs");
        QTest::addColumn<int>("stallEndAfterHoleMs"); // from the hole's start
        QTest::addColumn<bool>("stepAlone"); // or after the hole
        QTest::addColumn<bool>("excused");
        // From the hole's end when positive, from its start when negative.
        QTest::addColumn<double>("stepFromHoleMs");
        QTest::addColumn<double>("restartMs");
        QTest::addColumn<bool>("stepKept"); // the hole excused, the step not
        QTest::newRow("2 ms hole in a 12 ms stall") << 96 << 12.0 << 2 << false << true << 0.9 << 0.0 << false;
        QTest::newRow("2 ms hole, the stall seen 40 ms later") << 96 << 12.0 << 42 << false << true << 0.9 << 0.0 << false;
        QTest::newRow("2 ms hole, the stall 40 ms before") << 96 << 12.0 << -40 << false << true << 0.9 << 0.0 << false;
        QTest::newRow("2 ms hole, the stall 200 ms before") << 96 << 12.0 << -200 << false << false << 0.9 << 0.0 << false;
        QTest::newRow("2 ms hole, the stall 200 ms later") << 96 << 12.0 << 200 << false << false << 0.9 << 0.0 << false;
        QTest::newRow("5 ms hole in a 3 ms stall") << 240 << 3.0 << 5 << false << true << 0.9 << 0.0 << false;
        QTest::newRow("6 ms hole in a 3 ms stall") << 288 << 3.0 << 6 << false << false << 0.9 << 0.0 << false;
        QTest::newRow("2 ms hole, no stall") << 96 << 0.0 << 0 << false << false << 0.9 << 0.0 << false;
        QTest::newRow("a step alone in a 12 ms stall") << 0 << 12.0 << 0 << true << false << 0.9 << 0.0 << false;
        QTest::newRow("2 ms hole in a 12 ms stall, a step 0.9 ms after it") << 96 << 12.0 << 2 << true << true << 0.9 << 0.0 << false;
        QTest::newRow("2 ms hole in a 12 ms stall, a step 3 ms before it") << 96 << 12.0 << 2 << true << true << -3.0 << 0.0 << false;
        QTest::newRow("2 ms hole in a 4 ms stall, a step 6 ms after it") << 96 << 4.0 << 2 << true << true << 6.0 << 0.0 << true;
        QTest::newRow("0.5 ms of zeros in a 12 ms stall, a step 0.9 ms after them") << 24 << 12.0 << 2 << true << true << 0.9 << 0.0 << false;
        QTest::newRow("0.5 ms of zeros, no stall, a step 0.9 ms after them") << 24 << 0.0 << 0 << true << false << 0.9 << 0.0 << false;
        QTest::newRow("14 ms hole in a 10 ms stall, a 5 ms restart") << 672 << 10.0 << 14 << false << true << 0.9 << 5.0 << false;
        QTest::newRow("18 ms hole in a 10 ms stall, a 5 ms restart") << 864 << 10.0 << 18 << false << false << 0.9 << 5.0 << false;
    }
    void theJudgeExcusesHostStalls()
    {
        QFETCH(int, holeFrames);
        QFETCH(double, stallMs);
        QFETCH(int, stallEndAfterHoleMs);
        QFETCH(bool, stepAlone);
        QFETCH(bool, excused);
        QFETCH(double, stepFromHoleMs);
        QFETCH(double, restartMs);
        QFETCH(bool, stepKept);
        std::vector<float> recording = toneRecording(4 * PulseTestWorld::kRate);
        const double dry = edit_sound_judge::largestStep(recording, 0, PulseTestWorld::kRate);
        // The first edit asked for at 10 s on the monotonic clock, the second 1.5 s later; at the
        // first the recorder was 400 ms behind, at the second it had caught up.
        constexpr std::int64_t kAskedNs = 10'000'000'000;
        const std::vector<Mark> marks{
            {QStringLiteral("a"), QStringLiteral("first"), std::size_t(PulseTestWorld::kRate), kAskedNs + 400'000'000},
            {QStringLiteral("b"), QStringLiteral("second"), std::size_t(PulseTestWorld::kRate) * 5 / 2, kAskedNs + 1'500'000'000}};
        const std::size_t at = 1300 * edit_sound_judge::kFramesPerMs + 5;
        for (int frame = 0; frame < holeFrames; ++frame)
            recording[2 * (at + std::size_t(frame))] = recording[2 * (at + std::size_t(frame)) + 1] = 0.0f;
        // A step alone, or one a little after the hole's end or before its start.
        const std::ptrdiff_t stepOffset = std::ptrdiff_t(std::lround(stepFromHoleMs * double(edit_sound_judge::kFramesPerMs)));
        const std::size_t stepAt = holeFrames == 0 ? at
                                   : stepOffset >= 0 ? at + std::size_t(holeFrames) + std::size_t(stepOffset)
                                                     : at - std::size_t(-stepOffset);
        if (stepAlone)
            recording[2 * stepAt] = recording[2 * (stepAt - 1)] + float(2 * kStepFactor * dry);
        const std::int64_t holeNs = kAskedNs + 300'000'000 + 5 * 1'000'000'000LL / PulseTestWorld::kRate;
        std::vector<HostStall> stalls;
        if (stallMs > 0)
            stalls.push_back({holeNs + std::int64_t(stallEndAfterHoleMs) * 1'000'000, stallMs});
        edit_sound_judge::Judgement judgement = edit_sound_judge::judge(recording, marks, kStepFactor * dry);
        const std::size_t found = judgement.faults.size();
        QVERIFY(found > 0);
        const std::vector<edit_sound_judge::Excused> forgiven = edit_sound_judge::excuseHostStalls(
            judgement, marks,
            [&](std::int64_t fromNs, std::int64_t toNs) { return zolv::testing::longestStallMs(stalls, fromNs, toNs); },
            kRecorderLagMs, kStallMarginMs, restartMs);
        QCOMPARE(forgiven.size() + judgement.faults.size(), found);
        if (stepKept) {
            // The planted step's way up and back down.
            QVERIFY(!judgement.faults.empty());
            for (const edit_sound_judge::Fault &fault : judgement.faults)
                QVERIFY(fault.zeroFrames == 0 && (fault.frame == stepAt || fault.frame == stepAt + 1));
            QVERIFY(!forgiven.empty());
        } else if (excused) {
            QVERIFY(judgement.faults.empty());
            QCOMPARE(forgiven.front().stallMs, stallMs);
        } else {
            QVERIFY(forgiven.empty());
        }
    }

    // The engine's own count of its outputs' skips on the judge's recordings, five edits 100 ms apart
    // with a hole after the second: the hole is the output's when the count grew from the answer of
    // the edit before it to that of the third after it, and stays a fault otherwise.
    void theJudgeExcusesOutputSkips_data()
    {
        QTest::addColumn<int>("grewAtMark"); // -1: never
        QTest::addColumn<bool>("excused");
        QTest::newRow("no skip") << -1 << false;
        QTest::newRow("a skip counted by the edit before") << 0 << false;
        QTest::newRow("a skip counted by the next edit") << 2 << true;
        QTest::newRow("a skip counted three edits later") << 4 << true;
        QTest::newRow("a skip counted four edits later") << 5 << false;
    }
    void theJudgeExcusesOutputSkips()
    {
        QFETCH(int, grewAtMark);
        QFETCH(bool, excused);
        std::vector<float> recording = toneRecording(3 * PulseTestWorld::kRate);
        const double dry = edit_sound_judge::largestStep(recording, 0, PulseTestWorld::kRate);
        std::vector<Mark> marks;
        std::vector<double> skips;
        for (int mark = 0; mark < 6; ++mark) {
            marks.push_back({QStringLiteral("row"), QStringLiteral("edit #%1").arg(mark), std::size_t(PulseTestWorld::kRate + mark * 4800)});
            skips.push_back(grewAtMark >= 0 && mark >= grewAtMark ? 1.0 : 0.0);
        }
        // 2 ms of zeros 40 ms after the second edit (mark 1).
        const std::size_t at = marks[1].frame + 40 * edit_sound_judge::kFramesPerMs + 5;
        for (std::size_t frame = at; frame < at + 96; ++frame)
            recording[2 * frame] = recording[2 * frame + 1] = 0.0f;
        edit_sound_judge::Judgement judgement = edit_sound_judge::judge(recording, marks, kStepFactor * dry);
        const std::size_t found = judgement.faults.size();
        QVERIFY(found > 0);
        const std::vector<edit_sound_judge::Fault> skipped = edit_sound_judge::excuseOutputSkips(judgement, skips, 1, 3);
        QCOMPARE(skipped.size() + judgement.faults.size(), found);
        QCOMPARE(judgement.faults.empty(), excused);
        QCOMPARE(skipped.empty(), !excused);
    }

    // The table in the test command, one engine run: every effect type added to the microphone's
    // channel and removed again, one type after another, kDenseSpacingMs apart (each edit judged
    // from its request to the next one's, and every frame within a second of an edit judged),
    // kDenseChannelCycles times; on the send to the monitor mix and on the live mix
    // kDenseOtherOwnerCycles times; on PipeWire kTwinChannelCycles on the channel.
    void everyTypeAddedAndRemovedInOneRun()
    {
        const QStringList types = kModuleTypes + kBuiltinTypes;
        const QList<EditRun::OwnerCycles> owners{
            {{kChannel, QStringLiteral("channel-mic")}, QStringLiteral("the channel"), onPipeWire() ? kTwinChannelCycles : kDenseChannelCycles},
            {{kSend, QStringLiteral("send-mic-monitor")}, QStringLiteral("the send to the monitor mix"), kDenseOtherOwnerCycles},
            {{kMix, QStringLiteral("mix-live")}, QStringLiteral("the live mix"), kDenseOtherOwnerCycles}};
        int edits = 0;
        for (const EditRun::OwnerCycles &owner : owners)
            edits += 2 * owner.cycles * int(types.size());
        START_RUN(run, 10 + edits * kDenseSpacingMs / 1000);
        run.spacingMs = kDenseSpacingMs;
        run.addAndRemoveInterleaved(owners, types);
        std::array<EditRun::Heard, 2> heard = run.stop();
        const QString failures = verdict(run, heard);
        QVERIFY2(failures.isEmpty(), qPrintable(failures));
    }

    // A playing sound-effect slot runs a copy of the effects source's channel and sends: a slot plays
    // the tone in a loop, the microphone silent, while every effect type is added to the effects
    // source's channel and removed again kSlotCycles times, kDenseSpacingMs apart, on each server.
    void everyTypeOnAPlayingSoundEffectSlot()
    {
        QTemporaryDir clips;
        QVERIFY(clips.isValid());
        const QString clip = clips.filePath(QStringLiteral("tone.wav"));
        QVERIFY(writeToneClip(clip));
        const QStringList types = kModuleTypes + kBuiltinTypes;
        const QList<EditRun::OwnerCycles> owners{
            {{kChannel, QStringLiteral("channel-effects")}, QStringLiteral("the effects source's channel (a slot's copy)"), kSlotCycles}};
        START_RUN_PLAYING(run, 15 + 2 * kSlotCycles * int(types.size()) * kDenseSpacingMs / 1000, clip);
        run.spacingMs = kDenseSpacingMs;
        run.addAndRemoveInterleaved(owners, types);
        std::array<EditRun::Heard, 2> heard = run.stop();
        const QString failures = verdict(run, heard);
        QVERIFY2(failures.isEmpty(), qPrintable(failures));
    }

    // The built-in effects added to and removed from the microphone's channel, on each server.
    void builtinEffectsOnTheChannel()
    {
        RUN_OR_SKIP(run, 200);
        run.addAndRemove({kChannel, QStringLiteral("channel-mic")}, QStringLiteral("the channel"), kBuiltinTypes, kChannelCycles);
        std::array<EditRun::Heard, 2> heard = run.stop();
        const QString failures = verdict(run, heard);
        QVERIFY2(failures.isEmpty(), qPrintable(failures));
    }

    // Every type on the microphone's send to the monitor mix on PulseAudio, and on the live mix on
    // PipeWire, fewer times.
    void effectsOnASendOrAMix()
    {
        RUN_OR_SKIP(run, 200);
        const QStringList types = kModuleTypes + kBuiltinTypes;
        if (onPipeWire())
            run.addAndRemove({kMix, QStringLiteral("mix-live")}, QStringLiteral("the live mix"), types, kOtherOwnerCycles);
        else
            run.addAndRemove({kSend, QStringLiteral("send-mic-monitor")}, QStringLiteral("the send to the monitor mix"), types,
                             kOtherOwnerCycles);
        std::array<EditRun::Heard, 2> heard = run.stop();
        const QString failures = verdict(run, heard);
        QVERIFY2(failures.isEmpty(), qPrintable(failures));
    }

    // The module effects added to and removed from the microphone's channel, on each server.
    void moduleEffectsOnTheChannel()
    {
        RUN_OR_SKIP(run, 150);
        run.addAndRemove({kChannel, QStringLiteral("channel-mic")}, QStringLiteral("the channel"), kModuleTypes, kChannelCycles);
        std::array<EditRun::Heard, 2> heard = run.stop();
        const QString failures = verdict(run, heard);
        QVERIFY2(failures.isEmpty(), qPrintable(failures));
    }

    // The bypass switch, and the controls moved: on the channel every other one on each server, the
    // module ones on the send (PulseAudio) or the mix (PipeWire). Then the judge on the same
    // recording with a hole and a step planted after one of the bypass rows' edits where the
    // witnesses saw no stall: the row that passed fails, naming the planted fault.
    void controlsMoved()
    {
        RUN_OR_SKIP(run, 250);
        const Owner channel{kChannel, QStringLiteral("channel-mic")};
        const Owner send{kSend, QStringLiteral("send-mic-live")};
        const Owner mix{kMix, QStringLiteral("mix-monitor")};
        const int server = onPipeWire() ? 1 : 0;
        run.toggleBypass(channel, QStringLiteral("the channel"), QStringLiteral("oss.compressor"), kControlMoves);
        const QList<ControlMove> moves = controlMoves();
        for (int index = server; index < int(moves.size()); index += 2)
            run.moveControl(channel, QStringLiteral("the channel"), moves[index], kControlMoves);
        for (const ControlMove &move : moves.mid(0, 4)) {
            if (server == 0)
                run.moveControl(send, QStringLiteral("the send to the live mix"), move, kControlMoves / 2);
            else
                run.moveControl(mix, QStringLiteral("the monitor mix"), move, kControlMoves / 2);
        }
        std::array<EditRun::Heard, 2> heard = run.stop();
        const QString failures = verdict(run, heard);

        // The planted faults, 150 ms after a bypass switch from the third on with no stall witnessed
        // within a second around it, on the speakers' recording.
        const QString bypassRow = QStringLiteral("oss.compressor bypass on/off on the channel");
        EditRun::Heard &speakers = heard[0];
        const auto quiet = std::find_if(speakers.marks.begin(), speakers.marks.end(), [&](const Mark &mark) {
            return mark.row == bypassRow && !mark.edit.startsWith(QStringLiteral("bypass #1 "))
                && !mark.edit.startsWith(QStringLiteral("bypass #2 "))
                && zolv::testing::longestStallMs(run.stalls, mark.askedNs - 500'000'000, mark.askedNs + 500'000'000) == 0.0;
        });
        QVERIFY2(quiet != speakers.marks.end(), "a stall of the host's near every bypass switch");
        const std::size_t at = quiet->frame + 150 * edit_sound_judge::kFramesPerMs;
        QVERIFY(at + 200 < speakers.recording.size() / 2);
        const auto plantedFaults = [&](const std::vector<float> &recording) {
            edit_sound_judge::Judgement judgement =
                edit_sound_judge::judge(recording, speakers.marks, kStepFactor * speakers.dryStep);
            run.excuseHostStalls(judgement, speakers);
            int found = 0;
            for (const edit_sound_judge::Fault &fault : judgement.faults)
                found += speakers.marks[fault.mark].row == bypassRow && fault.frame >= at && fault.frame < at + 200 ? 1 : 0;
            return found;
        };
        QCOMPARE(plantedFaults(speakers.recording), 0);
        std::vector<float> holed = speakers.recording;
        std::fill(holed.begin() + std::ptrdiff_t(2 * at), holed.begin() + std::ptrdiff_t(2 * (at + 2 * edit_sound_judge::kFramesPerMs)), 0.0f);
        QVERIFY(plantedFaults(holed) > 0);
        std::vector<float> stepped = speakers.recording;
        stepped[2 * at] = stepped[2 * (at - 1)] + float(1.5 * kStepFactor * speakers.dryStep);
        QVERIFY(plantedFaults(stepped) > 0);

        QVERIFY2(failures.isEmpty(), qPrintable(failures));
    }

    // The dry tone's step, which every step limit of a run is set from, read from a second of it in
    // which a sink ran dry once (a hole and the click at its edge): the tone's own, not the click.
    void theJudgeReadsTheDryToneAroundAClick()
    {
        std::vector<float> recording = toneRecording(PulseTestWorld::kRate);
        const double model = 0.2 * 2 * std::sin(std::numbers::pi * kToneHz / PulseTestWorld::kRate);
        QVERIFY(std::abs(edit_sound_judge::toneStep(recording, 0, PulseTestWorld::kRate, kToneWindowFrames) - model) < 1e-4);
        const std::size_t at = 20000 + 5;
        std::fill(recording.begin() + std::ptrdiff_t(2 * at), recording.begin() + std::ptrdiff_t(2 * (at + 96)), 0.0f);
        recording[2 * (at + 96)] = recording[2 * (at + 96) + 1] = 0.2f;
        QVERIFY(edit_sound_judge::largestStep(recording, 0, PulseTestWorld::kRate) >= 0.19);
        const double heard = edit_sound_judge::toneStep(recording, 0, PulseTestWorld::kRate, kToneWindowFrames);
        QVERIFY2(std::abs(heard - model) < 1e-4, qPrintable(QStringLiteral("%1 for the tone's %2").arg(heard).arg(model)));
    }

    // The controls' table in the test command, on each server, one engine run: every control of
    // controlMoves() moved back and forth kDenseControlMoves times on the microphone's channel,
    // kDenseSpacingMs apart (the typed jumps among them), each move judged from its request to the
    // next one's; then on the send to the monitor mix and on the live mix the modules' controls as
    // many times and the built-in ones kBuiltinOtherOwnerMoves times, with one set-up per effect type.
    void everyControlMovedInOneRun()
    {
        const QList<ControlMove> moves = controlMoves();
        const QList<ControlMove> moduleMoves = moves.mid(0, kModuleControls);
        const QList<ControlMove> builtinMoves = moves.mid(kModuleControls);
        const int channelMs = int(moves.size()) * (kSettleMs + (kDenseControlMoves + 3) * kDenseSpacingMs);
        // Three module types and two built-in ones, each added, given its first values and removed,
        // around its moves.
        const int otherOwnerMs = 5 * (kSettleMs + 3 * kDenseSpacingMs) + kModuleControls * kDenseControlMoves * kDenseSpacingMs
                               + int(builtinMoves.size()) * kBuiltinOtherOwnerMoves * kDenseSpacingMs;
        START_RUN(run, 10 + (channelMs + 2 * otherOwnerMs) / 1000);
        run.spacingMs = kDenseSpacingMs;
        const Owner channel{kChannel, QStringLiteral("channel-mic")};
        for (const ControlMove &move : moves)
            run.moveControl(channel, QStringLiteral("the channel"), move, kDenseControlMoves);
        for (const auto &[owner, name] : {std::pair{Owner{kSend, QStringLiteral("send-mic-monitor")}, QStringLiteral("the send to the monitor mix")},
                                          std::pair{Owner{kMix, QStringLiteral("mix-live")}, QStringLiteral("the live mix")}}) {
            run.moveControlsByType(owner, name, moduleMoves, kDenseControlMoves);
            run.moveControlsByType(owner, name, builtinMoves, kBuiltinOtherOwnerMoves);
        }
        std::array<EditRun::Heard, 2> heard = run.stop();
        const QString failures = verdict(run, heard);
        QVERIFY2(failures.isEmpty(), qPrintable(failures));
    }

    // The jumps after a control's move, on the judge's recordings: a move at 1 s, the tone's level
    // changed 300 ms later. A jump of the gain at a zero crossing steps the waveform no more than
    // twice the tone's own step, so the step judge misses it, and it is a jump; so is one at a peak
    // (a step too) and one down. A ramp of a block period (1 ms) per dB, and the modules' glide in
    // pieces of 16 frames at that rate, are none; nor is a jump after an edit that moves no control
    // (an add or a removal, where a tail or the crossfade changes the tone). A hole is its zeros,
    // any jump lies at its edges, and a stall that accounts for the hole takes them all.
    void theJudgeFindsJumpsAfterControlMoves_data()
    {
        QTest::addColumn<QString>("change"); // "jump", "ramp", "pieces" or "hole"
        QTest::addColumn<double>("db");
        QTest::addColumn<int>("afterZeroCrossing"); // frames; a quarter period (12) is a peak
        QTest::addColumn<bool>("controlMove");
        QTest::addColumn<bool>("stepFound");
        QTest::addColumn<bool>("jumpFound");
        QTest::newRow("+6 dB at a zero crossing") << QStringLiteral("jump") << 6.0 << 0 << true << false << true;
        QTest::newRow("-6 dB at a zero crossing") << QStringLiteral("jump") << -6.0 << 0 << true << false << true;
        QTest::newRow("+3 dB at a zero crossing") << QStringLiteral("jump") << 3.0 << 0 << true << false << true;
        QTest::newRow("+6 dB at a peak") << QStringLiteral("jump") << 6.0 << 12 << true << true << true;
        QTest::newRow("+6 dB at a zero crossing after an add") << QStringLiteral("jump") << 6.0 << 0 << false << false << false;
        QTest::newRow("+6 dB ramp, 1 ms per dB") << QStringLiteral("ramp") << 6.0 << 0 << true << false << false;
        QTest::newRow("-12 dB ramp, 1 ms per dB") << QStringLiteral("ramp") << -12.0 << 5 << true << false << false;
        QTest::newRow("+6 dB in pieces of 16 frames, 1 ms per dB") << QStringLiteral("pieces") << 6.0 << 0 << true << false << false;
        QTest::newRow("-6 dB in pieces of 16 frames, 1 ms per dB") << QStringLiteral("pieces") << -6.0 << 7 << true << false << false;
        QTest::newRow("2 ms hole") << QStringLiteral("hole") << 0.0 << 5 << true << true << true;
    }
    void theJudgeFindsJumpsAfterControlMoves()
    {
        QFETCH(QString, change);
        QFETCH(double, db);
        QFETCH(int, afterZeroCrossing);
        QFETCH(bool, controlMove);
        QFETCH(bool, stepFound);
        QFETCH(bool, jumpFound);
        std::vector<float> recording = toneRecording(3 * PulseTestWorld::kRate);
        const double dry = edit_sound_judge::largestStep(recording, 0, PulseTestWorld::kRate);
        const edit_sound_judge::JumpCheck jumps{kToneOmega, kJumpFraction * edit_sound_judge::toneAmplitude(dry, kToneOmega)};
        QVERIFY(std::abs(jumps.limit - kJumpFraction * 0.2) < 1e-4);
        QVERIFY(edit_sound_judge::toneJump(recording, 0, PulseTestWorld::kRate, kToneWindowFrames, kToneOmega) < 1e-3 * jumps.limit);
        constexpr std::int64_t kAskedNs = 10'000'000'000;
        const std::vector<Mark> marks{{QStringLiteral("row"), QStringLiteral("move"), std::size_t(PulseTestWorld::kRate), kAskedNs, controlMove}};
        // 300 ms after the move: a whole number of the tone's half periods.
        const std::size_t at = marks[0].frame + 300 * edit_sound_judge::kFramesPerMs + std::size_t(afterZeroCrossing);
        constexpr std::size_t kHoleFrames = 96;
        const double framesPerDb = double(edit_sound_judge::kFramesPerMs);
        for (std::size_t n = at; n < recording.size() / 2; ++n) {
            const double frames = double(n - at);
            double gainDb = db;
            if (change == QLatin1String("ramp"))
                gainDb = std::copysign(std::min(std::abs(db), frames / framesPerDb), db);
            else if (change == QLatin1String("pieces"))
                gainDb = std::copysign(std::min(std::abs(db), (std::floor(frames / 16.0) + 1.0) * 16.0 / framesPerDb), db);
            const float gain = change == QLatin1String("hole") && n < at + kHoleFrames ? 0.0f : float(fromDb(gainDb));
            recording[2 * n] *= gain;
            recording[2 * n + 1] *= gain;
        }
        edit_sound_judge::Judgement judgement = edit_sound_judge::judge(recording, marks, kStepFactor * dry, jumps);
        bool stepped = false;
        bool jumped = false;
        bool holed = false;
        for (const edit_sound_judge::Fault &fault : judgement.faults) {
            QCOMPARE(fault.mark, std::size_t(0));
            holed = holed || fault.zeroFrames > 0;
            stepped = stepped || (fault.zeroFrames == 0 && fault.jump == 0.0);
            jumped = jumped || fault.jump > 0.0;
            // Where the tone's level changed, or at the edges of the hole.
            const std::size_t last = at + (change == QLatin1String("hole") ? kHoleFrames : 0) + edit_sound_judge::kJumpFrames;
            QVERIFY2(fault.frame >= at && fault.frame <= last, qPrintable(QStringLiteral("a fault at %1").arg(fault.frame)));
        }
        QCOMPARE(stepped, stepFound);
        QCOMPARE(jumped, jumpFound);
        QCOMPARE(holed, change == QLatin1String("hole"));
        if (controlMove && change != QLatin1String("hole")) {
            // Its largest jump, over the limit or not: a jump's is the difference of the two tones;
            // a ramp's what it changed within the span at the tone's loudest.
            const double loudest = 0.2 * std::max(1.0, fromDb(db));
            const double model = change == QLatin1String("jump")
                                     ? std::abs(fromDb(db) - 1.0) * 0.2
                                     : (fromDb(double(edit_sound_judge::kJumpFrames) / framesPerDb) - 1.0) * loudest;
            const double lowest = change == QLatin1String("jump") ? 0.9 * model : 0.0;
            QVERIFY2(judgement.largestJumps[0] >= lowest && judgement.largestJumps[0] <= 1.05 * model,
                     qPrintable(QStringLiteral("%1 for the model's %2").arg(judgement.largestJumps[0]).arg(model)));
        }
        if (holed) {
            const std::int64_t holeNs = kAskedNs + edit_sound_judge::framesToNs(at - marks[0].frame);
            const std::vector<HostStall> stalls{{holeNs + 2'000'000, 12.0}};
            const std::size_t found = judgement.faults.size();
            const std::vector<edit_sound_judge::Excused> forgiven = edit_sound_judge::excuseHostStalls(
                judgement, marks,
                [&](std::int64_t fromNs, std::int64_t toNs) { return zolv::testing::longestStallMs(stalls, fromNs, toNs); },
                kRecorderLagMs, kStallMarginMs);
            QCOMPARE(forgiven.size(), found);
            QVERIFY(judgement.faults.empty());
        }
    }
};

} // namespace test_effect_edits_on_server

QTEST_GUILESS_MAIN(test_effect_edits_on_server::TestEffectEditsOnServer)
#include "test_effect_edits_on_server.moc"
