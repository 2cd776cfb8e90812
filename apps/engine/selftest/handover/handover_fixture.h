#pragma once

#include "apps/engine/selftest/handover/handover_probe_device.h"
#include "core/audio/engine/engine_data.h"
#include "core/session/graph/session_graph.h"
#include "platform/host/timing/services.h"

#include <cstdint>
#include <memory>

// The fixture engine of the monitor handover scenarios: an engine record (no engine thread) in
// applied generation 81 with the real session graph (source 2 through channel 12 into mix 20 at 0.4
// and mix 21 at 0.6; mix 20 is the monitor mix, 21 the live mix), a constant 0.2 source on an
// input lane, and one main monitor path on mix 20 with a HandoverProbeRenderDevice. The scenario
// plays the engine thread (processBlock) and the device thread (renderStep) in turn on its own
// thread.

namespace zolv::engine::selftest {

inline constexpr std::uint64_t kHandoverOwner = 7301;
inline constexpr std::uint64_t kHandoverSource = 2;
inline constexpr std::uint64_t kHandoverMonitorMix = 20;
inline constexpr std::uint64_t kHandoverLiveMix = 21;
inline constexpr std::uint64_t kHandoverPlanKey = 2;
inline constexpr std::uint64_t kHandoverGraphKey = 1;
inline constexpr float kHandoverSourceLevel = 0.2f;
inline constexpr float kMonitorSendGain = 0.4f;
inline constexpr float kLiveSendGain = 0.6f;

struct HandoverFixture {
    HandoverFixture(platform::host::Services &services, std::uint32_t rate, bool exclusive, std::uint32_t bufferFrames,
                    std::uint32_t periodFrames);
    ~HandoverFixture();
    HandoverFixture(const HandoverFixture &) = delete;
    HandoverFixture &operator=(const HandoverFixture &) = delete;

    // Builds everything; null, or the name of the step that failed.
    const char *build();
    // Runs `frames` engine frames in blocks of at most 1024; false when a block failed.
    bool produce(std::uint64_t frames);
    // The engine frames one whole device buffer takes.
    std::uint64_t refillFrames() const;
    // The prefill and the first two render steps, with a buffer's refill between them (the path primed and playing steadily); null, or
    // the name of the step that failed.
    const char *warmUp();
    // The monitor switch to the live mix as the submitter sends it (sequence and epoch stamped),
    // applied once on this thread; `master` also sets the monitor's master level.
    bool applyMonitorSwitch(bool alsoMaster);
    // The control side's view of an armed handover: what commandStillCurrent is given.
    static OutputCommandWait waitFor(WasapiAudio::Data &data, const ControlOutcome &outcome);
    // One round of the device: plays a whole buffer, then one render step.
    bool playAndRender();

    std::uint32_t rate;
    bool exclusive;
    std::uint32_t bufferFrames;
    std::uint32_t periodFrames;
    std::uint8_t ownerPrivacy = 0;
    std::unique_ptr<session::SessionGraph> pending; // the graph until build() hands it to the engine
    InputPlan inputPlan;
    EngineDataPtr data;
    std::shared_ptr<OutputPath> path;
    HandoverProbeRenderDevice device;
};

} // namespace zolv::engine::selftest
