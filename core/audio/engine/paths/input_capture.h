#pragma once

#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/rings/sinc_resampler.h"
#include "core/audio/engine/paths/supply_stats.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::engine {

struct InputPath;

// One engine stereo pair taken from two channels of a capture device: its own converter to the
// engine rate, a DC blocker and the block it delivers.
//
// Thread use: the engine thread; the peaks are read from any thread.
struct InputLane {
    std::uint64_t sourceKey = 0;
    std::int32_t leftChannel = 0;
    std::int32_t rightChannel = 1;
    std::uint8_t primary = 0;
    SincResampler resampler;
    double dcCoefficient = kDcBlockerCoefficient;
    std::array<double, 2> dcPreviousInput{};
    std::array<double, 2> dcPreviousOutput{};
    float gateGain = 0.0f;
    std::array<float, kBlockSamples> block{};
    std::atomic<float> peakLeft{0.0f};
    std::atomic<float> peakRight{0.0f};
};

// One capture endpoint of an input plan with the lanes it feeds and its fill state.
//
// Thread use: the engine thread; counters are read from any thread.
struct InputCapture {
    std::shared_ptr<InputPath> path;
    std::vector<std::unique_ptr<InputLane>> lanes;
    std::vector<float> scratch;
    std::uint64_t softwareTargetFrames = 0;
    std::uint8_t primed = 0;
    double ratio = 1.0;
    std::uint64_t seenResyncMark = 0;
    InputSupplyStats supply; // what the status report shows of this lane's supply
    std::uint8_t wasRunning = 0;          // the path ran when the engine last gathered
    std::uint64_t shortfallDeadline = 0;  // counter value until which a short capture holds cycles back
    std::uint32_t pairingBlock = 0;       // fast monitor timing: engine frames per cycle, 0 = unpaired
    std::uint8_t fixedPeriodMark = 0;
    std::uint64_t surplusSince = 0;       // surplus trimming state, kept only with the fixed-period mark
};

} // namespace zolv::engine
