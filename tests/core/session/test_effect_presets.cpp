/*
 * Pins the built-in voice changer presets: their order, names, parameter values and provenance,
 * and the helpers that build them. The list order is part of what is tested, because several
 * checks pick a preset by index: 0 to 7 are the spectral entries and 8 to 10 the zolv ones.
 * Parameters are compared with voiceChangerDefaults() and passed through voiceChangerSchema(), so
 * a preset must be a full parameter set and not just a list of differences. The last two tests
 * cover merging and the independence of the returned lists.
 */
#include "core/session/voice_changer_presets.h"
#include "core/session/voice_changer_schema.h"

#include <QJsonArray>
#include <QtTest>

using namespace zolv::session;
using namespace Qt::StringLiterals;

class TestEffectPresets : public QObject {
    Q_OBJECT

private slots:
    void voiceChangerListOrder();
    void voiceChangerParametersAreCompleteAndValid();
    void voiceChangerProvenance();
    void presetValuesMerge();
    void listsAreIndependent();
};

void TestEffectPresets::voiceChangerListOrder()
{
    const QJsonArray presets = voiceChangerPresets();
    const QStringList ids{u"spectral.default"_s, u"spectral.subtle-brighten"_s, u"spectral.thick-low"_s,
                          u"spectral.chipmunk"_s, u"spectral.deep-monster"_s, u"spectral.shimmer"_s,
                          u"spectral.higher-voice"_s, u"spectral.lower-voice"_s, u"zolv.robot"_s,
                          u"zolv.metal-radio"_s, u"zolv.alien"_s};
    const QStringList names{u"默认"_s, u"轻度明亮"_s, u"厚实声线"_s, u"花栗鼠"_s, u"低沉怪兽"_s, u"闪耀"_s,
                            u"更高声线"_s, u"更低声线"_s, u"机器人"_s, u"金属电台"_s, u"外星来客"_s};
    const QStringList originalNames{u"Default"_s, u"Subtle Brighten"_s, u"Thick Low"_s, u"Chipmunk"_s,
                                    u"Deep Monster"_s, u"Shimmer"_s, u"Higher Voice"_s, u"Lower Voice"_s,
                                    u"Robot"_s, u"Metal Radio"_s, u"Alien"_s};
    // The sizes must match before the loop, since ids, names and originalNames are read at the
    // preset's index. A failed QCOMPARE leaves the function, so the at() calls stay in range.
    QCOMPARE(presets.size(), ids.size());
    for (int i = 0; i < presets.size(); ++i) {
        const QJsonObject preset = presets.at(i).toObject();
        // keys() returns the names sorted, so the expected list is alphabetical and says nothing
        // about insertion order. A missing or an additional key fails here.
        QCOMPARE(preset.keys(), (QStringList{u"category"_s, u"id"_s, u"name"_s, u"originalName"_s,
                                             u"parameters"_s, u"provenance"_s}));
        QCOMPARE(preset.value(u"id"_s).toString(), ids.at(i));
        QCOMPARE(preset.value(u"name"_s).toString(), names.at(i));
        QCOMPARE(preset.value(u"originalName"_s).toString(), originalNames.at(i));
        // The eight spectral presets are ordinary and use mode 0; the three from index 8 on are
        // fun and use mode 1.
        const bool fun = i >= 8;
        QCOMPARE(preset.value(u"category"_s).toString(), fun ? u"fun"_s : u"ordinary"_s);
        QCOMPARE(preset.value(u"parameters"_s)[u"mode"_s].toInt(), fun ? 1 : 0);
    }
}

void TestEffectPresets::voiceChangerParametersAreCompleteAndValid()
{
    const QJsonObject defaults = voiceChangerDefaults();
    const QJsonArray presets = voiceChangerPresets();
    QCOMPARE(presets.at(0)[u"parameters"_s].toObject(), defaults);

    int manualTilt = 0;
    for (const QJsonValue &preset : presets) {
        const QJsonObject parameters = preset[u"parameters"_s].toObject();
        // Both key lists are sorted, so this holds exactly when the preset has the same parameter
        // names as the defaults.
        QCOMPARE(parameters.keys(), defaults.keys());
        VoiceChangerSettings settings;
        QString error;
        QVERIFY2(voiceChangerSchema(parameters, settings, error), qPrintable(preset[u"id"_s].toString()));
        // The preset with manual tilt is also the one whose centre frequency is checked. The
        // counter after the loop proves that this branch ran once, so the checks inside cannot be
        // skipped unnoticed.
        if (!parameters.value(u"tiltAutomatic"_s).toBool()) {
            ++manualTilt;
            QCOMPARE(preset[u"id"_s].toString(), u"spectral.deep-monster"_s);
            QCOMPARE(parameters.value(u"tiltCentreHz"_s).toDouble(), 200.0);
        }
    }
    QCOMPARE(manualTilt, 1);

    // Index 10 is zolv.alien, as the order test fixes. Comparing the whole object also pins the
    // values this preset shares with the defaults.
    const QJsonObject alien = presets.at(10)[u"parameters"_s].toObject();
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
    for (int i = 0; i < 8; ++i) {
        const QJsonObject provenance = presets.at(i)[u"provenance"_s].toObject();
        // The checks below name seven keys, so the size rules out any further one. In the same way
        // the ten source values are FORMANT_BASE_HZ and the nine names in the mapping.
        QCOMPARE(provenance.size(), 7);
        QCOMPARE(provenance.value(u"origin"_s).toString(), u"SpectralShift"_s);
        QCOMPARE(provenance.value(u"license"_s).toString(), u"MIT"_s);
        QCOMPARE(provenance.value(u"commit"_s).toString(), u"b6ae5c2b6d2cdac27ff9e8ac5441d961bf031f45"_s);
        QVERIFY(provenance.value(u"source"_s).toString().contains(provenance.value(u"commit"_s).toString()));
        // Compared as a QJsonValue because toInt() would also give 0 for a missing key.
        QCOMPARE(provenance.value(u"formantBaseEffectiveHz"_s), QJsonValue(0));
        QCOMPARE(provenance.value(u"audioParityVerified"_s), QJsonValue(false));
        const QJsonObject sourceValues = provenance.value(u"sourceValues"_s).toObject();
        QCOMPARE(sourceValues.size(), 10);
        QCOMPARE(sourceValues.value(u"FORMANT_BASE_HZ"_s), QJsonValue(0));
        const QJsonObject parameters = presets.at(i)[u"parameters"_s].toObject();
        for (const auto &[upstream, parameter, isSwitch] : mapping) {
            const QJsonValue source = sourceValues.value(upstream);
            QVERIFY2(source.isDouble(), qPrintable(upstream));
            // A switch is compared as a number: tiltAutomatic true expects 1.0, and false, as in
            // the deep monster preset, expects 0.0.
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
    // The second object wins key by key: the array is replaced whole and not joined, a may change
    // from a number to a bool, and b is added.
    const QJsonObject merged = withPresetValues(base, {{u"list"_s, QJsonArray{9}}, {u"b"_s, u"x"_s}, {u"a"_s, true}});
    QCOMPARE(merged, (QJsonObject{{u"a"_s, true}, {u"b"_s, u"x"_s}, {u"list"_s, QJsonArray{9}}}));

    QJsonArray presets;
    // The values given are laid over voiceChangerDefaults(), so one extra key still yields a full
    // parameter set. The preset is appended to the array passed in.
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
    // Changing one returned list must affect neither a list fetched earlier nor one fetched later.
    first.removeFirst();
    QCOMPARE(voiceChangerPresets(), second);
    QVERIFY(first != second);
}

QTEST_APPLESS_MAIN(TestEffectPresets)
#include "test_effect_presets.moc"
