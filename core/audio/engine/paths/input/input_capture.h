#pragma once

#include "core/audio/engine/direct/dc_blocker.h"
#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/paths/input/noise_gate.h"
#include "core/audio/engine/paths/queue_control/drift_controller.h"
#include "core/audio/engine/paths/queue_control/queue_margin.h"
#include "core/audio/engine/paths/queue_control/queue_settle.h"
#include "core/audio/engine/paths/supply_stats.h"
#include "core/audio/engine/rings/sinc_resampler.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::engine {

struct InputPath;

// One engine stereo pair taken from two channels of a capture device: its own converter to the
// engine rate, a DC blocker, the microphone noise gate and the block it delivers.
//
// Thread use: the engine thread; the peaks are read from any thread.
struct InputLane {
    std::uint64_t sourceKey = 0;
    std::int32_t leftChannel = 0;
    std::int32_t rightChannel = 1;
    std::uint8_t primary = 0;
    SincResampler resampler;
    DcBlocker dcBlocker;
    InputNoiseGate gate;
    std::array<float, kBlockSamples> block{};
    std::atomic<float> peakLeft{0.0f};
    std::atomic<float> peakRight{0.0f};

    // Forgets the converter's history, the DC blocker and the gate (a capture restart).
    void resetConditioning()
    {
        resetSincResampler(resampler);
        dcBlocker.reset();
        gate.reset();
    }
};

// Where an input capture stood when it last primed, and what it did since.
struct InputPrimingRecord {
    std::int64_t qpc = 0;
    std::uint64_t queuedFrames = 0;
    std::uint64_t blockFrames = 0;
    std::uint64_t packetCount = 0;
    std::uint64_t consumedFrames = 0;  // device frames
    std::uint64_t requestedFrames = 0; // engine frames
    std::uint64_t producedFrames = 0;  // engine frames
};

// One capture endpoint of an input plan with the lanes it feeds and its fill state. Built by the
// input binding with `scratch` sized for the most device frames one block may consume, every lane's
// converter built for the device rate, wasRunning set and seenResyncMark at the path's mark.
//
// Thread use: the engine thread; counters are read from any thread.
struct InputCapture {
    std::shared_ptr<InputPath> path;
    std::vector<std::unique_ptr<InputLane>> lanes;
    std::vector<float> scratch; // the device frames one block consumed, interleaved
    std::atomic<std::uint64_t> softwareTargetFrames{0}; // queue target in device frames
    std::uint8_t primed = 0;
    double ratio = 1.0;
    std::atomic<double> ratioPpm{0.0};
    DriftController drift = DriftController::forCapture(); // the skew learnt since the last reset; kept through an underrun
    QueueMargin margin;    // learnt from this capture's underruns; kept through resets
    QueueSettle settle;    // where the queue stands after a prime
    double integralAtPrime = 0.0; // the drift law's skew when the capture last primed
    std::uint64_t seenResyncMark = 0;
    InputSupplyStats supply; // what the status report shows of this lane's supply
    std::atomic<std::uint64_t> queuedFrames{0};
    std::uint8_t wasRunning = 0;          // the path ran when the engine last gathered
    std::uint64_t shortfallDeadline = 0;  // counter value until which a short capture holds cycles back
    std::uint32_t pairingBlock = 0;       // fast monitor timing: engine frames per cycle, 0 = unpaired
    std::uint8_t fixedPeriodMark = 0;
    // Latency trimming: engine frames of sustained surplus, and whether the target is lowered.
    std::uint32_t surplusFrames = 0;
    std::uint8_t surplusTrimActive = 0;
    std::uint32_t fadeInRemaining = 0; // frames of the fade-in after a trim
    InputPrimingRecord priming;
};

// The capture of an input plan for a started path: `scratch` sized from the path's stream format for
// the most device frames one block may consume, following the path from its current state. Control
// thread, while the plan is built.
std::unique_ptr<InputCapture> makeInputCapture(std::shared_ptr<InputPath> path);
// Appends a lane taking channels `left` and `right` of the capture for `sourceKey`, its converter
// built for the path's device rate. Control thread, while the plan is built.
InputLane &addInputLane(InputCapture &capture, std::uint64_t sourceKey, std::int32_t left, std::int32_t right,
                        bool primary);
// A capture restart on the capture's own state (a moved resync mark, a stop, a trim): unprimed,
// neutral ratio with the learnt skew forgotten, no fade, `mark` adopted as the one seen, and every
// lane's conditioning, block and peaks forgotten, so that nothing captured before it is heard.
// Engine thread.
void restartInputCapture(InputCapture &capture, std::uint64_t mark);

} // namespace zolv::engine
