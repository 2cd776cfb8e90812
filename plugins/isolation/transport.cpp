/*
 * Cuts the callback's bursts into blocks of quantumFrames, passes them through two rings in shared
 * memory and plays the results a fixed latencyFrames later. Blocks carry consecutive sequence
 * numbers, so an output block is matched to the frame where it is due. A missing block makes the
 * burst late, a ring that cannot keep up puts the transport on hold, and invalid data fails it;
 * hold and failure last until reset. The guard word ties the parts together: process and reset own
 * the transport while its pass bit is set, detach shuts process out, and snapshot uses the word to
 * detect interference.
 */
#include "plugins/isolation/transport.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::plugins {
namespace {

constexpr float kSampleLimit = 64.0f;

// The finite test comes first because clamp lets NaN through. A sample of 100 becomes 64, an
// infinite one 0.
float sanitized(float sample)
{
    if (!std::isfinite(sample))
        return 0.0f;
    return std::clamp(sample, -kSampleLimit, kSampleLimit);
}

// The other side's index, read until two reads agree.
quint32 stableIndex(const WorkerBlock &header, quint32 offset)
{
    quint32 first = header.load(offset);
    for (;;) {
        const quint32 second = header.load(offset);
        if (second == first)
            return first;
        first = second;
    }
}

// The plane is a byte offset and the index counts floats: the right sample of frame 3 is index 7,
// 28 bytes into the plane. Copying avoids reading raw bytes through a float pointer.
float slotSample(const unsigned char *slot, quint32 plane, quint32 index)
{
    float value;
    std::memcpy(&value, slot + plane + index * sizeof(float), sizeof value);
    return value;
}

void putSlotSample(unsigned char *slot, quint32 plane, quint32 index, float value)
{
    std::memcpy(slot + plane + index * sizeof(float), &value, sizeof value);
}

} // namespace

// Latency is a burst, 5 ms rounded up and two quanta, raised to a whole number of quanta. For
// 48000 Hz, burst 512 and quantum 128: 512 + 240 + 256 = 1008, so 1024. A zero quantum skips the
// division here and is refused by process.
IsolatedPlugin::Transport::Transport(std::uint32_t rate, std::uint32_t burst, std::uint32_t quantum)
    : sampleRate(rate), maxBurstFrames(burst), quantumFrames(quantum)
{
    if (quantum == 0) {
        latencyFrames = 0;
        return;
    }
    const std::uint32_t raw = burst + (rate + 199) / 200 + 2 * quantum;
    latencyFrames = (raw + quantum - 1) / quantum * quantum;
}

void IsolatedPlugin::Transport::silence(float *out, std::uint64_t frames) const
{
    if (out)
        std::memset(out, 0, size_t(std::min<std::uint64_t>(frames, maxBurstFrames)) * 2 * sizeof(float));
}

// For a worker that has fallen behind, not for bad data: asks for a pause through the shared block
// and leaves state 11, which makes later passes return 2.
int IsolatedPlugin::Transport::hold(const WorkerBlock &header, float *out, std::uint64_t frames)
{
    header.store(block_offset::pauseRequest, 1);
    state.store(11, std::memory_order_release);
    lastCallbackGap.store(false, std::memory_order_relaxed);
    silence(out, frames);
    return 2;
}

int IsolatedPlugin::Transport::process(const WorkerBlock &header, const float *main, const float *sidechain, float *out,
                                       std::uint64_t frames)
{
    // Clears the whole burst, including frames already written before the error was found.
    const auto fail = [&](std::uint32_t code) {
        state.store(code, std::memory_order_release);
        silence(out, frames);
        return 3;
    };
    // The worker process can change these values, so they are checked again on every call; a fill
    // above the slot count means broken indices.
    const bool ringsOk = ringFill(stableIndex(header, block_offset::inputWrite), stableIndex(header, block_offset::inputRead))
            <= kWorkerRingSlots
        && ringFill(stableIndex(header, block_offset::outputWrite), stableIndex(header, block_offset::outputRead))
            <= kWorkerRingSlots;
    if (!header.headerValid() || header.load(block_offset::quantum) != quantumFrames
        || header.load(block_offset::state) > 5 || !ringsOk)
        return fail(5);
    if (header.state() == WorkerState::Faulted)
        return fail(6);

    std::uint64_t taken = guard.load(std::memory_order_acquire);
    // A pass, reset or detachment already holding the guard means wait, and the state stays
    // untouched.
    if ((taken & (kPassBit | kDetachedBit)) != 0
        || !guard.compare_exchange_strong(taken, taken | kPassBit, std::memory_order_acq_rel)) {
        silence(out, frames);
        return 2;
    }
    // On every return path this clears the pass bit and leaves a new value, so a snapshot or
    // detach based on the old one no longer matches.
    struct Release {
        std::atomic<std::uint64_t> &word;
        std::uint64_t value;
        ~Release() { word.store(value + 2, std::memory_order_release); }
    } release{guard, taken};

    if (!main || !out || frames < 1 || frames > maxBurstFrames || quantumFrames < 1 || quantumFrames > kWorkerMaxQuantum)
        return fail(5);
    const std::uint32_t current = state.load(std::memory_order_relaxed);
    if (current == 5 || current == 6) {
        silence(out, frames);
        return 3;
    }
    if (current == 11) {
        silence(out, frames);
        return 2;
    }
    const WorkerState worker = header.state();
    if (worker != WorkerState::Running)
        return fail(worker == WorkerState::RestartRequired ? 7 : 6);

    callbackCount.fetch_add(1, std::memory_order_relaxed);
    bool gap = false;
    int reads = 0;
    const std::uint32_t q = quantumFrames;
    for (std::uint64_t f = 0; f < frames; ++f) {
        // Input is read before this frame's output is written, since both may be the same buffer.
        const float left = sanitized(main[2 * f]);
        const float right = sanitized(main[2 * f + 1]);
        const float sideLeft = sidechain ? sanitized(sidechain[2 * f]) : 0.0f;
        const float sideRight = sidechain ? sanitized(sidechain[2 * f + 1]) : 0.0f;

        // With latency 1024 and quantum 128, frame 1024 needs block 1 and frame 1152 block 2.
        if (frameCounter >= latencyFrames && (frameCounter - latencyFrames) % q == 0) {
            dueBlocks.fetch_add(1, std::memory_order_relaxed);
            const std::uint64_t dueSequence = (frameCounter - latencyFrames) / q + 1;
            outputMissing = false;
            for (;;) {
                // The limit covers the whole call, not one block, and so bounds the time spent
                // reading on the audio thread.
                if (reads == int(kWorkerRingSlots))
                    return hold(header, out, frames);
                ++reads;
                const quint32 read = header.load(block_offset::outputRead);
                const quint32 fill = ringFill(stableIndex(header, block_offset::outputWrite), read);
                // The expected sequence is not advanced, so the late block is still taken in order
                // later and dropped as stale.
                if (fill == 0) {
                    outputMissing = true;
                    lateBlocks.fetch_add(1, std::memory_order_relaxed);
                    break;
                }
                if (fill > kWorkerRingSlots)
                    return fail(5);
                // Copied before the index moves, because the worker may then reuse the slot. The
                // checks below run on the private copy, which the worker cannot alter.
                std::memcpy(outputStaging, header.outputSlot(read), kWorkerSlotSize);
                header.store(block_offset::outputRead, read + 1);
                std::uint64_t sequence;
                std::uint32_t slotFrames, flags;
                std::memcpy(&sequence, outputStaging + slot_offset::sequence, sizeof sequence);
                std::memcpy(&slotFrames, outputStaging + slot_offset::frames, sizeof slotFrames);
                std::memcpy(&flags, outputStaging + slot_offset::flags, sizeof flags);
                // Blocks must arrive without holes and not ahead of time. If block 5 was missing,
                // the read for block 6 first takes 5, then 6.
                if (sequence != expectedOutputSequence || sequence > dueSequence || slotFrames != q || flags != 0)
                    return fail(5);
                // A sample beyond the engine's own input bound is garbage as much as a NaN is.
                for (std::uint32_t i = 0; i < 2 * q; ++i) {
                    const float a = slotSample(outputStaging, slot_offset::main, i);
                    const float b = slotSample(outputStaging, slot_offset::sidechain, i);
                    if (!std::isfinite(a) || !std::isfinite(b) || std::fabs(a) > kSampleLimit
                        || std::fabs(b) > kSampleLimit)
                        return fail(6);
                }
                ++expectedOutputSequence;
                if (sequence == dueSequence)
                    break;
                staleBlocks.fetch_add(1, std::memory_order_relaxed);
            }
        }

        if (frameCounter < latencyFrames || outputMissing) {
            out[2 * f] = 0.0f;
            out[2 * f + 1] = 0.0f;
            // Silence during the initial latency is expected; only missing output after it counts
            // as a gap.
            if (frameCounter >= latencyFrames)
                gap = true;
        } else {
            const std::uint32_t at = std::uint32_t((frameCounter - latencyFrames) % q);
            out[2 * f] = std::clamp(slotSample(outputStaging, slot_offset::main, 2 * at), -kSampleLimit, kSampleLimit);
            out[2 * f + 1] = std::clamp(slotSample(outputStaging, slot_offset::main, 2 * at + 1), -kSampleLimit, kSampleLimit);
        }

        putSlotSample(inputStaging, slot_offset::main, 2 * stagingPosition, left);
        putSlotSample(inputStaging, slot_offset::main, 2 * stagingPosition + 1, right);
        putSlotSample(inputStaging, slot_offset::sidechain, 2 * stagingPosition, sideLeft);
        putSlotSample(inputStaging, slot_offset::sidechain, 2 * stagingPosition + 1, sideRight);
        if (++stagingPosition == q) {
            const std::uint32_t zero = 0;
            std::memcpy(inputStaging + slot_offset::sequence, &nextInputSequence, sizeof nextInputSequence);
            std::memcpy(inputStaging + slot_offset::frames, &q, sizeof q);
            std::memcpy(inputStaging + slot_offset::flags, &zero, sizeof zero);
            const quint32 write = header.load(block_offset::inputWrite);
            const quint32 fill = ringFill(write, stableIndex(header, block_offset::inputRead));
            if (fill > kWorkerRingSlots)
                return fail(5);
            if (fill == kWorkerRingSlots)
                return hold(header, out, frames);
            std::memcpy(header.inputSlot(write), inputStaging, kWorkerSlotSize);
            // Moved after the slot is filled: the new index is what offers the block to the
            // worker.
            header.store(block_offset::inputWrite, write + 1);
            ++nextInputSequence;
            stagingPosition = 0;
            submittedBlocks.fetch_add(1, std::memory_order_relaxed);
        }
        // Advances through missing output too, which keeps each later block at its own frame.
        ++frameCounter;
    }
    lastCallbackGap.store(gap, std::memory_order_relaxed);
    // One missing block silences the whole burst, but its input was still submitted, so the
    // sequence numbers stay in step.
    if (gap) {
        missedCallbacks.fetch_add(1, std::memory_order_relaxed);
        silence(out, frames);
        return 1;
    }
    return 0;
}

// Must not run during a pass, whose release would overwrite the guard. The pass bit keeps process
// out while the fields change. The rings are not cleared here, and the next output block read must
// carry sequence 1 or process fails.
void IsolatedPlugin::Transport::reset()
{
    const std::uint64_t taken = guard.load(std::memory_order_acquire) & ~kDetachedBit;
    guard.store(taken | kPassBit, std::memory_order_release);
    frameCounter = 0;
    nextInputSequence = 1;
    expectedOutputSequence = 1;
    std::memset(inputStaging, 0, sizeof inputStaging);
    std::memset(outputStaging, 0, sizeof outputStaging);
    stagingPosition = 0;
    outputMissing = false;
    for (std::atomic<std::uint64_t> *counter :
         {&submittedBlocks, &lateBlocks, &dueBlocks, &missedCallbacks, &staleBlocks, &callbackCount})
        counter->exchange(0, std::memory_order_acq_rel);
    lastCallbackGap.store(false);
    state.store(1, std::memory_order_release);
    guard.store(taken + 2, std::memory_order_release);
}

// Succeeds only if no pass or reset has finished or begun since the snapshot was taken; process
// then returns 2 until reset.
bool IsolatedPlugin::Transport::detach(std::uint64_t snapshotGuard)
{
    if ((snapshotGuard & (kPassBit | kDetachedBit)) != 0)
        return false;
    std::uint64_t expected = snapshotGuard;
    return guard.compare_exchange_strong(expected, snapshotGuard | kDetachedBit, std::memory_order_acq_rel);
}

// Values belong together only if the guard was free and unchanged around the reads. After three
// disturbed attempts the last copy is returned with consistent false, so callers have to look at
// that flag.
IsolatedPlugin::Transport::Snapshot IsolatedPlugin::Transport::snapshot() const
{
    Snapshot copy;
    for (int attempt = 0; attempt < 3; ++attempt) {
        copy.guard = guard.load(std::memory_order_acquire);
        copy.state = state.load(std::memory_order_acquire);
        copy.submittedBlocks = submittedBlocks.load();
        copy.lateBlocks = lateBlocks.load();
        copy.dueBlocks = dueBlocks.load();
        copy.missedCallbacks = missedCallbacks.load();
        copy.staleBlocks = staleBlocks.load();
        copy.callbackCount = callbackCount.load();
        copy.lastCallbackGap = lastCallbackGap.load();
        copy.consistent = (copy.guard & kPassBit) == 0 && guard.load(std::memory_order_acquire) == copy.guard;
        if (copy.consistent)
            break;
    }
    return copy;
}

} // namespace zolv::plugins
