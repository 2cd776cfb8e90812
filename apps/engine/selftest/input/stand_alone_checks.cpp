/*
 * Runs two input checks on records built by hand, with numbers chosen so that each expected result
 * can be worked out on paper. The first dirties an input group and its lane, resets the group and
 * then looks for anything left over, both in the fields and in what the converter still gives out.
 * The second feeds six packets in order to one path's timing record and compares the record after
 * each, as a packet is judged against the one before it.
 */
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/fixtures/fixture_sources.h"
#include "apps/engine/selftest/input/input_check_numbers.h"
#include "apps/engine/selftest/ring_fixture_engine.h"
#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/paths/input/input_capture.h"
#include "platform/host/vocabulary/hresult.h"

#include <algorithm>
#include <array>
#include <cstdio>

// Input groups on stand-alone engine records: the privacy reset of an input group (16) and the
// capture timing statistics of a bare input path (29).

namespace zolv::engine::selftest {

namespace {

constexpr std::uint64_t kPrivacyEpoch = 19;
constexpr std::uint32_t kPrivacyFrames = 256;
constexpr StereoLevel kPrivacyOldLevel{0.3f, 0.3f};

// One packet of the capture timing table and what its record must leave.
struct TimedPacket {
    std::uint32_t flags = 0;
    std::uint64_t position = 0;
    std::uint64_t timestamp100ns = 0;
    std::int64_t counter = 0;
};

constexpr std::uint32_t kTimedPacketFrames = 441;
constexpr std::int64_t kTimedCounterFrequency = 5000000;

bool timingAfter(const CaptureTimingStats &t, int packet)
{
    // Totals such as positionBacksteps run on from packet to packet, while the last fields
    // describe the newest packet alone.
    switch (packet) {
    case 1:
        // Counter 50000 at 5 MHz is 10 ms, or 100000 units of 100 ns; the stamp of 90000 is 10000
        // units earlier, hence an age of 1000 us.
        return t.lastTimestampValid.load() && t.lastFirstFrameAgeValid.load() && t.lastFirstFrameAgeUs.load() == 1000;
    case 2:
        return t.unflaggedPositionGapFrames.load() == 0 && t.positionBacksteps.load() == 0
            && t.nativeGapWorstUs.load() == 10000;
    case 3:
        // The packet before ended at 441 + 441 = 882, so position 1323 leaves a gap of 441 frames,
        // counted as flagged because the packet carries the discontinuity flag.
        return t.flaggedPositionGapFrames.load() == 441 && t.unflaggedPositionGapFrames.load() == 0
            && t.nativeGapWorstUs.load() == 20000;
    case 4:
        // A packet with a timestamp error also clears the previous packet, so its position of 9999
        // is not compared with the next one.
        return t.timestampErrors.load() == 1 && !t.lastTimestampValid.load() && !t.lastFirstFrameAgeValid.load()
            && !t.previousPacketKnown.load();
    case 5:
        // Position 0 follows 9999 here and still counts as no backstep, since there is no known
        // previous packet to compare with.
        return t.positionBacksteps.load() == 0 && t.lastFirstFrameAgeValid.load()
            && t.lastFirstFrameAgeUs.load() == 1000;
    case 6:
        // Position 100 lies before the expected 441, a backstep. Counter 280000 is 560000 units,
        // earlier than the stamp of 600000, so the packet counts as future and has no valid age.
        return t.positionBacksteps.load() == 1 && t.futureTimestamps.load() == 1 && !t.lastFirstFrameAgeValid.load();
    default:
        return false;
    }
}

} // namespace

bool runInputGroupPrivacyReset(RunnerFixtures &)
{
    InputCapture group;
    InputLane &lane = addInputLane(group, 1, 0, 1, false);
    initSincResampler(lane.resampler, kEngineSampleRate, kEngineSampleRate);

    std::array<float, 2 * kPrivacyFrames> out{};
    // Index 2 * 250 is the left sample of frame 250, late enough for the converter to have risen
    // from its empty history towards 0.3. Without this the silence found after the reset would
    // prove nothing.
    if (!expect(rateConverterProduce(lane.resampler, out.data(), kPrivacyFrames, kPrivacyOldLevel) == kPrivacyFrames
                    && out[2 * 250] > 0.2f,
                check::kPrivacyPrimeHistory))
        return false;

    // Each value differs from what the reset must leave, so a field it skips shows up below.
    group.primed = 1;
    group.ratio = 1.001;
    group.ratioPpm.store(1000.0);
    group.fadeInRemaining = 100;
    lane.block.fill(kPrivacyOldLevel.left);
    group.seenResyncMark = kPrivacyEpoch;

    resetInputGroup(group, kPrivacyEpoch);

    if (!expect(group.seenResyncMark == kPrivacyEpoch && group.primed == 0 && group.ratio == 1.0
                    && group.ratioPpm.load() == 0.0 && group.fadeInRemaining == 0,
                check::kPrivacyResetState))
        return false;
    if (!expect(std::all_of(lane.block.begin(), lane.block.end(), [](float x) { return x == 0.0f; }),
                check::kPrivacyLaneBlock))
        return false;
    // Filling with 1 first means a zero can only be one the converter wrote. It is now fed
    // silence, so any other value would come from the old 0.3 history.
    out.fill(1.0f);
    if (!expect(rateConverterProduce(lane.resampler, out.data(), kPrivacyFrames, StereoLevel{}) == kPrivacyFrames
                    && std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }),
                check::kPrivacyConverterHistory))
        return false;
    std::puts("INPUT_GROUP_PRIVACY_RESET actual production reset erases old FIR/sample history and resets "
              "priming/correction at the native epoch");
    return true;
}

bool runCaptureTimingStatistics(RunnerFixtures &)
{
    using namespace platform::host;
    static constexpr std::array<TimedPacket, 6> packets{{
        {0, 0, 90000, 50000},
        {0, 441, 190000, 100000},
        {AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 1323, 390000, 200000},
        {AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, 9999, 999999, 1},
        {0, 0, 490000, 250000},
        {0, 100, 600000, 280000},
    }};
    const std::unique_ptr<InputPath> path = newFixtureInputPath(QStringLiteral("numeric-time"));
    CaptureTimingStats &timing = path->captureTiming;
    for (std::size_t k = 0; k < packets.size(); ++k) {
        const TimedPacket &p = packets[k];
        timing.record(kTimedPacketFrames, p.flags, p.position, p.timestamp100ns, p.counter, kTimedCounterFrequency);
        if (!expect(timingAfter(timing, int(k) + 1), check::captureTimingCheck(int(k) + 1)))
            return false;
    }
    return true;
}

} // namespace zolv::engine::selftest
