#pragma once

#include "core/audio/smart_voice/models/model_library_holder.h"
#include "core/audio/smart_voice/smart_voice_constants.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace zolv::audio {

// Hands the signal in blocks of 480 frames to a worker thread that runs a denoise model, and plays
// the returned blocks four blocks later (1920 frames of delay). The audio side never waits: a
// worker that falls behind by a block faults the runner for good (silent output).
// Thread: create and destruction on a control thread; exchange on the one audio thread; the
// model on the runner's own worker thread. The rings are single-producer, single-consumer.
class DenoiseModelRunner {
public:
    // Runs one block in place on the worker; false drops the block.
    using BlockModel = bool (*)(void *context, float *left, float *right, std::size_t frames);

    // The holders may be empty; they are released after the worker has stopped, second first.
    static std::unique_ptr<DenoiseModelRunner> create(std::unique_ptr<ModelLibraryHolder> first,
                                                      std::unique_ptr<ModelLibraryHolder> second,
                                                      BlockModel model, void *context);
    ~DenoiseModelRunner();
    DenoiseModelRunner(const DenoiseModelRunner &) = delete;
    DenoiseModelRunner &operator=(const DenoiseModelRunner &) = delete;

    // One pair in, one pair out, in place; false once the runner has faulted.
    bool exchange(float &left, float &right);
    bool faulted() const { return m_faulted; }
    // Blocks the worker has returned so far.
    std::uint64_t returnedBlocks() const { return m_outputWrite.load(std::memory_order_acquire); }

private:
    struct Block {
        std::uint64_t sequence = 0;
        std::array<float, kDenoiseBlockFrames> left{};
        std::array<float, kDenoiseBlockFrames> right{};
    };

    DenoiseModelRunner(std::unique_ptr<ModelLibraryHolder> first, std::unique_ptr<ModelLibraryHolder> second,
                       BlockModel model, void *context);
    void runWorker();
    bool fault(float &left, float &right);

    std::unique_ptr<ModelLibraryHolder> m_first;
    std::unique_ptr<ModelLibraryHolder> m_second;
    BlockModel m_model;
    void *m_context;
    std::thread m_worker;
    std::array<Block, kDenoiseRingBlocks> m_input{};
    std::atomic<std::uint64_t> m_inputRead{0};
    std::atomic<std::uint64_t> m_inputWrite{0};
    std::array<Block, kDenoiseRingBlocks> m_output{};
    std::atomic<std::uint64_t> m_outputRead{0};
    std::atomic<std::uint64_t> m_outputWrite{0};
    Block m_filling;
    Block m_playing;
    std::uint64_t m_pairs = 0;
    std::uint64_t m_sequence = 0;
    std::atomic<bool> m_stop{false};
    bool m_faulted = false;
};

} // namespace zolv::audio
