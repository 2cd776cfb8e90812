/*
 * Runs Qt Test checks of validateEffectParameters and validateModuleParameters, which judge a JSON
 * parameter object for an effect type, report an error text and, for effects, fill an
 * EffectNodeSpec. A data table feeds one function that compares verdict, error text and the
 * caller's object, and starts its rows from a valid object with a few members changed, so that a
 * refusal has a known cause. The remaining slots look inside the record: what an accepted object
 * stores, what a refused one leaves behind, and how older objects lacking some members are read.
 * Each slot creates its own record and error string, so no state passes between them. Checks that
 * depend on the DSP-module library skip themselves when it describes nothing.
 */
#include "core/session/effects/effect_parameter_readers.h"
#include "core/session/effects/effect_parameter_validation.h"
#include "core/session/effects/effect_presets.h"
#include "core/session/modules/module_descriptor_catalog.h"
#include "core/session/modules/module_parameter_defaults.h"
#include "core/session/modules/module_parameter_validation.h"

#include <QJsonArray>
#include <QTest>

#include <cmath>

namespace test_effect_parameter_validation {

using namespace zolv::session;

namespace {

// These texts are compared whole, so a change of wording in the validation must be repeated here.
// kOutOfRange is a prefix: the rows append the name of the refused member to it, as in kOutOfRange
// + "gateRatio".
const QString kIncomplete = QStringLiteral("效果器参数必须完整且无未知字段");
const QString kOutOfRange = QStringLiteral("效果器参数类型或范围无效：");
const QString kDenoise = QStringLiteral("降噪参数类型或范围无效");
const QString kResonance = QStringLiteral("共振抑制参数、节点或侧链引用无效");
const QString kTransform = QStringLiteral("人声变形参数类型或范围无效");
const QString kPitch = QStringLiteral("音高校正参数、十二音级或自定义音阶无效");
const QString kStereo = QStringLiteral("立体声参数类型或范围无效");
const QString kSoftClip = QStringLiteral("软削波参数或过采样倍数无效");
const QString kAdaptiveEq = QStringLiteral("自适应均衡参数或目标曲线无效");
const QString kPlugin = QStringLiteral("VST3 身份、状态、参数或延迟无效");
const QString kVoiceChanger = QStringLiteral("变声参数必须完整、有限且在有效范围内");
const QString kModule = QStringLiteral("效果器参数类型、范围或字段无效");
// Exactly 32 hex digits in mixed case, so that both toLower() and toUpper() give a different
// string. The rows on the class named in a state reference need that difference.
const QString kClassId = QStringLiteral("0123456789abcdef0123456789ABCDEF");
// Put into the error string before a call; finding it unchanged afterwards shows that an accepting
// call did not write to the string.
const QString kUntouchedError = QStringLiteral("earlier");

// The parameter object a row starts from: the type's default object, except that a hosted
// plug-in needs a module path and class id to be acceptable.
QJsonObject with(QJsonObject parameters, const QJsonObject &members, const QStringList &removed = {})
{
    // insert() replaces a member that exists and adds one that does not, so the same helper
    // produces wrong values and unknown members. The object was taken by value and the caller's
    // base stays usable for the next row.
    for (auto member = members.begin(); member != members.end(); ++member)
        parameters.insert(member.key(), member.value());
    // Removal comes after insertion: a name given in both lists ends up absent.
    for (const QString &name : removed)
        parameters.remove(name);
    return parameters;
}

// A module file that need not exist: only its shape is checked.
QJsonObject pluginIdentity()
{
    return QJsonObject{{"modulePath", "/no/such/folder/Plugin.vst3"}, {"classId", kClassId}};
}

QJsonObject baseParameters(const QString &type)
{
    // The plug-in's default object has no module and is refused by itself, which a row of its own
    // confirms; all other types are used exactly as their defaults come.
    const QJsonObject parameters = defaultModuleParameters(type);
    return type == QLatin1StringView("vst3") ? with(parameters, pluginIdentity()) : parameters;
}

// Builds arrays whose length is the thing under test: with every element equal and acceptable, as
// in repeated(1, 5) for eqQ, only the count can be the cause of a refusal.
QJsonArray repeated(const QJsonValue &value, int count)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(value);
    return array;
}

// Holds exactly the four members a node must have; rows that add "gain" or drop "q" are refused.
// The default q of 2.0 is acceptable, so a row that passes only a frequency tests the frequency
// alone.
QJsonObject resonanceNode(double frequencyHz, double q = 2.0)
{
    return QJsonObject{{"enabled", true}, {"frequencyHz", frequencyHz}, {"sensitivityDb", 0}, {"q", q}};
}

QJsonObject pluginValues(int count)
{
    QJsonObject values;
    // Ids run from 0 to count - 1 and are distinct, so the object really has count members: 16384
    // gives the ids "0" to "16383". Each id is in plain decimal form and each value lies within 0
    // to 1, leaving the count as the only possible fault.
    for (int id = 0; id < count; ++id)
        values.insert(QString::number(id), 0.5);
    return values;
}

// The class id is a parameter because the reference must agree with the classId member beside it;
// the rows vary its letter case and its digits while the rest of the reference stays the same.
QJsonObject stateReference(const QString &classId)
{
    return QJsonObject{{"byteLength", 600000},
                       {"classId", classId},
                       {"kind", "zolv-plugin-state"},
                       {"purpose", "vst3-opaque-state"},
                       {"sha256", QString(64, QLatin1Char('0'))},
                       {"version", 1}};
}

// Drives the default-object rows and the preset rows. A type missing from this list gets neither,
// and the kind table in defaultObjectsFillTheRecord is a separate list that has to be extended
// along with it.
QStringList builtInTypes()
{
    return {"voicechanger", "vst3", "denoise", "resonance", "transform", "pitch", "stereo",
            "softclip", "adaptiveeq", "expander", "equalizer", "compressor", "deesser", "reverb"};
}

// A parameter descriptor of the module type whose "type" is the given one, or an empty name.
QString moduleParameterOfType(const QString &moduleType, const QString &valueType)
{
    // A type without a descriptor or without "parameters" yields an empty object here, because
    // toObject() on a missing value does; the loop is then skipped and the caller sees an empty
    // name.
    const QJsonObject parameters =
        cachedModuleDescriptorCatalog(moduleType).value(QLatin1StringView("parameters")).toObject();
    for (auto member = parameters.begin(); member != parameters.end(); ++member) {
        // QJsonObject iterates in key order, so when several parameters share the type the first
        // by name is returned, the same one on each run.
        if (member.value().toObject().value(QLatin1StringView("type")).toString() == valueType)
            return member.key();
    }
    return QString();
}

} // namespace

// Qt Test calls the private slots in the order of their declaration, and pairs verdicts_data with
// verdicts by the "_data" suffix: the function runs once for each row the table adds.
class TestEffectParameterValidation : public QObject
{
    Q_OBJECT

private slots:
    void verdicts_data();
    void verdicts();
    void defaultObjectsFillTheRecord();
    void upgradedObjects();
    void refusedRecordKeepsKindAndHeldBackIntegers();
    void resonanceRecord();
    void pluginRecord();
    void voiceChangerErrorText();
    void moduleTypes();
    void moduleParameterDescriptors();
};

// Each row is a type id, an object and the expected error text. Limits are mostly tested in pairs,
// with one row on the last accepted value and one just past it, so a moved limit or a changed
// inclusive bound fails a row.
void TestEffectParameterValidation::verdicts_data()
{
    // The << operators of a row must follow this column order and these exact types, and
    // verdicts() fetches the columns by the same names. QStringLiteral and QString() fit the third
    // column; a plain literal is converted by Qt Test's own overload.
    QTest::addColumn<QString>("type");
    QTest::addColumn<QJsonObject>("parameters");
    QTest::addColumn<QString>("message"); // null: accepted

    // Every built-in type's default object, and each type with one member more and one fewer.
    for (const QString &type : builtInTypes()) {
        const QJsonObject base = baseParameters(type);
        // keys() is sorted, so this is the alphabetically first member. constFirst() needs a
        // non-empty list, which means every type in builtInTypes() must have at least one default
        // parameter.
        const QString missing = base.keys().constFirst();
        // The voice changer answers every refusal with one text, a wrong member set included; the
        // other built-in types report an incomplete or unknown set separately from bad values.
        const QString extraMessage = type == QLatin1StringView("voicechanger") ? kVoiceChanger : kIncomplete;
        QTest::addRow("%s defaults", qPrintable(type)) << type << base << QString();
        QTest::addRow("%s with an extra member", qPrintable(type))
            << type << with(base, {{"zzExtra", 0}}) << extraMessage;
        QTest::addRow("%s without %s", qPrintable(type), qPrintable(missing))
            << type << with(base, {}, {missing}) << extraMessage;
    }
    // The member set is complete here, so the expected text is the plug-in's own and not
    // kIncomplete: the unset module identity is what fails.
    QTest::newRow("vst3 default object has no module") << "vst3" << defaultModuleParameters("vst3") << kPlugin;

    // Every factory preset of every built-in type.
    for (const QString &type : builtInTypes()) {
        const QJsonArray presets = builtinEffectPresets(type);
        // The index becomes part of the row name, which keeps rows apart even if two presets carry
        // the same name. A type without presets simply adds no rows.
        for (qsizetype i = 0; i < presets.size(); ++i) {
            const QJsonObject preset = presets.at(i).toObject();
            const QJsonObject parameters = preset.value("parameters").toObject();
            // The plug-in's presets leave the module unset, as its default object does.
            const QJsonObject identity = type == QLatin1StringView("vst3") ? pluginIdentity() : QJsonObject();
            // addRow formats its name like printf, hence the cast of the 64-bit index to int for
            // %d.
            QTest::addRow("%s preset %d %s", qPrintable(type), int(i), qPrintable(preset.value("name").toString()))
                << type << with(parameters, identity) << QString();
        }
    }

    // Type ids the validation does not know, compared exactly.
    for (const char *type : {"gain", "voice", "free.equalizer8", "pro.smartVoice", "Equalizer", "smart", "oss.duck", ""})
        QTest::addRow("type '%s'", type) << QString::fromLatin1(type) << baseParameters("equalizer") << kIncomplete;

    // Dynamics: the effect's own ranges, the voice chain's ranges and the cross checks.
    const QJsonObject expander = baseParameters("expander");
    // Dynamics errors name the offending member after the prefix, unlike most of the other effects
    // below, which have a single text for everything.
    QTest::newRow("expander gateRatio 15") << "expander" << with(expander, {{"gateRatio", 15}}) << kOutOfRange + "gateRatio";
    QTest::newRow("expander gateThresholdDb -5") << "expander" << with(expander, {{"gateThresholdDb", -5}}) << QString();
    QTest::newRow("expander gateThresholdDb -81") << "expander" << with(expander, {{"gateThresholdDb", -81}}) << kOutOfRange + "gateThresholdDb";
    // Both members are wrong, yet gateAttackMs is expected: the object keeps its keys sorted, so
    // the order written in the braces has no effect on which fault is reported.
    QTest::newRow("the first wrong member by name") << "expander" << with(expander, {{"gateRatio", 15}, {"gateAttackMs", 0}}) << kOutOfRange + "gateAttackMs";
    QTest::newRow("expander gateKneeDb 25 (voice chain range)") << "expander" << with(expander, {{"gateKneeDb", 25}}) << kOutOfRange + "gateKneeDb";
    QTest::newRow("expander gateKneeDb as text") << "expander" << with(expander, {{"gateKneeDb", "6"}}) << kOutOfRange + "gateKneeDb";
    // The low cut must be strictly below the high cut: 1000 against 1000 fails although each value
    // passes alone in the neighbouring row, and 999 against 1000 passes.
    QTest::newRow("expander equal cuts") << "expander" << with(expander, {{"gateSidechainHPHz", 1000}, {"gateSidechainLPHz", 1000}}) << QStringLiteral("侧链低切必须低于高切");
    QTest::newRow("expander ordered cuts") << "expander" << with(expander, {{"gateSidechainHPHz", 999}, {"gateSidechainLPHz", 1000}}) << QString();
    const QJsonObject compressor = baseParameters("compressor");
    // The member is a linear factor and 10^(24/20) = 15.8489..., which must still be accepted;
    // 15.85 is just above it and fails. At the other end 10^(-24/20) = 0.0630957... is accepted as
    // well.
    QTest::newRow("makeupGain +24 dB") << "compressor" << with(compressor, {{"makeupGain", 15.848931924611133}}) << QString();
    QTest::newRow("makeupGain 15.85") << "compressor" << with(compressor, {{"makeupGain", 15.85}}) << kOutOfRange + "makeupGain";
    QTest::newRow("makeupGain -24 dB") << "compressor" << with(compressor, {{"makeupGain", 0.06309573444801933}}) << QString();
    // A JSON number is not taken for a boolean, even when it is 0 or 1. The same holds for
    // deessRelative, gateEnabled, swap, notes and bands further down.
    QTest::newRow("compressorAutoMakeup 1") << "compressor" << with(compressor, {{"compressorAutoMakeup", 1}}) << kOutOfRange + "compressorAutoMakeup";
    QTest::newRow("compressor ratio as text") << "compressor" << with(compressor, {{"ratio", "3"}}) << kOutOfRange + "ratio";
    // 0.5 is refused because the detector is an integer choice, for which a fraction has no
    // meaning.
    QTest::newRow("compressorDetector 0.5") << "compressor" << with(compressor, {{"compressorDetector", 0.5}}) << kOutOfRange + "compressorDetector";
    const QJsonObject reverb = baseParameters("reverb");
    QTest::newRow("reverbSeconds 10") << "reverb" << with(reverb, {{"reverbSeconds", 10}}) << QString();
    QTest::newRow("reverbSeconds 10.5") << "reverb" << with(reverb, {{"reverbSeconds", 10.5}}) << kOutOfRange + "reverbSeconds";
    QTest::newRow("preDelayMs 200") << "reverb" << with(reverb, {{"preDelayMs", 200}}) << QString();
    QTest::newRow("reverbModRateHz 0.04") << "reverb" << with(reverb, {{"reverbModRateHz", 0.04}}) << kOutOfRange + "reverbModRateHz";
    QTest::newRow("reverb equal cuts") << "reverb" << with(reverb, {{"reverbLowCutHz", 1000}, {"reverbHighCutHz", 1000}}) << QStringLiteral("混响低切必须低于高切");
    // A null value still counts as a present member, so the set is complete and the error is about
    // type or range, not about a missing member.
    QTest::newRow("deessRelative null") << "deesser" << with(baseParameters("deesser"), {{"deessRelative", QJsonValue()}}) << kOutOfRange + "deessRelative";
    const QJsonObject equalizer = baseParameters("equalizer");
    // All five entries are valid, so it is the length that fails: one entry per band is needed,
    // and there are six bands.
    QTest::newRow("eqQ of five") << "equalizer" << with(equalizer, {{"eqQ", repeated(1, 5)}}) << kOutOfRange + "eqQ";
    // One bad entry refuses the whole array, and the message names the array, not the position
    // within it.
    QTest::newRow("eqQ with 18.5") << "equalizer" << with(equalizer, {{"eqQ", QJsonArray{1, 1, 1, 18.5, 1, 1}}}) << kOutOfRange + "eqQ";
    QTest::newRow("eqQ six times 18") << "equalizer" << with(equalizer, {{"eqQ", repeated(18, 6)}}) << QString();
    QTest::newRow("eqQ as number") << "equalizer" << with(equalizer, {{"eqQ", 1}}) << kOutOfRange + "eqQ";
    QTest::newRow("eqSlope 18") << "equalizer" << with(equalizer, {{"eqSlope", QJsonArray{12, 24, 36, 48, 12, 18}}}) << kOutOfRange + "eqSlope";
    // Index 3, counted from 0, is the only dynamic band. The eqType arrays below therefore vary
    // their fourth entry, the one that has to suit a dynamic band.
    const QJsonArray bandThreeDynamic{false, false, false, true, false, false};
    QTest::newRow("dynamic band of type 3") << "equalizer" << with(equalizer, {{"eqDynamic", bandThreeDynamic}, {"eqType", QJsonArray{0, 0, 0, 3, 0, 0}}}) << QStringLiteral("动态均衡仅支持钟形与搁架");
    QTest::newRow("dynamic band of type 2") << "equalizer" << with(equalizer, {{"eqDynamic", bandThreeDynamic}, {"eqType", QJsonArray{0, 0, 0, 2, 0, 0}}}) << QString();
    // The same object without linearPhase is accepted in the row above, which leaves the
    // combination of the two settings as the cause.
    QTest::newRow("linear phase with a dynamic shelf") << "equalizer" << with(equalizer, {{"eqDynamic", bandThreeDynamic}, {"eqType", QJsonArray{0, 0, 0, 2, 0, 0}}, {"linearPhase", true}}) << QStringLiteral("线性相位均衡不能与动态频段同时启用");
    // Both cross rules are broken at once. Expecting the text about band types fixes the order of
    // the two checks.
    QTest::newRow("dynamic cut wins over linear phase") << "equalizer" << with(equalizer, {{"eqDynamic", bandThreeDynamic}, {"eqType", QJsonArray{0, 0, 0, 3, 0, 0}}, {"linearPhase", true}}) << QStringLiteral("动态均衡仅支持钟形与搁架");
    QTest::newRow("linear phase without dynamic bands") << "equalizer" << with(equalizer, {{"linearPhase", true}}) << QString();

    // Denoise.
    const QJsonObject denoise = baseParameters("denoise");
    // JSON numbers are doubles, so integers are recognised by value: 1.0 is the integer 1, and
    // -0.0 compares equal to 0. 0.5 lies between two valid modes and is still refused.
    QTest::newRow("denoise mode 1.0") << "denoise" << with(denoise, {{"mode", 1.0}}) << QString();
    QTest::newRow("denoise mode -0") << "denoise" << with(denoise, {{"mode", -0.0}}) << QString();
    QTest::newRow("denoise mode 0.5") << "denoise" << with(denoise, {{"mode", 0.5}}) << kDenoise;
    QTest::newRow("denoise mode 2") << "denoise" << with(denoise, {{"mode", 2}}) << kDenoise;
    QTest::newRow("denoise mode as text") << "denoise" << with(denoise, {{"mode", "1"}}) << kDenoise;
    QTest::newRow("denoise strength 1.5") << "denoise" << with(denoise, {{"strength", 1.5}}) << kDenoise;
    QTest::newRow("denoise gateEnabled 0") << "denoise" << with(denoise, {{"gateEnabled", 0}}) << kDenoise;
    // The cuts break the same rule as in the expander row, but the denoiser gives its own text
    // instead of the one about the side chain.
    QTest::newRow("denoise gate cuts not ordered") << "denoise" << with(denoise, {{"gateSidechainHPHz", 1000}, {"gateSidechainLPHz", 1000}}) << kDenoise;
    QTest::newRow("denoise gateRatio 11") << "denoise" << with(denoise, {{"gateRatio", 11}}) << kDenoise;

    // Resonance.
    const QJsonObject resonance = baseParameters("resonance");
    // An empty list is valid; nodes are optional. Up to eight are accepted and the ninth is
    // refused.
    QTest::newRow("resonance without nodes") << "resonance" << with(resonance, {{"nodes", QJsonArray()}}) << QString();
    QTest::newRow("resonance of nine nodes") << "resonance" << with(resonance, {{"nodes", repeated(resonanceNode(1000), 9)}}) << kResonance;
    QTest::newRow("resonance of eight nodes") << "resonance" << with(resonance, {{"nodes", repeated(resonanceNode(1000), 8)}}) << QString();
    // A node's member set is exact, like that of the whole object: one member more or one fewer is
    // refused, and an array entry that is no object is refused too.
    QTest::newRow("node with a gain member") << "resonance" << with(resonance, {{"nodes", QJsonArray{with(resonanceNode(1000), {{"gain", 0}})}}}) << kResonance;
    QTest::newRow("node without q") << "resonance" << with(resonance, {{"nodes", QJsonArray{with(resonanceNode(1000), {}, {"q"})}}}) << kResonance;
    QTest::newRow("node as number") << "resonance" << with(resonance, {{"nodes", QJsonArray{1}}}) << kResonance;
    // Both ends of the frequency range are inclusive: 20 and 20000 pass, 19.9 does not.
    QTest::newRow("node at 20 Hz and 20000 Hz") << "resonance" << with(resonance, {{"nodes", QJsonArray{resonanceNode(20), resonanceNode(20000)}}}) << QString();
    QTest::newRow("node at 19.9 Hz") << "resonance" << with(resonance, {{"nodes", QJsonArray{resonanceNode(19.9)}}}) << kResonance;
    QTest::newRow("node q 0.3") << "resonance" << with(resonance, {{"nodes", QJsonArray{resonanceNode(1000, 0.3)}}}) << QString();
    QTest::newRow("node q 0.29") << "resonance" << with(resonance, {{"nodes", QJsonArray{resonanceNode(1000, 0.29)}}}) << kResonance;
    // The length limit is inclusive: 96 characters pass and 97 do not. The id is made up, so its
    // length and not the existence of such a channel is what counts.
    QTest::newRow("sidechain of 96") << "resonance" << with(resonance, {{"sidechainChannelId", QString(96, QLatin1Char('c'))}}) << QString();
    QTest::newRow("sidechain of 97") << "resonance" << with(resonance, {{"sidechainChannelId", QString(97, QLatin1Char('c'))}}) << kResonance;
    QTest::newRow("resonance quality 3") << "resonance" << with(resonance, {{"quality", 3}}) << kResonance;
    QTest::newRow("resonance outputDb 24") << "resonance" << with(resonance, {{"outputDb", 24}}) << QString();

    // Transform, pitch, stereo, soft clip and adaptive EQ.
    const QJsonObject transform = baseParameters("transform");
    // The bounds are inclusive: 2 passes, 2.01 fails.
    QTest::newRow("transform width 2") << "transform" << with(transform, {{"width", 2}}) << QString();
    QTest::newRow("transform width 2.01") << "transform" << with(transform, {{"width", 2.01}}) << kTransform;
    QTest::newRow("transform color -1") << "transform" << with(transform, {{"color", -1}}) << QString();
    QTest::newRow("transform semitones 12.5") << "transform" << with(transform, {{"semitones", 12.5}}) << kTransform;
    const QJsonObject pitch = baseParameters("pitch");
    // Scale 3 takes its notes from the array and therefore needs at least one. The row with scale
    // 2 has the same empty selection and passes, so the rule belongs to the custom scale alone.
    QTest::newRow("custom scale without notes") << "pitch" << with(pitch, {{"scale", 3}, {"notes", repeated(false, 12)}}) << kPitch;
    QJsonArray oneNote = repeated(false, 12);
    oneNote[4] = true;
    QTest::newRow("custom scale of one note") << "pitch" << with(pitch, {{"scale", 3}, {"notes", oneNote}}) << QString();
    QTest::newRow("minor scale without notes") << "pitch" << with(pitch, {{"scale", 2}, {"notes", repeated(false, 12)}}) << QString();
    // Every entry is a valid boolean; eleven instead of twelve is the fault.
    QTest::newRow("eleven notes") << "pitch" << with(pitch, {{"notes", repeated(true, 11)}}) << kPitch;
    QJsonArray numericNote = repeated(true, 12);
    // The wrong type sits in the last of the twelve entries, so a loop that stopped early would
    // miss it.
    numericNote[11] = 1;
    QTest::newRow("a note given as 1") << "pitch" << with(pitch, {{"notes", numericNote}}) << kPitch;
    QTest::newRow("key 11.0") << "pitch" << with(pitch, {{"key", 11.0}}) << QString();
    QTest::newRow("key 11.5") << "pitch" << with(pitch, {{"key", 11.5}}) << kPitch;
    QTest::newRow("key 12") << "pitch" << with(pitch, {{"key", 12}}) << kPitch;
    QTest::newRow("referenceHz 429.9") << "pitch" << with(pitch, {{"referenceHz", 429.9}}) << kPitch;
    QTest::newRow("stereo mode 5") << "stereo" << with(baseParameters("stereo"), {{"mode", 5}}) << QString();
    QTest::newRow("stereo mode 6") << "stereo" << with(baseParameters("stereo"), {{"mode", 6}}) << kStereo;
    QTest::newRow("stereo swap as number") << "stereo" << with(baseParameters("stereo"), {{"swap", 0}}) << kStereo;
    // Accepted factors are the powers of two up to 8. The refused list covers the other reason
    // each way: 3, 5, 6 and 7 are within range but no powers of two, 16 is a power of two but too
    // large, and 0 is too small.
    for (int factor : {1, 2, 4, 8})
        QTest::addRow("oversample %d", factor) << "softclip" << with(baseParameters("softclip"), {{"oversample", factor}}) << QString();
    for (int factor : {0, 3, 5, 6, 7, 16})
        QTest::addRow("oversample %d", factor) << "softclip" << with(baseParameters("softclip"), {{"oversample", factor}}) << kSoftClip;
    QTest::newRow("soft clip ceiling 0.5") << "softclip" << with(baseParameters("softclip"), {{"ceilingDb", 0.5}}) << kSoftClip;
    const QJsonObject adaptiveEq = baseParameters("adaptiveeq");
    // Target 3 is the highest accepted value, and the arrays hold one entry for each of three
    // bands; a bands array of two is refused below.
    QTest::newRow("custom target curve") << "adaptiveeq" << with(adaptiveEq, {{"target", 3}, {"targetDb", QJsonArray{0, -8, -16}}, {"bands", QJsonArray{true, false, true}}}) << QString();
    QTest::newRow("target level -61") << "adaptiveeq" << with(adaptiveEq, {{"targetDb", QJsonArray{0, -8, -61}}}) << kAdaptiveEq;
    QTest::newRow("two bands") << "adaptiveeq" << with(adaptiveEq, {{"bands", QJsonArray{true, true}}}) << kAdaptiveEq;
    QTest::newRow("band given as 1") << "adaptiveeq" << with(adaptiveEq, {{"bands", QJsonArray{true, 1, true}}}) << kAdaptiveEq;
    QTest::newRow("learnSeconds 0.1") << "adaptiveeq" << with(adaptiveEq, {{"learnSeconds", 0.1}}) << QString();
    QTest::newRow("learnSeconds 0.09") << "adaptiveeq" << with(adaptiveEq, {{"learnSeconds", 0.09}}) << kAdaptiveEq;
    QTest::newRow("target 4") << "adaptiveeq" << with(adaptiveEq, {{"target", 4}}) << kAdaptiveEq;

    // Hosted plug-ins: identity, values, state and timing, checked for shape only.
    const QJsonObject plugin = baseParameters("vst3");
    // Hex digits of either case are accepted for the identity itself, whereas a state reference is
    // stricter about case, as the rows below show.
    QTest::newRow("classId in lower case") << "vst3" << with(plugin, {{"classId", kClassId.toLower()}}) << QString();
    QTest::newRow("classId of 31") << "vst3" << with(plugin, {{"classId", kClassId.left(31)}}) << kPlugin;
    QTest::newRow("classId of 33") << "vst3" << with(plugin, {{"classId", kClassId + "0"}}) << kPlugin;
    // left(31) + "G" keeps the length at 32, so the character alone causes the refusal.
    QTest::newRow("classId with G") << "vst3" << with(plugin, {{"classId", kClassId.left(31) + "G"}}) << kPlugin;
    // Spaces alone do not count as a path, nor as a name in the row for "name" below.
    QTest::newRow("modulePath of spaces") << "vst3" << with(plugin, {{"modulePath", "   "}}) << kPlugin;
    QTest::newRow("modulePath of 32767") << "vst3" << with(plugin, {{"modulePath", QString(32767, QLatin1Char('p'))}}) << QString();
    QTest::newRow("modulePath of 32768") << "vst3" << with(plugin, {{"modulePath", QString(32768, QLatin1Char('p'))}}) << kPlugin;
    QTest::newRow("empty name") << "vst3" << with(plugin, {{"name", ""}}) << kPlugin;
    QTest::newRow("name of spaces") << "vst3" << with(plugin, {{"name", "  "}}) << kPlugin;
    QTest::newRow("empty sidechain") << "vst3" << with(plugin, {{"sidechainChannelId", ""}}) << QString();
    QTest::newRow("value 7 at 0.5") << "vst3" << with(plugin, {{"values", QJsonObject{{"7", 0.5}}}}) << QString();
    // Ids cover the unsigned 32-bit range: 4294967295, which is 2^32 - 1, passes and 4294967296 in
    // the list below fails. The values 0 and 1 are the inclusive limits of a normalised value.
    QTest::newRow("values 0 and 1") << "vst3" << with(plugin, {{"values", QJsonObject{{"0", 0}, {"4294967295", 1}}}}) << QString();
    // An id must be written in its one plain decimal form. "07", "+7" or " 7" could all be parsed
    // as 7, and accepting them would let one object hold several members for the same parameter.
    for (const char *id : {"07", "+7", " 7", "7 ", "-0", "4294967296", "x", ""})
        QTest::addRow("value id '%s'", id) << "vst3" << with(plugin, {{"values", QJsonObject{{QString::fromLatin1(id), 0.5}}}}) << kPlugin;
    QTest::newRow("value 1.0001") << "vst3" << with(plugin, {{"values", QJsonObject{{"7", 1.0001}}}}) << kPlugin;
    QTest::newRow("value -0.1") << "vst3" << with(plugin, {{"values", QJsonObject{{"7", -0.1}}}}) << kPlugin;
    // Accepted although it carries a minus sign, because -0.0 is not less than 0; -0.1 in the row
    // above is.
    QTest::newRow("value -0") << "vst3" << with(plugin, {{"values", QJsonObject{{"7", -0.0}}}}) << QString();
    QTest::newRow("value as text") << "vst3" << with(plugin, {{"values", QJsonObject{{"7", "0.5"}}}}) << kPlugin;
    // The array is empty, so no entry can be at fault: the container must be an object.
    QTest::newRow("values as array") << "vst3" << with(plugin, {{"values", QJsonArray()}}) << kPlugin;
    QTest::newRow("16384 values") << "vst3" << with(plugin, {{"values", pluginValues(16384)}}) << QString();
    QTest::newRow("16385 values") << "vst3" << with(plugin, {{"values", pluginValues(16385)}}) << kPlugin;
    QTest::newRow("latency 192000") << "vst3" << with(plugin, {{"latencyFrames", 192000}}) << QString();
    QTest::newRow("latency 192001") << "vst3" << with(plugin, {{"latencyFrames", 192001}}) << kPlugin;
    // 2147483647 is 2^31 - 1, the largest value a 32-bit int holds; the record keeps the tail as
    // an int.
    QTest::newRow("tail 2147483647") << "vst3" << with(plugin, {{"tailFrames", 2147483647.0}}) << QString();
    QTest::newRow("tail -1") << "vst3" << with(plugin, {{"tailFrames", -1}}) << kPlugin;
    QTest::newRow("inline state") << "vst3" << with(plugin, {{"state", "{\"component\":\"AAAA\",\"controller\":\"\"}"}}) << QString();
    // Base64 comes in groups of four characters. "AAAA" is one full group, while "AAA" is an
    // incomplete one without padding.
    QTest::newRow("inline state of bad Base64") << "vst3" << with(plugin, {{"state", "{\"component\":\"AAA\",\"controller\":\"\"}"}}) << kPlugin;
    // The reference must name the class in upper case, whatever case the classId member uses.
    // kClassId is mixed: its upper-case form matches here, and in the next row the very same text
    // as the member is refused because of its lower-case letters.
    QTest::newRow("state reference, upper-case class") << "vst3" << with(plugin, {{"state", stateReference(kClassId.toUpper())}}) << QString();
    QTest::newRow("state reference, class as given") << "vst3" << with(plugin, {{"state", stateReference(kClassId)}}) << kPlugin;
    // Well formed and in upper case, but a different id: the reference has to belong to the
    // plug-in it is stored with.
    QTest::newRow("state reference of another class") << "vst3" << with(plugin, {{"state", stateReference(QString(32, QLatin1Char('F')))}}) << kPlugin;
    QTest::newRow("state as null") << "vst3" << with(plugin, {{"state", QJsonValue()}}) << kPlugin;

    // Voice changer: the schema's own message.
    const QJsonObject voiceChanger = baseParameters("voicechanger");
    QTest::newRow("voice changer cuts not ordered") << "voicechanger" << with(voiceChanger, {{"highpassHz", 1000}, {"lowpassHz", 1000}}) << kVoiceChanger;
    QTest::newRow("voice changer mode 1.0") << "voicechanger" << with(voiceChanger, {{"mode", 1.0}}) << QString();
}

// Runs once per row and checks three things: the verdict, the error text, and that the caller's
// object is left as it was.
void TestEffectParameterValidation::verdicts()
{
    QFETCH(QString, type);
    QFETCH(QJsonObject, parameters);
    QFETCH(QString, message);
    // Copied before the call. Some types are completed with defaults while being checked, and such
    // additions must not show up in the caller's object.
    const QJsonObject original = parameters;
    EffectNodeSpec spec;
    QString error = kUntouchedError;
    // Acceptance is encoded as a null message, so an accepted row has to use QString(); an empty
    // but non-null string would count as an expected refusal.
    QCOMPARE(validateEffectParameters(type, parameters, spec, error), message.isNull());
    // An accepting call leaves the earlier error text alone, except for the voice changer, which
    // clears it. A caller must therefore go by the return value and not by whether the error
    // string is empty.
    if (message.isNull())
        QCOMPARE(error, type == QLatin1StringView("voicechanger") ? QString() : kUntouchedError);
    else
        QCOMPARE(error, message);
    QCOMPARE(parameters, original);
}

void TestEffectParameterValidation::defaultObjectsFillTheRecord()
{
    // Pairs each built-in type with the kind its record must receive.
    const struct {
        const char *type;
        EffectKind kind;
    } kinds[] = {{"voicechanger", EffectKind::VoiceChanger}, {"vst3", EffectKind::Vst3},
                 {"denoise", EffectKind::Denoise},           {"resonance", EffectKind::Resonance},
                 {"transform", EffectKind::Transform},       {"pitch", EffectKind::Pitch},
                 {"stereo", EffectKind::Stereo},             {"softclip", EffectKind::SoftClip},
                 {"adaptiveeq", EffectKind::AdaptiveEq},     {"expander", EffectKind::Expander},
                 {"equalizer", EffectKind::Equalizer},       {"compressor", EffectKind::Compressor},
                 {"deesser", EffectKind::Deesser},           {"reverb", EffectKind::Reverb}};
    for (const auto &entry : kinds) {
        // A fresh record for each type, so that a kind left from the previous pass cannot satisfy
        // the comparison.
        EffectNodeSpec spec;
        QString error;
        QVERIFY2(validateEffectParameters(entry.type, baseParameters(entry.type), spec, error), entry.type);
        QCOMPARE(spec.kind, entry.kind);
    }

    EffectNodeSpec spec;
    QString error;
    QVERIFY(validateEffectParameters("compressor", baseParameters("compressor"), spec, error));
    // The parameters are JSON doubles and the record holds floats, so the expected values are
    // float literals; QCOMPARE wants both sides of the same type.
    QCOMPARE(spec.voiceChain.ratio, 2.0f);
    QCOMPARE(spec.voiceChain.attackMs, 20.0f);
    QCOMPARE(spec.voiceChain.compressorDetector, 1);
    QCOMPARE(spec.voiceChain.compressorSidechainHPHz, 80.0f);
    QVERIFY(!spec.compressorAutoMakeup);

    // Reset before each type, since a call writes only its own part and leftovers of the previous
    // one would stay visible.
    spec = EffectNodeSpec();
    // The modulation depth and rate live in the record itself, while the reverb time and the cuts
    // live in its voiceChain block. The high cut is not overridden and so shows the default.
    QVERIFY(validateEffectParameters("reverb",
                                     with(baseParameters("reverb"), {{"reverbModDepthMs", 1.5}, {"reverbModRateHz", 0.05}, {"reverbSeconds", 9}}),
                                     spec, error));
    QCOMPARE(spec.reverbModDepthMs, 1.5f);
    QCOMPARE(spec.reverbModRateHz, 0.05f);
    QCOMPARE(spec.voiceChain.reverbSeconds, 9.0f);
    QCOMPARE(spec.voiceChain.reverbHighCutHz, 10000.0f);

    spec = EffectNodeSpec();
    QVERIFY(validateEffectParameters("equalizer", with(baseParameters("equalizer"), {{"eqQ", QJsonArray{0.1, 1, 2, 3, 4, 18}}, {"linearPhase", true}}), spec, error));
    // The extra parentheses keep the preprocessor from splitting the braced list into several
    // macro arguments. Six different values show that the entries keep their order.
    QCOMPARE(spec.voiceChain.eqQ, (std::array<float, 6>{0.1f, 1.0f, 2.0f, 3.0f, 4.0f, 18.0f}));
    QVERIFY(spec.linearPhase);

    spec = EffectNodeSpec();
    QVERIFY(validateEffectParameters("transform", baseParameters("transform"), spec, error));
    QVERIFY(spec.transform.enabled);
    spec = EffectNodeSpec();
    QVERIFY(validateEffectParameters("pitch", baseParameters("pitch"), spec, error));
    QVERIFY(spec.pitch.enabled);
    QCOMPARE(spec.pitch.speedMs, 150.0f);
    QCOMPARE(spec.pitch.minConfidence, 0.85f);

    spec = EffectNodeSpec();
    // Uneven values in both arrays would expose entries that are swapped or shifted.
    QVERIFY(validateEffectParameters("adaptiveeq", with(baseParameters("adaptiveeq"), {{"targetDb", QJsonArray{1, -2, -3}}, {"bands", QJsonArray{true, false, true}}, {"target", 3}}), spec, error));
    QCOMPARE(spec.adaptiveEq.targetDb, (std::array<float, 3>{1.0f, -2.0f, -3.0f}));
    QCOMPARE(spec.adaptiveEq.bands, (std::array<bool, 3>{true, false, true}));
    QCOMPARE(spec.adaptiveEq.target, 3);
    // The enabled flags of these blocks are not written.
    QVERIFY(spec.adaptiveEq.enabled && spec.stereo.enabled && spec.softClip.enabled);

    spec = EffectNodeSpec();
    QVERIFY(validateEffectParameters("denoise", baseParameters("denoise"), spec, error));
    QCOMPARE(spec.denoise.mode, 1);
    QCOMPARE(spec.denoise.strength, 0.35f);
    QVERIFY(spec.denoise.preserveNatural && spec.denoise.preserveHigh && spec.denoise.enabled);
    QCOMPARE(spec.denoise.residualAttenuationDb, 0.0f);
    // These gate defaults of the denoiser, -60 dB and 1.5, differ from the expander's -55 dB and
    // 4. The next test relies on that to tell which set was used.
    QCOMPARE(spec.voiceChain.gateThresholdDb, -60.0f);
    QCOMPARE(spec.voiceChain.gateRatio, 1.5f);
    QVERIFY(!spec.gateEnabled);
}

// Covers objects saved with fewer members than are required now. Only certain absences are filled
// in; any other missing member remains an error.
void TestEffectParameterValidation::upgradedObjects()
{
    // An equalizer written before linear phase existed.
    EffectNodeSpec spec;
    // Set to true first, so that finding false afterwards proves the missing member was written as
    // off and not just skipped.
    spec.linearPhase = true;
    QString error;
    QJsonObject equalizer = with(baseParameters("equalizer"), {}, {"linearPhase"});
    QVERIFY(validateEffectParameters("equalizer", equalizer, spec, error));
    QVERIFY(!spec.linearPhase);
    // The default is filled in for the check only; the caller's object does not gain the member.
    QVERIFY(!equalizer.contains("linearPhase"));

    // A denoiser written before its gate existed takes the expander's gate defaults, gate off.
    const QStringList gateMembers = dynamicsParameterKeys("expander");
    // Makes sure the list really holds the gate's members; with an empty one the next line would
    // remove nothing but gateEnabled.
    QCOMPARE(gateMembers.size(), 10);
    const QJsonObject withoutGate = with(baseParameters("denoise"), {}, gateMembers + QStringList{"gateEnabled"});
    spec = EffectNodeSpec();
    spec.gateEnabled = true;
    QVERIFY(validateEffectParameters("denoise", withoutGate, spec, error));
    QVERIFY(!spec.gateEnabled);
    // These are the expander's values. The denoiser's own defaults would have given -60 and 1.5
    // here.
    QCOMPARE(spec.voiceChain.gateThresholdDb, -55.0f);
    QCOMPARE(spec.voiceChain.gateRatio, 4.0f);
    QCOMPARE(spec.voiceChain.gateHoldMs, 120.0f);

    // Its own gate values are replaced by the expander's defaults too.
    const QJsonObject ownGate = with(baseParameters("denoise"), {{"gateRatio", 9}}, {"gateEnabled"});
    spec = EffectNodeSpec();
    QVERIFY(validateEffectParameters("denoise", ownGate, spec, error));
    QCOMPARE(spec.voiceChain.gateRatio, 4.0f);

    // A gate member missing while gateEnabled is present is a missing member.
    spec = EffectNodeSpec();
    QVERIFY(!validateEffectParameters("denoise", with(baseParameters("denoise"), {}, {"gateRatio"}), spec, error));
    QCOMPARE(error, kIncomplete);
    // The kind is already set although the object was refused.
    QCOMPARE(spec.kind, EffectKind::Denoise);
}

// Documents that a refusal does not roll the record back. A caller that needs the earlier contents
// has to validate into a separate record and take it over only on success.
void TestEffectParameterValidation::refusedRecordKeepsKindAndHeldBackIntegers()
{
    EffectNodeSpec spec;
    QString error;
    // The kind is written before the member set is looked at.
    QVERIFY(!validateEffectParameters("stereo", with(baseParameters("stereo"), {{"x", 1}}), spec, error));
    QCOMPARE(spec.kind, EffectKind::Stereo);

    // Held-back integers are stored whether or not a later member fails.
    spec = EffectNodeSpec();
    // Mode 5 is valid and width 3 is not; the mode is stored all the same.
    QVERIFY(!validateEffectParameters("stereo", with(baseParameters("stereo"), {{"mode", 5}, {"width", 3}}), spec, error));
    QCOMPARE(spec.stereo.mode, 5);
    spec.stereo.mode = 4;
    QVERIFY(!validateEffectParameters("stereo", with(baseParameters("stereo"), {{"mode", 9}}), spec, error));
    // When the integer itself is refused, 0 is stored: the earlier 4 does not survive and the
    // refused 9 does not get in.
    QCOMPARE(spec.stereo.mode, 0);

    spec = EffectNodeSpec();
    // 451 Hz is what fails; the scale, a valid integer of the same object, still reaches the
    // record.
    QVERIFY(!validateEffectParameters("pitch", with(baseParameters("pitch"), {{"scale", 2}, {"referenceHz", 451}}), spec, error));
    QCOMPARE(spec.pitch.scale, 2);
    QVERIFY(spec.pitch.enabled);
    QCOMPARE(error, kPitch);

    spec = EffectNodeSpec();
    QVERIFY(!validateEffectParameters("adaptiveeq", with(baseParameters("adaptiveeq"), {{"target", 2}, {"learnSeconds", 61}}), spec, error));
    QCOMPARE(spec.adaptiveEq.target, 2);

    // Values that passed before the failing one stay in the record.
    spec = EffectNodeSpec();
    // Members are taken in name order, so gateAttackMs is stored before gateRatio fails. The ratio
    // keeps the 4.0 of the fresh record, not the refused 15.
    QVERIFY(!validateEffectParameters("expander", with(baseParameters("expander"), {{"gateAttackMs", 50}, {"gateRatio", 15}}), spec, error));
    QCOMPARE(spec.voiceChain.gateAttackMs, 50.0f);
    QCOMPARE(spec.voiceChain.gateRatio, 4.0f);

    // A soft-clip factor in 1 to 8 is stored before it is refused as no power of two.
    spec = EffectNodeSpec();
    QVERIFY(!validateEffectParameters("softclip", with(baseParameters("softclip"), {{"oversample", 3}}), spec, error));
    QCOMPARE(spec.softClip.oversample, 3);

    // A refused denoise strength skips the gate check: the record keeps fresh voice-chain values.
    spec = EffectNodeSpec();
    // A value no default has, so that the comparison below can tell a reset voice chain from an
    // untouched one.
    spec.voiceChain.gateRatio = 7.0f;
    QVERIFY(!validateEffectParameters("denoise", with(baseParameters("denoise"), {{"mode", 1}, {"strength", 1.5}}), spec, error));
    QCOMPARE(spec.voiceChain.gateRatio, VoiceChainSettings().gateRatio);
    QCOMPARE(spec.denoise.mode, 1);
    spec = EffectNodeSpec();
    spec.denoise.mode = 1;
    QVERIFY(!validateEffectParameters("denoise", with(baseParameters("denoise"), {{"mode", 7}}), spec, error));
    // As with the stereo mode, a refused integer ends up as 0, replacing the 1 set beforehand.
    QCOMPARE(spec.denoise.mode, 0);

    // A refused voice changer object leaves the kind as it was.
    spec = EffectNodeSpec();
    // Gain is a kind that none of the built-in types produces, so any write to the field would be
    // noticed. For the other built-in effects the kind changes before the object is checked.
    spec.kind = EffectKind::Gain;
    QVERIFY(!validateEffectParameters("voicechanger", with(baseParameters("voicechanger"), {{"wet", 2}}), spec, error));
    QCOMPARE(spec.kind, EffectKind::Gain);
    // The refused 2 does not reach the record.
    QCOMPARE(spec.voiceChanger.wet, 1.0f);
}

void TestEffectParameterValidation::resonanceRecord()
{
    EffectNodeSpec spec;
    QString error;
    // Uses values at or near their limits, such as balance -1 and a sidechain id of 96 characters,
    // and serves as the base for the two variants that follow.
    const QJsonObject parameters = with(baseParameters("resonance"),
                                        {{"mode", 1}, {"stereo", 3}, {"quality", 1}, {"balance", -1},
                                         {"nodes", QJsonArray{resonanceNode(300, 5)}},
                                         {"sidechainChannelId", QString(96, QLatin1Char('k'))}});
    QVERIFY(validateEffectParameters("resonance", parameters, spec, error));
    QCOMPARE(spec.resonance.mode, 1);
    QCOMPARE(spec.resonance.stereo, 3);
    QCOMPARE(spec.resonance.quality, 1);
    QCOMPARE(spec.resonance.balance, -1.0f);
    // nodeCount is unsigned, hence the u suffix: QCOMPARE does not mix signed and unsigned
    // operands.
    QCOMPARE(spec.resonance.nodeCount, 1u);
    QCOMPARE(spec.resonance.nodes[0].frequencyHz, 300.0f);
    QCOMPARE(spec.resonance.nodes[0].q, 5.0f);
    QCOMPARE(spec.resonance.nodes[1].frequencyHz, 400.0f); // beyond the count: left as it was
    QVERIFY(spec.resonance.hasSidechain);

    spec = EffectNodeSpec();
    // An object without nodes and with an empty sidechain id is valid; the count and the flag then
    // say that neither is in use.
    QVERIFY(validateEffectParameters("resonance", with(parameters, {{"nodes", QJsonArray()}, {"sidechainChannelId", ""}}), spec, error));
    QCOMPARE(spec.resonance.nodeCount, 0u);
    QVERIFY(!spec.resonance.hasSidechain);

    // The sidechain flag follows the text whatever failed; nodes are all visited.
    spec = EffectNodeSpec();
    // Two faults at once: the first node at 5 Hz and an id of 97 characters. The second node, 700
    // Hz, is stored nevertheless, so the walk over the nodes does not end at the first bad one.
    QVERIFY(!validateEffectParameters("resonance",
                                      with(parameters, {{"nodes", QJsonArray{resonanceNode(5), resonanceNode(700)}},
                                                        {"sidechainChannelId", QString(97, QLatin1Char('k'))}}),
                                      spec, error));
    QCOMPARE(error, kResonance);
    QCOMPARE(spec.resonance.nodeCount, 2u);
    QCOMPARE(spec.resonance.nodes[1].frequencyHz, 700.0f);
    QVERIFY(spec.resonance.hasSidechain);
}

void TestEffectParameterValidation::pluginRecord()
{
    EffectNodeSpec spec;
    QString error;
    // Both integers are non-zero, which lets the refusals below tell a stored value from the 0 of
    // a fresh record.
    QJsonObject parameters = with(baseParameters("vst3"), {{"latencyFrames", 256}, {"tailFrames", 48000}});
    QVERIFY(validateEffectParameters("vst3", parameters, spec, error));
    QCOMPARE(spec.latencyFrames, 256);
    QCOMPARE(spec.tailFrames, 48000);

    // Latency and tail are kept after a refusal of the state.
    spec = EffectNodeSpec();
    QVERIFY(!validateEffectParameters("vst3", with(parameters, {{"state", "not a state"}}), spec, error));
    QCOMPARE(error, kPlugin);
    QCOMPARE(spec.latencyFrames, 256);
    QCOMPARE(spec.tailFrames, 48000);

    // And after an early failure the integers read before it are kept, the rest stay 0.
    spec = EffectNodeSpec();
    // The latency is read before the tail. With -5 as tail the 256 is already in the record, and
    // the tail stays 0.
    QVERIFY(!validateEffectParameters("vst3", with(parameters, {{"tailFrames", -5}}), spec, error));
    QCOMPARE(spec.latencyFrames, 256);
    QCOMPARE(spec.tailFrames, 0);
}

void TestEffectParameterValidation::voiceChangerErrorText()
{
    EffectNodeSpec spec;
    QString error = QStringLiteral("earlier");
    QVERIFY(validateEffectParameters("voicechanger", with(baseParameters("voicechanger"), {{"semitones", -24}}), spec, error));
    // isNull() is stricter than comparing with QString(), as verdicts() does: in Qt a null and an
    // empty string compare equal.
    QVERIFY(error.isNull());
    QCOMPARE(spec.kind, EffectKind::VoiceChanger);
    QCOMPARE(spec.voiceChanger.semitones, -24.0f);
}

// Covers the types with an "oss." prefix, whose default objects come from the module descriptors.
// "oss.denoise" fills the denoise block of the record; the others set nothing but the kind.
void TestEffectParameterValidation::moduleTypes()
{
    // "oss.denoise" without its residual gate is read as 0; the caller's object stays as it was.
    QJsonObject denoise = defaultModuleParameters("oss.denoise");
    // Without this the removal below could be a removal of nothing, and the reading as 0 would not
    // be tested.
    QVERIFY(denoise.contains("residualAttenuationDb"));
    denoise.insert("strength", 0.25);
    denoise.remove("residualAttenuationDb");
    const QJsonObject original = denoise;
    EffectNodeSpec spec;
    // The gate flag and the mode start at the opposite of what is expected, so that false and 0
    // below can only come from the call.
    spec.gateEnabled = true;
    spec.denoise.mode = 1;
    QString error = kUntouchedError;
    QVERIFY(validateEffectParameters("oss.denoise", denoise, spec, error));
    QCOMPARE(denoise, original);
    QCOMPARE(error, kUntouchedError);
    QCOMPARE(spec.kind, EffectKind::Denoise);
    QCOMPARE(spec.denoise.strength, 0.25f);
    QCOMPARE(spec.denoise.residualAttenuationDb, 0.0f);
    QCOMPARE(spec.denoise.mode, 0);
    QVERIFY(!spec.gateEnabled);

    spec = EffectNodeSpec();
    // The limit of 12 is inclusive; 12.5 is refused with the text for modules, not with the
    // denoiser's kDenoise.
    QVERIFY(validateEffectParameters("oss.denoise", with(original, {{"residualAttenuationDb", 12}}), spec, error));
    QCOMPARE(spec.denoise.residualAttenuationDb, 12.0f);
    QVERIFY(!validateEffectParameters("oss.denoise", with(original, {{"residualAttenuationDb", 12.5}}), spec, error));
    QCOMPARE(error, kModule);

    // Any other module type: kind 15 and nothing else written.
    for (const char *type : {"oss.reverb", "oss.limiter"}) {
        const QJsonObject defaults = defaultModuleParameters(type);
        // Without descriptors there is no object to start from. QSKIP leaves the whole function,
        // so the checks of any later type in the list are skipped too.
        if (defaults.isEmpty())
            QSKIP("the DSP-module library describes no modules here");
        EffectNodeSpec moduleSpec;
        error = kUntouchedError;
        QVERIFY2(validateEffectParameters(type, defaults, moduleSpec, error), type);
        QCOMPARE(moduleSpec.kind, EffectKind::Module);
        QCOMPARE(error, kUntouchedError);
        EffectNodeSpec expected;
        expected.kind = EffectKind::Module;
        // One value each from the denoise and voice chain blocks is compared with a fresh record,
        // as a sample showing that the call wrote no settings there.
        QCOMPARE(moduleSpec.denoise.strength, expected.denoise.strength);
        QCOMPARE(moduleSpec.voiceChain.gain, expected.voiceChain.gain);

        // The member set is exact for modules as well. Both a surplus and a missing member give
        // the text for modules, whereas the built-in types would report kIncomplete.
        QVERIFY(!validateEffectParameters(type, with(defaults, {{"extra", 0}}), moduleSpec, error));
        QCOMPARE(error, kModule);
        QVERIFY(!validateEffectParameters(type, with(defaults, {}, {defaults.keys().constFirst()}), moduleSpec, error));
        QCOMPARE(error, kModule);
    }
}

// Calls the descriptor-based check directly, without a record. Type, range and whole-number rules
// are tested against members the module catalog describes.
void TestEffectParameterValidation::moduleParameterDescriptors()
{
    QString error = kUntouchedError;
    // Not a module type: refused whatever the object holds.
    QVERIFY(!validateModuleParameters("compressor", baseParameters("compressor"), error));
    QCOMPARE(error, kModule);
    error = kUntouchedError;
    QVERIFY(!validateModuleParameters("oss.duck", QJsonObject(), error));
    QCOMPARE(error, kModule);

    // "oss.reverb": number members, bounds inclusive.
    const QJsonObject reverb = defaultModuleParameters("oss.reverb");
    // Reset because a successful call does not touch the string: the text of the refusal above
    // would otherwise still be there.
    error = kUntouchedError;
    // Puts wet at its upper limit and dry at 0, both of which must pass. 2.5 + 10 is exactly 12.5
    // in binary, so rounding plays no part in the result.
    QVERIFY(validateModuleParameters("oss.reverb", with(reverb, {{"wet", 4}, {"dry", 0}, {"roomMs", 2.5 + 10}}), error));
    QCOMPARE(error, kUntouchedError);
    QVERIFY(!validateModuleParameters("oss.reverb", with(reverb, {{"wet", 4.01}}), error));
    QCOMPARE(error, kModule);
    // Neither a text that looks like a number nor a boolean is converted to a number.
    QVERIFY(!validateModuleParameters("oss.reverb", with(reverb, {{"wet", "1"}}), error));
    QVERIFY(!validateModuleParameters("oss.reverb", with(reverb, {{"wet", true}}), error));

    // Integer and boolean members, where the library describes some.
    const QString integerMember = moduleParameterOfType("oss.limiter", "integer");
    const QString booleanMember = moduleParameterOfType("oss.limiter", "boolean");
    if (integerMember.isEmpty() || booleanMember.isEmpty())
        QSKIP("the DSP-module library describes no limiter here");
    const QJsonObject limiter = defaultModuleParameters("oss.limiter");
    const QJsonObject integerDescriptor = cachedModuleDescriptorCatalog("oss.limiter")
                                              .value("parameters").toObject().value(integerMember).toObject();
    // The lower limit comes from the descriptor itself and must be accepted. Adding 0.5 to a whole
    // number gives a fraction, which an integer member refuses.
    const double low = integerDescriptor.value("min").toDouble();
    QVERIFY(validateModuleParameters("oss.limiter", with(limiter, {{integerMember, low}}), error));
    QVERIFY(!validateModuleParameters("oss.limiter", with(limiter, {{integerMember, low + 0.5}}), error));
    // A boolean member takes true but not 1, the same strictness as in the built-in effects.
    QVERIFY(!validateModuleParameters("oss.limiter", with(limiter, {{booleanMember, 1}}), error));
    QVERIFY(validateModuleParameters("oss.limiter", with(limiter, {{booleanMember, true}}), error));
}

} // namespace test_effect_parameter_validation

// Provides a main() without an application object, which is enough since nothing here needs an
// event loop. The .moc include after it is required because a class with Q_OBJECT is defined in a
// source file, not in a header.
QTEST_APPLESS_MAIN(test_effect_parameter_validation::TestEffectParameterValidation)

#include "test_effect_parameter_validation.moc"
