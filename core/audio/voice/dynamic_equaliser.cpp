/*
 * Runs a stereo signal through a series of filter bands whose gain can follow the level of their
 * own input. A design step turns settings into target coefficients, and the per-frame step glides
 * the running filters towards them, follows the detectors and blends in each band. Changes of
 * shape or slope are crossfaded, as a glide between unlike filters is avoided. Rest marks record
 * the glide fraction under which nothing moved any more, which lets later frames skip work; code
 * that moves a target has to drop the matching mark.
 */
#include "core/audio/voice/dynamic_equaliser.h"

#include "core/audio/voice/biquad_design.h"
#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace zolv::audio {

namespace {

using session::VoiceChainSettings;

constexpr float kMoving = std::numeric_limits<float>::quiet_NaN(); // a rest fraction no fraction equals

// The detector listens where the band acts: below a low shelf's frequency, above a high shelf's,
// and around the centre for the other shapes.
int detectorShape(std::int32_t bandType) noexcept
{
    if (bandType == BiquadLowShelf)
        return BiquadLowPass;
    if (bandType == BiquadHighShelf)
        return BiquadHighPass;
    return BiquadBandPass;
}

void designBand(EqBand& band, const VoiceChainSettings& settings, int index, int sampleRate) noexcept
{
    const std::int32_t type = settings.eqType[index];
    const std::int32_t slope = settings.eqSlope[index];
    const float fs = static_cast<float>(sampleRate);

    // Frequency, Q and gain are left out of this test on purpose: changes to them glide from the
    // current coefficients without a crossfade.
    const bool changed = type != band.designedType || slope != band.designedSlope;
    if (changed) {
        // The copy must come before the sections are redesigned below. It takes the filter states
        // along, so the old sound continues through the fade. A second change during a fade starts
        // a new one from the sections running at that moment.
        band.outgoing = band.sections;
        band.outgoingActiveSections = band.activeSections;
        band.crossfadeFrames = kEqCrossfadeFrames;
        band.designedType = type;
        band.designedSlope = slope;
    }

    // The attack and release coefficients are the share of the distance kept per frame, while
    // `detectorCoeff` is the share covered per frame; see their use in followBandLevel.
    band.attackCoeff = timeConstantCoefficient(settings.eqAttackMs[index], fs);
    band.releaseCoeff = timeConstantCoefficient(settings.eqReleaseMs[index], fs);
    band.detectorCoeff = 1.0f - std::exp(-1.0f / (kEqDetectorSmoothingSeconds * fs));

    const double hz = settings.eqHz[index];
    const double q = settings.eqQ[index];
    computeBiquadCoefficients(band.detector.target, detectorShape(type), hz, q, 0.0, sampleRate);

    // Includes the present dynamic offset, so a settings change during a reduction does not send
    // the gain back to its static value.
    const double gainDb = settings.eqDb[index] + band.dynamicOffsetDb;
    const int count = bandSectionCount(type, slope);
    // Sections past the cascade are pass-through from now on (a change of shape or slope snaps
    // them); those still gliding towards pass-through keep running.
    std::int32_t active = 0;
    // A cut with slope 24 gets two sections with staggered Q and two identity ones; a count of 0
    // makes the whole band pass-through.
    for (int k = 0; k < kEqSectionsPerBand; ++k) {
        BiquadSection& section = band.sections[k];
        if (count >= 2 && k < count)
            computeBiquadCoefficients(section.target, type, hz, cascadeSectionQ(settings.eqQ[index], count, k),
                                      gainDb, sampleRate);
        else if (count == 1 && k == 0)
            computeBiquadCoefficients(section.target, type, hz, q, gainDb, sampleRate);
        else
            section.target = kIdentityBiquad;
        if (changed) {
            snapBiquadSection(section);
            clearBiquadStates(section);
        }
        // Counts up to the last section that is, or is heading for, something other than identity.
        // Testing the target alone would cut off a section still gliding out.
        if (section.current != kIdentityBiquad || section.target != kIdentityBiquad)
            active = k + 1;
    }
    band.activeSections = active;
    band.sectionsRestFraction = band.detectorRestFraction = kMoving;
}

// A pass-through section returns its input unchanged, so the sections past `active` are skipped.
double runCascade(SectionCascade& cascade, std::int32_t active, double x, int channel) noexcept
{
    for (std::int32_t k = 0; k < active; ++k)
        x = processBiquadSection(cascade[k], x, channel);
    return x;
}

// Sections resting at pass-through coefficients with zero states return x + 0 for a finite x
// and keep their states at zero, exactly as running them would; a non-finite x gives 0.
bool cascadeIdle(const SectionCascade& cascade, std::int32_t active) noexcept
{
    // Looks at the states only; the caller has to check the coefficients through `passesAtRest`.
    for (std::int32_t k = 0; k < active; ++k) {
        const BiquadSection& section = cascade[k];
        if (section.s1[0] != 0.0 || section.s1[1] != 0.0 || section.s2[0] != 0.0 || section.s2[1] != 0.0)
            return false;
    }
    return true;
}

// Glides the band's sections unless they rest; notes whether the resting ones pass unchanged.
void glideBandSections(EqBand& band, float fraction) noexcept
{
    bool resting = true;
    for (std::int32_t k = 0; k < band.activeSections; ++k) {
        // Each section gets its own copy of the mark, so the call cannot alter the band's mark
        // before the later sections have read it.
        float sectionRest = band.sectionsRestFraction;
        // The call stands left of `&&` so that every section glides, even after an earlier one was
        // found moving.
        resting = glideBiquadSectionUnlessResting(band.sections[k], fraction, sectionRest) && resting;
    }
    if (!resting || fraction == band.sectionsRestFraction)
        return;
    band.sectionsRestFraction = fraction;
    // std::all_of is true for an empty range, so the count is tested first; processEqStage handles
    // a band without sections separately. The flag is not cleared when sections move again, so it
    // counts only while `sectionsRestFraction` equals the current fraction.
    band.passesAtRest = band.activeSections > 0 && std::all_of(band.sections.begin(), band.sections.begin() + band.activeSections,
                                    [](const BiquadSection& section) { return passesUnchanged(section.current); });
}

// Detector, envelope and dynamic gain offset of one band for this frame.
void followBandLevel(EqBand& band, const VoiceChainSettings& settings, int index, float left,
                     float right) noexcept
{
    const float detectedLeft = static_cast<float>(processBiquadSection(band.detector, left, 0));
    const float detectedRight = static_cast<float>(processBiquadSection(band.detector, right, 1));
    // The louder channel drives one offset for both, so left and right get the same gain change.
    const float power = std::max(detectedLeft * detectedLeft, detectedRight * detectedRight);
    band.detectorPower += (power - band.detectorPower) * band.detectorCoeff;
    const float level = 10.0f * std::log10(std::max(kPowerFloor, band.detectorPower));

    float target = 0.0f;
    if (settings.eqDynamic[index] && settings.eqBandEnabled[index]) {
        const float over = std::max(level - settings.eqThresholdDb[index], 0.0f);
        // At ratio 4, a level 8 dB over the threshold asks for 6 dB. A range of -12 then gives a
        // target of -6, a range of -4 limits it to -4, and a positive range boosts instead.
        const float reduction = (1.0f - 1.0f / settings.eqRatio[index]) * over;
        const float range = settings.eqRangeDb[index];
        target = std::copysign(std::min(reduction, std::fabs(range)), range);
    }
    // Magnitudes are compared so that attack means moving away from 0 dB for boosting bands as
    // well as cutting ones.
    const float k = std::fabs(target) > std::fabs(band.dynamicOffsetDb) ? band.attackCoeff
                                                                          : band.releaseCoeff;
    band.dynamicOffsetDb = target + (band.dynamicOffsetDb - target) * k;
}

} // namespace

void designEqBands(DynamicEqualiser& equaliser, const VoiceChainSettings& settings, int sampleRate) noexcept
{
    equaliser.idleFraction = kMoving;
    for (int i = 0; i < session::kEqualizerBandCount; ++i)
        designBand(equaliser.bands[i], settings, i, sampleRate);
}

void resetDynamicEqualiser(DynamicEqualiser& equaliser, const VoiceChainSettings& settings,
                           int sampleRate) noexcept
{
    for (EqBand& band : equaliser.bands) {
        for (BiquadSection& section : band.sections)
            clearBiquadStates(section);
        for (BiquadSection& section : band.outgoing)
            clearBiquadStates(section);
        clearBiquadStates(band.detector);
        // Has to be cleared before the design below, which adds the offset to the band gain.
        band.dynamicOffsetDb = 0.0f;
        band.detectorPower = 0.0f;
        band.crossfadeFrames = 0;
    }
    designEqBands(equaliser, settings, sampleRate);
    for (EqBand& band : equaliser.bands) {
        // designBand snaps sections only on a change of shape or slope, and the detector not at
        // all, so both are snapped here.
        for (BiquadSection& section : band.sections)
            snapBiquadSection(section);
        snapBiquadSection(band.detector);
        band.outgoing = band.sections;
        band.outgoingActiveSections = band.activeSections;
        // The design may have started a crossfade; between identical filters it changes nothing.
        band.crossfadeFrames = 0;
    }
    equaliser.frameCounter = 0;
}

namespace {

// Whether a frame with finite samples leaves every band as it is and passes x + 0.
bool idle(const DynamicEqualiser& equaliser, const VoiceChainSettings& settings, float fraction) noexcept
{
    // The dynamic switches are tested directly because turning one on must start its level
    // follower at the next frame. The stage fade needs no test: where a band returns its input,
    // any share of it gives the same result.
    return fraction == equaliser.idleFraction && settings.eqBandEnabled == equaliser.idleEnabled
        && std::none_of(settings.eqDynamic.begin(), settings.eqDynamic.end(), [](bool on) { return on; });
}

} // namespace

std::size_t passIdleEqFrames(DynamicEqualiser& equaliser, const VoiceChainSettings& settings, float* left,
                             float* right, std::size_t frames, float fraction) noexcept
{
    if (!idle(equaliser, settings, fraction))
        return 0;
    std::size_t passed = 0;
    // Stops at the first frame with a non-finite sample and leaves it unprocessed for the full
    // path.
    for (; passed < frames && std::isfinite(left[passed]) && std::isfinite(right[passed]); ++passed) {
        // Adding zero turns -0 into +0, as the full path does.
        left[passed] += 0.0f;
        right[passed] += 0.0f;
    }
    // Keeps the redesign frames on the same schedule as if each frame had been processed singly.
    equaliser.frameCounter += static_cast<std::uint32_t>(passed);
    return passed;
}

void processEqStage(DynamicEqualiser& equaliser, const VoiceChainSettings& settings, float& leftInOut,
                    float& rightInOut, int sampleRate, float fraction) noexcept
{
    float left = leftInOut, right = rightInOut; // locals: the band stores cannot alias them
    if (idle(equaliser, settings, fraction) && std::isfinite(left) && std::isfinite(right)) {
        // Every band would pass x + 0 (its glides and fades stand still, its states stay zero).
        ++equaliser.frameCounter;
        leftInOut = left + 0.0f;
        rightInOut = right + 0.0f;
        return;
    }
    bool allIdle = true;
    // Dynamic bands refresh their coefficients only on these frames, and the per-frame glide
    // bridges the steps between them.
    const bool redesignFrame = (equaliser.frameCounter & kEqRedesignIntervalMask) == 0;
    for (int i = 0; i < session::kEqualizerBandCount; ++i) {
        EqBand& band = equaliser.bands[i];
        const float enableFade = band.enableFade;
        band.enableFade += ((settings.eqBandEnabled[i] ? 1.0f : 0.0f) - band.enableFade) * fraction;
        const bool detectorResting =
            glideBiquadSectionUnlessResting(band.detector, fraction, band.detectorRestFraction);

        // A band just switched off stays in this path until its offset has decayed close to 0 dB.
        const bool dynamic = settings.eqDynamic[i] || std::fabs(band.dynamicOffsetDb) > kEqOffsetActiveDb;
        if (dynamic) {
            followBandLevel(band, settings, i, left, right);
            // Only the first section takes the moving gain; types above the limit keep the targets
            // from designBand. Dropping the rest mark lets the glide below pick up the new target
            // in this same frame.
            if (redesignFrame && settings.eqType[i] <= kEqMaxDynamicType) {
                computeBiquadCoefficients(band.sections[0].target, settings.eqType[i], settings.eqHz[i],
                                          settings.eqQ[i], settings.eqDb[i] + band.dynamicOffsetDb,
                                          sampleRate);
                band.sectionsRestFraction = kMoving;
            }
        }

        glideBandSections(band, fraction);
        const bool crossfading = band.crossfadeFrames > 0;
        const bool idle = band.passesAtRest && fraction == band.sectionsRestFraction && !crossfading
            && cascadeIdle(band.sections, band.activeSections);
        // With 256 fade frames the weight is 0 on the first frame, 0.5 with 128 left and 255/256
        // on the last.
        const float weight = crossfading
            ? 1.0f - static_cast<float>(band.crossfadeFrames) / static_cast<float>(kEqCrossfadeFrames)
            : 1.0f;
        // The filters run even at share 0, so a band that is switched on fades in with settled
        // states.
        const float share = band.enableFade * equaliser.stageFade;
        const auto filter = [&](float x, int channel) {
            float y;
            if (idle)
                y = std::isfinite(x) ? x + 0.0f : 0.0f;
            else
                y = static_cast<float>(runCascade(band.sections, band.activeSections, x, channel));
            if (crossfading) {
                // The outgoing sections are not glided; they keep the coefficients they had at the
                // switch.
                const float previous = static_cast<float>(runCascade(band.outgoing, band.outgoingActiveSections, x, channel));
                y = previous + (y - previous) * weight;
            }
            return x + (y - x) * share;
        };
        left = filter(left, 0);
        right = filter(right, 1);
        if (band.crossfadeFrames > 0)
            --band.crossfadeFrames;
        // A band without sections passes through as well.
        const bool passes = idle || (band.activeSections == 0 && !crossfading);
        // One band that still filters, fades, glides or follows a level keeps the whole equaliser
        // on the full path for the next frame.
        allIdle = allIdle && passes && !dynamic && detectorResting && band.enableFade == enableFade;
    }
    equaliser.idleFraction = allIdle ? fraction : kMoving;
    equaliser.idleEnabled = settings.eqBandEnabled;
    ++equaliser.frameCounter;
    leftInOut = left;
    rightInOut = right;
}

} // namespace zolv::audio
