#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

namespace zolv::session {

inline constexpr int kEqualizerBandCount = 6;

// Equaliser band shapes (VoiceChainSettings::eqType). Only bell and the shelves use the band
// gain and may work as dynamic bands; the slope applies to the cut shapes.
enum EqualizerBandType : std::int32_t {
    EqualizerBell = 0,
    EqualizerLowShelf = 1,
    EqualizerHighShelf = 2,
    EqualizerLowCut = 3,
    EqualizerHighCut = 4,
    EqualizerNotch = 5,
};

// Parameters of one microphone voice chain: gate, six-band equaliser, compressor, de-esser,
// reverb, denoiser and limiter with one overall gain. The audio thread receives this record by
// value and reads it as it stands, so the member order and widths are fixed: bool is one byte,
// integers are signed 32-bit, numbers are 32-bit floats, band arrays hold band 0 first.
// A default-constructed record is the one set of defaults every fresh voice chain starts from.
struct VoiceChainSettings {
    bool enabled = true;
    bool gate = true;
    bool eq = true;
    bool compressor = true;
    bool deesser = true;
    bool reverb = true;
    bool limiter = true;
    bool denoise = false;
    float gain = 1.0f;
    float reverbMix = 0.15f;
    float thresholdDb = -18.0f;
    float ratio = 3.0f;
    float attackMs = 10.0f;
    float releaseMs = 150.0f;
    float deessAmount = 0.25f;
    float gateThresholdDb = -55.0f;
    std::array<float, kEqualizerBandCount> eqDb{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::array<float, kEqualizerBandCount> eqHz{80.0f, 200.0f, 500.0f, 1500.0f, 4000.0f, 10000.0f};
    std::array<float, kEqualizerBandCount> eqQ{0.707f, 0.707f, 0.707f, 0.707f, 0.707f, 0.707f};
    float kneeDb = 6.0f;
    float makeupGain = 1.0f;
    float deessHz = 5500.0f;
    float reverbSeconds = 1.2f;
    float preDelayMs = 12.0f;
    float denoiseStrength = 1.0f;
    float limiterCeilingDb = -0.4455279f; // 20 log10 0.95
    float limiterReleaseMs = 80.0f;
    float gateRatio = 4.0f;
    float gateRangeDb = 60.0f;
    float gateKneeDb = 6.0f;
    float gateAttackMs = 5.0f;
    float gateHoldMs = 120.0f;
    float gateReleaseMs = 150.0f;
    float gateHysteresisDb = 6.0f;
    float gateSidechainHPHz = 0.0f; // 0 = off
    float gateSidechainLPHz = 21600.0f;
    std::int32_t compressorDetector = 0; // 0 peak, 1 RMS
    float compressorRmsMs = 10.0f;
    float compressorSidechainHPHz = 0.0f; // 0 = off
    float compressorMix = 1.0f;
    std::array<std::int32_t, kEqualizerBandCount> eqType{0, 0, 0, 0, 0, 0};
    std::array<std::int32_t, kEqualizerBandCount> eqSlope{12, 12, 12, 12, 12, 12};
    std::array<bool, kEqualizerBandCount> eqBandEnabled{true, true, true, true, true, true};
    std::array<bool, kEqualizerBandCount> eqDynamic{false, false, false, false, false, false};
    std::array<float, kEqualizerBandCount> eqThresholdDb{-24.0f, -24.0f, -24.0f, -24.0f, -24.0f, -24.0f};
    std::array<float, kEqualizerBandCount> eqRangeDb{-6.0f, -6.0f, -6.0f, -6.0f, -6.0f, -6.0f};
    std::array<float, kEqualizerBandCount> eqRatio{2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f};
    std::array<float, kEqualizerBandCount> eqAttackMs{10.0f, 10.0f, 10.0f, 10.0f, 10.0f, 10.0f};
    std::array<float, kEqualizerBandCount> eqReleaseMs{150.0f, 150.0f, 150.0f, 150.0f, 150.0f, 150.0f};
    std::int32_t deessMode = 0; // 0 split band, 1 wide band
    float deessBandwidthOct = 1.0f;
    float deessThresholdDb = -32.0f;
    float deessRangeDb = 12.0f;
    float deessRatio = 4.0f;
    float deessAttackMs = 1.0f;
    float deessReleaseMs = 80.0f;
    float reverbRoomSize = 0.5f;
    float reverbDiffusion = 0.65f;
    float reverbDampingHz = 6000.0f;
    float reverbLowCutHz = 120.0f;
    float reverbHighCutHz = 12000.0f;
    float reverbEarlyMix = 0.25f;
    float reverbWidth = 1.0f;
    bool limiterTruePeak = false;
    float limiterLookaheadMs = 2.0f;

    // Member by member, as values: two equal records drive a strip alike.
    bool operator==(const VoiceChainSettings&) const = default;
};

static_assert(std::is_trivially_copyable_v<VoiceChainSettings>);
static_assert(std::is_standard_layout_v<VoiceChainSettings>);
static_assert(sizeof(bool) == 1);

} // namespace zolv::session
