/*
 * Builds the default parameter object of an effect type and derives the type's member names from
 * that same object, so names and defaults cannot drift apart. A chain of exact id comparisons
 * picks the source: the voice changer schema, the module catalog, a literal builder here, or a
 * default voice chain with type-specific values laid over it. The denoise builder goes back
 * through the same entry point for the expander's members. Objects are made anew for each call,
 * while the name lists of the known ids are computed together once and then only read.
 */
#include "core/session/modules/module_parameter_defaults.h"

#include "core/session/modules/module_descriptor_catalog.h"
#include "core/session/modules/oss_module_types.h"
#include "core/session/settings/voice_chain_parameters.h"
#include "core/session/settings/voice_chain_settings.h"
#include "core/session/settings/voice_changer_schema.h"

#include <QHash>
#include <QJsonArray>

namespace zolv::session {

namespace {

// One resonance node is created per entry, in this order, so the length of this array also sets
// the number of default nodes.
constexpr int kResonanceNodeFrequenciesHz[] = {80, 400, 1000, 3500, 8000, 16000};
constexpr int kPitchClasses = 12;

// The nested "values" object starts without members. Its later content does not affect the type's
// key list, which covers top-level names only.
QJsonObject vst3Defaults()
{
    return {{QStringLiteral("modulePath"), QStringLiteral("")},
            {QStringLiteral("classId"), QStringLiteral("")},
            {QStringLiteral("name"), QStringLiteral("VST3")},
            {QStringLiteral("state"), QStringLiteral("")},
            {QStringLiteral("values"), QJsonObject()},
            {QStringLiteral("sidechainChannelId"), QStringLiteral("")},
            {QStringLiteral("latencyFrames"), 1024},
            {QStringLiteral("tailFrames"), 0}};
}

// Starts from the expander's defaults and lays its own values over them. The five gate members
// inserted below that the expander also lists are replaced; the others it lists, such as
// "gateAttackMs" and "gateKneeDb", keep the value the voice chain gives them.
QJsonObject denoiseDefaults()
{
    // Has to come first: insert overwrites an existing member, so the expander's values would win
    // if they were merged in after the ones below.
    QJsonObject parameters = defaultModuleParameters(QStringLiteral("expander"));
    parameters.insert(QStringLiteral("mode"), 1);
    parameters.insert(QStringLiteral("strength"), 0.35);
    parameters.insert(QStringLiteral("preserveNatural"), true);
    parameters.insert(QStringLiteral("preserveHigh"), true);
    // Not among the expander's keys, so this member exists only because it is added here.
    parameters.insert(QStringLiteral("gateEnabled"), false);
    parameters.insert(QStringLiteral("gateThresholdDb"), -60);
    parameters.insert(QStringLiteral("gateRatio"), 1.5);
    parameters.insert(QStringLiteral("gateRangeDb"), 8);
    parameters.insert(QStringLiteral("gateHoldMs"), 180);
    parameters.insert(QStringLiteral("gateReleaseMs"), 300);
    return parameters;
}

// The scale of a member belongs to its type: "strength" is 3 here, but 0.35 for denoise and pitch
// and 1 for transform. Values cannot be carried from one type to another by name.
QJsonObject resonanceDefaults()
{
    QJsonArray nodes;
    // The nodes differ only in their frequency; the first is at 80 Hz and the sixth at 16000 Hz.
    for (const int frequency : kResonanceNodeFrequenciesHz)
        nodes.append(QJsonObject{{QStringLiteral("enabled"), true},
                                 {QStringLiteral("frequencyHz"), frequency},
                                 {QStringLiteral("sensitivityDb"), 0},
                                 {QStringLiteral("q"), 2}});
    return {{QStringLiteral("mode"), 0},          {QStringLiteral("strength"), 3},
            {QStringLiteral("attackMs"), 2},      {QStringLiteral("releaseMs"), 100},
            {QStringLiteral("sharpness"), 4.5},   {QStringLiteral("selectivity"), 3.8},
            {QStringLiteral("nodes"), nodes},     {QStringLiteral("wet"), 1},
            {QStringLiteral("outputDb"), 0},      {QStringLiteral("balance"), 0},
            {QStringLiteral("stereo"), 0},        {QStringLiteral("quality"), 2},
            {QStringLiteral("sidechainChannelId"), QStringLiteral("")}};
}

QJsonObject transformDefaults()
{
    return {{QStringLiteral("semitones"), 0}, {QStringLiteral("formantSemitones"), 0},
            {QStringLiteral("color"), 0},     {QStringLiteral("grain"), 0},
            {QStringLiteral("width"), 1},     {QStringLiteral("strength"), 1},
            {QStringLiteral("wet"), 1},       {QStringLiteral("outputDb"), 0}};
}

// The "notes" array holds one flag per pitch class, twelve in all, and each starts as true.
QJsonObject pitchDefaults()
{
    QJsonArray notes;
    for (int note = 0; note < kPitchClasses; ++note)
        notes.append(true);
    return {{QStringLiteral("preserveFormants"), true}, {QStringLiteral("key"), 0},
            {QStringLiteral("scale"), 0},               {QStringLiteral("notes"), notes},
            {QStringLiteral("referenceHz"), 440},       {QStringLiteral("speedMs"), 150},
            {QStringLiteral("strength"), 0.35},         {QStringLiteral("hysteresisCents"), 15},
            {QStringLiteral("toleranceCents"), 20},     {QStringLiteral("minConfidence"), 0.85}};
}

QJsonObject stereoDefaults()
{
    return {{QStringLiteral("mode"), 0},          {QStringLiteral("swap"), false},
            {QStringLiteral("invertLeft"), false}, {QStringLiteral("invertRight"), false},
            {QStringLiteral("width"), 1},         {QStringLiteral("outputDb"), 0}};
}

QJsonObject softClipDefaults()
{
    return {{QStringLiteral("driveDb"), 0}, {QStringLiteral("ceilingDb"), 0},
            {QStringLiteral("knee"), 0.5},  {QStringLiteral("wet"), 1},
            {QStringLiteral("outputDb"), 0}, {QStringLiteral("oversample"), 4}};
}

// "bands" and "targetDb" are arrays of three elements each; to the key list each of them is a
// single name.
QJsonObject adaptiveEqDefaults()
{
    return {{QStringLiteral("freeze"), false},
            {QStringLiteral("matchLevel"), true},
            {QStringLiteral("bands"), QJsonArray{true, true, true}},
            {QStringLiteral("target"), 0},
            {QStringLiteral("targetDb"), QJsonArray{0, -8, -16}},
            {QStringLiteral("strength"), 1},
            {QStringLiteral("learnSeconds"), 8}};
}

// Members that a dynamics type adds to, or changes in, what the voice chain's defaults give.
QJsonObject dynamicsAdditions(const QString &typeId)
{
    // A member given here need not exist in the voice chain's parameters: "linearPhase" is part of
    // the equaliser's defaults whether or not the chain supplies it.
    if (typeId == QStringLiteral("equalizer"))
        return {{QStringLiteral("linearPhase"), false}};
    // Seven of the compressor's eleven members are set here. "thresholdDb", "makeupGain",
    // "compressorRmsMs" and "compressorMix" are left to the voice chain.
    if (typeId == QStringLiteral("compressor"))
        return {{QStringLiteral("ratio"), 2},
                {QStringLiteral("attackMs"), 20},
                {QStringLiteral("releaseMs"), 180},
                {QStringLiteral("kneeDb"), 9},
                {QStringLiteral("compressorDetector"), 1},
                {QStringLiteral("compressorSidechainHPHz"), 80},
                {QStringLiteral("compressorAutoMakeup"), false}};
    // "deessMode" and "deessBandwidthOct" are absent here and so keep the voice chain's values.
    if (typeId == QStringLiteral("deesser"))
        return {{QStringLiteral("deessAmount"), 0.5},
                {QStringLiteral("deessHz"), 6500},
                {QStringLiteral("deessThresholdDb"), -12},
                {QStringLiteral("deessRangeDb"), 4},
                {QStringLiteral("deessRatio"), 2},
                {QStringLiteral("deessAttackMs"), 2},
                {QStringLiteral("deessReleaseMs"), 100},
                {QStringLiteral("deessRelative"), true}};
    // Covers nine of the twelve reverb members; "reverbDampingHz", "reverbLowCutHz" and
    // "reverbWidth" come from the voice chain.
    if (typeId == QStringLiteral("reverb"))
        return {{QStringLiteral("reverbMix"), 0.08},
                {QStringLiteral("reverbSeconds"), 0.7},
                {QStringLiteral("preDelayMs"), 0},
                {QStringLiteral("reverbRoomSize"), 0.35},
                {QStringLiteral("reverbDiffusion"), 0.8},
                {QStringLiteral("reverbHighCutHz"), 10000},
                {QStringLiteral("reverbEarlyMix"), 0.2},
                {QStringLiteral("reverbModDepthMs"), 0},
                {QStringLiteral("reverbModRateHz"), 0.3}};
    // Reached by "expander", whose defaults are purely those of the voice chain, and by ids that
    // name no dynamics type.
    return {};
}

// The dynamics types take their members from a default voice chain, then their own additions.
QJsonObject dynamicsDefaults(const QString &typeId)
{
    // Default-constructed settings are the source, so changing an initial value in
    // VoiceChainSettings can change the defaults of the dynamics types, and through the expander
    // those of denoise, unless an addition overrides it.
    const QJsonObject voiceChain = voiceChainParameters(VoiceChainSettings{});
    QJsonObject parameters;
    // Only the listed keys are copied, which keeps the chain's members for other effects out. An
    // unknown type has an empty list and no additions, so it ends as an empty object.
    for (const QString &key : dynamicsParameterKeys(typeId)) {
        const auto member = voiceChain.constFind(key);
        // A key the chain does not have is skipped. Inserting the result of value() instead would
        // create a member holding an undefined or null value.
        if (member != voiceChain.constEnd())
            parameters.insert(key, member.value());
    }
    // Laid over after the copy so that these values win: the compressor's "ratio" ends as 2
    // whatever the chain holds. The named object also keeps the iterators of the loop valid.
    const QJsonObject additions = dynamicsAdditions(typeId);
    for (auto it = additions.begin(); it != additions.end(); ++it)
        parameters.insert(it.key(), it.value());
    return parameters;
}

} // namespace

// This order is independent of the order in a JSON object, which sorts its keys: the compressor's
// list starts with "thresholdDb", while the keys of its default object start with "attackMs". Code
// that pairs names with values by position must not mix the two. A name added here reaches the
// defaults only if the voice chain or the additions supply a value.
QStringList dynamicsParameterKeys(const QString &typeId)
{
    if (typeId == QStringLiteral("expander"))
        return {QStringLiteral("gateThresholdDb"), QStringLiteral("gateRatio"),
                QStringLiteral("gateRangeDb"),     QStringLiteral("gateKneeDb"),
                QStringLiteral("gateAttackMs"),    QStringLiteral("gateHoldMs"),
                QStringLiteral("gateReleaseMs"),   QStringLiteral("gateHysteresisDb"),
                QStringLiteral("gateSidechainHPHz"), QStringLiteral("gateSidechainLPHz")};
    if (typeId == QStringLiteral("equalizer"))
        return {QStringLiteral("eqDb"),         QStringLiteral("eqHz"),
                QStringLiteral("eqQ"),          QStringLiteral("eqType"),
                QStringLiteral("eqSlope"),      QStringLiteral("eqBandEnabled"),
                QStringLiteral("eqDynamic"),    QStringLiteral("eqThresholdDb"),
                QStringLiteral("eqRangeDb"),    QStringLiteral("eqRatio"),
                QStringLiteral("eqAttackMs"),   QStringLiteral("eqReleaseMs"),
                QStringLiteral("linearPhase")};
    if (typeId == QStringLiteral("compressor"))
        return {QStringLiteral("thresholdDb"),        QStringLiteral("ratio"),
                QStringLiteral("attackMs"),           QStringLiteral("releaseMs"),
                QStringLiteral("kneeDb"),             QStringLiteral("makeupGain"),
                QStringLiteral("compressorDetector"), QStringLiteral("compressorRmsMs"),
                QStringLiteral("compressorSidechainHPHz"), QStringLiteral("compressorMix"),
                QStringLiteral("compressorAutoMakeup")};
    if (typeId == QStringLiteral("deesser"))
        return {QStringLiteral("deessAmount"),      QStringLiteral("deessHz"),
                QStringLiteral("deessMode"),        QStringLiteral("deessBandwidthOct"),
                QStringLiteral("deessThresholdDb"), QStringLiteral("deessRangeDb"),
                QStringLiteral("deessRatio"),       QStringLiteral("deessAttackMs"),
                QStringLiteral("deessReleaseMs"),   QStringLiteral("deessRelative")};
    if (typeId == QStringLiteral("reverb"))
        return {QStringLiteral("reverbMix"),        QStringLiteral("reverbSeconds"),
                QStringLiteral("preDelayMs"),       QStringLiteral("reverbRoomSize"),
                QStringLiteral("reverbDiffusion"),  QStringLiteral("reverbDampingHz"),
                QStringLiteral("reverbLowCutHz"),   QStringLiteral("reverbHighCutHz"),
                QStringLiteral("reverbEarlyMix"),   QStringLiteral("reverbWidth"),
                QStringLiteral("reverbModDepthMs"), QStringLiteral("reverbModRateHz")};
    return {};
}

// Each type is handled by the first branch that matches, and whatever is left goes to the dynamics
// path, which also serves unknown ids.
QJsonObject defaultModuleParameters(const QString &typeId)
{
    if (typeId == QStringLiteral("voicechanger"))
        return voiceChangerDefaults();
    // "oss.denoise" and "oss.reverb" are different ids from "denoise" and "reverb": the former
    // take the catalog's "defaults" member, the latter the builders here. An entry without that
    // member gives an empty object, because toObject falls back to one.
    if (isOssModuleType(typeId))
        return cachedModuleDescriptorCatalog(typeId).value(QStringLiteral("defaults")).toObject();
    if (typeId == QStringLiteral("vst3"))
        return vst3Defaults();
    if (typeId == QStringLiteral("denoise"))
        return denoiseDefaults();
    if (typeId == QStringLiteral("resonance"))
        return resonanceDefaults();
    if (typeId == QStringLiteral("transform"))
        return transformDefaults();
    if (typeId == QStringLiteral("pitch"))
        return pitchDefaults();
    if (typeId == QStringLiteral("stereo"))
        return stereoDefaults();
    if (typeId == QStringLiteral("softclip"))
        return softClipDefaults();
    if (typeId == QStringLiteral("adaptiveeq"))
        return adaptiveEqDefaults();
    return dynamicsDefaults(typeId);
}

// The names come from the default object itself, so adding a member to a builder extends this list
// without a second edit.
QStringList defaultModuleParameterKeys(const QString &typeId)
{
    // Nothing called from this initialiser may call defaultModuleParameterKeys, because
    // re-entering the initialisation of a function-local static is undefined behaviour.
    static const QHash<QString, QStringList> known = [] {
        QHash<QString, QStringList> built;
        // An id left out here still gets the right names through the fallback at the end, but its
        // whole default object is then built on each call.
        QStringList typeIds{QStringLiteral("voicechanger"), QStringLiteral("vst3"),      QStringLiteral("denoise"),
                            QStringLiteral("resonance"),    QStringLiteral("transform"), QStringLiteral("pitch"),
                            QStringLiteral("stereo"),       QStringLiteral("softclip"),  QStringLiteral("adaptiveeq"),
                            QStringLiteral("expander"),     QStringLiteral("equalizer"), QStringLiteral("compressor"),
                            QStringLiteral("deesser"),      QStringLiteral("reverb")};
        typeIds += ossModuleTypeIds();
        for (const QString &typeId : typeIds)
            built.insert(typeId, defaultModuleParameters(typeId).keys());
        return built;
    }();
    const auto found = known.constFind(typeId);
    // Unknown ids are not added to the hash. It stays unchanged after its construction, so
    // concurrent lookups need no lock and arbitrary ids cannot make it grow.
    return found != known.constEnd() ? found.value() : defaultModuleParameters(typeId).keys();
}

} // namespace zolv::session
