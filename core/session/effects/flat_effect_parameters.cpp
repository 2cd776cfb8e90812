/*
 * Checks the parameter objects of five effect types and writes their values into the matching part
 * of spec. In each function a chain of reader calls names a member, its range and its target, and
 * passed() gives the combined verdict. Pitch correction and adaptive EQ then check their array
 * members, and soft clip adds a rule on the oversampling factor. One message per function covers
 * whichever rule failed.
 */
#include "core/session/effects/effect_parameter_families.h"

#include <QJsonArray>
#include <QLatin1StringView>

namespace zolv::session {

bool validateTransformParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error)
{
    VoiceTransformSettings &transform = spec.transform;
    // Set before the checks, so it stays true on refusal too; nothing here turns it back, since
    // callers discard a refused record.
    transform.enabled = true;
    const bool passed = MemberReader(parameters)
                            .number("semitones", -12.0, 12.0, transform.semitones)
                            .number("formantSemitones", -12.0, 12.0, transform.formantSemitones)
                            .number("color", -1.0, 1.0, transform.color)
                            .number("grain", 0.0, 1.0, transform.grain)
                            .number("width", 0.0, 2.0, transform.width)
                            .number("strength", 0.0, 1.0, transform.strength)
                            .number("wet", 0.0, 1.0, transform.wet)
                            .number("outputDb", -24.0, 12.0, transform.outputDb)
                            .passed();
    return passed || refuse(error, QStringLiteral("人声变形参数类型或范围无效"));
}

// Works in three stages, each entered only if the one before passed: the flat members, the notes
// array, then the rule that ties scale and notes together. The last stage reads pitch as a whole,
// so scale and notes must be written before it.
bool validatePitchParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error)
{
    PitchCorrectionSettings &pitch = spec.pitch;
    pitch.enabled = true;
    // Read through a local and copied after the chain. The copy is made on refusal as well, and
    // the starting value keeps it defined if the member is not read.
    std::int32_t scale = PitchScaleChromatic;
    bool passed = MemberReader(parameters)
                      .flag("preserveFormants", pitch.preserveFormants)
                      .integer("key", 0, kPitchClassCount - 1, pitch.key)
                      .integer("scale", PitchScaleChromatic, PitchScaleCustom, scale)
                      .number("referenceHz", 430.0, 450.0, pitch.referenceHz)
                      .number("speedMs", 0.0, 500.0, pitch.speedMs)
                      .number("strength", 0.0, 1.0, pitch.strength)
                      .number("hysteresisCents", 0.0, 100.0, pitch.hysteresisCents)
                      .number("toleranceCents", 0.0, 100.0, pitch.toleranceCents)
                      .number("minConfidence", 0.0, 1.0, pitch.minConfidence)
                      .passed();
    pitch.scale = scale;
    if (passed) {
        const QJsonValue value = parameters.value(QLatin1StringView("notes"));
        const QJsonArray notes = value.toArray();
        // The same number as lower and upper bound asks for exactly kPitchClassCount elements.
        // toArray turns a value of another type into an empty array, so the test is made on value
        // itself.
        const bool shaped = isArrayOfSize(value, kPitchClassCount, kPitchClassCount);
        // The read stands left of && in the loop, so a failed element does not stop the later
        // ones: with a bad element at index 3, index 4 onwards is still read and the result stays
        // false.
        passed = shaped;
        // Every element is visited; a non-boolean one fails the member.
        for (qsizetype note = 0; shaped && note < kPitchClassCount; ++note)
            passed = readBoolParameter(notes.at(note), pitch.notes[note]) && passed;
    }
    // The voice transform's own check refuses what is left: a custom scale without any note.
    passed = passed && VoiceTransformSettings::isValid(VoiceTransformSettings{}, pitch);
    return passed || refuse(error, QStringLiteral("音高校正参数、十二音级或自定义音阶无效"));
}

bool validateStereoParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error)
{
    StereoSettings &stereo = spec.stereo;
    std::int32_t mode = 0;
    // The upper bound follows kStereoModeMaximum, so raising that constant widens what is accepted
    // here.
    const bool passed = MemberReader(parameters)
                            .integer("mode", 0, static_cast<std::int32_t>(kStereoModeMaximum), mode)
                            .flag("swap", stereo.swap)
                            .flag("invertLeft", stereo.invertLeft)
                            .flag("invertRight", stereo.invertRight)
                            .number("width", 0.0, 2.0, stereo.width)
                            .number("outputDb", -24.0, 12.0, stereo.outputDb)
                            .passed();
    stereo.mode = mode;
    return passed || refuse(error, QStringLiteral("立体声参数类型或范围无效"));
}

bool validateSoftClipParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error)
{
    SoftClipSettings &softClip = spec.softClip;
    // The range 1 to 8 is a first filter. The helper after && is reached only when the whole chain
    // passed: 9 already fails in the chain, while a factor within the range still needs the
    // helper's consent.
    const bool passed = MemberReader(parameters)
                            .number("driveDb", -24.0, 36.0, softClip.driveDb)
                            .number("ceilingDb", -24.0, 0.0, softClip.ceilingDb)
                            .number("knee", 0.0, 1.0, softClip.knee)
                            .number("wet", 0.0, 1.0, softClip.wet)
                            .number("outputDb", -24.0, 12.0, softClip.outputDb)
                            .integer("oversample", 1, 8, softClip.oversample)
                            .passed()
        && isValidSoftClipOversample(softClip.oversample);
    return passed || refuse(error, QStringLiteral("软削波参数或过采样倍数无效"));
}

bool validateAdaptiveEqParameters(const QJsonObject &parameters, EffectNodeSpec &spec, QString &error)
{
    AdaptiveEqSettings &adaptiveEq = spec.adaptiveEq;
    std::int32_t target = 0;
    bool passed = MemberReader(parameters)
                      .flag("freeze", adaptiveEq.freeze)
                      .flag("matchLevel", adaptiveEq.matchLevel)
                      .integer("target", 0, static_cast<std::int32_t>(kAdaptiveEqTargetMaximum), target)
                      .number("strength", 0.0, 1.0, adaptiveEq.strength)
                      .number("learnSeconds", 0.1, 60.0, adaptiveEq.learnSeconds)
                      .passed();
    adaptiveEq.target = target;
    // The two arrays are parallel: the same index in bands and targetDb describes the same band.
    // Both must have kAdaptiveEqBandCount elements before the loop starts, and one wrong length
    // refuses the record without touching either native array.
    if (passed) {
        const QJsonValue bandsValue = parameters.value(QLatin1StringView("bands"));
        const QJsonValue levelsValue = parameters.value(QLatin1StringView("targetDb"));
        const QJsonArray bands = bandsValue.toArray();
        const QJsonArray levels = levelsValue.toArray();
        const bool shaped = isArrayOfSize(bandsValue, kAdaptiveEqBandCount, kAdaptiveEqBandCount)
            && isArrayOfSize(levelsValue, kAdaptiveEqBandCount, kAdaptiveEqBandCount);
        passed = shaped;
        // Every band is visited; its level is read only when its flag passed.
        for (int band = 0; shaped && band < kAdaptiveEqBandCount; ++band) {
            // When the flag is refused, && skips the level, and targetDb of that band keeps its
            // earlier value.
            const bool bandPassed = readBoolParameter(bands.at(band), adaptiveEq.bands[band])
                && readNumberParameter(levels.at(band), -60.0, 20.0, adaptiveEq.targetDb[band]);
            passed = bandPassed && passed;
        }
    }
    return passed || refuse(error, QStringLiteral("自适应均衡参数或目标曲线无效"));
}

} // namespace zolv::session
