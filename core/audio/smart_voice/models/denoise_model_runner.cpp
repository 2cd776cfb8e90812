/*
 * Carries audio between the audio thread and a model thread through two rings. Their read and
 * write counters only grow, so write minus read is the fill level and the counter modulo the ring
 * size is the slot. exchange gathers frames into a block, queues it and later plays the block with
 * the expected sequence number; runWorker takes blocks from the input ring, runs the model and
 * queues the results. Each counter has one writing thread, whose release store publishes the slot
 * to the other side's acquire load.
 */
#include "core/audio/smart_voice/models/denoise_model_runner.h"

#include <chrono>

namespace zolv::audio {

namespace {

// The worker polls: the audio side must not make the system call a wake-up would need.
constexpr std::chrono::microseconds kWorkerIdle{500};

} // namespace

std::unique_ptr<DenoiseModelRunner> DenoiseModelRunner::create(std::unique_ptr<ModelLibraryHolder> first,
                                                               std::unique_ptr<ModelLibraryHolder> second,
                                                               BlockModel model, void *context)
{
    std::unique_ptr<DenoiseModelRunner> runner(
        new DenoiseModelRunner(std::move(first), std::move(second), model, context));
    // The thread starts after construction, so every atomic it reads is already initialised. If
    // starting it throws, the destructor finds no joinable thread.
    runner->m_worker = std::thread([raw = runner.get()] { raw->runWorker(); });
    return runner;
}

DenoiseModelRunner::DenoiseModelRunner(std::unique_ptr<ModelLibraryHolder> first,
                                       std::unique_ptr<ModelLibraryHolder> second, BlockModel model, void *context)
    : m_first(std::move(first)), m_second(std::move(second)), m_model(model), m_context(context)
{
}

DenoiseModelRunner::~DenoiseModelRunner()
{
    m_stop.store(true, std::memory_order_release);
    // A destructor is noexcept: joining from the worker itself, or a failed join, terminates.
    if (m_worker.joinable())
        m_worker.join();
    // The libraries may go only after the join, since until then the worker can still be inside a
    // model call.
    m_second.reset();
    m_first.reset();
}

void DenoiseModelRunner::runWorker()
{
    Block block;
    while (!m_stop.load(std::memory_order_acquire)) {
        const std::uint64_t read = m_inputRead.load(std::memory_order_relaxed);
        const std::uint64_t write = m_outputWrite.load(std::memory_order_relaxed);
        const bool pending = m_inputWrite.load(std::memory_order_acquire) != read;
        // Room is checked before a block is taken, so a finished result has a slot waiting.
        const bool room = write - m_outputRead.load(std::memory_order_acquire) < kDenoiseRingBlocks;
        if (!pending || !room) {
            std::this_thread::sleep_for(kWorkerIdle);
            continue;
        }
        block = m_input[read % kDenoiseRingBlocks];
        m_inputRead.store(read + 1, std::memory_order_release);
        if (!m_model(m_context, block.left.data(), block.right.data(), kDenoiseBlockFrames))
            continue;
        m_output[write % kDenoiseRingBlocks] = block;
        m_outputWrite.store(write + 1, std::memory_order_release);
    }
}

// Nothing here clears m_faulted, so exchange returns silence and false from now on.
bool DenoiseModelRunner::fault(float &left, float &right)
{
    m_faulted = true;
    left = 0.0f;
    right = 0.0f;
    return false;
}

bool DenoiseModelRunner::exchange(float &left, float &right)
{
    if (m_faulted)
        return fault(left, right);
    const std::size_t index = m_pairs % kDenoiseBlockFrames;
    m_filling.left[index] = left;
    m_filling.right[index] = right;
    if (index == kDenoiseBlockFrames - 1) {
        m_filling.sequence = m_sequence++;
        const std::uint64_t write = m_inputWrite.load(std::memory_order_relaxed);
        if (write - m_inputRead.load(std::memory_order_acquire) == kDenoiseRingBlocks)
            return fault(left, right);
        m_input[write % kDenoiseRingBlocks] = m_filling;
        m_inputWrite.store(write + 1, std::memory_order_release);
    }
    if (m_pairs < kDenoiseLatencyBlocks * kDenoiseBlockFrames) {
        left = 0.0f;
        right = 0.0f;
        ++m_pairs;
        return true;
    }
    if (index == 0) {
        const std::uint64_t read = m_outputRead.load(std::memory_order_relaxed);
        if (read == m_outputWrite.load(std::memory_order_acquire))
            return fault(left, right);
        const Block &returned = m_output[read % kDenoiseRingBlocks];
        // Block n starts playing at frame (n + 4) * 480: at m_pairs 1920 the expected sequence is
        // 1920 / 480 - 4 = 0. A block the model dropped has used up its number, so block 3 or an
        // empty ring turns up in place of block 2 and faults.
        if (returned.sequence != m_pairs / kDenoiseBlockFrames - kDenoiseLatencyBlocks)
            return fault(left, right);
        m_playing = returned;
        m_outputRead.store(read + 1, std::memory_order_release);
    }
    left = m_playing.left[index];
    right = m_playing.right[index];
    ++m_pairs;
    return true;
}

} // namespace zolv::audio
