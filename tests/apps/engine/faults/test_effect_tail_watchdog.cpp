/*
 * Checks when the effect chain of a finished clip may be released, and when meter values count as
 * too old to show. Both parts get their time from the caller, as frames or nanoseconds, so the
 * tests step right up to a limit without waiting. EffectTailWatchdog keeps its progress in the
 * effect slots and MeterFreshness in its own object, so the calls within a test build on each
 * other and must go forward in time.
 */
#include "apps/engine/faults/effect_tail_watchdog.h"
#include "apps/engine/faults/meter_freshness.h"
#include "core/audio/engine/block/meter_snapshot.h"

#include <QTest>

#include <cmath>
#include <memory>

namespace test_effect_tail_watchdog {

using namespace zolv::engine;

namespace {

// One finished clip in slot 2 whose chain feeds channel 11 and send 21, with a tail of `tailFrames`.
struct TailScene {
    // The playback slots keep their defaults, so slot 2 reads as a clip that has stopped playing
    // while its effect chain is still active.
    explicit TailScene(std::uint64_t tailFrames, std::int32_t latency)
    {
        effectSlots[2].active = true;
        effectSlots[2].key = 77;
        effectSlots[2].channelKeys = {11};
        effectSlots[2].sendKeys = {21};
        effectSlots[2].tailFrames = tailFrames;
        meters.channelMeters[0].id = 11;
        meters.channelMeters[0].latency = latency;
        meters.sendMeters[0].id = 21;
        meters.channelMeterCount = 1;
        meters.sendMeterCount = 1;
    }
    // Each meter gets the peak on one side only, the channel on the left and the send on the
    // right.
    void level(float peak)
    {
        meters.channelMeters[0].output.peakLeft = peak;
        meters.sendMeters[0].output.peakRight = peak;
    }
    // Returns the keys of the chains released by this call. It also updates the slots, so a
    // repeated call is not a plain query.
    std::vector<std::uint64_t> at(std::uint64_t frames)
    {
        return EffectTailWatchdog::advance(effectSlots, playback, meters, frames);
    }

    SoundEffectSlots effectSlots;
    EffectPlaybackSlots playback;
    MeterSnapshot meters;
};

} // namespace

class TestEffectTailWatchdog : public QObject
{
    Q_OBJECT

private slots:
    void releasesAfterSilenceAndTail_data();
    void releasesAfterSilenceAndTail();
    void aSoundingTailIsKept();
    void unmatchedOrPlayingSlotsStay();
    void staleMetersReadSilentAfter350ms();
    void stoppedAudioEmptiesTheMeters();
};

void TestEffectTailWatchdog::releasesAfterSilenceAndTail_data()
{
    // The watchdog first sees the finished slot at frame 1000, silent from then on.
    QTest::addColumn<std::uint64_t>("tailFrames");
    QTest::addColumn<std::int32_t>("latency");
    QTest::addColumn<std::uint64_t>("releasedAt"); // first frame at which the chain goes
    // The wait is the longer of 24000 frames of silence and tail plus latency. Here 4800 + 512 =
    // 5312 is the shorter, so release comes at 1000 + 24000 = 25000.
    QTest::newRow("half a second of silence decides") << std::uint64_t(4800) << 512 << std::uint64_t(25000);
    // 40000 + 512 = 40512 exceeds 24000, which gives 1000 + 40512 = 41512.
    QTest::newRow("a long tail decides") << std::uint64_t(40000) << 512 << std::uint64_t(41512);
    // Latency counts even without a tail: 0 + 30000 exceeds 24000, which gives 31000.
    QTest::newRow("a long latency decides") << std::uint64_t(0) << 30000 << std::uint64_t(31000);
}

void TestEffectTailWatchdog::releasesAfterSilenceAndTail()
{
    QFETCH(std::uint64_t, tailFrames);
    QFETCH(std::int32_t, latency);
    QFETCH(std::uint64_t, releasedAt);
    TailScene scene(tailFrames, latency);
    // Not zero, but low enough to count as silence; a chain need not fall to exact zero to be
    // released.
    scene.level(1e-7f);
    QVERIFY(scene.at(1000).empty());
    QCOMPARE(scene.effectSlots[2].tailSeenAtFrame, std::uint64_t(1000));
    QCOMPARE(scene.effectSlots[2].silentSinceFrame, std::uint64_t(1000));
    // One frame before the limit nothing may go, and at the limit itself the chain must.
    QVERIFY(scene.at(releasedAt - 1).empty());
    QCOMPARE(scene.at(releasedAt), std::vector<std::uint64_t>{77});
    // The release resets the whole slot, including both frame counters, so the next clip in it
    // starts without old times.
    QCOMPARE(scene.effectSlots[2], SoundEffectSlot());
}

void TestEffectTailWatchdog::aSoundingTailIsKept()
{
    TailScene scene(0, 0);
    scene.level(0.5f);
    QVERIFY(scene.at(1000).empty());
    QVERIFY(scene.at(1000000).empty());
    QVERIFY(scene.effectSlots[2].active);
    // Zero means that no silence has been seen. With a tail and latency of 0, the level alone
    // keeps this chain.
    QCOMPARE(scene.effectSlots[2].silentSinceFrame, std::uint64_t(0));
    // Silence counts from when the level fell, not from when the clip ended.
    scene.level(1e-6f);
    QVERIFY(scene.at(2000000).empty());
    QVERIFY(scene.at(2000000 + 23999).empty());
    QCOMPARE(scene.at(2000000 + 24000).size(), std::size_t(1));
}

void TestEffectTailWatchdog::unmatchedOrPlayingSlotsStay()
{
    TailScene scene(0, 0);
    scene.level(0.0f);
    scene.playback[2].playing = true;
    QVERIFY(scene.at(1000).empty());
    QVERIFY(scene.at(100000).empty());
    // The tail is not timed while the clip plays, so the long play time does not count towards the
    // release.
    QCOMPARE(scene.effectSlots[2].tailSeenAtFrame, std::uint64_t(0));
    scene.playback[2].playing = false;
    // Neither id belongs to the chain any more. Without a matching meter there is no evidence of
    // silence, and the chain stays even after 200000 further frames.
    scene.meters.channelMeters[0].id = 12;
    scene.meters.sendMeters[0].id = 22;
    QVERIFY(scene.at(200000).empty());
    QVERIFY(scene.at(400000).empty());
    QVERIFY(scene.effectSlots[2].active);
    // Before the engine has processed anything the counters stay unset.
    scene.meters.channelMeters[0].id = 11;
    // Frame 0 is also the value for "not seen yet", so it cannot be recorded as a time.
    QVERIFY(scene.at(0).empty());
    QCOMPARE(scene.effectSlots[2].tailSeenAtFrame, std::uint64_t(0));
}

void TestEffectTailWatchdog::staleMetersReadSilentAfter350ms()
{
    MeterFreshness freshness;
    MeterSnapshot meters;
    meters.framePosition = 4800;
    meters.monitorPeak = 0.5f;
    meters.channelPeaks[3] = 0.25f;
    meters.mixMeterCount = 1;
    meters.mixMeters[0].output.peakLeft = 0.5f;
    meters.duckProbe.matched = true;
    meters.analysisProbe.matched = true;
    const std::int64_t start = 1000000000;
    freshness.update(meters, true, start);
    // The held peaks are one flat list: the monitor is at index 4 and the channels start at 6, so
    // channel 3 is at 6 + 3 = 9.
    QCOMPARE(freshness.heldPeaks()[4], 0.5f);
    QCOMPARE(freshness.heldPeaks()[9], 0.25f);
    // No snapshot since: exactly 350 ms old still shows it.
    freshness.update(meters, false, start + MeterFreshness::kStaleAfterNs);
    QCOMPARE(meters.monitorPeak, 0.5f);
    QCOMPARE(freshness.heldPeaks()[4], 0.5f);
    QVERIFY(meters.duckProbe.matched && meters.analysisProbe.matched);
    freshness.update(meters, false, start + MeterFreshness::kStaleAfterNs + 1);
    // The telemetry records no longer describe a recent block.
    QVERIFY(!meters.duckProbe.matched && !meters.analysisProbe.matched);
    QCOMPARE(meters.monitorPeak, 0.0f);
    QCOMPARE(meters.channelPeaks[3], 0.0f);
    QCOMPARE(meters.mixMeters[0].output.peakLeft, 0.0f);
    QCOMPARE(freshness.heldPeaks()[4], 0.0f);
    // The time of the last fresh snapshot stays: the meters stay zero until a new one comes.
    QCOMPARE(freshness.lastMeterAt(), start);
    // The flag passed below stays false, yet a snapshot with a moved frame position and a new peak
    // is shown, although 700 ms have passed since the last fresh one.
    meters.framePosition = 9600;
    meters.monitorPeak = 0.125f;
    freshness.update(meters, false, start + 2 * MeterFreshness::kStaleAfterNs);
    QCOMPARE(freshness.heldPeaks()[4], 0.125f);
}

void TestEffectTailWatchdog::stoppedAudioEmptiesTheMeters()
{
    MeterFreshness freshness;
    auto meters = std::make_unique<MeterSnapshot>();
    meters->framePosition = 4800;
    meters->channelPeaks[0] = 0.5f;
    meters->mixMeterCount = 1;
    meters->mixMeters[0].id = 7;
    meters->mixMeters[0].loudness.momentary = -23.0;
    meters->duckProbe.matched = true;
    freshness.update(*meters, true, 1000000000);
    freshness.clear(*meters);
    QCOMPARE(meters->framePosition, std::uint64_t(0));
    QCOMPARE(meters->mixMeterCount, std::uint64_t(0));
    QCOMPARE(meters->mixMeters[0].id, std::uint64_t(0));
    // Cleared loudness is minus infinity and not 0, because on a decibel scale 0 would read as
    // very loud.
    QVERIFY(std::isinf(meters->mixMeters[0].loudness.momentary) && meters->mixMeters[0].loudness.momentary < 0);
    QVERIFY(!meters->duckProbe.matched);
    QCOMPARE(freshness.heldPeaks()[6], 0.0f);
    // Unlike going stale, clearing also forgets when the last fresh snapshot came.
    QCOMPARE(freshness.lastMeterAt(), std::int64_t(0));
}

} // namespace test_effect_tail_watchdog

QTEST_GUILESS_MAIN(test_effect_tail_watchdog::TestEffectTailWatchdog)
#include "test_effect_tail_watchdog.moc"
