/*
 * Builds the voice changer's preset list from a table of adapted presets followed by three presets
 * written out in code. The numbers of a table row go out twice: under this program's parameter
 * names, laid over the voice changer defaults, and under their source names in the provenance
 * record. appendVoiceChangerPreset joins the parts into one entry, and withPresetValues does the
 * merging here and for the other effect types.
 */
#include "core/session/effects/voice_changer_presets.h"

#include "core/session/settings/voice_changer_schema.h"

using namespace Qt::StringLiterals;

namespace zolv::session {

namespace {

// The upstream presets these were adopted from, pinned to one commit.
const QString kUpstreamOrigin = u"SpectralShift"_s;
const QString kUpstreamLicense = u"MIT"_s;
// The same hash is part of kUpstreamSource, so the two must change together.
const QString kUpstreamCommit = u"b6ae5c2b6d2cdac27ff9e8ac5441d961bf031f45"_s;
const QString kUpstreamSource =
    u"https://github.com/SpectralShift/SpectralShift/blob/b6ae5c2b6d2cdac27ff9e8ac5441d961bf031f45/Source/Presets.h"_s;

// Rows are filled by position, so the order of these fields is the order of the table's columns; a
// field added in the middle would shift the values after it.
struct AdaptedPreset {
    const char16_t *id;
    const char16_t *name;
    const char16_t *originalName;
    double semitones;
    double cents;
    double formantSemitones;
    double formantCents;
    bool formantCompensation;
    double tonalityHz;
    double tiltDb;
    double tiltCentreHz;
    bool tiltAutomatic;
};

// The row "spectral.deep-monster" reads: pitch -12 and formants -7 semitones, compensation on,
// tonality 2000 Hz, tilt -3 dB at 200 Hz with tiltAutomatic off. The other rows have tiltAutomatic
// on.
constexpr AdaptedPreset kAdaptedPresets[] = {
    {u"spectral.default", u"默认", u"Default", 0, 0, 0, 0, true, 5000, 0, 1000, true},
    {u"spectral.subtle-brighten", u"轻度明亮", u"Subtle Brighten", 2, 0, 1, 0, false, 6000, 1.5, 1000, true},
    {u"spectral.thick-low", u"厚实声线", u"Thick Low", 7, 0, -5, 0, true, 3000, -2, 1000, true},
    {u"spectral.chipmunk", u"花栗鼠", u"Chipmunk", 12, 0, 10, 0, false, 8000, 2, 1000, true},
    {u"spectral.deep-monster", u"低沉怪兽", u"Deep Monster", -12, 0, -7, 0, true, 2000, -3, 200, false},
    {u"spectral.shimmer", u"闪耀", u"Shimmer", 5, 0, 3, 0, true, 10000, 4, 1000, true},
    {u"spectral.higher-voice", u"更高声线", u"Higher Voice", 0, 0, 4, 0, true, 6000, 1, 1000, true},
    {u"spectral.lower-voice", u"更低声线", u"Lower Voice", 0, 0, -4, 0, true, 4000, -1, 1000, true},
};

// Whole numbers are kept as JSON integers, like the defaults they replace.
QJsonValue number(double value)
{
    // The conversion cuts towards zero: 1.5 becomes 1, differs and stays a double, while -12.0
    // becomes the integer -12. The value must fit an int, as the table's largest, 10000, does.
    const int whole = int(value);
    return double(whole) == value ? QJsonValue(whole) : QJsonValue(value);
}

void appendAdaptedPreset(QJsonArray &presets, const AdaptedPreset &preset)
{
    const QJsonObject values{
        {u"semitones"_s, number(preset.semitones)},
        {u"cents"_s, number(preset.cents)},
        {u"formantSemitones"_s, number(preset.formantSemitones)},
        {u"formantCents"_s, number(preset.formantCents)},
        {u"formantCompensation"_s, preset.formantCompensation},
        {u"tonalityHz"_s, number(preset.tonalityHz)},
        {u"tiltDb"_s, number(preset.tiltDb)},
        {u"tiltCentreHz"_s, number(preset.tiltCentreHz)},
        {u"tiltAutomatic"_s, preset.tiltAutomatic},
    };
    // Flags are written as 1 and 0 here but as booleans in values. FORMANT_BASE_HZ has no column
    // in the table and no counterpart in values; it is a fixed 0.
    const QJsonObject sourceValues{
        {u"PITCH_SEMITONES"_s, number(preset.semitones)},
        {u"PITCH_CENTS"_s, number(preset.cents)},
        {u"FORMANT_SEMITONES"_s, number(preset.formantSemitones)},
        {u"FORMANT_CENTS"_s, number(preset.formantCents)},
        {u"FORMANT_COMPENSATION"_s, preset.formantCompensation ? 1 : 0},
        {u"TONALITY_HZ"_s, number(preset.tonalityHz)},
        {u"FORMANT_BASE_HZ"_s, 0},
        {u"TILT_GAIN_DB"_s, number(preset.tiltDb)},
        {u"TILT_CENTRE_HZ"_s, number(preset.tiltCentreHz)},
        {u"TILT_CENTRE_AUTO"_s, preset.tiltAutomatic ? 1 : 0},
    };
    const QJsonObject provenance{
        {u"origin"_s, kUpstreamOrigin},
        {u"license"_s, kUpstreamLicense},
        {u"commit"_s, kUpstreamCommit},
        {u"source"_s, kUpstreamSource},
        {u"sourceValues"_s, sourceValues},
        {u"formantBaseEffectiveHz"_s, 0},
        {u"audioParityVerified"_s, false},
    };
    appendVoiceChangerPreset(presets, QString::fromUtf16(preset.id), QString::fromUtf16(preset.name),
                             QString::fromUtf16(preset.originalName), u"ordinary"_s, values, provenance);
}

}  // namespace

// base is taken by value, so the caller's object stays as it was. insert replaces a member of the
// same name or adds a new one: {"a": 1, "b": 2} with {"b": 5, "c": 3} gives a 1, b 5 and c 3.
// Nested objects and arrays are replaced whole, not merged.
QJsonObject withPresetValues(QJsonObject base, const QJsonObject &values)
{
    for (auto it = values.begin(); it != values.end(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

void appendVoiceChangerPreset(QJsonArray &presets, const QString &id, const QString &name,
                              const QString &originalName, const QString &category, const QJsonObject &values,
                              const QJsonObject &provenance)
{
    presets.append(QJsonObject{
        {u"id"_s, id},
        {u"name"_s, name},
        {u"originalName"_s, originalName},
        {u"category"_s, category},
        {u"parameters"_s, withPresetValues(voiceChangerDefaults(), values)},
        {u"provenance"_s, provenance},
    });
}

// Gives eleven entries, eight from the table and then three of the program's own. Table entries do
// not name mode, so it keeps its default; the three below set it to 1.
QJsonArray voiceChangerPresets()
{
    QJsonArray presets;
    for (const AdaptedPreset &preset : kAdaptedPresets)
        appendAdaptedPreset(presets, preset);

    const QJsonObject own{{u"origin"_s, u"Zolv original"_s}};
    appendVoiceChangerPreset(presets, u"zolv.robot"_s, u"机器人"_s, u"Robot"_s, u"fun"_s,
                             QJsonObject{{u"mode"_s, 1}, {u"ringHz"_s, 90}, {u"ringMix"_s, 1},
                                         {u"highpassHz"_s, 180}, {u"lowpassHz"_s, 5000}},
                             own);
    appendVoiceChangerPreset(presets, u"zolv.metal-radio"_s, u"金属电台"_s, u"Metal Radio"_s, u"fun"_s,
                             QJsonObject{{u"mode"_s, 1}, {u"ringHz"_s, 180}, {u"ringMix"_s, 0.75},
                                         {u"highpassHz"_s, 300}, {u"lowpassHz"_s, 3500}, {u"tiltDb"_s, 2}},
                             own);
    // highpassHz and lowpassHz are not named, unlike in the two presets above, so they keep their
    // defaults.
    appendVoiceChangerPreset(presets, u"zolv.alien"_s, u"外星来客"_s, u"Alien"_s, u"fun"_s,
                             QJsonObject{{u"mode"_s, 1}, {u"semitones"_s, 5}, {u"formantSemitones"_s, -4},
                                         {u"ringHz"_s, 47}, {u"ringMix"_s, 0.45}},
                             own);
    return presets;
}

}  // namespace zolv::session
