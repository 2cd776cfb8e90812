#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/fixtures/fixture_sources.h"
#include "apps/engine/selftest/fixtures/lane_feed.h"

#include <array>
#include <atomic>
#include <memory>

// Group 11: the flush handling of an output path (the render step's handleLaneRestart) on a bare
// path without a device. A flush erases the queued lane, the converter's history, the stored packet
// context and the pending fade-in; a shared path then restarts the device when a restart is due
// (counted only once the restart succeeded) or counts a silent flush; an exclusive path arms its
// two silent prefill buffers instead.

namespace zolv::engine::selftest {

namespace {

constexpr std::uint32_t kHistoryFrames = 128;
constexpr std::uint32_t kPendingFadeIn = 96;

struct FlushFixture {
    std::uint8_t privacy = 1;
    std::atomic<std::uint8_t> held{0};
    std::unique_ptr<OutputPath> path;
    int restarts = 0;

    // A flush request from the engine side, then its handling with a stored packet context and a
    // fade-in pending.
    platform::host::HRESULT flush(bool failRestart = false)
    {
        StreamClient &s = *path->stream;
        s.storedSnapshot = path->snapshot();
        s.storedSnapshot.valid = 1;
        s.fadeRemaining = kPendingFadeIn;
        path->laneResetCounter.fetch_add(1);
        return handleFlush(*path, restarts, failRestart);
    }
    bool contextErased() const { return path->stream->fadeRemaining == 0 && !path->stream->storedSnapshot.valid; }
    bool completed() const { return path->confirmedCounter.load() == path->laneResetCounter.load(); }
    std::uint64_t hardResets() const { return path->supply.sharedHardResetCount.load(); }
    std::uint64_t silentFlushes() const { return path->supply.sharedSilentFlushCount.load(); }
};

} // namespace

bool runOutputFlushHandling(RunnerFixtures &)
{
    FlushFixture f;
    f.path = newFixtureOutputPath(&f.privacy, &f.held, OutputBindingEntry{});
    if (!expect(prepareFixtureOutputPath(*f.path, FixtureStream{}), check::kFlushFormat))
        return false;
    OutputPath &path = *f.path;

    std::array<float, 2 * kHistoryFrames> frames{};
    if (!expect(rateConverterProduce(path.resampler, frames.data(), kHistoryFrames, {0.3f, 0.3f}) == kHistoryFrames
                    && frames[2 * 125] > 0.2f,
                check::kFlushPrimedHistory))
        return false;
    if (!expect(path.lane.write(reinterpret_cast<const std::uint8_t *>(frames.data()), sizeof frames),
                check::kFlushLanePush))
        return false;

    // No restart due: a silent flush, the lane and the history gone.
    if (!expect(f.flush() == platform::host::S_OK && f.restarts == 0 && f.silentFlushes() == 1 && f.hardResets() == 0
                    && path.lane.queued() == 0 && f.contextErased() && f.completed(),
                check::kFlushSilentErases))
        return false;
    bool silent = rateConverterProduce(path.resampler, frames.data(), kHistoryFrames, {}) == kHistoryFrames;
    for (const float sample : frames)
        silent = silent && sample == 0.0f;
    if (!expect(silent, check::kFlushHistoryGone))
        return false;
    if (!expect(f.flush() == platform::host::S_OK && f.restarts == 0 && f.silentFlushes() == 2 && f.contextErased(),
                check::kFlushSecondSilent))
        return false;

    // A restart due: the device restarts and a hard reset counts.
    path.restartNeeded = 1;
    if (!expect(f.flush() == platform::host::S_OK && f.restarts == 1 && f.hardResets() == 1 && path.restartNeeded == 0
                    && f.silentFlushes() == 2 && f.contextErased() && f.completed(),
                check::kFlushHardReset))
        return false;

    // A restart that fails: the path's result is the failure, nothing counts, the restart stays due.
    path.restartNeeded = 1;
    const platform::host::HRESULT failedResult = f.flush(true);
    if (!expect(platform::host::failed(failedResult) && f.restarts == 2 && path.restartNeeded == 1 && f.hardResets() == 1
                    && f.silentFlushes() == 2 && f.contextErased() && !f.completed(),
                check::kFlushFailedRestart))
        return false;
    if (!expect(f.flush() == platform::host::S_OK && f.restarts == 3 && path.restartNeeded == 0 && f.hardResets() == 2
                    && f.contextErased() && f.completed(),
                check::kFlushRestartRetried))
        return false;

    // Exclusive: two silent prefill buffers, neither a hard reset nor a silent flush.
    path.stream->exclusive = true;
    return expect(f.flush() == platform::host::S_OK && f.restarts == 3 && path.exclusiveSilentBlocks == 2
                      && f.hardResets() == 2 && f.silentFlushes() == 2 && f.contextErased(),
                  check::kFlushExclusivePrefill);
}

} // namespace zolv::engine::selftest
