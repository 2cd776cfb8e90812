/*
 * Processes stereo audio one frame at a time: a wet path runs through an optional pitch and
 * formant shifter, a ring modulator, tilt shelves and two corner filters, and is then blended with
 * a dry path delayed to match. Settings arrive through configure, and targets() turns them into
 * goals that the smoothed values approach frame by frame. Costlier work, such as shifter ratios
 * and filter coefficients, is redone once per control interval from those smoothed values. Whether
 * a shifter exists is decided at construction, which also fixes the latency.
 */
#include "core/audio/spectral/voice_processors/voice_changer.h"

#include "core/audio/spectral/spectral_constants.h"
#include "core/audio/spectral/voice_processors/ring_sine.h"
#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace zolv::audio {

namespace {

bool supportedRate(int sampleRate)
{
    const auto &rates = spectral::kChangerSampleRates;
    return std::find(std::begin(rates), std::end(rates), sampleRate) != std::end(rates);
}

// Cents add to the semitones with their own sign: 3 semitones and -50 cents give 2.5.
float pitchShiftOf(const session::VoiceChangerSettings &settings)
{
    return settings.semitones + 0.01f * settings.cents;
}

float formantShiftOf(const session::VoiceChangerSettings &settings)
{
    return settings.formantSemitones + 0.01f * settings.formantCents;
}

constexpr double kButterworthQ = 0.70710678118654752;

} // namespace

// The sums decide, so semitones and cents that cancel out count as no shift. The constructor and
// configure both use this test, which keeps it in step with whether m_unit exists.
bool VoiceChanger::shiftsVoice(const session::VoiceChangerSettings &settings)
{
    return pitchShiftOf(settings) != 0.0f || formantShiftOf(settings) != 0.0f;
}

// Throws before anything is built, so the constructor can rely on a listed rate and valid
// settings.
std::unique_ptr<VoiceChanger> VoiceChanger::create(int sampleRate,
                                                   const session::VoiceChangerSettings &settings)
{
    if (!supportedRate(sampleRate))
        throw std::invalid_argument("voice changer requires 44100, 48000 or 96000 Hz");
    if (!session::isValidVoiceChangerSettings(settings))
        throw std::invalid_argument("invalid voice changer settings");
    return std::unique_ptr<VoiceChanger>(new VoiceChanger(sampleRate, settings));
}

VoiceChanger::VoiceChanger(int sampleRate, const session::VoiceChangerSettings &settings)
    : m_sampleRate(sampleRate),
      m_controlInterval(framesForMilliseconds(spectral::kControlIntervalMilliseconds, sampleRate)),
      m_parameterSmoothing(onePoleStep<double>(kSmoothingSeconds, sampleRate)),
      m_settings(settings),
      m_shiftActive(shiftsVoice(settings)),
      m_outputGainTarget(dbToAmplitude(settings.outputDb)),
      m_centroid(sampleRate)
{
    if (m_shiftActive) {
        m_unit = std::make_unique<ShifterUnit>(spectral::kShifterSeed);
        m_unit->shifter.configure(2, framesForMilliseconds(spectral::kChangerFrameMilliseconds, sampleRate),
                                  m_controlInterval);
        m_unit->latency = m_unit->shifter.inputLatency() + m_unit->shifter.outputLatency();
        m_latency = m_unit->latency;
        // One left and right pair per frame of latency. Without a shifter the line stays empty,
        // and processFrame takes the dry signal straight from the input.
        m_dryLine.assign(std::size_t(2 * m_latency), 0.0f);
    }
    // Comes last because reset reads m_unit and m_latency and designs the first filter
    // coefficients.
    reset();
}

VoiceChanger::~VoiceChanger() = default;

int VoiceChanger::tailFrames() const
{
    const int filterTail = m_filtersActive ? spectral::kFilterTailSeconds * m_sampleRate : 0;
    return std::max(3 * m_latency, filterTail);
}

bool VoiceChanger::filtersWanted() const
{
    return m_settings.tiltDb != 0.0f || m_settings.lowpassHz < spectral::kHighestCornerHz
           || m_settings.highpassHz > spectral::kLowestCornerHz;
}

// A refused call changes nothing. A new mode, or a change between shifting and not shifting, is
// refused because the shifter and the latency are set up only in the constructor; the caller needs
// a new object for that.
bool VoiceChanger::configure(const session::VoiceChangerSettings &settings)
{
    if (!session::isValidVoiceChangerSettings(settings) || settings.mode != m_settings.mode
        || shiftsVoice(settings) != m_shiftActive) {
        return false;
    }
    m_settings = settings;
    m_outputGainTarget = dbToAmplitude(settings.outputDb);
    // The flag is raised here but not lowered, so the tail stays long while a filter that was just
    // turned off is still fading. reset works it out afresh.
    if (filtersWanted())
        m_filtersActive = true;
    return true;
}

VoiceChanger::Smoothed VoiceChanger::targets() const
{
    Smoothed target;
    target.wet = m_settings.wet;
    target.outputGain = m_outputGainTarget;
    target.ringHz = m_settings.ringHz;
    target.ringMix = m_settings.ringMix;
    target.tiltDb = m_settings.tiltDb;
    target.tiltCentreHz = tiltCentreTarget();
    target.tonalityHz = m_settings.tonalityHz;
    target.highpassHz = m_settings.highpassHz;
    target.lowpassHz = m_settings.lowpassHz;
    // A corner at the end of its range means the filter is off. The weight turns that into a
    // crossfade, so switching a filter does not make a step in the signal.
    target.highpassWeight = m_settings.highpassHz > spectral::kLowestCornerHz ? 1.0f : 0.0f;
    target.lowpassWeight = m_settings.lowpassHz < spectral::kHighestCornerHz ? 1.0f : 0.0f;
    return target;
}

// In automatic mode the target follows the measured centroid, so it can move without any call to
// configure.
float VoiceChanger::tiltCentreTarget() const
{
    if (!m_settings.tiltAutomatic)
        return m_settings.tiltCentreHz;
    return std::clamp(m_centroid.centroidHz(), float(spectral::kTiltCentreLowHz), float(spectral::kHighestCornerHz));
}

// The order matters: targets() reads the centroid, so the tracker is reset first, and
// controlUpdate and designFilters read the smoothed values and shifts, so those are set before
// them. Values jump to their targets here instead of gliding.
int VoiceChanger::reset()
{
    m_filtersActive = filtersWanted();
    std::fill(m_dryLine.begin(), m_dryLine.end(), 0.0f);
    m_dryIndex = 0;
    // Zero makes the first frame after a reset a control frame.
    m_controlCountdown = 0;
    m_ringPhase = 0.0;
    m_centroid.reset();
    for (Filter *filter : {&m_lowShelf, &m_highShelf, &m_highpass, &m_lowpass}) {
        filter->s1 = {};
        filter->s2 = {};
    }
    m_smoothed = targets();
    if (m_unit) {
        m_unit->shifter.reset();
        m_unit->pitchShift = pitchShiftOf(m_settings);
        m_unit->formantShift = formantShiftOf(m_settings);
    }
    controlUpdate();
    designFilters();
    m_status.inputPeak = 0.0f;
    m_status.outputPeak = 0.0f;
    m_status.actualLatencyFrames = m_latency;
    return m_latency;
}

// Moves a value a fixed fraction of the remaining distance per frame. Exact arrival matters,
// because processFrame compares the wet mix with 0 and 1; without the snap, rounding could stall
// the value just short of its target.
[[gnu::always_inline]] inline void VoiceChanger::glide(float &value, float target) const
{
    // Most values sit at their targets, where the step below changes nothing.
    if (std::bit_cast<std::uint32_t>(value) == std::bit_cast<std::uint32_t>(target))
        return;
    const float next = value + float(m_parameterSmoothing) * (target - value);
    // Snap once the step no longer moves the value or lands next to the target.
    if (next == value || std::abs(next - target) <= spectral::kSmoothingSnap)
        value = target;
    else
        value = next;
}

// Hands the glided shifts to the shifter as frequency ratios: 12 semitones give 2 and -12 give
// 0.5. Does nothing when there is no shifter.
void VoiceChanger::controlUpdate()
{
    if (!m_unit)
        return;
    SpectralPitchShifter &shifter = m_unit->shifter;
    shifter.pitchRatio = std::exp2(m_unit->pitchShift / 12.0f);
    const float tonality = std::clamp(m_smoothed.tonalityHz / float(m_sampleRate), 0.0f, 0.5f);
    // The limit is a fraction of the sample rate, divided by the root of the pitch ratio: 8000 Hz
    // at 48000 Hz is 0.167, and an octave up makes it 0.118. A setting of 0 selects 1 instead.
    shifter.tonalityLimit = tonality > 0.0f ? tonality / std::sqrt(shifter.pitchRatio) : 1.0f;
    shifter.formantRatio = std::exp2(m_unit->formantShift / 12.0f);
    shifter.formantRatioInverse = 1.0f / shifter.formantRatio;
    shifter.formantCompensation = m_settings.formantCompensation;
    shifter.formantBase = 0.0f;
}

// Works from the smoothed values, so coefficients move in small steps. The shelves share a centre
// and take opposite gains: a tilt of 6 dB lowers the lows by 6 dB and raises the highs by 6 dB.
void VoiceChanger::designFilters()
{
    const double highestCorner = spectral::kCornerLimitOfRate * m_sampleRate;
    // Limits the corner to a fraction of the sample rate, so that it stays valid at lower rates;
    // the lowest corner is applied last and wins if the two limits cross.
    auto corner = [highestCorner](float hz) { return std::max(spectral::kLowestCornerHz, std::min(double(hz), highestCorner)); };
    const double centre = corner(m_smoothed.tiltCentreHz);
    computeBiquadCoefficients(m_lowShelf.coefficients, BiquadLowShelf, centre, spectral::kShelfQ, -m_smoothed.tiltDb,
                              m_sampleRate);
    computeBiquadCoefficients(m_highShelf.coefficients, BiquadHighShelf, centre, spectral::kShelfQ, m_smoothed.tiltDb,
                              m_sampleRate);
    computeBiquadCoefficients(m_highpass.coefficients, BiquadHighPass, corner(m_smoothed.highpassHz),
                              kButterworthQ, 0.0, m_sampleRate);
    computeBiquadCoefficients(m_lowpass.coefficients, BiquadLowPass, corner(m_smoothed.lowpassHz),
                              kButterworthQ, 0.0, m_sampleRate);
}

void VoiceChanger::Filter::process(float (&x)[2])
{
    // Both channels at once, each in its own lane of a pair of doubles, with the operations of
    // one channel's section in the same order.
    typedef double TwoDoubles __attribute__((vector_size(16)));
    const BiquadCoefficients &c = coefficients;
    const TwoDoubles input = {double(x[0]), double(x[1])};
    TwoDoubles first;
    TwoDoubles second;
    std::memcpy(&first, s1.data(), sizeof first);
    std::memcpy(&second, s2.data(), sizeof second);
    // Transposed direct form II, with c holding b0, b1, b2, a1, a2. The output needs the old
    // `first`, and the new `first` needs the old `second`, so these three lines cannot be
    // reordered.
    const TwoDoubles y = c[0] * input + first;
    first = c[1] * input - c[3] * y + second;
    second = c[2] * input - c[4] * y;
    const TwoDoubles zero = {};
    const TwoDoubles floor = zero + spectral::kFilterStateFloor;
    auto magnitude = [](TwoDoubles value) {
        return TwoDoubles{std::abs(value[0]), std::abs(value[1])};
    };
    // Tiny states are set to zero in each lane separately, so a decaying filter does not linger in
    // slow denormal numbers after the input stops.
    first = magnitude(first) < floor ? zero : first;
    second = magnitude(second) < floor ? zero : second;
    std::memcpy(s1.data(), &first, sizeof first);
    std::memcpy(s2.data(), &second, sizeof second);
    x[0] = float(y[0]);
    x[1] = float(y[1]);
}

// Works in place on one frame. The dry copy is taken before any processing, and the order of the
// stages below also decides what the centroid tracker hears.
void VoiceChanger::processFrame(float &left, float &right)
{
    left = cleanSample(left);
    right = cleanSample(right);
    m_status.inputPeak = std::max(std::abs(left), std::abs(right));

    float dryLeft = left;
    float dryRight = right;
    if (!m_dryLine.empty()) {
        // The slot is read before it is overwritten, so it yields the frame from m_latency frames
        // ago. With a latency of 3, frame 0 goes into slot 0 and comes out at frame 3, in line
        // with the shifter's output.
        float *slot = &m_dryLine[std::size_t(2 * m_dryIndex)];
        dryLeft = slot[0];
        dryRight = slot[1];
        slot[0] = left;
        slot[1] = right;
        m_dryIndex = m_dryIndex + 1 == m_latency ? 0 : m_dryIndex + 1; // once per frame: no division
    }

    const Smoothed target = targets();
    glide(m_smoothed.wet, target.wet);
    glide(m_smoothed.outputGain, target.outputGain);
    glide(m_smoothed.tonalityHz, target.tonalityHz);
    glide(m_smoothed.tiltDb, target.tiltDb);
    glide(m_smoothed.ringHz, target.ringHz);
    glide(m_smoothed.ringMix, target.ringMix);
    glide(m_smoothed.highpassHz, target.highpassHz);
    glide(m_smoothed.lowpassHz, target.lowpassHz);
    glide(m_smoothed.highpassWeight, target.highpassWeight);
    glide(m_smoothed.lowpassWeight, target.lowpassWeight);
    if (m_unit) {
        glide(m_unit->pitchShift, pitchShiftOf(m_settings));
        glide(m_unit->formantShift, formantShiftOf(m_settings));
    }

    // Kept in a variable because a control frame has two parts: the shifter is updated before it
    // runs, and the filters are designed later, once the tilt centre has moved.
    const bool controlDue = m_controlCountdown <= 1;
    if (controlDue) {
        m_controlCountdown = m_controlInterval;
        controlUpdate();
    } else {
        --m_controlCountdown;
    }

    float wet[2] = {left, right};
    if (m_unit) {
        const float *inputs[2] = {&left, &right};
        float *outputs[2] = {&wet[0], &wet[1]};
        m_unit->shifter.process(inputs, 1, outputs, 1);
    }

    if (m_settings.mode == 1) {
        // The mix fades the multiplier from 1 to the plain sine. At a mix of 0.5, a sine of -1
        // gives 1 + 0.5 · (-2) = 0.
        const float ring = 1.0f + m_smoothed.ringMix * (float(ringSine(m_ringPhase)) - 1.0f);
        wet[0] *= ring;
        wet[1] *= ring;
        m_ringPhase += 2.0 * std::numbers::pi * m_smoothed.ringHz / m_sampleRate;
        // One subtraction is enough as long as the ring frequency is below the sample rate, and it
        // keeps the phase in the range that ringSine computes by series.
        if (m_ringPhase >= 2.0 * std::numbers::pi)
            m_ringPhase -= 2.0 * std::numbers::pi;
    }

    // The tracker gets the mono mean of the wet signal before the shelves, so the tilt does not
    // feed back into its own centre. It keeps running while a tilt that was set to 0 is still
    // gliding down.
    if (m_settings.tiltAutomatic && (std::abs(m_smoothed.tiltDb) > spectral::kTiltThreshold || m_settings.tiltDb != 0.0f))
        m_centroid.push((wet[0] + wet[1]) * 0.5f);
    glide(m_smoothed.tiltCentreHz, tiltCentreTarget());

    if (controlDue)
        designFilters();

    const bool tilting = std::abs(m_smoothed.tiltDb) > spectral::kTiltThreshold;
    if (tilting) {
        m_lowShelf.process(wet);
        m_highShelf.process(wet);
    }
    float filtered[2] = {wet[0], wet[1]};
    // Runs even at weight 0, as does the low-pass below, so that the filter state follows the
    // signal and is settled when the weight starts to rise.
    m_highpass.process(filtered);
    for (int channel = 0; channel < 2; ++channel)
        wet[channel] = wet[channel] + m_smoothed.highpassWeight * (filtered[channel] - wet[channel]);
    filtered[0] = wet[0];
    filtered[1] = wet[1];
    m_lowpass.process(filtered);
    for (int channel = 0; channel < 2; ++channel)
        wet[channel] = wet[channel] + m_smoothed.lowpassWeight * (filtered[channel] - wet[channel]);

    const float mix = m_smoothed.wet;
    // The ends are returned directly: dry + (processed - dry) can differ from `processed` by
    // rounding, and a fully dry mix should not depend on the wet path.
    auto blend = [mix](float dry, float processed) {
        if (mix == 0.0f)
            return dry;
        if (mix == 1.0f)
            return processed;
        return dry + mix * (processed - dry);
    };
    // The output gain applies after the blend, so it scales the dry signal as well.
    left = cleanSample(blend(dryLeft, wet[0]) * m_smoothed.outputGain);
    right = cleanSample(blend(dryRight, wet[1]) * m_smoothed.outputGain);
    m_status.outputPeak = std::max(std::abs(left), std::abs(right));
}

} // namespace zolv::audio
