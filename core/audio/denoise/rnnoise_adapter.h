#pragma once

#include <cstddef>
#include <memory>

// The noise-suppression library (RNNoise, compiled from its WebAssembly build) behind one small
// adapter that the voice strip, the voice chain and the denoise processor share: the state size,
// state initialisation, the per-frame call, a byte copy of a state and freeing a state.
//
// A state is one self-contained block of rnnoiseStateSize() bytes in the owner's memory; a byte copy
// of it is an exact, independent state. The per-frame call runs inside a RnnoiseRunner: one
// instance of the compiled module with its own linear memory. A runner must never be used by two
// threads at once: each owner that is processed on its own thread holds its own runner.
namespace zolv::audio {

struct RnnoiseState; // opaque block of rnnoiseStateSize() bytes
struct RnnoiseModuleInstance;

class RnnoiseRunner {
public:
    // Instantiates the module. Control side: allocates and maps memory. Throws std::bad_alloc when
    // the instance cannot be allocated.
    static std::unique_ptr<RnnoiseRunner> create();
    ~RnnoiseRunner();
    RnnoiseRunner(const RnnoiseRunner&) = delete;
    RnnoiseRunner& operator=(const RnnoiseRunner&) = delete;

    // One frame of kRnnoiseFrameSize samples in 16-bit sample scale from `input` to `output` (they
    // may not overlap) through `state`; returns the frame's voice probability 0..1. The state is
    // copied into the module's memory and back around the call. Audio thread of the owner: no
    // allocation, no lock, no system call.
    float processFrame(RnnoiseState& state, float* output, const float* input) noexcept;

private:
    explicit RnnoiseRunner(std::unique_ptr<RnnoiseModuleInstance> module);
    std::unique_ptr<RnnoiseModuleInstance> module_;
};

std::size_t rnnoiseStateSize() noexcept;

// A zero-filled block of rnnoiseStateSize() bytes, or null when the allocation fails. Control side.
RnnoiseState* allocateRnnoiseState() noexcept;

// Initialises a state in place (the library's own initialisation of a zero-filled block, made once
// per process and copied). Any thread; after the first allocateRnnoiseState() or
// RnnoiseRunner::create() it only copies memory.
void initRnnoiseState(RnnoiseState& state) noexcept;

void copyRnnoiseState(RnnoiseState& destination, const RnnoiseState& source) noexcept;

void freeRnnoiseState(RnnoiseState* state) noexcept;

// Runs one frame of silence through `state` the first time it is called in the process and does
// nothing afterwards, also when several threads call it at once. Control side.
void primeRnnoiseOnce(RnnoiseRunner& runner, RnnoiseState& state) noexcept;

} // namespace zolv::audio
