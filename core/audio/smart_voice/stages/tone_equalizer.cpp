/*
 * Filters each stereo pair through three sections in series whose gains move gradually to their
 * targets. configure only stores checked targets; process counts pairs and calls refresh once per
 * block, which moves each gain by at most one step and redesigns its section. The filter states
 * carry on through a redesign.
 */
#include "core/audio/smart_voice/stages/tone_equalizer.h"

#include "core/audio/smart_voice/smart_voice_constants.h"
#include "core/audio/smart_voice/stereo_sample.h"
#include "core/session/common/float_range.h"

#include <algorithm>
#include <cmath>

namespace zolv::audio {

namespace {

struct Band {
    BiquadType type;
    double frequencyHz;
};

// The order must match the targets array in refresh, and currentHighGainDb relies on the high
// shelf being at index 2.
constexpr std::array<Band, 3> kBands{{
    {BiquadLowShelf, kToneLowShelfHz},
    {BiquadPeaking, kTonePeakHz},
    {BiquadHighShelf, kToneHighShelfHz},
}};

} // namespace

ToneEqualizer::ToneEqualizer(int sampleRate)
    : m_sampleRate(sampleRate), m_countdown(sampleRate / kToneRefreshesPerSecond - 1)
{
}

bool ToneEqualizer::configure(const ToneEqualizerSettings &settings)
{
    using session::isFiniteWithin;
    if (!isFiniteWithin(settings.lowGainDb, -kToneMaxGainDb, kToneMaxGainDb)
        || !isFiniteWithin(settings.midGainDb, -kToneMaxGainDb, kToneMaxGainDb)
        || !isFiniteWithin(settings.highGainDb, -kToneMaxGainDb, kToneMaxGainDb)
        || !isFiniteWithin(settings.slewDbPerSecond, kToneMinSlew, kToneMaxSlew)) {
        return false;
    }
    m_settings = settings;
    return true;
}

void ToneEqualizer::refresh()
{
    const int block = std::max(1, m_sampleRate / kToneRefreshesPerSecond);
    m_countdown = block - 1;
    const std::array<float, 3> targets{m_settings.lowGainDb, m_settings.midGainDb, m_settings.highGainDb};
    // At 48 kHz with 200 refreshes per second and a slew of 1 dB per second, the step is 240 × 1 /
    // 48000 = 0.005 dB.
    const float step = static_cast<float>(block) * m_settings.slewDbPerSecond / static_cast<float>(m_sampleRate);
    for (std::size_t band = 0; band < kBands.size(); ++band) {
        m_currentGainDb[band] += std::clamp(targets[band] - m_currentGainDb[band], -step, step);
        redesignStereoBiquad(m_sections[band], kBands[band].type, kBands[band].frequencyHz, kToneQ,
                             m_currentGainDb[band], m_sampleRate);
    }
}

void ToneEqualizer::process(float &left, float &right)
{
    // With a block of 240 the countdown runs from 239 to 0, so the 240th pair triggers the refresh
    // and is already filtered with the new coefficients.
    if (m_countdown-- <= 0)
        refresh();
    for (StereoBiquad &section : m_sections) {
        left = processStereoBiquad(section, limitSample(left), 0);
        right = processStereoBiquad(section, limitSample(right), 1);
    }
}

void ToneEqualizer::reset()
{
    // The settings stay, so the gains glide from 0 dB to the same targets again.
    m_currentGainDb = {};
    for (StereoBiquad &section : m_sections)
        resetStereoBiquad(section);
    const int block = m_sampleRate / kToneRefreshesPerSecond;
    m_countdown = block < 2 ? 0 : block - 1;
}

} // namespace zolv::audio
