/*
 * Holds the table of built-in scene presets and writes one of them into the monitor and live
 * targets. scenePresetDefaults finds the row by name and applies it twice, and the live flag makes
 * the difference between the two targets.
 */
#include "apps/engine/scenes/scene_preset_defaults.h"

#include <array>

namespace zolv::engine {

namespace {

using Bands = std::array<float, session::kEqualizerBandCount>;

// What tells the scenes apart; everything else of a scene is the voice chain's and the duck's
// common starting point.
struct ScenePreset
{
    // The rows below are filled by position, and most fields are floats, so a field moved or
    // inserted here shifts values without a compile error unless every row changes with it.
    const char *name;
    bool duck;
    float duckAttenuationDb;
    float duckHoldMs;
    bool reverb;
    bool liveDenoise;
    float reverbMix;
    float thresholdDb;
    float ratio;
    float attackMs;
    float releaseMs;
    float deessAmount;
    float gateThresholdDb;
    // Each row lists six bands. A smaller band count would not compile; a larger one would leave
    // the added bands at 0.
    Bands eqDb;
    float preDelayMs;
    float gateRangeDb;
    float gateReleaseMs;
};

// Values are stored even when their switch is off: singing has no duck but still sets -8 dB and
// 200 ms, which apply once the user turns the duck on.
constexpr std::array<ScenePreset, 5> kScenePresets{{
    {"singing", false, -8, 200, true, false, 0.16f, -18, 2.2f, 18, 220, 0.18f, -62, {0, 0, 0, 0, 0, 0}, 24, 15, 300},
    {"chat", true, -8, 200, false, true, 0.15f, -22, 3.0f, 8, 160, 0.28f, -52, {0, -1.5f, -1, 1, 1.5f, 0}, 12, 18, 150},
    {"gaming", true, -10, 120, false, true, 0.15f, -24, 3.5f, 5, 140, 0.25f, -48, {-1, -1, 0, 1.5f, 1.5f, 0}, 12, 24, 150},
    {"sales", true, -8, 200, false, true, 0.15f, -23, 2.8f, 12, 180, 0.32f, -54, {-2, -1, 0, 2, 2, 0}, 12, 18, 150},
    {"radio", true, -6, 200, false, true, 0.15f, -20, 2.5f, 15, 180, 0.25f, -57, {-1, 1, 0, 1, 1, -1}, 12, 15, 150},
}};

void applyPreset(const ScenePreset &preset, bool live, session::MixTargetSettings &target)
{
    // The duck's common values are the target's own defaults.
    const session::MixTargetSettings duckDefaults;
    target.duck = preset.duck ? 1 : 0;
    target.duckThresholdDb = duckDefaults.duckThresholdDb;
    target.duckAttenuationDb = preset.duckAttenuationDb;
    target.duckAttackMs = duckDefaults.duckAttackMs;
    target.duckHoldMs = preset.duckHoldMs;
    target.duckReleaseMs = duckDefaults.duckReleaseMs;
    target.duckMusic = duckDefaults.duckMusic;
    target.duckSystem = duckDefaults.duckSystem;
    target.duckHysteresisDb = duckDefaults.duckHysteresisDb;
    target.duckSidechainHPHz = duckDefaults.duckSidechainHPHz;
    target.duckDetector = duckDefaults.duckDetector;

    // The voice chain starts from its common defaults; only the overall gain is the user's.
    session::VoiceChainSettings voice;
    // Must be read before target.voice is replaced below, or the user's gain would fall back to
    // the default.
    voice.gain = target.voice.gain;
    voice.reverb = preset.reverb;
    // For chat this gives denoise on live and none on monitor; for singing it is off on both.
    voice.denoise = live && preset.liveDenoise;
    voice.limiterTruePeak = live;
    voice.reverbMix = preset.reverbMix;
    voice.thresholdDb = preset.thresholdDb;
    voice.ratio = preset.ratio;
    voice.attackMs = preset.attackMs;
    voice.releaseMs = preset.releaseMs;
    voice.deessAmount = preset.deessAmount;
    voice.gateThresholdDb = preset.gateThresholdDb;
    voice.eqDb = preset.eqDb;
    voice.preDelayMs = preset.preDelayMs;
    voice.gateRangeDb = preset.gateRangeDb;
    voice.gateReleaseMs = preset.gateReleaseMs;
    // Replaces the whole chain, so a voice field that is not set above returns to its default and
    // loses an earlier edit.
    target.voice = voice;
}

} // namespace

bool scenePresetDefaults(const QString &sceneName, session::MixSettings &settings)
{
    for (const ScenePreset &preset : kScenePresets) {
        if (sceneName != QLatin1String(preset.name))
            continue;
        applyPreset(preset, false, settings.monitor);
        applyPreset(preset, true, settings.live);
        return true;
    }
    return false;
}

} // namespace zolv::engine
