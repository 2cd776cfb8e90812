/*
 * Renders stereo reverb sample by sample from parameters that may change between calls. configure
 * sizes the six delay lines and resets; it has to run before process, which divides by the detune
 * depth set there. Each process call first settles the transition state, delays, ramps and
 * filters, then runs its frames through input diffusion, the feedback loop, early reflections,
 * output diffusion and the final mix. The fade position, filter memories, detune phase and rings
 * carry over from call to call.
 */
#include "core/audio/reverb/reverb_kernel.h"

#include "core/audio/reverb/scoped_denormal_flush.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::audio {

using namespace reverb;

namespace {

// The values follow the order of the Parameter enum, so the two have to change together: the third
// entry, 80.0, is RoomMs.
constexpr std::array<double, ReverbKernel::ParameterCount> kDefaults{1.0, 0.5, 80.0, 1.0, 1.5, 2.0, 80.0, 12000.0, 1.5, 2.5};
// Largest sample rate the rings are sized for: beyond it a configuration is refused unsized.
constexpr double kMaxSampleRate = 768000.0;

// Unnormalised 8-point Walsh-Hadamard transform in natural order.
inline void hadamard(ReverbFrame &x)
{
    // Butterflies of width 1, 2 and 4 work in place. Without normalisation the energy grows
    // eightfold: eight ones become an 8 followed by seven zeros.
    for (int half = 1; half < kChannels; half *= 2) {
        for (int start = 0; start < kChannels; start += 2 * half) {
            for (int j = start; j < start + half; ++j) {
                const float a = x[j];
                const float b = x[j + half];
                x[j] = a + b;
                x[j + half] = a - b;
            }
        }
    }
}

// Delays from 0 to n need n + 1 slots, so 9600 samples give 9601.
int capacity(double samples)
{
    return static_cast<int>(std::ceil(samples)) + 1;
}

// A quantity moving linearly from its start to its end value over the transition.
struct Ramp {
    double start = 0.0;
    double slope = 0.0;

    // The position is where the transition stands at the start of the call, and the slope is per
    // sample. From 1 to 3 at position 0.5 starts at 2. A step of 0 holds the start value.
    Ramp(double from, double to, double position, double step)
        : start(from + (to - from) * position), slope(step * (to - from))
    {
    }
    float at(std::uint64_t i) const { return static_cast<float>(start + static_cast<double>(i) * slope); }
};

// The loop gain has to lie strictly between 0 and 1, since at 1 the quotient is 0 / 0. At a room
// of 100 ms the exponent is 1, the quotient is 1 and the result is just kInputGainScale.
double inputGain(double loopGain, double roomMs)
{
    return kInputGainScale * std::sqrt((1.0 - loopGain) / (1.0 - std::pow(loopGain, 100.0 / roomMs)));
}

void storeCoefficients(ReverbBiquad &filter, double b0, double b1, double b2, double a0, double a1, double a2)
{
    filter.b0 = static_cast<float>(b0 / a0);
    filter.b1 = static_cast<float>(b1 / a0);
    filter.b2 = static_cast<float>(b2 / a0);
    filter.a1 = static_cast<float>(a1 / a0);
    filter.a2 = static_cast<float>(a2 / a0);
}

struct Corner {
    double share; // of the sample rate
    double cw;
    double sw;
};

Corner corner(double hz, double sampleRate)
{
    // The upper limit keeps the corner below half the sample rate: 12000 Hz at a rate of 16000 is
    // a share of 0.75 and becomes 0.4999. The lower limit keeps the sine above zero, because the
    // shelf formulas divide by it.
    const double share = std::max(std::min(hz / sampleRate, kMaxCornerShare), kMinCornerShare);
    const double w = 2.0 * std::numbers::pi * share;
    return {share, std::cos(w), std::sin(w)};
}

} // namespace

ReverbKernel::ReverbKernel()
{
    for (int p = 0; p < ParameterCount; ++p)
        m_parameters[p] = {kDefaults[p], kDefaults[p], kDefaults[p]};
}

double ReverbKernel::decayGain(double roomMs, double rt20)
{
    // This is the loss in dB over one room length: 80 ms with an rt20 of 1 s gives -1.6 dB, a gain
    // of about 0.832.
    const float decayDb = (static_cast<float>(roomMs) * 0.001f) * (-20.0f / static_cast<float>(rt20));
    return std::pow(10.0, 0.05 * static_cast<double>(decayDb));
}

void ReverbKernel::applyConfig(const ReverbKernelConfig &config)
{
    m_config.sampleRate = config.sampleRate;
    // The channel layout is fixed whatever was asked for; configure notices a difference by
    // comparing afterwards.
    m_config.inputChannels = 2;
    m_config.outputChannels = 2;
    m_config.auxInputs.clear();
    m_config.auxOutputs.clear();
    m_config.maxBlockSize = config.maxBlockSize;

    const double rate = config.sampleRate;
    m_detuneDepthSamples = kDetuneDepthMs * 0.001 * rate;
    const double maxRoomSamples = kMaxRoomMs * 0.001 * rate;
    const int outputDiffuser2Stride = capacity(kOutputDiffuser2Scale * maxRoomSamples);
    m_inputDiffuser1.configure(kInputDiffuser1Scale, capacity(kInputDiffuser1Scale * maxRoomSamples));
    m_inputDiffuser2.configure(kInputDiffuser2Scale, capacity(kInputDiffuser2Scale * maxRoomSamples));
    // The longest feedback ratio is about 1.354, so the line needs more than one room length, plus
    // the modulation depth and the interpolation taps. At 48 kHz and 200 ms that is 13000 + 96 + 7
    // samples, within a capacity of 15457.
    m_feedbackDelay.configure(kFeedbackScale,
                              capacity(kFeedbackCapacityScale * maxRoomSamples + m_detuneDepthSamples));
    m_earlyDelay.configure(kEarlyDelayScale, outputDiffuser2Stride);
    m_outputDiffuser1.configure(kOutputDiffuser1Scale, capacity(kOutputDiffuser1Scale * maxRoomSamples));
    m_outputDiffuser2.configure(kOutputDiffuser2Scale, outputDiffuser2Stride);
}

bool ReverbKernel::configure(const ReverbKernelConfig &config)
{
    // A rate the rings cannot be sized for is refused before anything is allocated.
    if (!std::isfinite(config.sampleRate) || config.sampleRate <= 0.0 || config.sampleRate > kMaxSampleRate)
        return false;
    // The copy keeps the request intact even when the argument is a reference to this kernel's own
    // config, which applyConfig overwrites.
    const ReverbKernelConfig requested = config;
    applyConfig(config);
    if (!(m_config == requested))
        return false;
    reset();
    return true;
}

void ReverbKernel::reset()
{
    // With no transition running, the next process call finds every end point equal to its value,
    // so written parameters apply at once without a ramp. During a transition the ramps go on from
    // the old end points towards the new ones.
    for (SmoothedParameter &p : m_parameters) {
        p.from = p.to;
        p.to = p.value;
    }
    clearBuffers();
    m_firstBlock = true;
}

void ReverbKernel::clearBuffers()
{
    for (MultiChannelDelay *line : {&m_inputDiffuser1, &m_inputDiffuser2, &m_feedbackDelay, &m_earlyDelay,
                                    &m_outputDiffuser1, &m_outputDiffuser2})
        line->clear();
    for (auto *filters : {&m_lowCutFilters, &m_highCutFilters})
        for (ReverbBiquad &filter : *filters)
            filter.clear();
    for (auto *filters : {&m_lowDampShelves, &m_highDampShelves})
        for (ReverbBiquad &filter : *filters)
            filter.clear();
    m_detunePhase = 0.0;
}

void ReverbKernel::updateDelays(double roomSamples)
{
    // The seeds are fixed, so the same room yields the same delays. This first line alone among
    // the randomised ones keeps its shortest delay; the others get a channel with delay 0. Each
    // call also replaces every line's previous set.
    m_inputDiffuser1.randomizeDelays(kInputDiffuser1Seed, roomSamples, false);
    m_inputDiffuser2.randomizeDelays(kInputDiffuser2Seed, roomSamples, true);
    m_outputDiffuser1.randomizeDelays(kOutputDiffuser1Seed, roomSamples, true);
    m_outputDiffuser2.randomizeDelays(kOutputDiffuser2Seed, roomSamples, true);
    m_feedbackDelay.setDelaysFromRatios(roomSamples, kFeedbackRatios);
    m_earlyDelay.randomizeDelays(kEarlyDelaySeed, roomSamples, true);
}

// Corners and damping rates come from the written values, not the transition's end points, so a
// change reaches the filters at the next process call even while a transition runs.
void ReverbKernel::updateFilters(double loopGain)
{
    const double rate = m_config.sampleRate;
    {
        // High-pass section with a Q of 0.5: the sine stands where the usual design has sine / (2
        // Q). Its gain is 0 at zero frequency and 1 at half the sample rate.
        const Corner c = corner(m_parameters[LowCutHz].value, rate);
        for (ReverbBiquad &filter : m_lowCutFilters)
            storeCoefficients(filter, (1 + c.cw) / 2, -(1 + c.cw), (1 + c.cw) / 2, 1 + c.sw, -2 * c.cw, 1 - c.sw);
    }
    {
        // The matching low-pass, with gain 1 at zero frequency and 0 at half the sample rate.
        const Corner c = corner(m_parameters[HighCutHz].value, rate);
        for (ReverbBiquad &filter : m_highCutFilters)
            storeCoefficients(filter, (1 - c.cw) / 2, 1 - c.cw, (1 - c.cw) / 2, 1 + c.sw, -2 * c.cw, 1 - c.sw);
    }
    // Shelves whose gain at the far end is the loop gain raised to the damping rate.
    const auto shelfTerms = [&](double hz, double rateExponent, double bandwidth, Corner &c, double &a, double &beta) {
        c = corner(static_cast<float>(hz), rate);
        // The shelf acts on top of the loop gain itself. With a loop gain of 0.832 and a rate of
        // 1.5 the shelf reaches about 0.759, so the far end loses the loop gain to the power 2.5
        // per pass. The floor keeps the gain from reaching zero.
        const double gain = static_cast<float>(std::max(kMinDampGain, std::pow(loopGain, rateExponent)));
        a = std::sqrt(gain);
        // For low corners x approaches the bandwidth constant: 0.4142 makes 1 / x - x equal 2, and
        // 0.5176 makes it 1.4142, which sets how steep each shelf is.
        const double x = std::tan(std::numbers::pi * c.share * bandwidth) * (1 + c.cw) / c.sw;
        const double alpha = (c.sw / 2) * (1 / x - x);
        beta = 2 * std::sqrt(a) * alpha;
    };
    Corner c{};
    double a = 0.0, beta = 0.0;
    shelfTerms(m_parameters[LowCutHz].value + kLowDampOffsetHz, m_parameters[LowDampRate].value,
               kLowShelfBandwidth, c, a, beta);
    for (ReverbBiquad &filter : m_lowDampShelves)
        storeCoefficients(filter, a * ((a + 1) - (a - 1) * c.cw + beta), 2 * a * ((a - 1) - (a + 1) * c.cw),
                          a * ((a + 1) - (a - 1) * c.cw - beta), (a + 1) + (a - 1) * c.cw + beta,
                          -2 * ((a - 1) + (a + 1) * c.cw), (a + 1) + (a - 1) * c.cw - beta);
    // The high shelf turns at half the high cut, so 12000 Hz puts it at 6000 Hz, inside the band
    // that the output filters pass.
    shelfTerms(0.5 * m_parameters[HighCutHz].value, m_parameters[HighDampRate].value, kHighShelfBandwidth, c, a,
               beta);
    for (ReverbBiquad &filter : m_highDampShelves)
        storeCoefficients(filter, a * ((a + 1) + (a - 1) * c.cw + beta), -2 * a * ((a - 1) + (a + 1) * c.cw),
                          a * ((a + 1) + (a - 1) * c.cw - beta), (a + 1) - (a - 1) * c.cw + beta,
                          2 * ((a - 1) - (a + 1) * c.cw), (a + 1) - (a - 1) * c.cw - beta);
}

void ReverbKernel::process(const float *const inputs[2], float *const outputs[2], std::uint64_t frames)
{
    ScopedDenormalFlush flush;
    const double rate = m_config.sampleRate;
    const double transitionSamples = kTransitionSeconds * rate;
    const double p0 = m_fadePosition;
    // At 48 kHz a transition takes 960 samples. Calls of 256 frames start at 0, 0.267, 0.533 and
    // 0.8; the fourth would reach 1.067, so its step shrinks and the transition lasts 1024 frames.
    // With zero frames pEnd equals p0, which stays below 1, so the division by frames is not
    // reached.
    double pEnd = p0 + static_cast<double>(frames) / transitionSamples;
    // A transition that would pass its end in this call is stretched to end with the call.
    double step = pEnd >= 1.0 ? (1.0 - p0) / static_cast<double>(frames) : 1.0 / transitionSamples;
    // A position of exactly 0 means that no transition is running.
    if (p0 == 0.0) {
        // Values written while a transition runs wait until it has ended.
        bool changed = false;
        for (SmoothedParameter &p : m_parameters) {
            p.from = p.to;
            changed = changed || p.to != p.value;
            p.to = p.value;
        }
        if (!changed) {
            // A zero step holds each ramp at its start, which here equals its end, and selects the
            // plain reads below.
            step = 0.0;
            pEnd = 0.0;
        }
    }

    const SmoothedParameter &room = m_parameters[RoomMs];
    const double roomSamples = room.to * 0.001 * rate;
    // If a transition also starts in this call, the second update copies the fresh delays into the
    // previous set, so the first block doesn't fade from delays of an earlier setup.
    if (m_firstBlock)
        updateDelays(roomSamples);
    if (step != 0.0 && p0 == 0.0)
        updateDelays(roomSamples); // the delays in force until now become the previous set

    // Gains are worked out at both end points and ramped linearly between them, so no power or
    // square root is needed per sample.
    const double gainFrom = decayGain(room.from, m_parameters[Rt20].from);
    const double gainTo = decayGain(room.to, m_parameters[Rt20].to);
    const Ramp dry(m_parameters[Dry].from, m_parameters[Dry].to, p0, step);
    const Ramp wet(m_parameters[Wet].from, m_parameters[Wet].to, p0, step);
    const Ramp loop(gainFrom, gainTo, p0, step);
    const Ramp input(inputGain(gainFrom, room.from), inputGain(gainTo, room.to), p0, step);
    const Ramp early(kEarlyScale * m_parameters[Early].from, kEarlyScale * m_parameters[Early].to, p0, step);
    updateFilters(gainTo);
    // Cycles per sample. Dividing by the depth in samples keeps the peak pitch shift the same at
    // every sample rate. A detune of 2 and a room of 80 ms at 48 kHz give about 2.36e-6, or 0.11
    // Hz.
    const double modulationStep = kModulationRate * m_parameters[Detune].value * std::sqrt(room.value * 0.001)
                                  / m_detuneDepthSamples;
    const bool fading = step != 0.0;

    for (std::uint64_t i = 0; i < frames; ++i) {
        // Both inputs are read before either output is written, which lets the buffers be shared.
        const float xL = inputs[0][i];
        const float xR = inputs[1][i];
        const float phi = static_cast<float>(p0 + static_cast<double>(i) * step);
        const float gIn = input.at(i);
        const float l = xL * gIn;
        const float r = xR * gIn;
        // Each pair is the stereo input rotated by a further pi/8, so every pair carries the same
        // energy. A left input of 1 gives (1, 0), (0.924, -0.383), (0.707, -0.707) and (0.383,
        // -0.924).
        ReverbFrame u{l,
                      r,
                      l * kMixCos[0] + r * kMixSin[0],
                      r * kMixCos[0] - l * kMixSin[0],
                      l * kMixCos[1] + r * kMixSin[1],
                      r * kMixCos[1] - l * kMixSin[1],
                      l * kMixCos[2] + r * kMixSin[2],
                      r * kMixCos[2] - l * kMixSin[2]};

        const double theta = 2.0 * std::numbers::pi * m_detunePhase;
        const double cosTheta = std::cos(theta);
        const double sinTheta = std::sin(theta);
        const double depth = m_detuneDepthSamples;
        const double sinScale = kModulationSinScale;
        // Three sinusoids a third of a cycle apart, each staying between 0 and the depth, so
        // modulation never shortens a delay. At phase 0 and a depth of 96 they are 96, 24 and 24.
        const std::array<float, 3> modulation{
            static_cast<float>(depth * (0.5 + 0.5 * cosTheta)),
            static_cast<float>(depth * (0.5 - 0.25 * cosTheta + sinScale * sinTheta)),
            static_cast<float>(depth * (0.5 - 0.25 * cosTheta - sinScale * sinTheta))};
        m_detunePhase += modulationStep;

        // Writing first makes a delay of 0 return this sample's frame. The frame is then replaced
        // by the line's output.
        const auto pass = [&](MultiChannelDelay &line, ReverbFrame &frame) {
            line.write(frame);
            if (fading)
                line.readCrossfaded(phi, frame);
            else
                line.read(frame);
        };

        pass(m_inputDiffuser1, u);
        hadamard(u);
        pass(m_inputDiffuser2, u);
        hadamard(u);
        const ReverbFrame &diffused = u;

        // The loop is read before it is written because this output is part of what goes in. Its
        // delays therefore count from the previous sample's frame.
        ReverbFrame feedback;
        if (fading)
            m_feedbackDelay.readModulatedCrossfaded(modulation, phi, feedback);
        else
            m_feedbackDelay.readModulated(modulation, feedback);
        // Subtracting a quarter of the sum from each channel is a reflection that keeps the
        // energy: eight ones sum to 8 and each becomes -1. The decay is thus left to the shelves
        // and the loop gain.
        float sum = 0.0f;
        for (float v : feedback)
            sum += v;
        for (int k = 0; k < kChannels; ++k)
            feedback[k] = m_highDampShelves[k].process(m_lowDampShelves[k].process(feedback[k] - 0.25f * sum));

        const float gLoop = loop.at(i);
        ReverbFrame looped;
        // Moving on by three channels, which shares no factor with eight, takes a signal through
        // all the lines: 0, 3, 6, 1, 4, 7, 2, 5. A second array is needed because writing in place
        // would overwrite channels not yet read.
        for (int k = 0; k < kChannels; ++k)
            looped[(k + 3) % kChannels] = diffused[k] + gLoop * feedback[k];
        m_feedbackDelay.write(looped);

        // A copy, since the early line replaces the frame it is given.
        ReverbFrame reflections = diffused;
        pass(m_earlyDelay, reflections);
        hadamard(reflections);

        const float gEarly = early.at(i);
        ReverbFrame o;
        // The output taps the loop after the shelves but before the loop gain.
        for (int k = 0; k < kChannels; ++k)
            o[k] = feedback[k] + gEarly * reflections[k];
        pass(m_outputDiffuser1, o);
        hadamard(o);
        pass(m_outputDiffuser2, o);

        // Each pair is rotated back by the angle it was spread with, then the four pairs are added
        // up.
        float yL = o[0] + (o[2] * kMixCos[0] - o[3] * kMixSin[0]) + (o[4] * kMixCos[1] - o[5] * kMixSin[1])
                   + (o[6] * kMixCos[2] - o[7] * kMixSin[2]);
        float yR = o[1] + (o[3] * kMixCos[0] + o[2] * kMixSin[0]) + (o[5] * kMixCos[1] + o[4] * kMixSin[1])
                   + (o[7] * kMixCos[2] + o[6] * kMixSin[2]);
        // The cut filters shape the wet signal alone; the dry signal is mixed in unfiltered.
        yL = m_highCutFilters[0].process(m_lowCutFilters[0].process(yL));
        yR = m_highCutFilters[1].process(m_lowCutFilters[1].process(yR));

        const float gDry = dry.at(i);
        const float gWet = wet.at(i);
        outputs[0][i] = xL * gDry + yL * gWet;
        outputs[1][i] = xR * gDry + yR * gWet;
    }

    // Dropping whole cycles leaves the sine and cosine unchanged and stops the phase from growing
    // until small steps lose precision.
    m_detunePhase -= std::floor(m_detunePhase);
    // A finished transition returns to exactly 0, which lets the next call take over newly written
    // values.
    m_fadePosition = pEnd < 1.0 ? pEnd : 0.0;
    m_firstBlock = false;
}

} // namespace zolv::audio
