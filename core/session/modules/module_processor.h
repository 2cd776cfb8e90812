#pragma once

#include "core/session/modules/parameter_event.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace zolv::modules {

// The format a module is prepared for: 44100, 48000 or 96000 Hz, 1 or 2 interleaved channels,
// blocks of 1 to 1024 frames.
struct ModuleFormat {
    std::uint32_t sampleRate = 48000;
    std::uint32_t channels = 2;
    std::uint64_t maxBlockFrames = 1024;
};

// One call of Processor::process. Buffers hold interleaved frames; output may equal input.
struct ModuleBlock {
    const float *input = nullptr;
    const float *sidechain = nullptr; // key signal in the input's layout, or none
    float *output = nullptr;
    std::uint64_t frames = 0;
    std::uint64_t capacity = 0;
    std::uint64_t position = 0; // stream position of the block's first frame
};

// What a module reports about its running state and timing.
struct ModuleTiming {
    std::uint64_t position = 0;       // after the last processed block
    std::uint64_t lastSequence = 0;   // of the last parameter event applied
    std::uint64_t timingRevision = 0; // raised whenever latency, tail or infinite tail change
    std::uint32_t latencyFrames = 0;
    std::uint32_t tailFrames = 0;
    bool infiniteTail = false; // the tail field is then no bound
    float inputPeak = 0.0f;
    float outputPeak = 0.0f;
    float gainReductionDb = 0.0f;
    std::uint32_t status = 0; // 0 healthy, otherwise why the last call failed
};

// The interface of self-contained effect modules. prepare and restoreState run on control
// threads before any graph reaches the module; process, reset and timing run on the thread that
// owns the graph and must be real-time safe.
class Processor {
public:
    virtual ~Processor() = default;

    // Clears error first; on false it tells why. Preparing again replaces the preparation.
    virtual bool prepare(const ModuleFormat &format, QByteArray &error) = 0;
    // At most 64 events, each applied at its frame offset before the frames from there on.
    virtual bool process(const ModuleBlock &block, const zolv::session::ParameterEvent *events,
                         std::size_t eventCount) = 0;
    // Clears running state without changing settings or preparation.
    virtual void reset() = 0;
    virtual ModuleTiming timing() const = 0;
    virtual QByteArray saveState() const = 0; // empty when the module has no state
    virtual bool restoreState(const QByteArray &state, QByteArray &error) = 0;
};

} // namespace zolv::modules
