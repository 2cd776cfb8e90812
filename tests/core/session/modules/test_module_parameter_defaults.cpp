// Default parameter objects of every effect type id.

#include "core/session/modules/module_descriptor_catalog.h"
#include "core/session/modules/module_parameter_defaults.h"
#include "core/session/settings/voice_changer_schema.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace test_module_parameter_defaults {

using namespace zolv::session;

namespace {

// Turns a JSON literal into the expected object. Text that fails to parse gives a null document
// and so an empty object, which means a typo in a literal shows up as a mismatch with the defaults
// and not as a parse error.
QJsonObject parsed(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

// Six copies of a value.
QJsonArray bands(const QJsonValue &value)
{
    // The count must stay equal to the number of frequencies listed under eqHz in the equalizer
    // test, since arrays of different length never compare equal.
    QJsonArray array;
    for (int i = 0; i < 6; ++i)
        array.append(value);
    return array;
}

} // namespace

// Most tests compare whole objects, so an added, missing or renamed key fails just like a changed
// value. Key order in the literals does not matter, but the order inside arrays does. No state is
// kept between slots, so they can run in any order or alone.
class TestModuleParameterDefaults : public QObject
{
    Q_OBJECT

private slots:
    void typesWithoutParameters_data();
    void typesWithoutParameters();
    void fixedTypes_data();
    void fixedTypes();
    void dynamicsTypes_data();
    void dynamicsTypes();
    void equalizerBandsHoldFloats();
    void voiceChangerAndModuleTypes();
    void dynamicsKeyLists();
    void callsReturnIndependentObjects();
};

void TestModuleParameterDefaults::typesWithoutParameters_data()
{
    // The rows stream plain C strings; Qt Test converts them to QString, which has to match the
    // type declared here and fetched in the test.
    QTest::addColumn<QString>("typeId");
    QTest::newRow("unknown") << "nothing";
    QTest::newRow("empty") << "";
    // A dotted prefix gives no defaults by itself: this id and the "pro." one yield an empty
    // object, while the "oss." ids tested below have entries in the catalog.
    QTest::newRow("free") << "free.equalizer8";
    QTest::newRow("smart voice") << "pro.smartVoice";
    QTest::newRow("gain") << "gain";
    QTest::newRow("voice") << "voice";
    // Ids are matched with their case. "denoise" and "vst3" have defaults in fixedTypes_data(),
    // but these two spellings give an empty object.
    QTest::newRow("case of denoise") << "Denoise";
    QTest::newRow("case of vst3") << "VST3";
}

void TestModuleParameterDefaults::typesWithoutParameters()
{
    QFETCH(QString, typeId);
    // An id without defaults is answered with an empty object, so a caller cannot tell an unknown
    // type from a known one that has no parameters.
    QCOMPARE(defaultModuleParameters(typeId), QJsonObject());
}

void TestModuleParameterDefaults::fixedTypes_data()
{
    QTest::addColumn<QString>("typeId");
    QTest::addColumn<QJsonObject>("expected");

    // Empty strings and the empty "values" object are still part of the contract: an object
    // lacking one of these keys is not equal to one that holds it empty.
    QTest::newRow("vst3") << "vst3"
                          << parsed(R"({"modulePath": "", "classId": "", "name": "VST3", "state": "",
                                       "values": {}, "sidechainChannelId": "", "latencyFrames": 1024,
                                       "tailFrames": 0})");
    // Carries the same ten gate keys as "expander" plus gateEnabled, but with its own values, for
    // example a ratio of 1.5 against 4 and a range of 8 against 60. Changing one type's gate
    // defaults must leave the other's alone.
    QTest::newRow("denoise") << "denoise"
                             << parsed(R"({"mode": 1, "strength": 0.35, "preserveNatural": true,
                                          "preserveHigh": true, "gateEnabled": false,
                                          "gateThresholdDb": -60, "gateRatio": 1.5, "gateRangeDb": 8,
                                          "gateKneeDb": 6, "gateAttackMs": 5, "gateHoldMs": 180,
                                          "gateReleaseMs": 300, "gateHysteresisDb": 6,
                                          "gateSidechainHPHz": 0, "gateSidechainLPHz": 21600})");
    // The six nodes differ only in frequency and are listed from low to high. Since arrays compare
    // by position, reordering them fails the row.
    QTest::newRow("resonance")
        << "resonance"
        << parsed(R"({"mode": 0, "strength": 3, "attackMs": 2, "releaseMs": 100, "sharpness": 4.5,
                     "selectivity": 3.8, "wet": 1, "outputDb": 0, "balance": 0, "stereo": 0,
                     "quality": 2, "sidechainChannelId": "",
                     "nodes": [{"enabled": true, "frequencyHz": 80, "sensitivityDb": 0, "q": 2},
                               {"enabled": true, "frequencyHz": 400, "sensitivityDb": 0, "q": 2},
                               {"enabled": true, "frequencyHz": 1000, "sensitivityDb": 0, "q": 2},
                               {"enabled": true, "frequencyHz": 3500, "sensitivityDb": 0, "q": 2},
                               {"enabled": true, "frequencyHz": 8000, "sensitivityDb": 0, "q": 2},
                               {"enabled": true, "frequencyHz": 16000, "sensitivityDb": 0, "q": 2}]})");
    QTest::newRow("transform") << "transform"
                               << parsed(R"({"semitones": 0, "formantSemitones": 0, "color": 0,
                                            "grain": 0, "width": 1, "strength": 1, "wet": 1,
                                            "outputDb": 0})");
    // "notes" holds twelve flags, all on; a shorter or longer array would not match.
    QTest::newRow("pitch") << "pitch"
                           << parsed(R"({"preserveFormants": true, "key": 0, "scale": 0,
                                        "notes": [true, true, true, true, true, true, true, true,
                                                  true, true, true, true],
                                        "referenceHz": 440, "speedMs": 150, "strength": 0.35,
                                        "hysteresisCents": 15, "toleranceCents": 20,
                                        "minConfidence": 0.85})");
    QTest::newRow("stereo") << "stereo"
                            << parsed(R"({"mode": 0, "swap": false, "invertLeft": false,
                                         "invertRight": false, "width": 1, "outputDb": 0})");
    QTest::newRow("softclip") << "softclip"
                              << parsed(R"({"driveDb": 0, "ceilingDb": 0, "knee": 0.5, "wet": 1,
                                           "outputDb": 0, "oversample": 4})");
    // "bands" is a plain JSON key with three flags here and has nothing to do with the six-entry
    // bands() helper. "targetDb" has three entries as well.
    QTest::newRow("adaptiveeq") << "adaptiveeq"
                                << parsed(R"({"freeze": false, "matchLevel": true,
                                             "bands": [true, true, true], "target": 0,
                                             "targetDb": [0, -8, -16], "strength": 1,
                                             "learnSeconds": 8})");
}

void TestModuleParameterDefaults::fixedTypes()
{
    QFETCH(QString, typeId);
    QFETCH(QJsonObject, expected);
    QCOMPARE(defaultModuleParameters(typeId), expected);
}

void TestModuleParameterDefaults::dynamicsTypes_data()
{
    QTest::addColumn<QString>("typeId");
    QTest::addColumn<QJsonObject>("expected");

    QTest::newRow("expander") << "expander"
                              << parsed(R"({"gateThresholdDb": -55, "gateRatio": 4, "gateRangeDb": 60,
                                           "gateKneeDb": 6, "gateAttackMs": 5, "gateHoldMs": 120,
                                           "gateReleaseMs": 150, "gateHysteresisDb": 6,
                                           "gateSidechainHPHz": 0, "gateSidechainLPHz": 21600})");
    QTest::newRow("compressor") << "compressor"
                                << parsed(R"({"thresholdDb": -18, "ratio": 2, "attackMs": 20,
                                             "releaseMs": 180, "kneeDb": 9, "makeupGain": 1,
                                             "compressorDetector": 1, "compressorRmsMs": 10,
                                             "compressorSidechainHPHz": 80, "compressorMix": 1,
                                             "compressorAutoMakeup": false})");
    QTest::newRow("deesser") << "deesser"
                             << parsed(R"({"deessAmount": 0.5, "deessHz": 6500, "deessMode": 0,
                                          "deessBandwidthOct": 1, "deessThresholdDb": -12,
                                          "deessRangeDb": 4, "deessRatio": 2, "deessAttackMs": 2,
                                          "deessReleaseMs": 100, "deessRelative": true})");
    // Fractions in these literals are parsed as doubles and compared exactly. A default of 0.7
    // stored from a float would read 0.699999988079071 and fail, which is the opposite of what eqQ
    // expects below.
    QTest::newRow("reverb") << "reverb"
                            << parsed(R"({"reverbMix": 0.08, "reverbSeconds": 0.7, "preDelayMs": 0,
                                         "reverbRoomSize": 0.35, "reverbDiffusion": 0.8,
                                         "reverbDampingHz": 6000, "reverbLowCutHz": 120,
                                         "reverbHighCutHz": 10000, "reverbEarlyMix": 0.2,
                                         "reverbWidth": 1, "reverbModDepthMs": 0,
                                         "reverbModRateHz": 0.3})");
}

void TestModuleParameterDefaults::dynamicsTypes()
{
    QFETCH(QString, typeId);
    QFETCH(QJsonObject, expected);
    QCOMPARE(defaultModuleParameters(typeId), expected);
}

// Expected values are built in code because eqQ is a float widened to double, which the literal
// 0.707 in JSON would not equal.
void TestModuleParameterDefaults::equalizerBandsHoldFloats()
{
    // The arrays run in parallel: index 1 in each describes the band at 200 Hz. linearPhase is a
    // single flag for the whole equalizer and therefore no array.
    QJsonObject expected{{"eqDb", bands(0)},
                         {"eqHz", QJsonArray{80, 200, 500, 1500, 4000, 10000}},
                         {"eqQ", bands(double(0.707f))},
                         {"eqType", bands(0)},
                         {"eqSlope", bands(12)},
                         {"eqBandEnabled", bands(true)},
                         {"eqDynamic", bands(false)},
                         {"eqThresholdDb", bands(-24)},
                         {"eqRangeDb", bands(-6)},
                         {"eqRatio", bands(2)},
                         {"eqAttackMs", bands(10)},
                         {"eqReleaseMs", bands(150)},
                         {"linearPhase", false}};
    const QJsonObject equalizer = defaultModuleParameters("equalizer");
    QCOMPARE(equalizer, expected);
    // Pins the widened value on its own. QCOMPARE allows doubles a relative difference of about
    // 1e-12, while 0.707 is off by about 2e-8, so a switch to a double constant is still caught.
    QCOMPARE(equalizer.value("eqQ").toArray().at(0).toDouble(), 0.7070000171661377);
}

// Checks ids whose defaults come from elsewhere against that source, so editing the source needs
// no change here. The literals after the loop then fix a few actual values.
void TestModuleParameterDefaults::voiceChangerAndModuleTypes()
{
    QCOMPARE(defaultModuleParameters("voicechanger"), voiceChangerDefaults());
    // A failing QCOMPARE leaves the whole function, so the ids after the first mismatch are not
    // checked in that run.
    for (const QString &typeId : {QStringLiteral("oss.denoise"), QStringLiteral("oss.autogain"),
                                  QStringLiteral("oss.equalizer"), QStringLiteral("oss.compressor"),
                                  QStringLiteral("oss.deesser"), QStringLiteral("oss.reverb"),
                                  QStringLiteral("oss.limiter"), QStringLiteral("oss.matcher")})
        QCOMPARE(defaultModuleParameters(typeId),
                 cachedModuleDescriptorCatalog(typeId).value("defaults").toObject());
    // The module types take the catalog's path, never the built-in tables of similar names.
    QCOMPARE(defaultModuleParameters("oss.denoise"),
             (QJsonObject{{"strength", 1}, {"residualAttenuationDb", 0}}));
    QCOMPARE(defaultModuleParameters("oss.limiter").value("th").toDouble(), 0.8912509381337456);
    // The "oss." prefix is not enough: an id that the catalog does not provide defaults for gives
    // an empty object.
    QCOMPARE(defaultModuleParameters("oss.duck"), QJsonObject());
}

// Ties each key list to the default object of the same type, so a parameter added to one but not
// to the other fails.
void TestModuleParameterDefaults::dynamicsKeyLists()
{
    QCOMPARE(dynamicsParameterKeys("expander").size(), 10);
    QCOMPARE(dynamicsParameterKeys("equalizer").last(), QStringLiteral("linearPhase"));
    QCOMPARE(dynamicsParameterKeys("compressor").size(), 11);
    QCOMPARE(dynamicsParameterKeys("deesser").first(), QStringLiteral("deessAmount"));
    QCOMPARE(dynamicsParameterKeys("reverb").size(), 12);
    for (const QString &typeId : {QStringLiteral("expander"), QStringLiteral("equalizer"),
                                  QStringLiteral("compressor"), QStringLiteral("deesser"),
                                  QStringLiteral("reverb")}) {
        // Both lists are sorted as local copies, because the test is about which keys exist and
        // not about their order. The checks on first() and last() above cover two positions in the
        // unsorted lists.
        QStringList keys = dynamicsParameterKeys(typeId);
        QStringList members = defaultModuleParameters(typeId).keys();
        keys.sort();
        members.sort();
        // Equal sorted lists rule out a missing key, an extra key and a key listed twice, since a
        // duplicate would make the lengths differ.
        QCOMPARE(members, keys);
    }
    // Having gate parameters does not make "denoise" a dynamics type here. It and the capitalized
    // id get an empty list, not an error.
    QVERIFY(dynamicsParameterKeys("denoise").isEmpty());
    QVERIFY(dynamicsParameterKeys("Compressor").isEmpty());
}

void TestModuleParameterDefaults::callsReturnIndependentObjects()
{
    // One id from each group: fixed types, catalog-backed types and dynamics types.
    for (const QString &typeId : {QStringLiteral("denoise"), QStringLiteral("oss.compressor"),
                                  QStringLiteral("reverb")}) {
        QJsonObject first = defaultModuleParameters(typeId);
        // Must be fetched before "first" is edited, because it is the reference for the call made
        // afterwards. QJsonObject shares its data implicitly and detaches on write, so editing one
        // copy leaves other copies as they were.
        const QJsonObject untouched = defaultModuleParameters(typeId);
        first.insert("extra", 1);
        first.remove(first.keys().first());
        QCOMPARE(defaultModuleParameters(typeId), untouched);
    }
}

} // namespace test_module_parameter_defaults

// The .moc include after this line is needed because the Q_OBJECT class is defined in a source
// file, so its generated code has to be compiled in here.
QTEST_APPLESS_MAIN(test_module_parameter_defaults::TestModuleParameterDefaults)
#include "test_module_parameter_defaults.moc"
