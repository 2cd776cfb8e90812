/*
 * Builds the parameter descriptors of an effect type by joining two sources: the default values of
 * its module, which decide what keys appear, and range tables, which add bounds and units to them.
 * The ranges are first collected in one object, the common rows before the rows of the type, so
 * that a later row of the same key wins. Special cases for single parameters are then applied to
 * the joined result. The tables only describe; no value is checked or clamped here.
 */
#include "core/session/effects/builtin_effect_parameters.h"

#include "core/session/modules/module_parameter_defaults.h"
#include "core/session/settings/voice_changer_schema.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

namespace zolv::session {

namespace {

// Key and unit are zero-terminated UTF-16 literals, which lets the tables be constexpr; addRows
// turns them into QString. An empty unit is still written to the descriptor, as an empty string.
struct RangeRow {
    const char16_t *key;
    double min;
    double max;
    const char16_t *unit;
};

// Rows shared by every built-in type, in table order.
constexpr RangeRow kCommonRanges[] = {
    // Gate
    {u"gateThresholdDb", -80, 0, u"dB"},
    {u"gateRatio", 1, 10, u""},
    {u"gateRangeDb", 0, 60, u"dB"},
    {u"gateKneeDb", 0, 24, u"dB"},
    {u"gateAttackMs", 0.1, 100, u"ms"},
    {u"gateHoldMs", 0, 500, u"ms"},
    {u"gateReleaseMs", 10, 2000, u"ms"},
    {u"gateHysteresisDb", 0, 12, u"dB"},
    {u"gateSidechainHPHz", 0, 1000, u"Hz"},
    {u"gateSidechainLPHz", 1000, 21600, u"Hz"},
    // Equaliser
    {u"eqDb", -18, 18, u"dB"},
    {u"eqHz", 20, 21600, u"Hz"},
    {u"eqQ", 0.1, 18, u""},
    {u"eqType", 0, 5, u""},
    {u"eqSlope", 12, 48, u"dB/oct"},
    {u"eqThresholdDb", -60, 0, u"dB"},
    {u"eqRangeDb", -18, 18, u"dB"},
    {u"eqRatio", 1, 20, u""},
    {u"eqAttackMs", 0.1, 200, u"ms"},
    {u"eqReleaseMs", 10, 3000, u"ms"},
    // Compressor
    {u"thresholdDb", -60, 0, u"dB"},
    {u"ratio", 1, 20, u""},
    {u"attackMs", 0.1, 200, u"ms"},
    {u"releaseMs", 10, 2000, u"ms"},
    {u"kneeDb", 0, 24, u"dB"},
    {u"makeupGain", 0.06309573444801933, 15.848931924611133, u"linear"},  // -24 dB to +24 dB
    {u"compressorDetector", 0, 1, u""},
    {u"compressorRmsMs", 1, 100, u"ms"},
    {u"compressorSidechainHPHz", 0, 1000, u"Hz"},
    {u"compressorMix", 0, 1, u""},
    // De-esser
    {u"deessAmount", 0, 1, u""},
    {u"deessHz", 1000, 21600, u"Hz"},
    {u"deessMode", 0, 1, u""},
    {u"deessBandwidthOct", 0.1, 4, u"oct"},
    {u"deessThresholdDb", -60, 0, u"dB"},
    {u"deessRangeDb", 0, 30, u"dB"},
    {u"deessRatio", 1, 20, u""},
    {u"deessAttackMs", 0.1, 50, u"ms"},
    {u"deessReleaseMs", 10, 1000, u"ms"},
    // Reverb
    {u"reverbMix", 0, 1, u""},
    {u"reverbSeconds", 0.1, 10, u"s"},
    {u"preDelayMs", 0, 200, u"ms"},
    {u"reverbRoomSize", 0.1, 1, u""},
    {u"reverbDiffusion", 0, 1, u""},
    {u"reverbDampingHz", 500, 18000, u"Hz"},
    {u"reverbLowCutHz", 20, 1000, u"Hz"},
    {u"reverbHighCutHz", 1000, 21600, u"Hz"},
    {u"reverbEarlyMix", 0, 1, u""},
    {u"reverbWidth", 0, 2, u""},
    {u"reverbModDepthMs", 0, 2, u"ms"},
    {u"reverbModRateHz", 0.05, 2, u"Hz"},
    // Stereo, soft clip and shared
    {u"mode", 0, 5, u""},
    {u"width", 0, 2, u""},
    {u"outputDb", -24, 12, u"dB"},
    {u"driveDb", -24, 36, u"dB"},
    {u"ceilingDb", -24, 0, u"dB"},
    {u"knee", 0, 1, u""},
    {u"wet", 0, 1, u""},
    {u"oversample", 1, 8, u""},
    // Adaptive EQ
    {u"target", 0, 3, u""},
    {u"targetDb", -60, 20, u"dB"},
    {u"strength", 0, 1, u""},
    {u"learnSeconds", 0.1, 60, u"s"},
    // Transform
    {u"semitones", -12, 12, u"semitones"},
    {u"formantSemitones", -12, 12, u"semitones"},
    {u"color", -1, 1, u""},
    {u"grain", 0, 1, u""},
    // Pitch
    {u"key", 0, 11, u""},
    {u"scale", 0, 3, u""},
    {u"referenceHz", 430, 450, u"Hz"},
    {u"speedMs", 0, 500, u"ms"},
    {u"hysteresisCents", 0, 100, u"cents"},
    {u"toleranceCents", 0, 100, u"cents"},
    {u"minConfidence", 0, 1, u""},
};

// Narrows the common mode range of 0 to 5; other denoise parameters keep their common rows.
constexpr RangeRow kDenoiseRanges[] = {
    {u"mode", 0, 1, u""},
};

// These win over the common rows: strength goes up to 10 instead of 1, outputDb up to +24 instead
// of +12 dB. A parameter without a row here, such as wet, keeps the common range. The bounds equal
// those that validateResonanceParameters enforces, so a change has to be made in both places.
constexpr RangeRow kResonanceRanges[] = {
    {u"mode", 0, 1, u""},
    {u"strength", 0, 10, u""},
    {u"attackMs", 0.1, 200, u"ms"},
    {u"releaseMs", 10, 2000, u"ms"},
    {u"sharpness", 1, 10, u""},
    {u"selectivity", 1, 10, u""},
    {u"outputDb", -24, 24, u"dB"},
    {u"balance", -1, 1, u""},
    {u"stereo", 0, 3, u""},
    {u"quality", 0, 2, u""},
};

// Resonance nodes: up to eight, each element described by its own ranges.
constexpr int kMaxResonanceNodes = 8;

// Taking the array by reference deduces N, so a table can grow without a count kept beside it.
template <std::size_t N>
void addRows(QJsonObject &ranges, const RangeRow (&rows)[N])
{
    for (const RangeRow &row : rows)
        addParameterRange(ranges, QString::fromUtf16(row.key), row.min, row.max, QString::fromUtf16(row.unit));
}

// The type is read off the default value. Whatever is no array, boolean or string counts as a
// number, and whole and fractional numbers are not told apart.
QString descriptorType(const QJsonValue &value)
{
    if (value.isArray())
        return u"array"_s;
    if (value.isBool())
        return u"boolean"_s;
    if (value.isString())
        return u"string"_s;
    return u"number"_s;
}

QJsonObject elementRange(double min, double max)
{
    return QJsonObject{{u"min"_s, min}, {u"max"_s, max}};
}

}  // namespace

void addParameterRange(QJsonObject &ranges, const QString &key, double min, double max, const QString &unit)
{
    // The object of an earlier row is replaced as a whole, not merged, so neither its bounds nor
    // its unit linger.
    ranges.insert(key, QJsonObject{{u"min"_s, min}, {u"max"_s, max}, {u"unit"_s, unit}});
}

QJsonObject effectParameterDescriptions(const QString &typeId)
{
    if (typeId == u"voicechanger")
        return voiceChangerParameterDescriptors();

    // The common rows go in first because a later insert overwrites: for denoise, mode starts as 0
    // to 5 and ends as 0 to 1. In the reverse order the ranges of the type would be lost.
    QJsonObject ranges;
    addRows(ranges, kCommonRanges);
    if (typeId == u"denoise")
        addRows(ranges, kDenoiseRanges);
    else if (typeId == u"resonance")
        addRows(ranges, kResonanceRanges);

    const QJsonObject defaults = defaultModuleParameters(typeId);
    QJsonObject descriptors;
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        // A key without a row gives an empty object here, so its descriptor holds only default and
        // type, plus length for an array. A row whose key is not among the defaults has no effect.
        QJsonObject descriptor = ranges.value(it.key()).toObject();
        descriptor.insert(u"default"_s, it.value());
        descriptor.insert(u"type"_s, descriptorType(it.value()));
        if (it.value().isArray())
            descriptor.insert(u"length"_s, it.value().toArray().size());
        descriptors.insert(it.key(), descriptor);
    }

    // The node list varies in size, so the length taken from the default gives way to limits of 0
    // to 8 items, and each numeric member of a node gets its own range. Without a default for
    // nodes no descriptor is made up.
    if (typeId == u"resonance" && descriptors.contains(u"nodes")) {
        QJsonObject nodes = descriptors.value(u"nodes").toObject();
        nodes.remove(u"length");
        nodes.insert(u"minItems"_s, 0);
        nodes.insert(u"maxItems"_s, kMaxResonanceNodes);
        // These three ranges are the ones readResonanceNode enforces on each node.
        nodes.insert(u"frequencyHz"_s, elementRange(20, 20000));
        nodes.insert(u"sensitivityDb"_s, elementRange(-12, 12));
        nodes.insert(u"q"_s, elementRange(0.3, 18));
        descriptors.insert(u"nodes"_s, nodes);
    }
    if (typeId == u"transform" && descriptors.contains(u"wet")) {
        // This is a copy, so the added flag reaches the result only through the insert below.
        QJsonObject wet = descriptors.value(u"wet").toObject();
        wet.insert(u"sharedWithAdjacentPitch"_s, true);
        descriptors.insert(u"wet"_s, wet);
    }
    return descriptors;
}

}  // namespace zolv::session
