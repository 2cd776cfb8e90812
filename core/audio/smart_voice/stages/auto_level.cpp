/*
 * Follows the running mean square of the voice and turns its distance from the target level into a
 * slowly moving gain. gain runs once per sample pair and carries the mean square and the decibel
 * gain from call to call, while configure replaces the settings without touching either.
 */
#include "core/audio/smart_voice/stages/auto_level.h"

#include "core/audio/smart_voice/smart_voice_constants.h"
#include "core/session/common/float_range.h"

#include <algorithm>
#include <cmath>

namespace zolv::audio {

// After 1 / coefficient samples of steady input, the mean square has covered about 63 % of the way
// to its new value.
AutoLevel::AutoLevel(int sampleRate)
    : m_sampleRate(sampleRate),
      m_meanSquareCoefficient(1.0 - std::exp(-1.0 / (kLevelMeanSquareSeconds * sampleRate)))
{
}

bool AutoLevel::configure(const AutoLevelSettings &settings)
{
    using session::isFiniteWithin;
    if (!isFiniteWithin(settings.targetDb, kLevelMinTargetDb, kLevelMaxTargetDb)
        || !isFiniteWithin(settings.maxBoostDb, 0.0f, kLevelMaxBoostLimitDb)
        || !isFiniteWithin(settings.maxCutDb, 0.0f, kLevelMaxCutLimitDb)
        || !isFiniteWithin(settings.speedDbPerSecond, kLevelMinSpeed, kLevelMaxSpeed)) {
        return false;
    }
    m_settings = settings;
    return true;
}

float AutoLevel::gain(float x, bool adapt)
{
    if (!m_settings.enabled)
        return 1.0f;
    // A NaN or infinity would stay in the recursive mean square, so such a sample only holds the
    // gain.
    if (std::isfinite(x) && adapt) {
        const double square = double(x) * x;
        m_meanSquare += m_meanSquareCoefficient * (square - m_meanSquare);
        if (m_meanSquare > kLevelMinMeanSquare) {
            // A mean square of 0.001 is -30 dB; with a target of -18 dB that asks for +12 dB,
            // which a boost limit of 6 dB cuts to +6.
            float wanted = m_settings.targetDb - static_cast<float>(10.0 * std::log10(m_meanSquare));
            wanted = std::clamp(wanted, -m_settings.maxCutDb, m_settings.maxBoostDb);
            // At 1 dB per second and 48 kHz the gain moves at most about 0.00002 dB per call.
            const float step = m_settings.speedDbPerSecond / static_cast<float>(m_sampleRate);
            m_gainDb += std::clamp(wanted - m_gainDb, -step, step);
        }
    }
    // The gain rarely moves: convert only when it has.
    if (m_gainDb != m_convertedGainDb) {
        m_convertedGainDb = m_gainDb;
        m_linearGain = std::pow(10.0f, m_gainDb / 20.0f);
    }
    return m_linearGain;
}

// The cached linear gain needs no reset: the next enabled gain call sees that the decibel value
// differs and converts again.
void AutoLevel::reset()
{
    m_meanSquare = 0.0;
    m_gainDb = 0.0f;
}

} // namespace zolv::audio
