/*
 * Builds the preset list of one effect type by laying a few chosen values over the type's complete
 * module defaults. builtinEffectPresets appends the plain defaults first, then walks one shared
 * table in row order and appends the rows whose type matches; "voicechanger" takes another path
 * and returns a list built elsewhere. The table is filled on first use and only read after that,
 * so concurrent calls share nothing they can change.
 */
#include "core/session/effects/effect_presets.h"

#include "core/session/modules/module_parameter_defaults.h"
#include "core/session/effects/voice_changer_presets.h"

using namespace Qt::StringLiterals;

namespace zolv::session {

namespace {

// One table row. The pointers refer to string literals, which live as long as the program, so a
// row owns no text. values is a partial object: a member it leaves out keeps the type's default.
struct FactoryPreset {
    const char16_t *typeId;
    const char16_t *name;
    QJsonObject values;
};

// Positions 1, 2, ... of each type, in order; position 0 is always the defaults.
const QList<FactoryPreset> &factoryPresets()
{
    // A local static is built once, on the first call, and C++ makes that construction
    // thread-safe. Positions count within a type, not over the whole table: the four "reverb" rows
    // are 1 to 4, so a row put before the first of them would shift all four. An array member
    // replaces the default array as a whole, so eqDb lists six elements although three of them are
    // 0.
    static const QList<FactoryPreset> presets{
        {u"denoise", u"保守唱歌",
         {{u"mode"_s, 1}, {u"strength"_s, 0.5}, {u"preserveNatural"_s, true}, {u"preserveHigh"_s, true}}},
        {u"denoise", u"轻度讲话降噪",
         {{u"mode"_s, 0}, {u"strength"_s, 0.5}, {u"preserveNatural"_s, true}, {u"preserveHigh"_s, false}}},
        {u"denoise", u"环境降噪（讲话）",
         {{u"mode"_s, 0}, {u"strength"_s, 1}, {u"preserveNatural"_s, true}, {u"preserveHigh"_s, false}}},
        {u"resonance", u"轻度共振控制", {{u"strength"_s, 1.5}, {u"attackMs"_s, 8}, {u"releaseMs"_s, 180}}},
        {u"resonance", u"较强窄峰控制",
         {{u"strength"_s, 6}, {u"sharpness"_s, 7}, {u"selectivity"_s, 7}, {u"releaseMs"_s, 150}}},
        {u"expander", u"轻度环境衰减",
         {{u"gateThresholdDb"_s, -55}, {u"gateRatio"_s, 2}, {u"gateRangeDb"_s, 15}, {u"gateAttackMs"_s, 10},
          {u"gateHoldMs"_s, 120}, {u"gateReleaseMs"_s, 250}}},
        {u"expander", u"较强空闲衰减",
         {{u"gateThresholdDb"_s, -45}, {u"gateRatio"_s, 6}, {u"gateRangeDb"_s, 40}, {u"gateHoldMs"_s, 180},
          {u"gateReleaseMs"_s, 350}}},
        {u"equalizer", u"80 Hz 低切",
         {{u"eqType"_s, QJsonArray{3, 0, 0, 0, 0, 0}}, {u"eqSlope"_s, QJsonArray{24, 12, 12, 12, 12, 12}}}},
        {u"equalizer", u"轻度清晰度", {{u"eqDb"_s, QJsonArray{0, -2, 0, 0, 2, 1}}}},
        {u"compressor", u"轻压缩 2:1",
         {{u"thresholdDb"_s, -18}, {u"ratio"_s, 2}, {u"attackMs"_s, 20}, {u"releaseMs"_s, 180}, {u"kneeDb"_s, 9}}},
        {u"compressor", u"快速控制 4:1",
         {{u"thresholdDb"_s, -18}, {u"ratio"_s, 4}, {u"attackMs"_s, 3}, {u"releaseMs"_s, 100}, {u"kneeDb"_s, 3}}},
        {u"deesser", u"温和分频",
         {{u"deessMode"_s, 0}, {u"deessThresholdDb"_s, -12}, {u"deessRangeDb"_s, 6}, {u"deessAmount"_s, 0.5},
          {u"deessRelative"_s, true}}},
        {u"deesser", u"全频短促控制",
         {{u"deessMode"_s, 1}, {u"deessThresholdDb"_s, -10}, {u"deessRangeDb"_s, 4}, {u"deessAmount"_s, 0.5},
          {u"deessRelative"_s, true}}},
        {u"reverb", u"短房间",
         {{u"reverbSeconds"_s, 0.4}, {u"preDelayMs"_s, 8}, {u"reverbMix"_s, 0.12}, {u"reverbRoomSize"_s, 0.3}}},
        {u"reverb", u"宽阔调制空间",
         {{u"reverbSeconds"_s, 2.5}, {u"preDelayMs"_s, 35}, {u"reverbMix"_s, 0.2}, {u"reverbWidth"_s, 1.3},
          {u"reverbModDepthMs"_s, 0.3}, {u"reverbModRateHz"_s, 0.3}}},
        {u"reverb", u"板式风格",
         {{u"reverbSeconds"_s, 1.8}, {u"preDelayMs"_s, 20}, {u"reverbRoomSize"_s, 0.4}, {u"reverbDiffusion"_s, 0.95},
          {u"reverbDampingHz"_s, 9000}, {u"reverbLowCutHz"_s, 180}, {u"reverbHighCutHz"_s, 14000},
          {u"reverbEarlyMix"_s, 0.05}, {u"reverbWidth"_s, 1.2}, {u"reverbModDepthMs"_s, 0.15},
          {u"reverbModRateHz"_s, 0.7}, {u"reverbMix"_s, 0.18}}},
        {u"reverb", u"大厅",
         {{u"reverbSeconds"_s, 3}, {u"preDelayMs"_s, 35}, {u"reverbRoomSize"_s, 0.9}, {u"reverbDiffusion"_s, 0.8},
          {u"reverbDampingHz"_s, 5500}, {u"reverbLowCutHz"_s, 100}, {u"reverbHighCutHz"_s, 10000},
          {u"reverbEarlyMix"_s, 0.15}, {u"reverbWidth"_s, 1.5}, {u"reverbModDepthMs"_s, 0.25},
          {u"reverbModRateHz"_s, 0.25}, {u"reverbMix"_s, 0.2}}},
        {u"stereo", u"左声道复制", {{u"mode"_s, 2}}},
        {u"stereo", u"单声道合并", {{u"mode"_s, 1}}},
        {u"stereo", u"宽度 125%", {{u"width"_s, 1.25}}},
        {u"softclip", u"温和驱动 6 dB",
         {{u"driveDb"_s, 6}, {u"outputDb"_s, -6}, {u"ceilingDb"_s, -1}, {u"knee"_s, 0.5}}},
        {u"softclip", u"强驱动 12 dB",
         {{u"driveDb"_s, 12}, {u"outputDb"_s, -9}, {u"ceilingDb"_s, -1}, {u"knee"_s, 0.8}, {u"oversample"_s, 8}}},
        {u"adaptiveeq", u"流行目标", {{u"target"_s, 1}, {u"strength"_s, 0.6}}},
        {u"adaptiveeq", u"电台目标", {{u"target"_s, 2}, {u"strength"_s, 0.6}}},
        {u"transform", u"低沉角色", {{u"semitones"_s, -4}, {u"formantSemitones"_s, -3}, {u"color"_s, -0.4}}},
        {u"transform", u"明亮角色", {{u"semitones"_s, 3}, {u"formantSemitones"_s, 3}, {u"color"_s, 0.35}}},
        {u"transform", u"粗粝角色",
         {{u"semitones"_s, -2}, {u"formantSemitones"_s, -1}, {u"grain"_s, 0.65}, {u"color"_s, -0.2}}},
        {u"pitch", u"自然 C 大调",
         {{u"scale"_s, 1}, {u"speedMs"_s, 120}, {u"strength"_s, 0.6}, {u"hysteresisCents"_s, 12},
          {u"toleranceCents"_s, 15}}},
        {u"pitch", u"快速 C 大调",
         {{u"scale"_s, 1}, {u"speedMs"_s, 0}, {u"strength"_s, 1}, {u"hysteresisCents"_s, 8}, {u"toleranceCents"_s, 0}}},
        {u"pitch", u"轻度半音校正", {{u"speedMs"_s, 60}, {u"strength"_s, 0.5}, {u"toleranceCents"_s, 12}}},
    };
    return presets;
}

}  // namespace

// The result is a complete parameter object even when values names a single member, as {"width":
// 1.25} does for "stereo"; empty values give the defaults themselves. Names are not checked
// against the type, so a misspelt one would be added as an extra member.
void appendFactoryPreset(QJsonArray &presets, const QString &typeId, const QString &name, const QJsonObject &values)
{
    presets.append(QJsonObject{
        {u"name"_s, name},
        {u"parameters"_s, withPresetValues(defaultModuleParameters(typeId), values)},
    });
}

QJsonArray builtinEffectPresets(const QString &typeId)
{
    // These entries carry more than name and parameters, such as id, category and provenance, and
    // get no "默认参数" entry in front, so the table and the loop below do not apply.
    if (typeId == u"voicechanger")
        return voiceChangerPresets();
    QJsonArray presets;
    // Appended before the loop so that it takes position 0 even for a type without rows. For
    // "stereo" the result has four entries: the defaults, mode 2, mode 1 and width 1.25.
    appendFactoryPreset(presets, typeId, u"默认参数"_s, {});
    for (const FactoryPreset &preset : factoryPresets()) {
        // The view makes this a comparison of text, exact and case-sensitive, not of pointers.
        if (typeId == QStringView(preset.typeId))
            appendFactoryPreset(presets, typeId, QString::fromUtf16(preset.name), preset.values);
    }
    return presets;
}

}  // namespace zolv::session
