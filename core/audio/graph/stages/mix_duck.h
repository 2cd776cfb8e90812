#pragma once

#include <cstdint>
#include <utility>

namespace zolv::session::graph {

// The duck meters of one block, read for the inspected mix.
struct DuckMeters {
    float sidechainPeakLeft = 0.0f;
    float sidechainPeakRight = 0.0f;
    float sidechainRmsLeft = 0.0f;
    float sidechainRmsRight = 0.0f;
    float detectorDb = -180.0f;
    float reductionDb = 0.0f;
    float voiceProbability = 0.0f;
    bool voiceAvailable = false;
    bool triggered = false;
};

// The gain computer of a mix that ducks its duck-target sends while a trigger channel carries
// signal. The block path asks it for one gain per frame, either frame by frame (the built-in
// detector) or for the whole block (the DSP-module library's sidechain compressor, when the mix's
// lspDynamics byte is set). The duck stage implements it.
//
// Threads: created, configured and destroyed on the control side; the other calls come from the
// thread that runs the graph and must not allocate or block.
class MixDuck {
public:
    virtual ~MixDuck() = default;

    virtual void reset() = 0;
    // Clears the block's meters.
    virtual void beginBlock() = 0;
    // The gain of one frame from the trigger's sample pair; `quiet` keeps the trigger from
    // triggering; a voice probability outside 0..1 means none is known.
    virtual float processFrame(float keyLeft, float keyRight, bool quiet, float voiceProbability) = 0;
    // One gain per frame for the whole block; key and voice may be null. False fails the block.
    virtual bool processBlock(const float *key, const float *voiceProbabilities, bool quiet, float *gains,
                              std::uint64_t frames) = 0;
    virtual DuckMeters meters() = 0;
    // The last high-passed key frame of the frame-by-frame path (left, right).
    virtual std::pair<float, float> sidechainDisplay() const = 0;
};

} // namespace zolv::session::graph
