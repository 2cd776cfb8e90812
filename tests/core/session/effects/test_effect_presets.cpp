/*
 * Pins the preset lists that voiceChangerPresets and builtinEffectPresets return, down to their
 * order, entry shape, names and chosen values. Expected lists are compared by position, so
 * inserting or reordering a preset breaks several checks at once. Other checks tie each list back
 * to the defaults functions, so an entry has to be a full parameter object and not just its
 * overrides. The last check feeds the lists through validateEffectParameters, the step that turns
 * parameters into an EffectNodeSpec. No state is shared between the checks, and none depends on
 * another having run.
 */
#include "core/session/effects/effect_node_spec.h"
#include "core/session/effects/effect_parameter_validation.h"
#include "core/session/effects/effect_presets.h"
#include "core/session/modules/module_parameter_defaults.h"
#include "core/session/effects/voice_changer_presets.h"
#include "core/session/settings/voice_changer_schema.h"

#include <QJsonArray>
#include <QTest>

namespace test_effect_presets {

using namespace zolv::session;
using namespace Qt::StringLiterals;

// Qt Test runs the private slots in declaration order. A slot whose name ends in _data isn't a
// test itself: it fills the table for the slot with the same name minus the suffix, so the two
// names have to change together.
class TestEffectPresets : public QObject {
    Q_OBJECT

private slots:
    void voiceChangerListOrder();
    void voiceChangerParametersAreCompleteAndValid();
    void voiceChangerProvenance();
    void presetValuesMerge();
    void listsAreIndependent();
    void factoryListShapes_data();
    void factoryListShapes();
    void valuesTheSceneTemplatesUse();
    void entriesCompleteTheDefaults();
    void factoryPresetsPassValidation();
};

void TestEffectPresets::voiceChangerListOrder()
{
    const QJsonArray presets = voiceChangerPresets();
    // The three lists run in parallel: index i in each describes the preset at index i. A new
    // preset therefore needs an entry at the same position in all of them.
    const QStringList ids{u"spectral.default"_s, u"spectral.subtle-brighten"_s, u"spectral.thick-low"_s,
                          u"spectral.chipmunk"_s, u"spectral.deep-monster"_s, u"spectral.shimmer"_s,
                          u"spectral.higher-voice"_s, u"spectral.lower-voice"_s, u"zolv.robot"_s,
                          u"zolv.metal-radio"_s, u"zolv.alien"_s};
    const QStringList names{u"默认"_s, u"轻度明亮"_s, u"厚实声线"_s, u"花栗鼠"_s, u"低沉怪兽"_s, u"闪耀"_s,
                            u"更高声线"_s, u"更低声线"_s, u"机器人"_s, u"金属电台"_s, u"外星来客"_s};
    const QStringList originalNames{u"Default"_s, u"Subtle Brighten"_s, u"Thick Low"_s, u"Chipmunk"_s,
                                    u"Deep Monster"_s, u"Shimmer"_s, u"Higher Voice"_s, u"Lower Voice"_s,
                                    u"Robot"_s, u"Metal Radio"_s, u"Alien"_s};
    // Compared before the loop because at(i) on the string lists would be out of range if there
    // were more presets than ids.
    QCOMPARE(presets.size(), ids.size());
    for (int i = 0; i < presets.size(); ++i) {
        const QJsonObject preset = presets.at(i).toObject();
        // QJsonObject returns its keys sorted, so the expected names are alphabetical and say
        // nothing about insertion order. Comparing the full key list also catches an extra member.
        QCOMPARE(preset.keys(), (QStringList{u"category"_s, u"id"_s, u"name"_s, u"originalName"_s,
                                             u"parameters"_s, u"provenance"_s}));
        QCOMPARE(preset.value(u"id"_s).toString(), ids.at(i));
        QCOMPARE(preset.value(u"name"_s).toString(), names.at(i));
        QCOMPARE(preset.value(u"originalName"_s).toString(), originalNames.at(i));
        // The list is split by position: indexes 0 to 7 are ordinary presets with mode 0, and 8 to
        // 10 are fun presets with mode 1. Moving a preset across that boundary changes both its
        // expected category and its expected mode.
        const bool fun = i >= 8;
        QCOMPARE(preset.value(u"category"_s).toString(), fun ? u"fun"_s : u"ordinary"_s);
        QCOMPARE(preset.value(u"parameters"_s)[u"mode"_s].toInt(), fun ? 1 : 0);
    }
}

void TestEffectPresets::voiceChangerParametersAreCompleteAndValid()
{
    const QJsonObject defaults = voiceChangerDefaults();
    const QJsonArray presets = voiceChangerPresets();
    // The first preset has to equal the defaults exactly, so picking it acts as a reset.
    QCOMPARE(presets.at(0)[u"parameters"_s].toObject(), defaults);

    // Counts the presets that turn automatic tilt off. The id check inside the loop says which
    // preset may do so, and the count afterwards proves that it really does; without the count,
    // the inner checks would pass unnoticed if no preset had the switch off.
    int manualTilt = 0;
    for (const QJsonValue &preset : presets) {
        const QJsonObject parameters = preset[u"parameters"_s].toObject();
        // Schema acceptance alone might not reveal a missing or surplus key, so the key set is
        // compared with the defaults first.
        QCOMPARE(parameters.keys(), defaults.keys());
        VoiceChangerSettings settings;
        QString error;
        QVERIFY2(voiceChangerSchema(parameters, settings, error), qPrintable(preset[u"id"_s].toString()));
        if (!parameters.value(u"tiltAutomatic"_s).toBool()) {
            ++manualTilt;
            QCOMPARE(preset[u"id"_s].toString(), u"spectral.deep-monster"_s);
            QCOMPARE(parameters.value(u"tiltCentreHz"_s).toDouble(), 200.0);
        }
    }
    QCOMPARE(manualTilt, 1);

    const QJsonObject alien = presets.at(10)[u"parameters"_s].toObject();
    // One preset is written out in full, so a changed default that leaks into it through the merge
    // shows up here even though the preset's own overrides stayed the same.
    const QJsonObject expectedAlien{
        {u"mode"_s, 1}, {u"semitones"_s, 5}, {u"cents"_s, 0}, {u"formantSemitones"_s, -4},
        {u"formantCents"_s, 0}, {u"formantCompensation"_s, true}, {u"tonalityHz"_s, 5000}, {u"tiltDb"_s, 0},
        {u"tiltCentreHz"_s, 1000}, {u"tiltAutomatic"_s, true}, {u"ringHz"_s, 47}, {u"ringMix"_s, 0.45},
        {u"highpassHz"_s, 20}, {u"lowpassHz"_s, 20000}, {u"wet"_s, 1}, {u"outputDb"_s, 0},
    };
    QCOMPARE(alien, expectedAlien);
    QCOMPARE(presets.at(9)[u"parameters"_s][u"tiltDb"_s].toDouble(), 2.0);
    QCOMPARE(presets.at(1)[u"parameters"_s][u"tiltDb"_s].toDouble(), 1.5);
}

void TestEffectPresets::voiceChangerProvenance()
{
    const QJsonArray presets = voiceChangerPresets();
    // Upstream name, parameter, and whether the parameter is a switch written as 1 or 0.
    const QList<std::tuple<QString, QString, bool>> mapping{
        {u"PITCH_SEMITONES"_s, u"semitones"_s, false},
        {u"PITCH_CENTS"_s, u"cents"_s, false},
        {u"FORMANT_SEMITONES"_s, u"formantSemitones"_s, false},
        {u"FORMANT_CENTS"_s, u"formantCents"_s, false},
        {u"FORMANT_COMPENSATION"_s, u"formantCompensation"_s, true},
        {u"TONALITY_HZ"_s, u"tonalityHz"_s, false},
        {u"TILT_GAIN_DB"_s, u"tiltDb"_s, false},
        {u"TILT_CENTRE_HZ"_s, u"tiltCentreHz"_s, false},
        {u"TILT_CENTRE_AUTO"_s, u"tiltAutomatic"_s, true},
    };
    // The first eight presets carry upstream values, and each mapped value has to agree with the
    // parameter used here. Editing such a preset's parameter without its recorded source value
    // fails this loop.
    for (int i = 0; i < 8; ++i) {
        const QJsonObject provenance = presets.at(i)[u"provenance"_s].toObject();
        QCOMPARE(provenance.size(), 7);
        QCOMPARE(provenance.value(u"origin"_s).toString(), u"SpectralShift"_s);
        QCOMPARE(provenance.value(u"license"_s).toString(), u"MIT"_s);
        QCOMPARE(provenance.value(u"commit"_s).toString(), u"b6ae5c2b6d2cdac27ff9e8ac5441d961bf031f45"_s);
        // The source text has to mention the same commit as the commit field, so updating one
        // without the other fails.
        QVERIFY(provenance.value(u"source"_s).toString().contains(provenance.value(u"commit"_s).toString()));
        // Compared as QJsonValue on purpose. Converting with toInt or toBool would turn a missing
        // member into 0 or false, and the check would pass without the member being there.
        QCOMPARE(provenance.value(u"formantBaseEffectiveHz"_s), QJsonValue(0));
        QCOMPARE(provenance.value(u"audioParityVerified"_s), QJsonValue(false));
        const QJsonObject sourceValues = provenance.value(u"sourceValues"_s).toObject();
        // Ten is the nine mapped names plus FORMANT_BASE_HZ, which has no matching parameter and
        // is checked separately below.
        QCOMPARE(sourceValues.size(), 10);
        QCOMPARE(sourceValues.value(u"FORMANT_BASE_HZ"_s), QJsonValue(0));
        const QJsonObject parameters = presets.at(i)[u"parameters"_s].toObject();
        for (const auto &[upstream, parameter, isSwitch] : mapping) {
            const QJsonValue source = sourceValues.value(upstream);
            QVERIFY2(source.isDouble(), qPrintable(upstream));
            // Switches are booleans here but numbers upstream, so true is expected as 1.0 and
            // false as 0.0. Other parameters are compared directly.
            const double expected = isSwitch ? (parameters.value(parameter).toBool() ? 1.0 : 0.0)
                                             : parameters.value(parameter).toDouble();
            QCOMPARE(source.toDouble(), expected);
        }
    }
    for (int i = 8; i < presets.size(); ++i)
        QCOMPARE(presets.at(i)[u"provenance"_s].toObject(), (QJsonObject{{u"origin"_s, u"Zolv original"_s}}));
}

void TestEffectPresets::presetValuesMerge()
{
    const QJsonObject base{{u"a"_s, 1}, {u"list"_s, QJsonArray{1, 2, 3}}};
    QCOMPARE(withPresetValues(base, {}), base);
    // The merge works on whole top-level values: the three-item list becomes just 9 instead of
    // being overlaid item by item, the number 1 may become the boolean true, and a key absent from
    // the base is added.
    const QJsonObject merged = withPresetValues(base, {{u"list"_s, QJsonArray{9}}, {u"b"_s, u"x"_s}, {u"a"_s, true}});
    QCOMPARE(merged, (QJsonObject{{u"a"_s, true}, {u"b"_s, u"x"_s}, {u"list"_s, QJsonArray{9}}}));

    QJsonArray presets;
    // The override key is not among the defaults, yet it is kept. Appending completes an entry but
    // does not filter unknown keys; catching those is left to the schema check.
    appendVoiceChangerPreset(presets, u"x"_s, u"名"_s, u"Name"_s, u"fun"_s, {{u"extra"_s, 1}}, {});
    QCOMPARE(presets.size(), 1);
    QJsonObject expected = voiceChangerDefaults();
    expected.insert(u"extra"_s, 1);
    QCOMPARE(presets.at(0)[u"parameters"_s].toObject(), expected);
}

void TestEffectPresets::listsAreIndependent()
{
    QJsonArray first = voiceChangerPresets();
    const QJsonArray second = voiceChangerPresets();
    QCOMPARE(first, second);
    // Changes one returned list and asks for a fresh one, which has to be unaffected. This would
    // fail if callers could reach a shared list and edit it.
    first.removeFirst();
    QCOMPARE(voiceChangerPresets(), second);
    QVERIFY(first != second);
}

void TestEffectPresets::factoryListShapes_data()
{
    // Each row gives a type id and the preset names expected for it, in order. The column types
    // and names have to match the QFETCH calls in the test.
    QTest::addColumn<QString>("typeId");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("denoise") << u"denoise"_s
                             << QStringList{u"默认参数"_s, u"保守唱歌"_s, u"轻度讲话降噪"_s, u"环境降噪（讲话）"_s};
    QTest::newRow("resonance") << u"resonance"_s << QStringList{u"默认参数"_s, u"轻度共振控制"_s, u"较强窄峰控制"_s};
    QTest::newRow("expander") << u"expander"_s << QStringList{u"默认参数"_s, u"轻度环境衰减"_s, u"较强空闲衰减"_s};
    QTest::newRow("equalizer") << u"equalizer"_s << QStringList{u"默认参数"_s, u"80 Hz 低切"_s, u"轻度清晰度"_s};
    QTest::newRow("compressor") << u"compressor"_s << QStringList{u"默认参数"_s, u"轻压缩 2:1"_s, u"快速控制 4:1"_s};
    QTest::newRow("deesser") << u"deesser"_s << QStringList{u"默认参数"_s, u"温和分频"_s, u"全频短促控制"_s};
    QTest::newRow("reverb") << u"reverb"_s
                            << QStringList{u"默认参数"_s, u"短房间"_s, u"宽阔调制空间"_s, u"板式风格"_s, u"大厅"_s};
    QTest::newRow("stereo") << u"stereo"_s
                            << QStringList{u"默认参数"_s, u"左声道复制"_s, u"单声道合并"_s, u"宽度 125%"_s};
    QTest::newRow("softclip") << u"softclip"_s << QStringList{u"默认参数"_s, u"温和驱动 6 dB"_s, u"强驱动 12 dB"_s};
    QTest::newRow("adaptiveeq") << u"adaptiveeq"_s << QStringList{u"默认参数"_s, u"流行目标"_s, u"电台目标"_s};
    QTest::newRow("transform") << u"transform"_s
                               << QStringList{u"默认参数"_s, u"低沉角色"_s, u"明亮角色"_s, u"粗粝角色"_s};
    QTest::newRow("pitch") << u"pitch"_s
                           << QStringList{u"默认参数"_s, u"自然 C 大调"_s, u"快速 C 大调"_s, u"轻度半音校正"_s};
    // From here on the rows expect a single entry holding the defaults: types without tuned
    // presets, a module id, and ids that merely resemble a known one.
    QTest::newRow("gain") << u"gain"_s << QStringList{u"默认参数"_s};
    QTest::newRow("voice") << u"voice"_s << QStringList{u"默认参数"_s};
    QTest::newRow("module") << u"oss.limiter"_s << QStringList{u"默认参数"_s};
    // Type ids are matched exactly, without folding case or trimming, so this id and the next get
    // the one-entry list and not the four denoise presets.
    QTest::newRow("other case") << u"Denoise"_s << QStringList{u"默认参数"_s};
    QTest::newRow("trailing space") << u"denoise "_s << QStringList{u"默认参数"_s};
}

void TestEffectPresets::factoryListShapes()
{
    QFETCH(QString, typeId);
    QFETCH(QStringList, names);
    const QJsonArray presets = builtinEffectPresets(typeId);
    QStringList actual;
    for (const QJsonValue &preset : presets) {
        QCOMPARE(preset.toObject().keys(), (QStringList{u"name"_s, u"parameters"_s}));
        actual.append(preset[u"name"_s].toString());
    }
    QCOMPARE(actual, names);
    // Holds for the fallback rows too: even an id without its own list yields an entry equal to
    // whatever defaultModuleParameters returns for it.
    QCOMPARE(presets.at(0)[u"parameters"_s].toObject(), defaultModuleParameters(typeId));
    // The voice changer is kept out of the table because its entries have six members, not the two
    // checked above. It is compared with its own list instead.
    QCOMPARE(builtinEffectPresets(u"voicechanger"_s), voiceChangerPresets());
}

void TestEffectPresets::valuesTheSceneTemplatesUse()
{
    // Looks presets up by position, so the checks below also fix which index holds which preset.
    const auto parameters = [](const QString &typeId, int position) {
        return builtinEffectPresets(typeId).at(position)[u"parameters"_s].toObject();
    };
    // Tests for a subset: keys of the object that are not listed are ignored. A listed key missing
    // from the object reads as undefined, which differs from the expected value and gives false.
    const auto holds = [](const QJsonObject &object, const QJsonObject &values) {
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (object.value(it.key()) != it.value())
                return false;
        }
        return true;
    };
    QVERIFY(holds(parameters(u"denoise"_s, 1), {{u"mode"_s, 1}, {u"strength"_s, 0.5}, {u"preserveNatural"_s, true},
                                                {u"preserveHigh"_s, true}}));
    QVERIFY(holds(parameters(u"denoise"_s, 2), {{u"mode"_s, 0}, {u"strength"_s, 0.5}, {u"preserveNatural"_s, true},
                                                {u"preserveHigh"_s, false}}));
    QVERIFY(holds(parameters(u"compressor"_s, 1), {{u"thresholdDb"_s, -18}, {u"ratio"_s, 2}, {u"attackMs"_s, 20},
                                                   {u"releaseMs"_s, 180}, {u"kneeDb"_s, 9}}));
    QVERIFY(holds(parameters(u"compressor"_s, 2), {{u"thresholdDb"_s, -18}, {u"ratio"_s, 4}, {u"attackMs"_s, 3},
                                                   {u"releaseMs"_s, 100}, {u"kneeDb"_s, 3}}));
    QVERIFY(holds(parameters(u"deesser"_s, 1), {{u"deessMode"_s, 0}, {u"deessThresholdDb"_s, -12},
                                                {u"deessRangeDb"_s, 6}, {u"deessAmount"_s, 0.5},
                                                {u"deessRelative"_s, true}}));
    QVERIFY(holds(parameters(u"reverb"_s, 1), {{u"reverbSeconds"_s, 0.4}, {u"preDelayMs"_s, 8},
                                               {u"reverbMix"_s, 0.12}, {u"reverbRoomSize"_s, 0.3}}));
    // The gentle compressor is the compressor's defaults, so "默认参数" is found first.
    QCOMPARE(parameters(u"compressor"_s, 1), parameters(u"compressor"_s, 0));
}

void TestEffectPresets::entriesCompleteTheDefaults()
{
    const QJsonObject pitchDefaults = defaultModuleParameters(u"pitch"_s);
    const QJsonObject semitone = builtinEffectPresets(u"pitch"_s).at(3)[u"parameters"_s].toObject();
    // The preset changes only some values, but its key set has to equal the defaults, and a value
    // it leaves alone, such as scale, has to come through unchanged.
    QCOMPARE(semitone.keys(), pitchDefaults.keys());
    QCOMPARE(semitone.value(u"scale"_s), pitchDefaults.value(u"scale"_s));
    QCOMPARE(semitone.value(u"speedMs"_s).toDouble(), 60.0);

    const QJsonObject equalizerDefaults = defaultModuleParameters(u"equalizer"_s);
    const QJsonObject lowCut = builtinEffectPresets(u"equalizer"_s).at(1)[u"parameters"_s].toObject();
    // Only the first of six array slots differs from its neighbours, but the merge replaces whole
    // arrays, so the preset has to supply all six. A one-item array would lose the other five.
    QCOMPARE(lowCut.value(u"eqType"_s).toArray(), (QJsonArray{3, 0, 0, 0, 0, 0}));
    QCOMPARE(lowCut.value(u"eqSlope"_s).toArray(), (QJsonArray{24, 12, 12, 12, 12, 12}));
    // Everything apart from the two overridden arrays has to be inherited, which includes the
    // frequency this low cut works at.
    for (const QString &key : equalizerDefaults.keys()) {
        if (key != u"eqType"_s && key != u"eqSlope"_s)
            QCOMPARE(lowCut.value(key), equalizerDefaults.value(key));
    }

    QJsonArray list;
    // Text is stored where a number belongs, showing that appending does not validate. A bad value
    // in a preset is caught only by the validation test below.
    appendFactoryPreset(list, u"gain"_s, u"x"_s, {{u"gainDb"_s, u"loud"_s}});
    QCOMPARE(list.at(0).toObject(), (QJsonObject{{u"name"_s, u"x"_s},
                                                 {u"parameters"_s, QJsonObject{{u"gainDb"_s, u"loud"_s}}}}));

    QJsonArray first = builtinEffectPresets(u"reverb"_s);
    first.removeLast();
    QCOMPARE(builtinEffectPresets(u"reverb"_s).size(), 5);
}

void TestEffectPresets::factoryPresetsPassValidation()
{
    // Lists the types that have presets beyond the defaults, including the voice changer. A type
    // that gains tuned presets has to be added here by hand, or its values go unvalidated.
    for (const QString &typeId : {u"denoise"_s, u"resonance"_s, u"expander"_s, u"equalizer"_s, u"compressor"_s,
                                  u"deesser"_s, u"reverb"_s, u"stereo"_s, u"softclip"_s, u"adaptiveeq"_s,
                                  u"transform"_s, u"pitch"_s, u"voicechanger"_s}) {
        for (const QJsonValue &preset : builtinEffectPresets(typeId)) {
            EffectNodeSpec spec;
            QString error;
            const bool valid = validateEffectParameters(typeId, preset[u"parameters"_s].toObject(), spec, error);
            // Runs before the verdict is checked because QVERIFY2 returns from the function on
            // failure, which would skip the release. It also runs when validation failed, so the
            // spec is released on both outcomes.
            destroyEffectNodeSpec(spec);
            QVERIFY2(valid, qPrintable(typeId + u": "_s + preset[u"name"_s].toString() + u" "_s + error));
        }
    }
}

} // namespace test_effect_presets

// Generates a main without an application object, so code exercised here must not rely on
// QCoreApplication or an event loop.
QTEST_APPLESS_MAIN(test_effect_presets::TestEffectPresets)
#include "test_effect_presets.moc"
