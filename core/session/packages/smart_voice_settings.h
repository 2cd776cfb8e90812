#pragma once

#include "core/session/settings/voice_transform_settings.h"

#include <QJsonObject>
#include <QString>

#include <array>
#include <cstdint>
#include <type_traits>

// The settings record of the Smart Voice effect and its JSON document: the "parameters" object of
// every "pro.smartVoice" effect entry and the saved state of the Smart Voice module.
namespace zolv::session {

inline constexpr int kSmartVoiceSchemaVersion = 1;
inline constexpr int kSmartVoiceEqBands = 3;
inline constexpr int kSmartVoiceCrossovers = 3;
inline constexpr int kSmartVoiceCompressorBands = 4;

// One band of the multiband compressor; every band starts from the same defaults.
struct SmartVoiceBand {
    float thresholdDb = -18.0f;
    float ratio = 2.0f;
    float kneeDb = 6.0f;
    float attackMs = 15.0f;
    float releaseMs = 150.0f;
    float rangeDb = 12.0f;
    float outputDb = 0.0f;
};

// Plain value record, copied whole. The declared values are the built-in defaults; enabled is off
// so that a module holding only the defaults passes audio through unchanged.
struct SmartVoiceSettings {
    bool enabled = false;
    bool resonanceEnabled = true;
    bool deesserEnabled = true;
    bool autoLevelEnabled = true;
    bool compressionEnabled = true;
    bool multibandEnabled = false;
    bool denoiseEnabled = false;
    bool convolutionEnabled = false;
    float intensity = 0.5f;
    float tone = 0.0f;
    float stability = 0.5f;
    float space = 0.0f;
    std::array<float, kSmartVoiceEqBands> eqDb{0.0f, 0.0f, 0.0f};
    float eqSlewDbPerSecond = 1.0f;
    float targetVoiceDb = -18.0f;
    float maxHighReductionDb = 6.0f;
    float resonanceStrength = 2.0f;
    float deessStrength = 0.5f;
    float compressionThresholdDb = -18.0f;
    float compressionRatio = 2.0f;
    float saturation = 0.0f;
    bool backgroundEnabled = false;
    float backgroundRatioDb = -12.0f;
    float backgroundMaxCutDb = 8.0f;
    std::int32_t multibandCount = 3;
    std::array<float, kSmartVoiceCrossovers> crossovers{250.0f, 2500.0f, 6000.0f};
    std::array<SmartVoiceBand, kSmartVoiceCompressorBands> bands{};
    float reverbPreDelayMs = 0.0f;
    float reverbDampingHz = 24000.0f;
    float reverbWidth = 1.0f;
    float reverbOutputDb = 0.0f;
    VoiceTransformSettings morph{};
    PitchCorrectionSettings pitch{};
};

static_assert(std::is_trivially_copyable_v<SmartVoiceSettings>);

// Field by field.
bool operator==(const SmartVoiceSettings &left, const SmartVoiceSettings &right);

// The document of a record: 40 keys (morph and pitch as nested objects), f32 values widened to
// double, multibandCount, key, scale and schemaVersion as integers. Never fails.
QJsonObject writeSmartVoiceSettings(const SmartVoiceSettings &settings);

// Strict reader: exact key sets, then types, ranges, counts, whole numbers, crossover spacing and
// the transform check. On success replaces settings and clears message; on failure leaves settings
// untouched and sets one of two messages.
bool readSmartVoiceSettings(const QJsonObject &document, SmartVoiceSettings &settings, QString &message);

// A finite JSON number within [minimum, maximum] (bounds widened from f32), narrowed into out.
bool readNumberInRange(const QJsonObject &object, const QString &key, float minimum, float maximum, float &out);

// The name the effect chain validation uses for the same reader.
inline bool parseSmartVoiceSettings(const QJsonObject &parameters, SmartVoiceSettings &settings, QString &error)
{
    return readSmartVoiceSettings(parameters, settings, error);
}

}  // namespace zolv::session
