#pragma once

#include "core/audio/engine/block/effect_slot.h"
#include "core/audio/engine/engine_constants.h"
#include "core/session/graph/effect_carry_over.h"
#include "core/session/graph/graph_controls.h"
#include "core/session/settings/mix_settings.h"

#include <array>
#include <cstdint>
#include <type_traits>

namespace zolv::session {
class SessionGraph;
}
namespace zolv::platform {
class EndpointTransport;
}

namespace zolv::engine {

class ComparisonJob;
class ExternalMusic;
struct OutputPath;
struct OutputPlan;
struct InputPlan;
namespace private_audio {
class MonitorStage;
}

// The device record of an audio start, copied whole into the adoption command; its first member is
// the source key that a low-latency microphone binding must carry.
struct DeviceRecord {
    std::uint64_t microphoneSourceKey = 0;
};

using session::LevelEntry;
using session::LimiterToggle;

// The command kinds the engine thread applies.
enum CommandKind : std::uint32_t {
    CommandMixSettings = 0,
    CommandEmergencyMute = 1,
    CommandExternalCapture = 2,
    CommandPlayEffect = 3,
    CommandStopEffectSlot = 4,
    CommandStopAllEffects = 5,
    CommandInstallGraph = 6,
    CommandMixLevels = 7,
    CommandEffectBypass = 8,
    CommandEffectParameters = 9,
    CommandDenoise = 10,
    CommandLimiterToggles = 11,
    CommandAttachAppSource = 12,
    CommandOutputBindings = 13,
    CommandInputBindings = 14,
    CommandEffectAudition = 15,
    CommandEndpointTransport = 16,
    CommandMonitorCopyPolicy = 17,
    CommandAdoptInitialResources = 18,
    CommandAudioSafety = 19,
    CommandStartComparison = 20,
    CommandWholeChainComparison = 21,
    CommandEndComparison = 22,
};

// The fixed-size record that carries every change to the running engine, through the 64-slot
// command ring. Trivially copyable, raw pointers only: the control side keeps everything a command
// points at alive in its keyed tables. A freshly built command carries the defaults: kind 0, every
// level entry at gain 1.0, the default (muted) mix settings, an empty effect slot, cue index -1,
// resetVoiceChain 1, everything else zero.
struct ControlCommand {
    session::EffectCarryOver stateTransfer;
    std::array<LevelEntry, kChannelLevelEntries> channelLevels{};
    std::array<LevelEntry, kSendLevelEntries> sendLevels{};
    std::array<LevelEntry, kMixLevelEntries> mixLevels{};
    std::uint64_t channelLevelCount = 0;
    std::uint64_t sendLevelCount = 0;
    std::uint64_t mixLevelCount = 0;
    std::uint64_t effectId = 0;
    std::uint8_t enabled = 0;
    float denoiseStrength = 0.0f;
    float residualAttenuationDb = 0.0f;
    std::array<LimiterToggle, kLimiterToggleEntries> limiterToggles{};
    std::uint64_t limiterToggleCount = 0;
    ComparisonJob *comparisonJob = nullptr;
    std::uint64_t comparisonId = 0;
    std::int32_t comparisonMode = 0;
    std::uint32_t kind = CommandMixSettings;
    session::MixSettings settings;
    EffectSlot effectSlot;
    ExternalMusic *capture = nullptr;
    session::SessionGraph *newGraph = nullptr;
    private_audio::MonitorStage *newMonitorStage = nullptr;
    OutputPlan *outputPlan = nullptr;
    InputPlan *inputPlan = nullptr;
    DeviceRecord deviceRecord;
    // Microphone, music, system and effects source ids, monitor and live mix ids.
    std::array<std::uint64_t, kRoleIdCount> roleIds{};
    std::uint64_t targetKey = 0;
    std::uint64_t sequence = 0; // stamped by the submitter
    std::uint64_t epoch = 0;    // stamped by the submitter
    std::int32_t slotIndex = 0;
    std::int32_t cueIndex = -1;
    std::uint8_t restartMonitorLanes = 0;
    std::uint8_t restartOtherLanes = 0;
    std::uint8_t option = 0;
    std::uint8_t resetVoiceChain = 1;
    std::uint8_t keepComparison = 0;
    std::array<std::uint64_t, kClearedMixEntries> clearedMixIds{};
    std::uint32_t clearedMixCount = 0;
    std::int32_t mode = 0;
    platform::EndpointTransport *transport = nullptr;
    // The mixes of the live and mix2 to mix5 virtual output slots.
    std::array<std::uint64_t, kVirtualOutputSlots> transportSlots{};
    std::uint8_t outcomeRequested = 0;
};

static_assert(std::is_trivially_copyable_v<ControlCommand>);

// What a command may leave for its submitter in the one-slot outcome mailbox.
struct ControlOutcome {
    enum Status : std::uint32_t {
        NothingToReport = 0,
        LanesRestarted = 1, // output bindings applied, or restartMonitorLanes set
        HandoverQueued = 2, // a monitor handover was armed
    };

    std::uint32_t status = NothingToReport;
    OutputPath *outputPath = nullptr; // the path that received the handover
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    std::uint64_t graphKey = 0;
    std::uint64_t planKey = 0;
    struct {
        std::uint64_t id = 0;
        std::uint64_t laneCounter = 0;
    } outputCommand;
    struct {
        std::uint64_t id = 0;
        std::uint64_t generation = 0;
    } owner;
    struct {
        std::uint32_t token = 0;
        std::uint32_t epoch = 0;
    } ownerStamp;
};

static_assert(std::is_trivially_copyable_v<ControlOutcome>);

} // namespace zolv::engine
