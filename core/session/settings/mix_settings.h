#pragma once

#include "core/session/settings/voice_chain_settings.h"

#include <cstdint>
#include <type_traits>

namespace zolv::session {

// Settings of one mix target (bus): source levels and mutes, master level, ducking and the
// target's voice chain. Copied whole to the audio thread; member order and widths are fixed.
struct MixTargetSettings {
    float mic = 1.0f;    // linear
    float music = 0.5f;  // linear
    float reservedLevel = 0.0f; // a further source level that no settings path reaches
    float system = 0.7f; // linear
    float effects = 0.7f; // linear
    float master = 0.8f; // linear
    bool muted = false;
    std::uint8_t duck = 0; // bit 0: ducking on
    float duckThresholdDb = -32.0412f;    // 20 log10 0.025
    float duckAttenuationDb = -10.457575f; // 20 log10 0.3
    float duckAttackMs = 15.0f;
    float duckHoldMs = 200.0f;
    float duckReleaseMs = 350.0f;
    bool duckMusic = true;
    bool duckSystem = false;
    float duckHysteresisDb = 3.0f;
    float duckSidechainHPHz = 0.0f; // 0 = off
    std::int32_t duckDetector = 0;  // 0 peak, 1 RMS
    VoiceChainSettings voice;
    bool micMuted = false;
    bool musicMuted = false;
    bool systemMuted = false;
    bool effectsMuted = false;
};

// Detector audition codes (MixSettings::sidechainAudition): which detector signal bus 0 plays.
enum SidechainAudition : std::int32_t {
    SidechainAuditionOff = 0,
    SidechainAuditionMonitorGate = 1,
    SidechainAuditionLiveGate = 2,
    SidechainAuditionMonitorCompressor = 3,
    SidechainAuditionLiveCompressor = 4,
    SidechainAuditionMonitorDeesser = 5,
    SidechainAuditionLiveDeesser = 6,
};

// The engine's live mixing settings: the monitor (bus 0) and live (bus 1) targets, the global
// switches and the targets of buses 2 and 3, which follow the live target unless their
// own-settings flag is set. The engine owns the current record and hands copies to the audio
// thread, which reads them as they stand; member order and widths are fixed.
struct MixSettings {
    MixTargetSettings monitor;
    MixTargetSettings live;
    bool micMuted = true;
    bool emergency = true; // emergency mute latch; no settings path reaches it
    bool previewLive = false;
    bool microphoneNoiseGate = false;
    float microphoneNoiseGateThresholdDb = -45.0f;
    bool outputMuted = false;
    std::int32_t sidechainAudition = SidechainAuditionOff;
    MixTargetSettings bus2Target;
    MixTargetSettings bus3Target;
    bool bus2OwnSettings = false;
    bool bus3OwnSettings = false;
};

// Fills `settings` with the voice chain's defaults: all four targets alike, the microphone muted
// and the emergency latch set until the owner applies settings of its own.
inline void initVoiceChainDefaults(MixSettings &settings)
{
    settings = MixSettings{};
}

static_assert(std::is_trivially_copyable_v<MixTargetSettings>);
static_assert(std::is_trivially_copyable_v<MixSettings>);
static_assert(std::is_standard_layout_v<MixSettings>);

} // namespace zolv::session
