/*
 * Checks when the leftover fade-in of an output's stream block (fadeRemaining, the carry) survives
 * and when it is dropped, and how finished frames are laid out in a device buffer. Each check
 * builds its own fixture paths, brings them to an armed carry or a filled lane, changes state by
 * hand and reads the stream block, counters and snapshots back. Steps inside a check build on each
 * other: flush counters, lane contents and the owner record left by one step are the start of the
 * next. The first failed expect ends the check with false.
 */
#include "apps/engine/selftest/output/carry_boundary_checks.h"

#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/fixtures/envelope_fixture_paths.h"
#include "apps/engine/selftest/fixtures/output_owners.h"
#include "apps/engine/selftest/fixtures/lane_feed.h"
#include "core/audio/engine/paths/input/input_path.h"
#include "core/audio/engine/paths/output/render_step.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

namespace zolv::engine::selftest {

namespace {

constexpr std::uint32_t kBoundaryPatternFrames = 1024;
constexpr std::uint32_t kBoundaryPacket = 240;
// The fade length is the rate divided by 500, rounded up: (48000 + 499) / 500 = 96 frames, which
// is 2 ms.
constexpr std::uint32_t kBoundaryWidth48k = 96;

// Keeps a fixture path together with the two privacy bytes whose addresses it is made with. The
// path is declared last, so it is destroyed first and the bytes outlive it.
struct BoundaryPath {
    std::uint8_t privacyA = 0;
    std::atomic<std::uint8_t> privacyB{0};
    std::unique_ptr<OutputPath> path;

    bool make(std::uint32_t rate)
    {
        assignOutputPath(path, makeEnvelopeFixturePath(&privacyA, &privacyB, OutputBindingEntry{}, rate));
        return path != nullptr;
    }
    // Dereferences the path, as render() and setFlushCounters() do, so make() must have returned
    // true before any of them is called.
    StreamClient &stream() { return *path->stream; }
    // The caller supplies the snapshot, so a check can render under one taken before a change,
    // while the start flag is read at the time of the call.
    std::uint64_t render(std::uint32_t frames, std::uint32_t packet, const PathSnapshot &clock)
    {
        return path->renderTimeline(frames, packet, path->startFlag.load() != 0, clock);
    }
    // Three equal values leave no flush pending; a requested count ahead of the other two is a
    // flush still to be handled.
    void setFlushCounters(std::uint64_t requested, std::uint64_t handled, std::uint64_t completed)
    {
        path->laneResetCounter.store(requested);
        path->seenCounter.store(handled);
        path->confirmedCounter.store(completed);
    }
};

} // namespace

bool checkCarryFlushBoundaries(const float *pattern)
{
    BoundaryPath p;
    BoundaryPath q;
    if (!expect(p.make(48000) && q.make(48000) && checkPathStartThreshold(pattern, *p.path)
                    && p.stream().fadeRemaining == kBoundaryWidth48k
                    && pushLaneFrames(*q.path, pattern, kBoundaryPatternFrames),
                check::kBoundaryFixture))
        return false;

    // A first start has no fade-in, and leaves the other path's carry alone.
    SincResampler copy = q.path->resampler;
    // Only the copy is reset, and it was taken before q renders, so the reference converter does
    // not start from the history that the render leaves behind.
    resetSincResampler(copy);
    if (!expect(q.render(kBoundaryPacket, kBoundaryPacket, q.path->snapshot()) == kBoundaryPacket, check::kBoundaryFirstStart))
        return false;
    std::array<float, 2 * kBoundaryPacket> reference{};
    runReferenceConverter240(copy, reference.data(), q.path->supply.ratio.load());
    // The comparison is bit for bit, so a fade gain applied to even one frame of the first packet
    // would show. The last term confirms that p's armed carry of 96 was not touched by q's render.
    if (!expect(std::memcmp(q.path->scratch.data(), reference.data(), sizeof reference) == 0
                    && q.stream().silentFrames.load() == 0 && q.stream().fadeRemaining == 0
                    && p.stream().fadeRemaining == kBoundaryWidth48k,
                check::kBoundaryFirstStart))
        return false;

    // A pending flush invalidates the context; the flush drops the carry, a stale snapshot brings
    // nothing back.
    const PathSnapshot c9 = p.path->snapshot();
    // Only the requested count moves, so c9 remains a valid snapshot of a state that has passed,
    // while one read now is invalid.
    p.path->laneResetCounter.store(10);
    if (!expect(c9.valid && !p.path->snapshot().valid, check::kBoundaryFlushPending))
        return false;
    handleFlush(*p.path);
    p.setFlushCounters(10, 10, 10);
    if (!expect(pushLaneFrames(*p.path, pattern, kBoundaryPatternFrames)
                    && p.render(kBoundaryPacket, kBoundaryPacket, c9) == kBoundaryPacket && p.stream().fadeRemaining == 0,
                check::kBoundaryFlushDropped))
        return false;
    const PathSnapshot c10 = p.path->snapshot();
    // c10 is valid like c9 but must not equal it, because a flush lies between them. Two snapshots
    // read back to back with no change in between have to be accepted.
    if (!expect(c10.valid && !(c10 == c9) && p.stream().acceptSnapshot(p.path->snapshot(), p.path->snapshot()),
                check::kBoundaryFreshContext))
        return false;
    // Armed by hand with no packet rendered before the check, so only the disagreement between c9
    // and c10 can bring the count to 0.
    p.stream().fadeRemaining = kBoundaryWidth48k;
    p.stream().acceptSnapshot(c9, c10);
    if (!expect(p.stream().fadeRemaining == 0, check::kBoundaryStaleMerge))
        return false;

    // A new owner record: no context until it is armed with the word's token.
    p.path->ownerState = std::make_unique<AudioOwnerState>();
    p.path->ownerState->ownerId = kEnvelopeFixtureOwner;
    p.path->ownerState->generation = 2;
    // Read before the record is armed, so it has to be invalid; the 16-frame render below is then
    // given this outdated snapshot on purpose.
    const PathSnapshot idle = p.path->snapshot();
    const std::uint32_t token = ownership::tokenOf(p.path->ownershipWord->load());
    // The exchange succeeds only if the new record's state is still 0. The token goes above the
    // low byte, which gets 1: a token of 5 would be stored as (5 << 8) + 1 = 1281. The token is
    // tested first, so an invalid one is never stored.
    std::uint32_t state = 0;
    const bool armed = ownership::isValidToken(token)
        && p.path->ownerState->state.compare_exchange_strong(state, (token << 8) + 1);
    if (!expect(!idle.valid && armed && p.render(16, 16, idle) == 16 && p.stream().fadeRemaining == 0
                    && p.path->snapshot().valid,
                check::kBoundaryNewOwner))
        return false;

    // An exclusive flush: invalid until both silent buffers are out and the flush is completed.
    p.stream().exclusive = true;
    p.path->laneResetCounter.store(11);
    const PathSnapshot c11 = p.path->snapshot();
    handleFlush(*p.path);
    // handleFlush brings seenCounter to 11, but confirmedCounter is still 10 from
    // setFlushCounters, so the flush is seen and not yet completed.
    if (!expect(p.path->seenCounter.load() == 11 && p.path->exclusiveSilentBlocks == 2 && !p.path->snapshot().valid,
                check::kBoundaryExclusiveFlush))
        return false;
    // The last silent buffer still pending holds the context back on its own, the flush completed.
    p.path->exclusiveSilentBlocks = 1;
    p.path->confirmedCounter.store(11);
    // Has to be read before the count goes to 0 on the next line; otherwise it could not tell the
    // silent buffer's effect from that of the counters.
    const bool stillInvalid = !p.path->snapshot().valid;
    p.path->exclusiveSilentBlocks = 0;
    const PathSnapshot after = p.path->snapshot();
    return expect(stillInvalid && after.valid && !(after == c11), check::kBoundaryExclusiveFlush);
}

bool checkCarryPacketEntry(const float *pattern)
{
    BoundaryPath s;
    if (!expect(s.make(44100), check::kEntryFixture))
        return false;
    OutputPath &path = *s.path;
    StreamClient &stream = s.stream();
    stream.periodFrames = 441;
    path.startTarget = 720;
    path.baseTarget.store(720);
    // Set by hand because the 478 frames pushed next stay below the start target of 720.
    path.primed = 1;
    if (!expect(pushLaneFrames(path, pattern, 478), check::kEntryFixture))
        return false;
    // Integer arithmetic gives 44599 / 500 = 89, that is 88.2 rounded up.
    const std::uint32_t width = (44100 + 499) / 500;
    const PathSnapshot context = path.snapshot();
    // Zero frames delivered out of one arms the full fade. The same context is passed on both
    // sides, so no disagreement drops it again.
    applySupplyFades(stream, path.scratch.data(), 0, 1, true, context, context);
    if (!expect(stream.fadeRemaining == width, check::kEntryArmed))
        return false;
    // The lane can give 440 of the 441 frames, and rendering just those counts neither starvation
    // nor a rebuffer. 440 frames are more than the 89 of the fade, so it runs out within this
    // packet.
    if (!expect(path.adaptiveResampleFrames(441, 529) == 440 && s.render(440, 441, path.snapshot()) == 440
                    && path.supply.starvedFrames.load() == 0 && path.supply.rebufferCount.load() == 0
                    && stream.fadeRemaining == 0,
                check::kEntryPacket))
        return false;
    // Armed again so that the query below has a carry it could disturb; positions, phase and step
    // are recorded before it runs.
    applySupplyFades(stream, path.scratch.data(), 0, 1, true, context, context);
    const std::uint64_t read = path.lane.readPosition.load();
    const std::uint64_t written = path.lane.writePosition.load();
    const double phase = path.resampler.phase;
    const double step = path.resampler.step;
    // The && chain runs the query before the comparisons that follow it. Phase and step are
    // compared exactly, since values left alone must be identical.
    return expect(stream.fadeRemaining == width && path.adaptiveResampleFrames(1, 529) == 0
                      && path.lane.readPosition.load() == read && path.lane.writePosition.load() == written
                      && stream.fadeRemaining == width && path.resampler.phase == phase && path.resampler.step == step
                      && stream.silentFrames.load() == 0 && path.supply.starvedFrames.load() == 0
                      && path.supply.rebufferCount.load() == 0,
                  check::kEntryQueryChangesNothing);
}

bool checkCarryResetsAndTrim(const float *pattern)
{
    BoundaryPath byHand;
    if (!expect(byHand.make(48000) && checkPathStartThreshold(pattern, *byHand.path), check::kResetFixture))
        return false;
    byHand.stream().clearSnapshot();
    if (!expect(byHand.stream().fadeRemaining == 0, check::kResetByHand))
        return false;

    BoundaryPath failed;
    if (!expect(failed.make(48000) && checkPathStartThreshold(pattern, *failed.path), check::kResetFixture))
        return false;
    failed.path->laneResetCounter.fetch_add(1);
    failed.path->restartNeeded = 1; // audio reached the device: the flush restarts it
    int restarts = 0;
    // The restart attempt is counted although it fails, and the carry is gone although the call
    // returns an error.
    if (!expect(handleFlush(*failed.path, restarts, true) == platform::host::E_FAIL && restarts == 1
                    && failed.stream().fadeRemaining == 0,
                check::kResetFailedRestart))
        return false;

    // A start-up backlog on the unprimed lane is cut at once; the trim's fade-in (8 ms, counted
    // from the restarted converter's first fresh frame) replaces the carry.
    BoundaryPath trimmed;
    if (!expect(trimmed.make(48000) && checkPathStartThreshold(pattern, *trimmed.path), check::kResetFixture))
        return false;
    // Pushes 5 * 1024 + 880 = 6000 frames, 125 ms at 48000 Hz, on top of what the start threshold
    // left in the lane.
    bool pushed = true;
    for (int i = 0; i < 5; ++i)
        pushed = pushed && pushLaneFrames(*trimmed.path, pattern, kBoundaryPatternFrames);
    pushed = pushed && pushLaneFrames(*trimmed.path, pattern, 880);
    constexpr std::int32_t kTrimFadeFrames = 384;
    constexpr std::int32_t kRestartDelayFrames = kSincTaps / 2 + 1;
    // One packet uses up 240 frames of delay and fade together, so 384 - 240 = 144 frames plus
    // kRestartDelayFrames remain. This count lives in the path's fadeInFrames, apart from the
    // stream block's fadeRemaining, which must be 0.
    return expect(pushed && trimmed.render(kBoundaryPacket, kBoundaryPacket, trimmed.path->snapshot()) == kBoundaryPacket
                      && trimmed.path->supply.backlogTrimCount.load() == 1 && trimmed.stream().fadeRemaining == 0
                      && trimmed.path->fadeInFrames == kTrimFadeFrames + kRestartDelayFrames - std::int32_t(kBoundaryPacket),
                  check::kResetTrim);
}

bool checkDeviceSampleFormats()
{
    BoundaryPath f;
    if (!expect(f.make(48000), check::kFormatFixture))
        return false;
    OutputPath &path = *f.path;
    StreamClient &stream = f.stream();
    // Left goes to channel 2 and right to channel 0 of four, so channels 1 and 3 have no source
    // and must come out as zeros.
    path.leftChannel = 2;
    path.rightChannel = 0;
    path.scratch.fill(0.0f);
    path.scratch[0] = 0.25f;
    path.scratch[1] = -0.125f;
    struct Format {
        std::uint32_t bytes;
        bool isFloat;
    };
    for (const Format format : {Format{2, false}, Format{3, false}, Format{4, false}, Format{4, true}}) {
        const std::uint32_t c = format.bytes;
        // The format header and the stream block's own fields describe the same sample and are
        // changed together: for 3 bytes, a block align of 12 and 24 bits.
        stream.format->nChannels = 4;
        stream.format->nBlockAlign = std::uint16_t(4 * c);
        stream.format->wBitsPerSample = std::uint16_t(8 * c);
        stream.containerBytes = c;
        stream.validBits = 8 * c;
        stream.isFloat = format.isFloat;
        // 32 bytes hold the largest case, 2 frames of 4 channels at 4 bytes. The 0x7F fill makes a
        // byte that was not cleared visible.
        std::array<std::uint8_t, 32> buffer{};
        buffer.fill(0x7F);
        writePathOutputToDevice(path, buffer.data(), 2);
        const auto zeros = [&buffer](std::size_t from, std::size_t count) {
            return std::all_of(buffer.begin() + std::ptrdiff_t(from), buffer.begin() + std::ptrdiff_t(from + count),
                               [](std::uint8_t b) { return b == 0; });
        };
        // With 2-byte samples the right value sits at byte 0 and the left at byte 4; bytes 2 to 3,
        // 6 to 7 and the second frame, 8 to 15, must be zero. The tolerance leaves room for 16-bit
        // rounding, where one step is about 0.00003.
        const bool written = std::fabs(convertSampleToFloat(buffer.data() + 2 * c, stream) - 0.25f) <= 1e-4f
            && std::fabs(convertSampleToFloat(buffer.data(), stream) + 0.125f) <= 1e-4f && zeros(c, c)
            && zeros(3 * c, c) && zeros(4 * c, 4 * c);
        if (!expect(written, check::kFormatWritten))
            return false;
    }
    return true;
}

} // namespace zolv::engine::selftest
