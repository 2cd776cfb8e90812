/*
 * Turns down sibilance by following the level of a band-pass output and subtracting part of that
 * band, or of the whole signal. In each frame the wide and band envelopes give a reduction in dB,
 * which becomes a smoothed gain and then the cut. In relative mode the band is judged against the
 * wide level. An optional detector compares short-term powers, lets the gain recover when the band
 * does not stand out, and can reset both envelopes to recent peaks. Coefficients come from update,
 * which reset also calls.
 */
#include "core/audio/effect_kernels/voice_module/voice_deesser_stage.h"

#include "core/audio/voice/dynamics_curves.h"
#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::audio {

using session::VoiceChainSettings;

namespace {

// Octaves between the -3 dB edges that a band-pass with this alpha really spans at w0.
double realisedBandwidth(double alpha, double w0) noexcept
{
    // The band edges, where the power is half that at the centre, lie at u - v and u + v radians
    // per sample.
    const double v = std::atan(alpha);
    const double u = std::acos(std::cos(w0) / std::sqrt(1.0 + alpha * alpha));
    return std::log2((u + v) / (u - v));
}

// Ringing of a band of quality q at f: about 14 q / (pi f) seconds, in frames.
double ringingFrames(double q, double frequencyHz, int sampleRate) noexcept
{
    return sampleRate * kVoiceModuleRingingCycles * q / (std::numbers::pi * frequencyHz);
}

} // namespace

BiquadCoefficients deesserBandPass(double centreHz, double octaves, int sampleRate) noexcept
{
    const double w0 = 2.0 * std::numbers::pi * centreHz / sampleRate;
    const double sinW0 = std::sin(w0);
    // The factor w0 / sin(w0) allows for the frequency warping of a digital filter. The result can
    // still come out too wide, which the search below corrects. The centre must lie strictly
    // between 0 and half the sample rate, as sin(w0) divides here.
    double alpha = sinW0 * std::sinh(std::numbers::ln2 / 2.0 * octaves * w0 / sinW0);
    if (realisedBandwidth(alpha, w0) > octaves) {
        double low = 0.0;
        double high = alpha;
        // The bandwidth grows with alpha, so halving the range between 0 and the first value
        // closes in on the requested octaves. After 36 halvings the range has shrunk by 2^36.
        for (int i = 0; i < kDeesserBandwidthHalvings; ++i) {
            alpha = 0.5 * (low + high);
            if (realisedBandwidth(alpha, w0) > octaves)
                high = alpha;
            else
                low = alpha;
        }
    }
    const double norm = 1.0 + alpha;
    // All terms are divided by 1 + alpha, which makes the gain exactly 1 at the centre, without
    // phase shift. The frame code relies on this when it subtracts the band from the signal.
    return {alpha / norm, 0.0, -alpha / norm, -2.0 * std::cos(w0) / norm, (1.0 - alpha) / norm};
}

void VoiceDeesserStage::update(VoiceModuleContext& context) noexcept
{
    const VoiceChainSettings& settings = context.settings;
    const int rate = context.sampleRate;
    const float fs = static_cast<float>(rate);
    m_attackCoeff = timeConstantCoefficient(settings.deessAttackMs, fs);
    m_releaseCoeff = timeConstantCoefficient(settings.deessReleaseMs, fs);
    // Rounded up: 44100 Hz gives 220.5 and so 221 frames.
    m_windowFrames = std::max(1, static_cast<std::int32_t>(std::ceil(kDeesserWindowSeconds * rate)));
    m_detectorCoeff = 1.0 - std::exp(-1.0 / (kDeesserDetectorSeconds * rate));
    // These are ratios of powers, hence dB / 10. A threshold of -6 dB switches on at about 0.25 of
    // the wide power and stays on down to -9 dB, about 0.126, so that a level near the threshold
    // does not make the detector flicker.
    m_onRatio = std::pow(10.0f, settings.deessThresholdDb / 10.0f);
    m_stayOnRatio = std::pow(10.0f, (settings.deessThresholdDb - kDeesserStayOnMarginDb) / 10.0f);
    m_filter.target = deesserBandPass(settings.deessHz, settings.deessBandwidthOct, rate);

    const bool detectorGate = context.options.deessRelative == 1 && context.options.deessDetectorGate != 0;
    // Only a change of the gate clears the detector; other updates keep its history.
    if (detectorGate != m_detectorGate) {
        m_detectorGate = detectorGate;
        clearDetector();
        m_detected = true;
    }
}

void VoiceDeesserStage::clearDetector() noexcept
{
    m_current = {};
    m_previous = {};
    m_wideChain = {};
    m_bandChain = {};
}

void VoiceDeesserStage::reset(VoiceModuleContext& context) noexcept
{
    // Comes first, so that the filter target is up to date before the section is snapped.
    update(context);
    clearBiquadStates(m_filter);
    snapBiquadSection(m_filter);
    m_band = {};
    m_gain = 1.0;
    m_bandEnvelope = 0.0f;
    m_wideEnvelope = 0.0f;
    clearDetector();
    m_offHold = 0;
    m_rebaseCount = 0;
    m_detected = true;
    m_active = stageTarget(context.settings, context.settings.deesser);
    m_relative = context.options.deessRelative != 0 ? 1.0f : 0.0f;
}

double VoiceDeesserStage::tailFrames(const VoiceModuleContext& context) const noexcept
{
    // Converts octaves to a quality factor: 1 octave gives sqrt(2) / 1, about 1.41. At 6000 Hz and
    // 48 kHz that rings for about 50 frames. The bandwidth must be above 0.
    const double span = std::pow(2.0, static_cast<double>(context.settings.deessBandwidthOct));
    const double q = std::sqrt(span) / (span - 1.0);
    return ringingFrames(q, context.settings.deessHz, context.sampleRate);
}

float VoiceDeesserStage::relativeOffsetDb() const noexcept
{
    // A wide level of -20 dB gives +20 dB at full weight, so a band at -26 dB counts as -6 dB.
    // Near silence the offset is 0, since it would otherwise grow without bound and lift noise
    // over the threshold.
    return m_wideEnvelope > kDeesserQuietEnvelope ? m_relative * -amplitudeToDb(m_wideEnvelope) : 0.0f;
}

void VoiceDeesserStage::detect(float wide, float band, bool reducing) noexcept
{
    m_current.wideSum += static_cast<double>(wide) * wide;
    m_current.bandSum += static_cast<double>(band) * band;
    m_current.widePeak = std::max(m_current.widePeak, wide);
    m_current.bandPeak = std::max(m_current.bandPeak, band);
    ++m_current.frames;

    // Runs a squared sample through four one-pole stages of 1 ms each. Once the input is 0, values
    // below 1e-30 are set to 0 stage by stage instead of decaying into denormal numbers.
    const auto smooth = [this](std::array<double, kDeesserDetectorStages>& chain, double input) {
        for (double& stage : chain) {
            stage += (input - stage) * m_detectorCoeff;
            if (input == 0.0 && stage < kDeesserChainFloor)
                stage = 0.0;
            input = stage;
        }
        return chain.back();
    };
    const double widePower = smooth(m_wideChain, static_cast<double>(wide) * wide);
    const double bandPower = smooth(m_bandChain, static_cast<double>(band) * band);

    // Compares the summed band power of the window in progress and the one before with a floor per
    // frame.
    const bool silent = m_current.bandSum + m_previous.bandSum
        <= (m_current.frames + m_previous.frames) * kDeesserSilentPower;
    const double reference = std::max(kDeesserSilentPower, widePower);

    const bool wasDetected = m_detected;
    // Switching on takes a single frame. Switching off takes a full window of failing frames in a
    // row, because a passing frame sets the count back to 0.
    if (!m_detected) {
        if (!silent && bandPower >= reference * m_onRatio) {
            m_detected = true;
            m_offHold = 0;
        }
    } else if (!silent && bandPower >= reference * m_stayOnRatio) {
        m_offHold = 0;
    } else if (++m_offHold >= m_windowFrames) {
        m_detected = false; // sibilance holds for one window after it stops
    }

    bool rebase = false;
    if (!wasDetected && !m_detected && reducing) {
        // The band stays over the threshold without being sibilance: follow the recent peaks.
        if (++m_rebaseCount >= m_windowFrames) {
            m_rebaseCount = 0;
            rebase = true;
        }
    } else {
        m_rebaseCount = 0;
        // The frame in which detection ends rebases at once, so that envelopes still releasing
        // from the sibilance do not hold on to its level.
        rebase = wasDetected && !m_detected && reducing;
    }
    if (rebase) {
        // Uses both windows, because the current one may have only just begun and hold few peaks.
        m_wideEnvelope = std::max(m_previous.widePeak, m_current.widePeak);
        m_bandEnvelope = std::max(m_previous.bandPeak, m_current.bandPeak);
    }

    if (m_current.frames >= m_windowFrames) {
        m_previous = m_current;
        m_current = {};
    }
}

float VoiceDeesserStage::processFrame(const VoiceModuleContext& context, float& left, float& right) noexcept
{
    const VoiceChainSettings& settings = context.settings;
    const float s = context.smoothing;
    m_active = glideWeight(m_active, stageTarget(settings, settings.deesser), s);
    m_relative += ((context.options.deessRelative != 0 ? 1.0f : 0.0f) - m_relative) * s;

    // The louder channel drives one gain for both, which keeps the stereo image in place.
    const float wide = std::max(std::fabs(left), std::fabs(right));
    m_wideEnvelope = followLevel(m_wideEnvelope, wide, m_attackCoeff, m_releaseCoeff);
    float offset = relativeOffsetDb();

    glideBiquadSection(m_filter, s);
    const double bandLeft = processBiquadSection(m_filter, left, 0);
    const double bandRight = processBiquadSection(m_filter, right, 1);
    m_band = {static_cast<float>(bandLeft), static_cast<float>(bandRight)};
    const float band = std::max(std::fabs(m_band[0]), std::fabs(m_band[1]));
    m_bandEnvelope = followLevel(m_bandEnvelope, band, m_attackCoeff, m_releaseCoeff);

    // Ratio 4 gives slope 0.75, so a band 8 dB over the threshold asks for 6 dB. The range caps
    // this first and the amount scales it after: range 4 and amount 0.5 leave 2 dB.
    const float slope = 1.0f - 1.0f / settings.deessRatio;
    const auto reductionDb = [&](float offsetDb) {
        const float over = amplitudeToDb(m_bandEnvelope) + offsetDb - settings.deessThresholdDb;
        return over > 0.0f ? slope * over : 0.0f;
    };
    if (m_detectorGate) {
        const bool reducing = std::min(reductionDb(offset), settings.deessRangeDb) * settings.deessAmount > 0.0f;
        detect(wide, band, reducing);
        // Taken again because detect may have replaced the wide envelope; reductionDb picks up the
        // new band envelope by itself.
        offset = relativeOffsetDb();
    }

    // Without detection the target stays 1, and the gain returns to it through the follower rather
    // than by a jump.
    double target = 1.0;
    if (m_detected || !m_detectorGate)
        target = dbToAmplitude(-settings.deessAmount * std::min(reductionDb(offset), settings.deessRangeDb));
    m_gain = followReductionGain(m_gain, target, m_attackCoeff, m_releaseCoeff);

    // With full weight and gain 0.5 the cut is 0.5: wide mode halves the signal, band mode takes
    // away half of the band and leaves the rest. At weight 0 nothing is subtracted.
    const double cut = m_active * (1.0 - m_gain);
    const bool wideBand = settings.deessMode != 0;
    left = static_cast<float>(left - cut * (wideBand ? left : bandLeft));
    right = static_cast<float>(right - cut * (wideBand ? right : bandRight));
    return weightedReductionDb(m_gain, m_active);
}

} // namespace zolv::audio
