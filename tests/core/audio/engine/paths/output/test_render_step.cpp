#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/fixtures/render_devices.h"
#include "core/audio/engine/paths/output/render_step.h"
#include "fixtures/allocation_counter.h"
#include "fixtures/click_detector.h"
#include "platform/host/vocabulary/wave_format.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace test_render_step {

using namespace zolv::engine;
using namespace zolv::platform::host;

namespace {

// A device that logs the flags of every release, for the rules about what the device is told
// (silent or not), and whose padding stays what the test set, through a restart too. The
// self-tests' fixture devices (render_devices.h) count frames and hold peaks but keep no such log,
// add what they take to their padding and empty it at a restart, as a device does; the other rules
// here run on their capturing device.
struct ReleaseLogDevice {
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(4096 * 8);
    std::uint32_t padding = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> releases = std::vector<std::pair<std::uint32_t, std::uint32_t>>(64);
    std::size_t releaseCount = 0;
    int hardResets = 0;
    HRESULT currentPadding(std::uint32_t &frames) { frames = padding; return S_OK; }
    HRESULT getBuffer(std::uint32_t, std::uint8_t *&data) { data = memory.data(); return S_OK; }
    HRESULT releaseBuffer(std::uint32_t frames, std::uint32_t flags)
    {
        releases[releaseCount++ % 64] = {frames, flags};
        return S_OK;
    }
    HRESULT hardReset() { ++hardResets; return S_OK; }
};

// The self-tests' capturing device with room for the path's whole buffer: padding is what it was
// set to plus what the path released since, a restart empties it.
selftest::CapturingRenderDevice deviceFor(const OutputPath &path)
{
    selftest::CapturingRenderDevice device;
    device.capacity = path.stream->bufferFrames;
    return device;
}

// A bare running path on a float stereo stream (48 kHz unless told), made as the self-tests make
// theirs.
struct BarePath {
    explicit BarePath(bool exclusive = false, std::uint32_t period = 480, std::uint32_t buffer = 1056,
                      std::uint32_t rate = 48000)
        : owned(selftest::newFixtureOutputPath(&forcedMute, &held, OutputBindingEntry{})), path(*owned)
    {
        QVERIFY(selftest::prepareFixtureOutputPath(path, selftest::FixtureStream{rate, period, buffer, exclusive}));
    }

    // An owner (11, generation 2) armed on the word's epoch 5: the path may play.
    void armOwner()
    {
        path.ownershipWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, 5, 3));
        path.ownerState = std::make_unique<AudioOwnerState>();
        path.ownerState->ownerId = 11;
        path.ownerState->generation = 2;
        QVERIFY(path.ownerState->arm(5));
    }

    void push(std::uint32_t frames, float value = 0.5f)
    {
        std::vector<float> samples(std::size_t(frames) * 2, value);
        QVERIFY(path.lane.write(reinterpret_cast<const std::uint8_t *>(samples.data()), samples.size() * 4));
    }

    std::uint8_t forcedMute = 0;
    std::atomic<std::uint8_t> held{0};
    std::unique_ptr<OutputPath> owned;
    OutputPath &path;
};

// A device that keeps what it would play: every released buffer in order, silent ones as zeros.
struct PlayingDevice {
    std::vector<float> buffer = std::vector<float>(4096 * 2);
    std::vector<float> played;
    std::uint32_t padding = 0;
    HRESULT currentPadding(std::uint32_t &frames) { frames = padding; return S_OK; }
    HRESULT getBuffer(std::uint32_t, std::uint8_t *&data) { data = reinterpret_cast<std::uint8_t *>(buffer.data()); return S_OK; }
    HRESULT releaseBuffer(std::uint32_t frames, std::uint32_t flags)
    {
        for (std::uint32_t i = 0; i < 2 * frames; ++i)
            played.push_back(flags & AUDCLNT_BUFFERFLAGS_SILENT ? 0.0f : buffer[i]);
        return S_OK;
    }
    HRESULT hardReset() { return S_OK; }
};

// A sound server's playback stream, modelled apart from the path: it holds what was released and
// plays a block at every event; the test may make it take a long stretch at once (a sink that
// catches up after a stall). Every released frame's left sample is kept, in order.
struct ServerStream {
    std::vector<float> buffer = std::vector<float>(4096 * 2);
    std::vector<float> released;
    std::uint32_t queued = 0;
    HRESULT currentPadding(std::uint32_t &frames) { frames = queued; return S_OK; }
    HRESULT getBuffer(std::uint32_t, std::uint8_t *&data) { data = reinterpret_cast<std::uint8_t *>(buffer.data()); return S_OK; }
    HRESULT releaseBuffer(std::uint32_t frames, std::uint32_t flags)
    {
        for (std::uint32_t i = 0; i < frames; ++i)
            released.push_back(flags & AUDCLNT_BUFFERFLAGS_SILENT ? 0.0f : buffer[2 * std::size_t(i)]);
        queued += frames;
        return S_OK;
    }
    HRESULT hardReset() { return S_OK; }
    void take(std::uint32_t frames) { queued -= std::min(queued, frames); }
};

float sampleAt(const ReleaseLogDevice &device, std::size_t frame, int channel)
{
    float value = 0.0f;
    std::memcpy(&value, device.memory.data() + frame * 8 + std::size_t(channel) * 4, 4);
    return value;
}

} // namespace

class TestRenderStep : public QObject
{
    Q_OBJECT

private slots:
    void deviceSamples_data();
    void deviceSamples();
    void fillTargets();
    void aLaterWakeKeepsItsSlackBesideTheLowFill_data();
    void aLaterWakeKeepsItsSlackBesideTheLowFill();
    void theRenderStepTakesTheStreamsWakeSlack_data();
    void theRenderStepTakesTheStreamsWakeSlack();
    void pairedMonitorLaneStartsAtOnePeriod_data();
    void pairedMonitorLaneStartsAtOnePeriod();
    void supplyFadesAt44100();
    void trimFadesIn();
    void underrunRaisesTheTargetByTheLateness_data();
    void underrunRaisesTheTargetByTheLateness();
    void deviceGapsRaiseTheFillByAPeriodAndWhatTheDeviceLacked_data();
    void deviceGapsRaiseTheFillByAPeriodAndWhatTheDeviceLacked();
    void deviceGapsOfOneStallRaiseTheFillOnce();
    void aHeldWaitTeachesTheFillToCoverTheNext_data();
    void aHeldWaitTeachesTheFillToCoverTheNext();
    void aWaitingMonitorKeepsItsDeviceFed_data();
    void aWaitingMonitorKeepsItsDeviceFed();
    void aDeviceKeptFullThatLostItsQueueFillsAgain_data();
    void aDeviceKeptFullThatLostItsQueueFillsAgain();
    void primeCutsABacklogBeyondAPush();
    void trimOfAPlayingToneIsClickFree_data();
    void trimOfAPlayingToneIsClickFree();
    void restartVersusSoftReset();
    void exclusiveRestartReleasesTwoSilentBuffers();
    void markersSkipDeferAndAlign();
    void handoverBecomesAudible();
    void unauthorisedPathWritesSilence();
    void lostAuthorityFadesOut_data();
    void lostAuthorityFadesOut();
    void foreignOwnerSilencesTheWrite();
    void expectedMarkerForcesAHardRestart();
    void shortDeviceIsWrittenAnyway();
    void deviceClockTeachesTheSkewWithinASecond_data();
    void deviceClockTeachesTheSkewWithinASecond();
    void deviceClockWaitsForASettledPosition_data();
    void deviceClockWaitsForASettledPosition();
    void laneSlopeMendsASeedTheReportsMisled_data();
    void laneSlopeMendsASeedTheReportsMisled();
    void aSettlingDrawSeedsTheSkewItSettlesAt_data();
    void aSettlingDrawSeedsTheSkewItSettlesAt();
    void aStallsBacklogIsSkippedNotWorkedOff_data();
    void aStallsBacklogIsSkippedNotWorkedOff();
    void renderStepAllocatesNothing();
};

void TestRenderStep::deviceSamples_data()
{
    QTest::addColumn<int>("containerBytes");
    QTest::addColumn<int>("validBits");
    QTest::addColumn<float>("sample");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("24 in 32, full scale") << 4 << 24 << 1.0f << qint64(2147483392);
    QTest::newRow("24 in 32, negative") << 4 << 24 << -1.0f << qint64(-2147483392);
    QTest::newRow("16 bits, clipped") << 2 << 16 << 1.5f << qint64(32767);
    QTest::newRow("16 bits, NaN") << 2 << 16 << std::nanf("") << qint64(0);
    QTest::newRow("24 bits") << 3 << 24 << 0.5f << qint64(4194304);
    // Packed 24-bit full scale is 8388607, never the 8388608 that would wrap to the negative end.
    QTest::newRow("24 bits, full scale") << 3 << 24 << 1.0f << qint64(8388607);
    QTest::newRow("packed 24 without valid bits") << 3 << 0 << -1.0f << qint64(-8388607);
    QTest::newRow("20 in 24") << 3 << 20 << -1.0f << qint64(-524287 * 16);
    QTest::newRow("32 bits") << 4 << 0 << -0.25f << qint64(-536870912);
}

void TestRenderStep::deviceSamples()
{
    QFETCH(int, containerBytes);
    QFETCH(int, validBits);
    QFETCH(float, sample);
    QFETCH(qint64, expected);
    std::uint8_t bytes[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    writeDeviceSample(bytes, std::uint32_t(containerBytes), std::uint32_t(validBits), false, sample);
    std::int64_t value = 0;
    for (int i = 0; i < containerBytes; ++i)
        value |= std::int64_t(bytes[i]) << (8 * i);
    const std::int64_t sign = std::int64_t(1) << (8 * containerBytes - 1);
    if (value & sign)
        value -= sign << 1;
    QCOMPARE(value, expected);
    if (containerBytes < 4)
        QCOMPARE(bytes[containerBytes], std::uint8_t(0xAA)); // nothing beyond the container

    float stored = 0.0f;
    writeDeviceSample(reinterpret_cast<std::uint8_t *>(&stored), 4, 32, true, 2.0f);
    QCOMPARE(stored, 1.0f);
}

void TestRenderStep::fillTargets()
{
    // A 10 ms main monitor: standard 720, comfortable 600 never used without a clean handover.
    BarePath wide;
    QCOMPARE(wide.path.computeLaneFillTargets(48000, 480, 1056, 700, false, 0, 0), 720u);
    QCOMPARE(wide.path.computeLaneFillTargets(48000, 480, 1056, 700, true, 0, 0), 720u);

    // A 2 ms period paired with a 48-frame block: standard 192, comfortable 108 after 2 s of clean
    // supply, as long as the padding stays at least 6 frames.
    BarePath fast(false, 96, 192);
    OutputPath &path = fast.path;
    QCOMPARE(path.computeLaneFillTargets(48000, 96, 192, 120, true, 48, 0), 192u);
    path.fillTargets.total = 95000;
    QCOMPARE(path.computeLaneFillTargets(48000, 96, 192, 89, true, 48, 0), 192u);
    QCOMPARE(path.fillTargets.total, 0u); // a padding dip below 90 restarts the count
    path.fillTargets.total = 95999; // one frame short of 2 s of clean supply
    QCOMPARE(path.computeLaneFillTargets(48000, 96, 192, 90, true, 48, 0), 192u);
    QCOMPARE(path.fillTargets.active, std::uint8_t(0));
    path.fillTargets.total = 96000;
    QCOMPARE(path.computeLaneFillTargets(48000, 96, 192, 90, true, 48, 0), 108u);
    QCOMPARE(path.computeLaneFillTargets(48000, 96, 192, 6, true, 48, 0), 108u);
    QCOMPARE(path.computeLaneFillTargets(48000, 96, 192, 5, true, 48, 0), 192u);
    QCOMPARE(path.fillTargets.active, std::uint8_t(0));
    // A pairing block beyond 144 frames does not count, and changing it forgets the history.
    path.fillTargets.total = 96000;
    QCOMPARE(path.computeLaneFillTargets(48000, 96, 192, 90, true, 145, 0), 192u);
    QCOMPARE(path.fillTargets.total, 0u);
}

void TestRenderStep::aLaterWakeKeepsItsSlackBesideTheLowFill_data()
{
    // A sound server's stream: a buffer of its ring and the server's target length, a client
    // woken a wake of the library's thread after the sink read (a period of slack).
    QTest::addColumn<quint32>("period");
    QTest::addColumn<quint32>("pairing");
    QTest::addColumn<quint32>("slack");
    QTest::addColumn<quint32>("standard"); // p + 5 ms
    QTest::addColumn<quint32>("low");      // l + max(p, m) + slack, when below the standard fill
    QTest::addColumn<quint32>("dipLine");  // a padding below this restarts the 2 s count
    QTest::addColumn<quint32>("halfLead"); // ceil(l / 2): a padding below this leaves the low fill
    // l = min(ceil(K / 4), 24) paired, 120 unpaired; m = K paired, 240 unpaired.
    QTest::newRow("2 ms paired, an endpoint's event") << 96u << 96u << 0u << 336u << 120u << 228u << 12u;
    QTest::newRow("2 ms paired, a server's request") << 96u << 96u << 96u << 336u << 216u << 132u << 12u;
    QTest::newRow("3 ms paired with 2 ms cycles, a server's request") << 144u << 96u << 144u << 384u << 312u << 84u << 12u;
    QTest::newRow("5 ms unpaired, an endpoint's event") << 240u << 0u << 0u << 480u << 360u << 180u << 60u;
    // Unpaired at 5 ms the slack takes the comfortable fill (600) past the standard one.
    QTest::newRow("5 ms unpaired, a server's request") << 240u << 0u << 240u << 480u << 480u << 0u << 0u;
}

void TestRenderStep::aLaterWakeKeepsItsSlackBesideTheLowFill()
{
    QFETCH(quint32, period);
    QFETCH(quint32, pairing);
    QFETCH(quint32, slack);
    QFETCH(quint32, standard);
    QFETCH(quint32, low);
    QFETCH(quint32, dipLine);
    QFETCH(quint32, halfLead);
    constexpr std::uint32_t kBuffer = 4096;
    BarePath bare(false, period, kBuffer);
    OutputPath &path = bare.path;
    const auto fill = [&](std::uint32_t padding) {
        return path.computeLaneFillTargets(48000, period, kBuffer, padding, true, pairing, 0, slack);
    };
    QCOMPARE(fill(standard - period), standard);
    if (low == standard) {
        path.fillTargets.total = 96000;
        QCOMPARE(fill(standard - period), standard);
        QCOMPARE(path.fillTargets.active, std::uint8_t(0));
        return;
    }
    path.fillTargets.total = 95000;
    QCOMPARE(fill(dipLine - 1), standard);
    QCOMPARE(path.fillTargets.total, 0u);
    path.fillTargets.total = 96000;
    QCOMPARE(fill(dipLine), low);
    QCOMPARE(path.fillTargets.active, std::uint8_t(1));
    // It is left where the device ran nearly dry (half of l), as without the slack.
    QCOMPARE(fill(halfLead), low);
    QCOMPARE(fill(halfLead - 1), standard);
}

// A paired monitor's render step asks the fill its stream's wake slack allows: after 2 s of clean
// supply, a padding of 132 frames keeps a sound server's stream at the low fill (216) and sends an
// endpoint's back to its standard fill (336).
void TestRenderStep::theRenderStepTakesTheStreamsWakeSlack_data()
{
    QTest::addColumn<quint32>("slack");
    QTest::addColumn<bool>("low");
    QTest::addColumn<quint32>("toWrite");
    QTest::newRow("a server's request") << 96u << true << 216u - 132u;
    QTest::newRow("an endpoint's event") << 0u << false << 336u - 132u;
}

void TestRenderStep::theRenderStepTakesTheStreamsWakeSlack()
{
    QFETCH(quint32, slack);
    QFETCH(bool, low);
    QFETCH(quint32, toWrite);
    constexpr std::uint32_t kPeriod = 96;
    BarePath bare(false, kPeriod, 4096);
    OutputPath &path = bare.path;
    path.monitorRole = 1;
    path.stream->wakeSlackFrames = slack;
    path.prepareLaneTargets(kPeriod, 48000, false);
    bare.armOwner();
    auto device = deviceFor(path);
    const std::uint64_t position = path.lane.writePosition.load();
    bare.push(3000);
    path.handoverState = 1 * 8 + 1;
    path.handoverCompletions.push(HandoverRecord{1, 0, 0, 0, 0, 0, 11, 2, 5, 3, position});
    for (int step = 0; step < 20 && !path.audibleFlag.load(); ++step) {
        device.padding = 240;
        QVERIFY(path.renderStep(device));
    }
    QVERIFY(path.audibleFlag.load());
    path.pairingBlock = kPeriod;
    device.padding = 240;
    QVERIFY(path.renderStep(device)); // takes the pairing (which starts the count anew)
    path.fillTargets.total = 96000;
    device.padding = 132;
    QVERIFY(path.renderStep(device));
    QCOMPARE(path.fillTargets.active, std::uint8_t(low ? 1 : 0));
    QCOMPARE(path.renderTiming.framesToWrite, std::uint64_t(toWrite));
}

// The lane's start target: two periods at the engine rate and 96 frames (at least 240 shared), the
// second period being the drift law's room; one period and 96 (at least 240) on a monitor whose
// fill targets run with the microphone's pairing block (its period at most 3 ms).
void TestRenderStep::pairedMonitorLaneStartsAtOnePeriod_data()
{
    QTest::addColumn<quint32>("rate");
    QTest::addColumn<quint32>("period");
    QTest::addColumn<quint32>("pairing");
    QTest::addColumn<bool>("monitor");
    QTest::addColumn<quint64>("unpairedTarget");
    QTest::addColumn<quint64>("target");
    // 2 x 96 + 96 = 288; 96 + 96 = 192, raised to 240.
    QTest::newRow("2 ms monitor, 2 ms pair") << 48000u << 96u << 96u << true << quint64(288) << quint64(240);
    // 2 x 144 + 96 = 384; 144 + 96 = 240.
    QTest::newRow("3 ms monitor, 3 ms pair") << 48000u << 144u << 144u << true << quint64(384) << quint64(240);
    // 132 frames at 44.1 kHz are 144 at the engine rate: 384 and 240 again.
    QTest::newRow("3 ms monitor at 44.1 kHz") << 44100u << 132u << 144u << true << quint64(384) << quint64(240);
    // A 5 ms period lies beyond what a pairing block counts for: 2 x 240 + 96 either way.
    QTest::newRow("5 ms monitor, 2 ms block") << 48000u << 240u << 96u << true << quint64(576) << quint64(576);
    // No fill targets run off a monitor: the pairing block is not its own.
    QTest::newRow("2 ms output, not a monitor") << 48000u << 96u << 96u << false << quint64(288) << quint64(288);
}

void TestRenderStep::pairedMonitorLaneStartsAtOnePeriod()
{
    QFETCH(quint32, rate);
    QFETCH(quint32, period);
    QFETCH(quint32, pairing);
    QFETCH(bool, monitor);
    QFETCH(quint64, unpairedTarget);
    QFETCH(quint64, target);
    BarePath bare(false, period, 4 * period, rate);
    OutputPath &path = bare.path;
    path.monitorRole = monitor ? 1 : 0;
    path.prepareLaneTargets(period, rate, false);
    QCOMPARE(path.laneTarget(), unpairedTarget);
    auto device = deviceFor(path);
    // The device holds a period at every step.
    const auto step = [&] {
        device.padding = period;
        return path.renderStep(device);
    };
    QVERIFY(step());
    QCOMPARE(path.laneTarget(), unpairedTarget);
    // Paired: the target drops in the step that sees the pairing, and a learnt margin adds to it.
    path.pairingBlock = pairing;
    QVERIFY(step());
    QCOMPARE(path.laneTarget(), target);
    path.learnFromUnderrun(50);
    QVERIFY(step());
    QCOMPARE(path.laneTarget(), target + 50);
    // The pairing ends, or the path stops being a monitor: back to the two-period start.
    path.pairingBlock = 0;
    QVERIFY(step());
    QCOMPARE(path.laneTarget(), unpairedTarget + 50);
    path.pairingBlock = pairing;
    QVERIFY(step());
    QCOMPARE(path.laneTarget(), target + 50);
    path.monitorRole = 0;
    QVERIFY(step());
    QCOMPARE(path.laneTarget(), unpairedTarget + 50);
}

void TestRenderStep::supplyFadesAt44100()
{
    StreamClient stream;
    stream.format = makeWaveFormat(44100, 2, true, 32, 32, true).release();
    PathSnapshot snapshot;
    snapshot.valid = 1;
    snapshot.sampleRate = 44100;
    std::vector<float> frames(200, 1.0f);
    QCOMPARE(applySupplyFades(stream, frames.data(), 40, 100, true, snapshot, snapshot), 89u);
    QCOMPARE(frames[0], 1.0f);
    QCOMPARE(frames[2 * 39], 0.0f);
    QVERIFY(std::abs(frames[2 * 20] - 19.0f / 39.0f) < 1e-6f);
    QCOMPARE(stream.fadeRemaining, 89u);
    std::vector<float> next(200, 1.0f);
    applySupplyFades(stream, next.data(), 100, 100, true, snapshot, snapshot);
    QCOMPARE(next[0], 0.0f);
    QVERIFY(std::abs(next[2 * 44] - 44.0f / 88.0f) < 1e-6f);
    QCOMPARE(next[2 * 89], 1.0f);
    QCOMPARE(stream.fadeRemaining, 0u);
    // Snapshots that differ clear the stored one and fade nothing.
    PathSnapshot other = snapshot;
    other.laneCounter = 1;
    stream.fadeRemaining = 5;
    QCOMPARE(applySupplyFades(stream, next.data(), 10, 100, true, snapshot, other), 0u);
    QCOMPARE(stream.fadeRemaining, 0u);
    QCOMPARE(stream.storedSnapshot, PathSnapshot{});
}

void TestRenderStep::trimFadesIn()
{
    {
        // Four times the need is still kept.
        BarePath full;
        full.push(4400);
        full.path.renderTimeline(100, 1095, true, full.path.snapshot());
        QCOMPARE(full.path.supply.backlogTrimCount.load(), 0u);
    }
    BarePath bare;
    OutputPath &path = bare.path;
    bare.push(5000);
    path.drift.integral = 0.001; // a skew learnt before the burst
    // need = ceil(1095 x 1.002) + 2 = 1100 frames; 4 x 1100 < 5000 trims to 1100.
    const std::uint64_t produced = path.renderTimeline(100, 1095, true, path.snapshot());
    QCOMPARE(path.supply.backlogTrimCount.load(), 1u);
    // The cut is a discontinuity: the lane starts again from the neutral ratio, not from the skew
    // learnt before it (what one block after the prime adds is far below a part per million).
    QVERIFY2(std::fabs(path.drift.integral) < 1e-6, qPrintable(QString::number(path.drift.integral)));
    QCOMPARE(path.supply.backlogDroppedFrames.load(), 3900u);
    QVERIFY(path.primed);
    QCOMPARE(produced, 100u);
    // 8 ms of fade after the 33 frames the restarted resampler takes to reach its first new frame.
    QCOMPARE(path.fadeInFrames, 384 + 33 - 100);
    QCOMPARE(path.scratch[0], 0.0f); // the fade starts from silence
    QVERIFY(path.laneQueueFrames() < 1100);
    // An inactive path drops what is queued and produces silence, counted by its cause.
    const std::uint64_t silent = path.renderTimeline(64, 64, false, path.snapshot());
    QCOMPARE(silent, 0u);
    QCOMPARE(path.laneQueueFrames(), 0u);
    QCOMPARE(path.supply.unattachedSilentFrames.load(), 64u);
    QVERIFY(!path.primed);
}

// The lane runs dry in a step 5 ms + `lateMs` after the engine's last 240-frame push, the render
// event itself `eventLateMs` later than its 10 ms period: the target grows by the engine's
// lateness (or by what the lane lacked, when that was more) less the event's own lateness, and
// the next prime waits for the raised target. (A stall that held both threads drained the
// device, whose margin learns it.)
void TestRenderStep::underrunRaisesTheTargetByTheLateness_data()
{
    QTest::addColumn<double>("lateMs");
    QTest::addColumn<quint32>("leftInLane"); // lane frames left when the 480-frame step runs
    QTest::addColumn<double>("eventLateMs");
    QTest::addColumn<quint64>("margin");
    QTest::newRow("6.4 ms late, 400 frames short") << 6.4 << 80u << 0.0 << quint64(400);
    QTest::newRow("12 ms late, 100 frames short") << 12.0 << 380u << 0.0 << quint64(576);
    QTest::newRow("on time, 200 frames short") << 0.0 << 280u << 0.0 << quint64(200);
    // 400 short, the event 6 ms (288 frames) late too: 112 left to the lane.
    QTest::newRow("400 short, the event 6 ms late as well") << 6.4 << 80u << 6.0 << quint64(400 - 288);
    QTest::newRow("12 ms late, the event as late") << 12.0 << 380u << 12.0 << quint64(0);
    QTest::newRow("on time, the event later than the shortfall") << 0.0 << 280u << 8.0 << quint64(0);
}

void TestRenderStep::underrunRaisesTheTargetByTheLateness()
{
    QFETCH(double, lateMs);
    QFETCH(quint32, leftInLane);
    QFETCH(double, eventLateMs);
    QFETCH(quint64, margin);
    constexpr std::int64_t kQpcFrequency = 10000000;
    BarePath bare;
    OutputPath &path = bare.path;
    path.startTarget = path.baseTarget = 576; // a 5 ms stream's start
    path.stream->qpcFrequency = kQpcFrequency;
    bare.push(576);
    QCOMPARE(path.renderTimeline(480, 480, true, path.snapshot()), 480u);
    QVERIFY(path.primed);
    path.lane.dropQueued();
    bare.push(leftInLane);
    path.lastPushFrames = 240;
    path.lastPushQpc = 1000000;
    path.renderTiming.lastEventQpc = 1000000 + std::int64_t((5.0 + lateMs) * 1e-3 * double(kQpcFrequency));
    path.renderTiming.eventIntervalUs = std::uint64_t(std::llround((10.0 + eventLateMs) * 1e3));
    QVERIFY(path.renderTimeline(480, 480, true, path.snapshot()) < 480);
    QCOMPARE(path.supply.rebufferCount.load(), 1u);
    QVERIFY(!path.primed);
    // The resampler's look-ahead leaves a frame or so of the lane unplayed: "about" the shortfall.
    QVERIFY2(std::llabs(std::int64_t(path.baseTarget.load()) - std::int64_t(576 + margin)) <= 4,
             qPrintable(QString::number(path.baseTarget.load())));
    QCOMPARE(path.laneTarget(), path.baseTarget.load());
    // The rebuffer waits for the raised target, not the start.
    path.lane.dropQueued();
    bare.push(std::uint32_t(path.laneTarget()) - 1);
    path.renderTimeline(480, 480, true, path.snapshot());
    QVERIFY(!path.primed);
    bare.push(1);
    path.renderTimeline(480, 480, true, path.snapshot());
    QVERIFY(path.primed);
}

// A start-up backlog under four times the need (no trim) is cut to the need and the engine's last
// push at the prime, before any of it plays; one within a push of the need is kept.
void TestRenderStep::primeCutsABacklogBeyondAPush()
{
    for (const std::uint32_t backlog : {1728u, 816u}) {
        BarePath bare;
        OutputPath &path = bare.path;
        path.startTarget = path.baseTarget = 576;
        path.lastPushFrames = 240;
        bare.push(backlog);
        QCOMPARE(path.renderTimeline(480, 480, true, path.snapshot()), 480u);
        QVERIFY(path.primed);
        QCOMPARE(path.supply.backlogTrimCount.load(), 0u);
        const std::uint64_t cut = backlog > 816 ? backlog - 816 : 0;
        QCOMPARE(path.supply.primeSkippedFrames.load(), cut);
        QVERIFY2(std::llabs(std::int64_t(path.laneQueueFrames()) - std::int64_t(backlog - cut - 480)) <= 34,
                 qPrintable(QString::number(path.laneQueueFrames())));
    }
}

// A tone plays steadily when a burst far beyond the need arrives: the device hears the tone fade
// out, the backlog go and the tone fade in again, without a step anywhere and without an
// allocation on the render thread.
void TestRenderStep::trimOfAPlayingToneIsClickFree_data()
{
    QTest::addColumn<int>("period");
    QTest::newRow("10 ms periods") << 480;
    QTest::newRow("periods shorter than the fade") << 128;
}

void TestRenderStep::trimOfAPlayingToneIsClickFree()
{
    QFETCH(int, period);
    constexpr double toneHz = 440.0;
    BarePath bare(false, std::uint32_t(period), std::uint32_t(period));
    OutputPath &path = bare.path;
    std::uint64_t toneFrame = 0;
    const auto tone = [&](std::uint32_t frames) {
        std::vector<float> samples(std::size_t(frames) * 2);
        for (std::uint32_t i = 0; i < frames; ++i, ++toneFrame)
            samples[2 * i] = samples[2 * i + 1] = 0.5f * float(std::sin(2.0 * M_PI * toneHz * double(toneFrame) / 48000.0));
        return samples;
    };
    const auto feed = [&](const std::vector<float> &samples) {
        return path.lane.write(reinterpret_cast<const std::uint8_t *>(samples.data()), samples.size() * 4);
    };
    PlayingDevice device;
    device.played.reserve(2 * 480 * 64);
    for (int step = 0; step < 12 * 480 / period; ++step) {
        QVERIFY(feed(tone(std::uint32_t(period))));
        QVERIFY(path.renderStep(device));
    }
    const std::size_t burstAt = device.played.size() / 2;
    QCOMPARE(path.supply.backlogTrimCount.load(), 0u);
    QVERIFY(feed(tone(6000)));
    std::vector<std::vector<float>> blocks;
    for (int step = 0; step < 16 * 480 / period; ++step)
        blocks.push_back(tone(std::uint32_t(period)));
    bool ok = true;
    const auto [allocations, frees] = zolv::testing::countAllocations([&] {
        for (const std::vector<float> &block : blocks)
            ok = feed(block) && path.renderStep(device) && ok;
    });
    QVERIFY(ok);
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
    QCOMPARE(path.supply.backlogTrimCount.load(), 1u);
    const zolv::testing::ClickReport report = zolv::testing::findClicks(device.played, 0, toneHz, 48000.0, burstAt - 960);
    QVERIFY2(report.clicks == 0, qPrintable(QStringLiteral("%1 clicks, worst %2 times the bound, at frame %3 (burst at %4)")
                                                .arg(report.clicks).arg(report.worstRatio)
                                                .arg(report.frames.empty() ? 0 : report.frames.front()).arg(burstAt)));
    // The tone plays at its level again over the last period.
    float last = 0.0f;
    for (std::size_t i = device.played.size() - 2 * 480; i < device.played.size(); ++i)
        last = std::max(last, std::fabs(device.played[i]));
    QVERIFY2(last > 0.45f, qPrintable(QString::number(last)));
}

void TestRenderStep::restartVersusSoftReset()
{
    BarePath bare;
    OutputPath &path = bare.path;
    ReleaseLogDevice device;
    bare.push(2000);
    QVERIFY(path.renderStep(device));
    QVERIFY(path.restartNeeded); // audible data reached the device
    path.lane.dropQueued();
    path.laneResetCounter.fetch_add(1);
    device.padding = 1056; // the device buffer is full: nothing is written after the restart
    QVERIFY(path.renderStep(device));
    QCOMPARE(device.hardResets, 1);
    QCOMPARE(path.supply.sharedHardResetCount.load(), 1u);
    QCOMPARE(path.confirmedCounter.load(), 1u);
    // Nothing audible since: a soft reset (the lane stays unprimed, every chunk silent).
    QVERIFY(!path.restartNeeded);
    path.laneResetCounter.fetch_add(1);
    QVERIFY(path.renderStep(device));
    QCOMPARE(device.hardResets, 1);
    QCOMPARE(path.supply.sharedSilentFlushCount.load(), 1u);
    QCOMPARE(path.seenCounter.load(), 2u);
}

void TestRenderStep::exclusiveRestartReleasesTwoSilentBuffers()
{
    BarePath bare(true, 144, 144);
    OutputPath &path = bare.path;
    ReleaseLogDevice device;
    bare.push(4000);
    path.laneResetCounter.fetch_add(1);
    for (int i = 0; i < 3; ++i)
        QVERIFY(path.renderStep(device));
    QCOMPARE(device.hardResets, 0);
    QCOMPARE(device.releaseCount, std::size_t(3)); // one whole buffer per step
    QCOMPARE(device.releases[0], std::make_pair(144u, AUDCLNT_BUFFERFLAGS_SILENT));
    QCOMPARE(device.releases[1], std::make_pair(144u, AUDCLNT_BUFFERFLAGS_SILENT));
    QCOMPARE(device.releases[2].second, 0u);
    QCOMPARE(path.confirmedCounter.load(), 1u);
    QCOMPARE(path.laneQueueFrames(), 0u); // the queue was dropped, nothing was pushed since
}

void TestRenderStep::markersSkipDeferAndAlign()
{
    BarePath bare;
    OutputPath &path = bare.path;
    bare.push(100);
    path.laneMarkers.push(LaneMarker{5, 0, 0, 0, 1});
    path.laneMarkers.push(LaneMarker{7, 400, 0, 0, 1});
    path.laneResetCounter = 6;
    path.alignLaneStart(6);
    QCOMPARE(path.deferredMarker.counter, 7u);
    QCOMPARE(path.activeMarker.counter, 0u);
    QCOMPARE(path.laneQueueFrames(), 0u); // no marker for 6: the queue is dropped

    bare.push(100); // write position 1600 bytes; the marker for 7 sits at 400
    path.lane.readPosition = 800;
    path.laneResetCounter = 7;
    path.alignLaneStart(7);
    QCOMPARE(path.deferredMarker.counter, 0u);
    QCOMPARE(path.activeMarker.counter, 7u);
    QCOMPARE(path.lane.readPosition.load(), 800u); // 400 bytes behind the read position: kept

    path.activeMarker = LaneMarker{};
    path.laneMarkers.push(LaneMarker{8, 1200, 0, 0, 0});
    path.laneResetCounter = 8;
    path.alignLaneStart(8);
    QCOMPARE(path.lane.readPosition.load(), 1200u); // moved to the marker
    QCOMPARE(path.activeMarker.counter, 0u);        // flag 0 asks for no confirmed start

    // A misaligned marker is not honoured: the queue goes.
    path.laneMarkers.push(LaneMarker{9, 1204, 0, 0, 1});
    path.laneResetCounter = 9;
    path.alignLaneStart(9);
    QCOMPARE(path.laneQueueFrames(), 0u);
    QCOMPARE(path.activeMarker.counter, 0u);

    // A confirmed-start marker may be used by an owner not armed yet, but only with the start flag.
    auto word = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, 5, 3));
    path.ownershipWord = word;
    path.ownerState = std::make_unique<AudioOwnerState>();
    bare.push(10);
    const std::uint64_t at = path.lane.readPosition.load();
    path.laneMarkers.push(LaneMarker{10, at, 5, 3, 1});
    path.laneResetCounter = 10;
    path.alignLaneStart(10);
    QCOMPARE(path.activeMarker.counter, 10u);
    QCOMPARE(path.laneQueueFrames(), 10u);
}

void TestRenderStep::handoverBecomesAudible()
{
    BarePath bare;
    OutputPath &path = bare.path;
    bare.armOwner();
    auto device = deviceFor(path);
    bare.push(300);
    const std::uint64_t position = path.lane.writePosition.load();
    bare.push(1500);
    path.handoverState = 1 * 8 + 1;
    path.handoverCompletions.push(HandoverRecord{1, 0, 0, 0, 0, 0, 11, 2, 5, 3, position});
    std::uint64_t readWhenAudible = 0;
    for (int step = 0; step < 20 && path.handoverState.load() != 1 * 8 + 2; ++step) {
        device.padding = 576; // one 480-frame period played since the last step
        const std::uint64_t readBefore = path.lane.readPosition.load();
        QVERIFY(path.renderStep(device));
        readWhenAudible = readBefore;
    }
    QCOMPARE(path.handoverState.load(), 1u * 8 + 2);
    // Confirmed only once at least 64 frames past the handover had been played.
    QVERIFY(readWhenAudible >= position + 512);
    QVERIFY(path.audibleFlag.load());

    // A record published for another lane counter is ignored.
    path.handoverState = 2 * 8 + 1;
    path.handoverCompletions.push(HandoverRecord{2, 9, 0, 0, 0, 0, 11, 2, 5, 3, path.lane.readPosition.load()});
    path.takeHandoverRecords();
    QCOMPARE(path.currentHandover.id, 0u);
}

void TestRenderStep::unauthorisedPathWritesSilence()
{
    BarePath bare;
    OutputPath &path = bare.path;
    std::atomic<std::uint8_t> held{1};
    path.outputHeld = &held;
    ReleaseLogDevice device;
    bare.push(3000);
    std::memset(device.memory.data(), 0x55, device.memory.size());
    QVERIFY(path.renderStep(device));
    QVERIFY(device.releaseCount > 0);
    for (std::size_t i = 0; i < device.releaseCount; ++i)
        QCOMPARE(device.releases[i].second, AUDCLNT_BUFFERFLAGS_SILENT);
    QCOMPARE(sampleAt(device, 0, 0), 0.0f);
    QVERIFY(!path.restartNeeded);
    QVERIFY(!path.audibleFlag.load());

    // Held released: the same path plays.
    held = 0;
    device.releaseCount = 0;
    device.padding = 0;
    QVERIFY(path.renderStep(device));
    QCOMPARE(device.releases[device.releaseCount - 1].second, 0u);
    QVERIFY(path.restartNeeded);
}

void TestRenderStep::lostAuthorityFadesOut_data()
{
    QTest::addColumn<bool>("exclusive");
    QTest::addColumn<int>("cause");
    for (const bool exclusive : {false, true}) {
        const char *mode = exclusive ? "exclusive" : "shared";
        QTest::addRow("%s, owner revoked", mode) << exclusive << 0;
        QTest::addRow("%s, forced mute", mode) << exclusive << 1;
        QTest::addRow("%s, output held", mode) << exclusive << 2;
    }
}

// A path that plays a tone loses its authority between two steps: the device hears the tone
// fade to silence within a few milliseconds, without a step, and silence after.
void TestRenderStep::lostAuthorityFadesOut()
{
    QFETCH(bool, exclusive);
    QFETCH(int, cause);
    constexpr double toneHz = 440.0;
    BarePath bare(exclusive, 480, 480);
    OutputPath &path = bare.path;
    path.ownershipWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, 5, 3));
    path.ownerState = std::make_unique<AudioOwnerState>();
    QVERIFY(path.ownerState->arm(5));
    std::uint8_t forcedMute = 0;
    std::atomic<std::uint8_t> held{0};
    path.safetyMuteLatch = &forcedMute;
    path.outputHeld = &held;
    std::uint64_t toneFrame = 0;
    const auto feed = [&](std::uint32_t frames) {
        std::vector<float> samples(std::size_t(frames) * 2);
        for (std::uint32_t i = 0; i < frames; ++i, ++toneFrame)
            samples[2 * i] = samples[2 * i + 1] = 0.5f * float(std::sin(2.0 * M_PI * toneHz * double(toneFrame) / 48000.0));
        QVERIFY(path.lane.write(reinterpret_cast<const std::uint8_t *>(samples.data()), samples.size() * 4));
    };
    PlayingDevice device;
    for (int step = 0; step < 12; ++step) {
        feed(480);
        QVERIFY(path.renderStep(device));
    }
    const std::size_t lostAt = device.played.size() / 2;
    QVERIFY(zolv::testing::findClicks(device.played, 0, toneHz, 48000.0, lostAt - 960).clicks == 0);
    QVERIFY(std::fabs(device.played[2 * (lostAt - 1)]) + std::fabs(device.played[2 * (lostAt - 2)]) > 0.01f);
    if (cause == 0)
        path.ownerState->close();
    else if (cause == 1)
        forcedMute = 1;
    else
        held = 1;
    for (int step = 0; step < 4; ++step) {
        feed(480);
        QVERIFY(path.renderStep(device));
    }
    const zolv::testing::ClickReport report = zolv::testing::findClicks(device.played, 0, toneHz, 48000.0, lostAt - 960);
    QVERIFY2(report.clicks == 0, qPrintable(QStringLiteral("%1 clicks, worst %2 times the bound, at frame %3 (lost at %4)")
                                                .arg(report.clicks).arg(report.worstRatio)
                                                .arg(report.frames.empty() ? 0 : report.frames.front()).arg(lostAt)));
    // Faded within 5 ms, then silent.
    const std::size_t quietFrom = lostAt + 240;
    float after = 0.0f;
    for (std::size_t i = 2 * quietFrom; i < device.played.size(); ++i)
        after = std::max(after, std::fabs(device.played[i]));
    QCOMPARE(after, 0.0f);
    QVERIFY(std::fabs(device.played[2 * lostAt]) + std::fabs(device.played[2 * lostAt + 2]) > 0.01f);
}

void TestRenderStep::foreignOwnerSilencesTheWrite()
{
    // Neither muted nor held, but the ownership word carries another token than the one the path
    // is armed with: the frames are converted, yet the device is told they are silent.
    BarePath bare;
    OutputPath &path = bare.path;
    path.ownershipWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, 6, 3));
    path.ownerState = std::make_unique<AudioOwnerState>();
    QVERIFY(path.ownerState->arm(5));
    ReleaseLogDevice device;
    bare.push(3000);
    QVERIFY(path.renderStep(device));
    QVERIFY(device.releaseCount > 0);
    for (std::size_t i = 0; i < device.releaseCount; ++i)
        QCOMPARE(device.releases[i].second, AUDCLNT_BUFFERFLAGS_SILENT);
    QVERIFY(!path.restartNeeded);
    QVERIFY(!path.audibleFlag.load());
}

void TestRenderStep::expectedMarkerForcesAHardRestart()
{
    // Nothing audible reached the device, but a marker was stamped for this restart and none
    // arrived: the device may hold stale audio, so the stream restarts hard.
    BarePath bare;
    OutputPath &path = bare.path;
    auto device = deviceFor(path);
    device.padding = 1056;
    QVERIFY(!path.restartNeeded);
    path.newestMarkerCounter = 1;
    path.laneResetCounter = 1;
    QVERIFY(path.renderStep(device));
    QCOMPARE(device.restarts, 1);
    QCOMPARE(path.supply.sharedHardResetCount.load(), 1u);
    QCOMPARE(path.supply.sharedSilentFlushCount.load(), 0u);
}

void TestRenderStep::shortDeviceIsWrittenAnyway()
{
    // A primed path whose lane holds too little for the frames asked: while the device would fall
    // below one period it is written in full (zeros included); above it, only what the lane gives.
    BarePath bare;
    OutputPath &path = bare.path;
    bare.push(1200);
    QCOMPARE(path.renderTimeline(64, 64, true, path.snapshot()), 64u);
    QVERIFY(path.primed);
    path.lane.skip((path.laneQueueFrames() - 100) * 8); // 8 bytes a stereo frame
    QCOMPARE(path.adaptiveResampleFrames(480, 0), 480u);    // 0 queued in the device
    QCOMPARE(path.adaptiveResampleFrames(480, 379), 480u);  // still 101 short of a period, 100 to give
    const std::uint32_t available = path.adaptiveResampleFrames(480, 480);
    QVERIFY2(available >= 95 && available <= 100, qPrintable(QString::number(available)));
    QCOMPARE(path.adaptiveResampleFrames(480, 380), available); // 100 short: the lane covers it
}

void TestRenderStep::deviceGapsRaiseTheFillByAPeriodAndWhatTheDeviceLacked_data()
{
    // A device that ran out of the path's frames (a sound server's sink reading past what the
    // stream sent): the fill grows by a period and by what the device lacked over the time since
    // the last event (2 ms + `lateMs`, 96 frames a 2 ms) beyond what the last write left it, no
    // further than the limit (20 ms, 960 frames) and the device's buffer's room.
    QTest::addColumn<bool>("primed");
    QTest::addColumn<int>("gaps");
    QTest::addColumn<double>("lateMs");
    QTest::addColumn<quint32>("left"); // the device's padding after the last write
    QTest::addColumn<quint32>("room");
    QTest::addColumn<quint32>("margin");
    QTest::newRow("a gap before the first frames came") << false << 1 << 0.0 << 336u << 2000u << 0u;
    QTest::newRow("a gap with the event on time") << true << 1 << 0.0 << 336u << 2000u << 96u;
    QTest::newRow("the last write left nothing") << true << 1 << 0.0 << 0u << 2000u << 96u + 96u;
    QTest::newRow("3 ms late, within what was left") << true << 1 << 3.0 << 336u << 2000u << 96u;
    QTest::newRow("8 ms late, 480 played of 336") << true << 1 << 8.0 << 336u << 2000u << 96u + 144u;
    QTest::newRow("two gaps in one period") << true << 2 << 0.0 << 336u << 2000u << 96u;
    QTest::newRow("a gap far too late for the limit") << true << 1 << 40.0 << 336u << 2000u << 960u;
    QTest::newRow("a gap later than the buffer has room for") << true << 1 << 10.0 << 120u << 456u << 456u;
}

void TestRenderStep::deviceGapsRaiseTheFillByAPeriodAndWhatTheDeviceLacked()
{
    QFETCH(bool, primed);
    QFETCH(int, gaps);
    QFETCH(double, lateMs);
    QFETCH(quint32, left);
    QFETCH(quint32, room);
    QFETCH(quint32, margin);
    constexpr std::int64_t kQpcFrequency = 10000000;
    constexpr std::uint32_t kPeriod = 96;
    BarePath bare(false, kPeriod, 576);
    OutputPath &path = bare.path;
    StreamClient &s = *path.stream;
    s.qpcFrequency = kQpcFrequency;
    path.primed = primed ? 1 : 0;
    s.paddingAfter = left;
    QCOMPARE(path.learnFromDeviceGaps(48000, kPeriod, room), 0u);
    path.renderTiming.lastEventQpc = 1000000;
    s.lastEventQpc = 1000000 + std::int64_t((2.0 + lateMs) * 1e-3 * double(kQpcFrequency));
    s.discontinuities = std::uint64_t(gaps);
    QCOMPARE(path.learnFromDeviceGaps(48000, kPeriod, room), margin);
    QCOMPARE(path.deviceMarginFrames.load(), margin);
    // Counted once: the same count again adds nothing.
    QCOMPARE(path.learnFromDeviceGaps(48000, kPeriod, room), margin);
    // A clean minute (a period at a time) takes a millisecond off.
    for (int i = 0; i < 60 * 500; ++i)
        path.learnFromDeviceGaps(48000, kPeriod, room);
    QCOMPARE(path.learnFromDeviceGaps(48000, kPeriod, room), margin > 48u ? margin - 48u : 0u);
}

// A stall's gaps come in a burst: the first raises the fill target, and the device, short of the
// lane's audio to reach it, runs out again a few events later. Those later gaps are the same stall
// and leave the margin as the first one set it; once the device was back at its target, the next
// gap is a new stall and raises it again. Through the render step, as the engine runs it.
// A monitor that waits for its start keeps its device fed with silence, against a device modelled
// apart: it takes a block at every event, and the block must be there. A device's event each
// period takes a period; a sound server's requests come at its sink's own block, a little longer
// than the period (108 frames against 96 at 2 ms here), which a single period's fill ran dry at
// every event. Never more than two periods of silence wait before the lane's frames.
void TestRenderStep::aWaitingMonitorKeepsItsDeviceFed_data()
{
    QTest::addColumn<quint32>("blockFrames");
    QTest::newRow("an event a period") << 96u;
    QTest::newRow("blocks a little longer than the period") << 108u;
    QTest::newRow("blocks half as long again as the period") << 144u;
}

void TestRenderStep::aWaitingMonitorKeepsItsDeviceFed()
{
    QFETCH(quint32, blockFrames);
    constexpr std::uint32_t kPeriod = 96;
    BarePath bare(false, kPeriod, 6 * kPeriod);
    OutputPath &path = bare.path;
    path.monitorRole = 1;
    path.startFlag = 0;
    path.prepareLaneTargets(kPeriod, 48000, false);
    auto device = deviceFor(path);
    int dry = 0;
    std::uint32_t mostQueued = 0;
    for (int event = 0; event < 200; ++event) {
        QVERIFY(path.renderStep(device));
        mostQueued = std::max(mostQueued, device.padding);
        if (device.padding < blockFrames)
            ++dry;
        device.padding -= std::min(device.padding, blockFrames);
    }
    QCOMPARE(dry, 0);
    QVERIFY2(mostQueued <= 2 * kPeriod, qPrintable(QString::number(mostQueued)));
}

// An output that is no monitor keeps its device's whole buffer filled: a sound server's stream on a
// long latency holds most of a second. A sink that once takes most of that queue at once (it
// catches up after a stall of the whole machine) leaves the device short by more than the lane
// holds, and the lane, fed as fast as the device plays, never gives it back: the stream played on
// one period ahead and dropped out at every late block. A device left below half its buffer starts
// its supply over and is filled again (with silence, as at a start); one that lost less plays on
// at its lower level with nothing but the lane's audio.
void TestRenderStep::aDeviceKeptFullThatLostItsQueueFillsAgain_data()
{
    QTest::addColumn<quint32>("left"); // what the stream holds after the sink took its stretch
    QTest::addColumn<bool>("fillsAgain");
    QTest::newRow("two periods left") << 2u * 96u << true;
    QTest::newRow("a third of the buffer left") << 40u * 96u / 3u << true;
    QTest::newRow("three quarters of the buffer left") << 30u * 96u << false;
}

void TestRenderStep::aDeviceKeptFullThatLostItsQueueFillsAgain()
{
    QFETCH(quint32, left);
    QFETCH(bool, fillsAgain);
    constexpr std::uint32_t kPeriod = 96;
    constexpr std::uint32_t kBuffer = 40 * kPeriod;
    constexpr float kLaneLevel = 0.5f;
    BarePath bare(false, kPeriod, kBuffer);
    OutputPath &path = bare.path;
    path.prepareLaneTargets(kPeriod, 48000, false);
    ServerStream device;
    // The engine pushes a period a period, and the stream plays as much at every event.
    const auto event = [&] {
        bare.push(kPeriod, kLaneLevel);
        device.take(kPeriod);
        QVERIFY(path.renderStep(device));
    };
    for (int i = 0; i < 100; ++i)
        event();
    QVERIFY(path.primed);
    QVERIFY2(device.queued >= kBuffer - kPeriod, qPrintable(QString::number(device.queued)));
    const std::size_t releasedBefore = device.released.size();
    const std::uint64_t rebuffersBefore = path.supply.rebufferCount.load();

    device.queued = left;
    std::uint32_t lowest = UINT32_MAX;
    for (int i = 0; i < 200; ++i) {
        event();
        if (i >= 2)
            lowest = std::min(lowest, device.queued);
    }
    // Zeros released after the stretch: silence the path wrote in place of the lane's audio.
    const auto silence = std::count(device.released.begin() + std::ptrdiff_t(releasedBefore), device.released.end(), 0.0f);
    const QString seen = QStringLiteral("lowest %1, %2 silent frames, %3 rebuffers")
                             .arg(lowest)
                             .arg(silence)
                             .arg(path.supply.rebufferCount.load() - rebuffersBefore);
    if (fillsAgain) {
        // Back at its buffer within two events, and never below half of it again.
        QVERIFY2(lowest >= kBuffer / 2, qPrintable(seen));
        QVERIFY2(device.queued >= kBuffer - 2 * kPeriod, qPrintable(seen));
        QVERIFY2(silence > 0, qPrintable(seen));
    } else {
        // At its lower level, fed the lane's audio only.
        QVERIFY2(lowest + 2 * kPeriod >= left, qPrintable(seen));
        QCOMPARE(silence, 0);
        QCOMPARE(path.supply.rebufferCount.load(), rebuffersBefore);
    }
}

void TestRenderStep::deviceGapsOfOneStallRaiseTheFillOnce()
{
    constexpr std::int64_t kQpcFrequency = 10000000;
    constexpr std::uint32_t kPeriod = 96;
    constexpr std::uint32_t kStandardFill = 96 + 240; // a period and 5 ms at 48 kHz
    BarePath bare(false, kPeriod, 1536);
    OutputPath &path = bare.path;
    StreamClient &s = *path.stream;
    s.qpcFrequency = kQpcFrequency;
    path.monitorRole = 1;
    path.prepareLaneTargets(kPeriod, 48000, false);
    auto device = deviceFor(path);
    std::int64_t now = 1000000;
    // One render event a period after the last (`lateMs` later than that) at `padding`, the lane
    // given `pushed` frames first.
    const auto event = [&](double lateMs, std::uint32_t padding, std::uint32_t pushed) {
        if (pushed != 0)
            bare.push(pushed);
        now += std::int64_t((2.0 + lateMs) * 1e-3 * double(kQpcFrequency));
        s.lastEventQpc = now;
        device.padding = padding;
        QVERIFY(path.renderStep(device));
    };
    // Primed and at its fill target.
    event(0.0, 0, 480);
    for (int i = 0; i < 20; ++i)
        event(0.0, kStandardFill - kPeriod, kPeriod);
    QVERIFY(path.primed);
    QCOMPARE(path.deviceMarginFrames.load(), 0u);
    // An 8 ms stall: 480 frames played of the 336 the last write left, a gap; the margin a period
    // and the 144 frames the device lacked.
    s.discontinuities = 1;
    event(8.0, 0, kPeriod);
    constexpr std::uint32_t kFirst = 96 + 144;
    QCOMPARE(path.deviceMarginFrames.load(), kFirst);
    // The lane gets less than the new target a step: the device stays short of it and runs out
    // twice more, the second time with the event late again.
    s.discontinuities = 2;
    event(0.0, 0, 200);
    s.discontinuities = 3;
    event(1.0, 0, 200);
    QCOMPARE(path.deviceMarginFrames.load(), kFirst);
    // The lane catches up and the device is filled to its target (the standard fill and the margin).
    event(0.0, 0, kStandardFill + kFirst + 480);
    // A gap after that is a new stall, with the event on time: a period.
    s.discontinuities = 4;
    event(0.0, kStandardFill + kFirst - kPeriod, kPeriod);
    QCOMPARE(path.deviceMarginFrames.load(), kFirst + 96);
}

// A monitor on a sound server, its events a period (2 ms) apart, meets a 10 ms hold of a real-time
// thread: its own (the event comes 10 ms late) or the server's (the events come on time, but the
// sink reads on for 10 ms while nothing sent gets through, and the server's requests wait as long).
// The device reports the gap an event later, after a round trip to its server, when the event
// itself was on time again. The margin it learns makes the fill cover the next such hold: the
// device, modelled apart, then has all it is asked for.
void TestRenderStep::aHeldWaitTeachesTheFillToCoverTheNext_data()
{
    QTest::addColumn<bool>("serverHeld");
    QTest::newRow("the render thread held") << false;
    QTest::newRow("the server held") << true;
}

void TestRenderStep::aHeldWaitTeachesTheFillToCoverTheNext()
{
    QFETCH(bool, serverHeld);
    constexpr std::int64_t kQpcFrequency = 10000000;
    constexpr std::uint32_t kPeriod = 96;
    constexpr std::uint32_t kBuffer = 1536;
    constexpr std::uint32_t kHoldFrames = 480; // 10 ms at 48 kHz
    BarePath bare(false, kPeriod, kBuffer);
    OutputPath &path = bare.path;
    StreamClient &s = *path.stream;
    s.qpcFrequency = kQpcFrequency;
    path.monitorRole = 1;
    path.prepareLaneTargets(kPeriod, 48000, false);
    ServerStream device;
    std::int64_t now = 1000000;
    std::uint64_t reported = 0;
    // One event: the device plays `played` frames since the last one (a period, and the hold's
    // frames at a held one), the engine pushes as much into the lane (what it made meanwhile), and
    // the server's requests came late by `requestDelay` at most. Returns the frames the device
    // lacked of what it played.
    const auto event = [&](std::uint32_t played, bool late, std::uint32_t requestDelay) {
        const std::uint32_t lacked = played > device.queued ? played - device.queued : 0;
        device.take(played);
        bare.push(played);
        now += std::int64_t(double(late ? played : kPeriod) / 48000.0 * double(kQpcFrequency));
        s.lastEventQpc = now;
        s.requestDelayFrames = requestDelay;
        s.discontinuities = reported;
        [&] { QVERIFY(path.renderStep(device)); }();
        return lacked;
    };
    const auto hold = [&] {
        // The device's report of a gap comes with the event after the one that found it.
        const std::uint32_t played = kPeriod + kHoldFrames;
        const std::uint32_t lacked = event(played, !serverHeld, serverHeld ? kHoldFrames : 0);
        if (lacked != 0)
            ++reported;
        event(kPeriod, false, 0);
        return lacked;
    };
    for (int i = 0; i < 100; ++i)
        QCOMPARE(event(i == 0 ? 0 : kPeriod, false, 0), 0u);
    QVERIFY(path.primed);
    QCOMPARE(path.deviceMarginFrames.load(), 0u);

    const std::uint32_t firstLack = hold();
    QVERIFY2(firstLack > 0, qPrintable(QString::number(firstLack))); // the standard fill cannot cover it
    QVERIFY(path.deviceMarginFrames.load() > 0);
    // Half a second to fill the device to its new target, then the same hold again.
    for (int i = 0; i < 250; ++i)
        event(kPeriod, false, 0);
    const std::uint32_t margin = path.deviceMarginFrames.load();
    const std::uint32_t secondLack = hold();
    QVERIFY2(secondLack == 0, qPrintable(QStringLiteral("first hold lacked %1 frames, the second %2 with a margin of %3")
                                             .arg(firstLack)
                                             .arg(secondLack)
                                             .arg(margin)));
    // No new gap: the margin stands, and a period of it is all beyond what the hold needed.
    QCOMPARE(path.deviceMarginFrames.load(), margin);
    QVERIFY2(margin <= firstLack + 2 * kPeriod, qPrintable(QString::number(margin)));
}

// A render device `skew` off the engine's clock, its events a period of its own apart: the frames
// it played by each event tell the drift law its skew about a second after the start, as the
// ratio 1 / (1 + skew) that drains the engine's pushes as fast as they come.
void TestRenderStep::deviceClockTeachesTheSkewWithinASecond_data()
{
    QTest::addColumn<double>("skewPpm");
    QTest::newRow("1000 ppm fast") << 1000.0;
    QTest::newRow("1000 ppm slow") << -1000.0;
    QTest::newRow("300 ppm fast") << 300.0;
}

void TestRenderStep::deviceClockTeachesTheSkewWithinASecond()
{
    QFETCH(double, skewPpm);
    constexpr std::int64_t kQpcFrequency = 10000000;
    BarePath bare;
    OutputPath &path = bare.path;
    StreamClient &s = *path.stream;
    s.qpcFrequency = kQpcFrequency;
    auto device = deviceFor(path);
    const double eventSeconds = 480.0 / (48000.0 * (1.0 + skewPpm * 1e-6));
    const double asked = 1e6 / (1.0 + skewPpm * 1e-6) - 1e6;
    std::uint64_t pushed = 0;
    for (int event = 0; event < 300; ++event) { // 3 s
        const double now = event * eventSeconds;
        const auto due = std::uint64_t(960 + 48000.0 * now);
        bare.push(std::uint32_t(due - pushed));
        pushed = due;
        // The device started at the first event and plays a period per event.
        device.padding = std::uint32_t(s.framesTransferred.load() - std::uint64_t(event) * 480);
        s.lastEventQpc = std::int64_t((3600.0 + now) * double(kQpcFrequency));
        QVERIFY(path.renderStep(device));
        if (event == 106) // a second of events and one
            QVERIFY2(std::abs(path.drift.integral * 1e6 - asked) < 1.0, qPrintable(QString::number(path.drift.integral * 1e6)));
        if (event > 106)
            QVERIFY2(std::abs(path.drift.integral * 1e6 - asked) < 30.0,
                     qPrintable(QStringLiteral("%1 ppm at event %2").arg(path.drift.integral * 1e6).arg(event)));
    }
    QCOMPARE(path.supply.rebufferCount.load(), 0u);
}

// A sound server's device position comes from a line through its readings that, while its window
// of readings fills (the first 1.28 s after a start or a flush), advances at half the sink's skew
// and says so (positionSettling); then at the sink's rate, a steady lag behind it. The law starts
// at the device's own skew, within 20 ppm, not at the half a line through the filling gives.
void TestRenderStep::deviceClockWaitsForASettledPosition_data()
{
    QTest::addColumn<double>("skewPpm");
    QTest::newRow("400 ppm fast") << 400.0;
    QTest::newRow("300 ppm slow") << -300.0;
}

void TestRenderStep::deviceClockWaitsForASettledPosition()
{
    QFETCH(double, skewPpm);
    constexpr std::int64_t kQpcFrequency = 10000000;
    constexpr double kFillSeconds = 1.28;
    BarePath bare;
    OutputPath &path = bare.path;
    StreamClient &s = *path.stream;
    s.qpcFrequency = kQpcFrequency;
    auto device = deviceFor(path);
    const double eventSeconds = 480.0 / (48000.0 * (1.0 + skewPpm * 1e-6));
    const double asked = 1e6 / (1.0 + skewPpm * 1e-6) - 1e6;
    const double skewFramesPerSecond = skewPpm * 1e-6 * 48000.0;
    std::uint64_t pushed = 0;
    int verdictEvent = -1;
    double atVerdict = 0.0;
    for (int event = 0; event < 400; ++event) { // 4 s
        const double now = event * eventSeconds;
        const auto due = std::uint64_t(960 + 48000.0 * now);
        bare.push(std::uint32_t(due - pushed));
        pushed = due;
        // The line lags the frames played by half the skew's frames so far while it fills, by the
        // half window's worth after.
        const double lag = skewFramesPerSecond * 0.5 * std::min(now, kFillSeconds);
        const double truePadding = double(s.framesTransferred.load()) - double(event) * 480.0;
        device.padding = std::uint32_t(std::max(0.0, std::round(truePadding + lag)));
        s.positionSettling = now < kFillSeconds;
        s.lastEventQpc = std::int64_t((3600.0 + now) * double(kQpcFrequency));
        QVERIFY(path.renderStep(device));
        if (verdictEvent < 0 && !path.drift.clock.collecting()) {
            verdictEvent = event;
            atVerdict = path.drift.integral * 1e6;
        }
    }
    QVERIFY(path.drift.clock.concluded());
    QVERIFY2(std::abs(atVerdict - asked) < 20.0, qPrintable(QStringLiteral("%1 ppm, the device asks %2").arg(atVerdict).arg(asked)));
    QVERIFY2(verdictEvent * eventSeconds > kFillSeconds + ClockSkewEstimate::kSpanSeconds,
             qPrintable(QString::number(verdictEvent * eventSeconds)));
}

// The same device, whose padding reports drift from the truth by `driftFrames` over their first
// 1.5 s (a host's model of its sink settling) and then hold: the clock seed takes that drift for
// skew, some hundreds of ppm. Then the lane's slope over 2 s and 4 s more sets the law at the
// ratio that holds the lane, the device's true 1 / (1 + skew), where a law left at the seed would
// take a minute and more to get.
void TestRenderStep::laneSlopeMendsASeedTheReportsMisled_data()
{
    QTest::addColumn<double>("skewPpm");
    QTest::addColumn<double>("driftFrames");
    // 14 frames over the 1 s the estimate takes: 300 ppm.
    QTest::newRow("reports 300 ppm short of a fast device") << 450.0 << 14.4;
    QTest::newRow("reports 300 ppm over a slow device") << -600.0 << -14.4;
}

void TestRenderStep::laneSlopeMendsASeedTheReportsMisled()
{
    QFETCH(double, skewPpm);
    QFETCH(double, driftFrames);
    constexpr std::int64_t kQpcFrequency = 10000000;
    BarePath bare;
    OutputPath &path = bare.path;
    StreamClient &s = *path.stream;
    s.qpcFrequency = kQpcFrequency;
    auto device = deviceFor(path);
    const double eventSeconds = 480.0 / (48000.0 * (1.0 + skewPpm * 1e-6));
    const double asked = 1e6 / (1.0 + skewPpm * 1e-6) - 1e6;
    std::uint64_t pushed = 0;
    double seeded = 0.0;
    for (int event = 0; event < 1200; ++event) { // 12 s
        const double now = event * eventSeconds;
        const auto due = std::uint64_t(960 + 48000.0 * now);
        const std::int64_t eventQpc = std::int64_t((3600.0 + now) * double(kQpcFrequency));
        bare.push(std::uint32_t(due - pushed));
        path.lastPushQpc = eventQpc - 1;
        path.lastPushFrames = std::uint64_t(due - pushed);
        pushed = due;
        const double reportError = driftFrames * std::min(now / 1.5, 1.0);
        const double truePadding = double(s.framesTransferred.load()) - double(event) * 480.0;
        device.padding = std::uint32_t(std::max(0.0, std::round(truePadding + reportError)));
        s.lastEventQpc = eventQpc;
        QVERIFY(path.renderStep(device));
        if (event == 150)
            seeded = path.drift.integral * 1e6;
        // Just after the second watch (7.5 s in); from there the law's own integral moves on with
        // the lane's way back to its target.
        if (event == 760)
            QVERIFY2(std::abs(path.drift.integral * 1e6 - asked) < 20.0,
                     qPrintable(QStringLiteral("%1 ppm at event %2, the device asks %3").arg(path.drift.integral * 1e6).arg(event).arg(asked)));
    }
    // The seed was the reports' (the premise of the rows).
    QVERIFY2(std::abs(seeded - asked) > 150.0, qPrintable(QString::number(seeded)));
    QCOMPARE(path.supply.rebufferCount.load(), 0u);
}

// A device whose reported positions run `settlingPpm` slow of its clock for the first
// `settlingSeconds` after the lane's start (a sound server rebuilding its buffer after a stall, its
// latency growing back, was seen to report its writes 4,000 ppm slow for over 2 s) and then at its
// true rate: the law starts at the skew the device settles at, within 100 ppm, not at a line
// through the settling (the clamp at the limit, or some 1,900 ppm off where a span held part of it).
void TestRenderStep::aSettlingDrawSeedsTheSkewItSettlesAt_data()
{
    QTest::addColumn<double>("skewPpm");
    QTest::addColumn<double>("settlingPpm");
    QTest::addColumn<double>("settlingSeconds");
    QTest::newRow("4,000 ppm slow for 2.3 s, a device 300 ppm fast") << 300.0 << -4000.0 << 2.3;
    QTest::newRow("4,000 ppm slow for 2.3 s, a device 500 ppm slow") << -500.0 << -4000.0 << 2.3;
    QTest::newRow("3,000 ppm slow for 1.5 s, a device 200 ppm fast") << 200.0 << -3000.0 << 1.5;
    QTest::newRow("4,000 ppm fast for 2 s, a device on the engine's clock") << 0.0 << 4000.0 << 2.0;
}

void TestRenderStep::aSettlingDrawSeedsTheSkewItSettlesAt()
{
    QFETCH(double, skewPpm);
    QFETCH(double, settlingPpm);
    QFETCH(double, settlingSeconds);
    constexpr std::int64_t kQpcFrequency = 10000000;
    BarePath bare(false, 480, 2400);
    OutputPath &path = bare.path;
    StreamClient &s = *path.stream;
    s.qpcFrequency = kQpcFrequency;
    auto device = deviceFor(path);
    const double eventSeconds = 480.0 / (48000.0 * (1.0 + skewPpm * 1e-6));
    const double asked = 1e6 / (1.0 + skewPpm * 1e-6) - 1e6;
    // What the reports lag (or lead) the frames played by, from the start.
    const double settledFrames = -settlingPpm * 1e-6 * 48000.0 * settlingSeconds;
    std::uint64_t pushed = 0;
    double atVerdict = 0.0;
    int verdictEvent = -1;
    for (int event = 0; event < 700; ++event) { // 7 s
        const double now = event * eventSeconds;
        const auto due = std::uint64_t(960 + 48000.0 * now);
        bare.push(std::uint32_t(due - pushed));
        pushed = due;
        const double lag = settledFrames * std::min(now / settlingSeconds, 1.0);
        const double truePadding = double(s.framesTransferred.load()) - double(event) * 480.0;
        device.padding = std::uint32_t(std::max(0.0, std::round(truePadding + lag)));
        s.lastEventQpc = std::int64_t((3600.0 + now) * double(kQpcFrequency));
        QVERIFY(path.renderStep(device));
        if (verdictEvent < 0 && !path.drift.clock.collecting()) {
            verdictEvent = event;
            atVerdict = path.drift.integral * 1e6;
        }
    }
    qInfo("the stamps' verdict at %.2f s: the integral at %.0f ppm, the device asks %.0f; at the end %.0f",
          verdictEvent * eventSeconds, atVerdict, asked, path.drift.integral * 1e6);
    QVERIFY(path.drift.clock.concluded());
    QVERIFY2(std::abs(atVerdict - asked) < 100.0, qPrintable(QStringLiteral("%1 ppm, the device asks %2").arg(atVerdict).arg(asked)));
    QVERIFY2(std::abs(path.drift.integral * 1e6 - asked) < 100.0, qPrintable(QString::number(path.drift.integral * 1e6)));
}

// After a stall the lane stands above its target by what piled up meanwhile: the engine's catch-up
// behind a re-prime, or the pushes that a late render event let gather. The excess goes at once,
// crossfaded, and the law goes on at the skew it had; worked off instead, the lane would play
// 2000 ppm fast for ten seconds and more, its delay that much longer. The push a prime keeps on
// top of the need stays for the law.
void TestRenderStep::aStallsBacklogIsSkippedNotWorkedOff_data()
{
    QTest::addColumn<int>("stall");         // 0: none, 1: the lane ran dry, 2: a render event came late
    QTest::addColumn<int>("catchUpBlocks"); // 10 ms blocks pushed at once after the re-prime
    QTest::addColumn<bool>("skipped");
    QTest::newRow("a prime with its push on top") << 0 << 0 << false;
    QTest::newRow("a re-prime and the engine's catch-up") << 1 << 4 << true;
    QTest::newRow("a render event 40 ms late") << 2 << 0 << true;
}

void TestRenderStep::aStallsBacklogIsSkippedNotWorkedOff()
{
    QFETCH(int, stall);
    QFETCH(int, catchUpBlocks);
    QFETCH(bool, skipped);
    constexpr std::int64_t kQpcFrequency = 10000000;
    constexpr double toneHz = 440.0;
    constexpr std::uint32_t kBlock = 480;
    BarePath bare(false, kBlock, kBlock);
    OutputPath &path = bare.path;
    StreamClient &s = *path.stream;
    s.qpcFrequency = kQpcFrequency;
    path.startTarget = path.baseTarget = 1056;
    path.lastPushFrames = kBlock;
    std::uint64_t toneFrame = 0;
    std::vector<float> samples(std::size_t(8 * kBlock) * 2);
    const auto push = [&](std::uint32_t frames) {
        for (std::uint32_t i = 0; i < frames; ++i, ++toneFrame)
            samples[2 * i] = samples[2 * i + 1] = 0.5f * float(std::sin(2.0 * M_PI * toneHz * double(toneFrame) / 48000.0));
        return path.lane.write(reinterpret_cast<const std::uint8_t *>(samples.data()), std::size_t(frames) * 8);
    };
    PlayingDevice device;
    device.played.reserve(std::size_t(2 * kBlock) * 320);
    double now = 0.0;
    const auto event = [&](double interval) {
        now += interval;
        s.lastEventQpc = std::int64_t((3600.0 + now) * double(kQpcFrequency));
        return path.renderStep(device);
    };
    QVERIFY(push(1056 + kBlock));
    for (int i = 0; i < 100; ++i)
        QVERIFY(push(kBlock) && event(0.01));
    QCOMPARE(path.supply.rebufferCount.load(), 0u);
    if (stall == 1) {
        // The engine stalls for three blocks; the lane runs dry, then the missed blocks come
        // at once, the re-prime plays, and more of the catch-up lands behind it.
        for (int i = 0; i < 3; ++i)
            QVERIFY(event(0.01));
        QCOMPARE(path.supply.rebufferCount.load(), 1u);
        QVERIFY(push(3 * kBlock) && push(kBlock) && event(0.01));
        QVERIFY(path.primed);
        QVERIFY(push(std::uint32_t(catchUpBlocks) * kBlock));
    } else if (stall == 2) {
        // The render thread is held up 40 ms while the engine goes on pushing.
        for (int i = 0; i < 4; ++i)
            QVERIFY(push(kBlock));
        QVERIFY(push(kBlock) && event(0.05));
        QCOMPARE(path.supply.rebufferCount.load(), 0u);
    }
    const std::size_t stallEnd = device.played.size() / 2;
    double foundSum = 0.0;
    bool ok = true;
    const auto [allocations, frees] = zolv::testing::countAllocations([&] {
        for (int i = 0; i < 150; ++i) { // 1.5 s
            ok = push(kBlock) && ok;
            if (i >= 130)
                foundSum += double(path.laneQueueFrames());
            ok = event(0.01) && ok;
        }
    });
    QVERIFY(ok);
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
    // The lane the steps find stands at its target again (a prime's push on top of it may remain).
    const double found = foundSum / 20.0;
    const double target = double(path.laneTarget());
    QVERIFY2(found > target - 240.0 && found < target + (skipped ? 240.0 : double(kBlock) + 48.0),
             qPrintable(QStringLiteral("the steps find %1 lane frames against a target of %2").arg(found).arg(target)));
    if (skipped) {
        const double ppm = (path.supply.ratio.load() - 1.0) * 1e6;
        QVERIFY2(std::fabs(ppm) < 300.0, qPrintable(QString::number(ppm)));
    }
    const std::uint64_t skips = path.supply.settleSkipCount.load();
    QVERIFY2((skips > 0) == skipped, qPrintable(QString::number(skips)));
    // The skip's crossfade and the re-prime's fade leave no step in the tone.
    const zolv::testing::ClickReport report = zolv::testing::findClicks(device.played, 0, toneHz, 48000.0, stallEnd + 960);
    QVERIFY2(report.clicks == 0, qPrintable(QStringLiteral("%1 clicks, worst %2 times the bound, at frame %3 (the stall ended at %4)")
                                                .arg(report.clicks).arg(report.worstRatio)
                                                .arg(report.frames.empty() ? 0 : report.frames.front()).arg(stallEnd)));
}

void TestRenderStep::renderStepAllocatesNothing()
{
    BarePath bare;
    OutputPath &path = bare.path;
    auto device = deviceFor(path);
    bare.push(6000);
    QVERIFY(path.renderStep(device));
    path.laneResetCounter.fetch_add(1);
    bool ok = true;
    const auto [allocations, frees] = zolv::testing::countAllocations([&] {
        for (int i = 0; i < 8; ++i) {
            device.padding = 0;
            ok = path.renderStep(device) && ok;
        }
    });
    QVERIFY(ok);
    QCOMPARE(allocations, std::size_t(0));
    QCOMPARE(frees, std::size_t(0));
}

} // namespace test_render_step

QTEST_GUILESS_MAIN(test_render_step::TestRenderStep)
#include "test_render_step.moc"
