/*
 * Checks how the VoiceChainSettings record is written to JSON, edited one key at a time and
 * brought into range for a sample rate. voiceChainParameters is the common window: tests turn a
 * record into compact JSON and compare whole objects, so a change to an unrelated member shows up
 * too. applyProcessingPatch must store a valid value or leave the record alone and set a message,
 * while normaliseVoiceChainSettings repairs bad values instead of refusing them. Table-driven
 * tests take their rows from the slot of the same name ending in _data. Each test builds its own
 * records, so no settings pass from one row to the next.
 */
#include "core/session/settings/mix_settings_normalisation.h"
#include "core/session/settings/voice_chain_parameters.h"
#include "core/session/settings/voice_chain_settings.h"
#include "fixtures/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>
#include <limits>

namespace test_voice_chain_settings {

using namespace zolv::session;
using zolv::testing::jsonValue;

namespace {

// Gives text that two objects can be compared by. QJsonObject keeps its keys sorted, so equal
// objects give equal bytes whatever order their members were inserted in.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The default record's JSON form, floats widened from 32 bits.
const char *const kDefaultParameters = R"({
  "enabled": true, "gate": true, "eq": true, "compressor": true, "deesser": true,
  "reverb": true, "limiter": true, "denoise": false, "limiterTruePeak": false,
  "gain": 1, "reverbMix": 0.15000000596046448, "thresholdDb": -18, "ratio": 3,
  "attackMs": 10, "releaseMs": 150, "deessAmount": 0.25, "gateThresholdDb": -55,
  "eqDb": [0, 0, 0, 0, 0, 0],
  "eqHz": [80, 200, 500, 1500, 4000, 10000],
  "eqQ": [0.7070000171661377, 0.7070000171661377, 0.7070000171661377,
          0.7070000171661377, 0.7070000171661377, 0.7070000171661377],
  "kneeDb": 6, "makeupGain": 1, "deessHz": 5500, "reverbSeconds": 1.2000000476837158,
  "preDelayMs": 12, "denoiseStrength": 1, "limiterCeilingDb": -0.44552791118621826,
  "limiterReleaseMs": 80, "gateRatio": 4, "gateRangeDb": 60, "gateKneeDb": 6,
  "gateAttackMs": 5, "gateHoldMs": 120, "gateReleaseMs": 150, "gateHysteresisDb": 6,
  "gateSidechainHPHz": 0, "gateSidechainLPHz": 21600,
  "compressorDetector": 0, "compressorRmsMs": 10, "compressorSidechainHPHz": 0,
  "compressorMix": 1,
  "eqType": [0, 0, 0, 0, 0, 0],
  "eqSlope": [12, 12, 12, 12, 12, 12],
  "eqBandEnabled": [true, true, true, true, true, true],
  "eqDynamic": [false, false, false, false, false, false],
  "eqThresholdDb": [-24, -24, -24, -24, -24, -24],
  "eqRangeDb": [-6, -6, -6, -6, -6, -6],
  "eqRatio": [2, 2, 2, 2, 2, 2],
  "eqAttackMs": [10, 10, 10, 10, 10, 10],
  "eqReleaseMs": [150, 150, 150, 150, 150, 150],
  "deessMode": 0, "deessBandwidthOct": 1, "deessThresholdDb": -32, "deessRangeDb": 12,
  "deessRatio": 4, "deessAttackMs": 1, "deessReleaseMs": 80,
  "reverbRoomSize": 0.5, "reverbDiffusion": 0.6499999761581421, "reverbDampingHz": 6000,
  "reverbLowCutHz": 120, "reverbHighCutHz": 12000, "reverbEarlyMix": 0.25,
  "reverbWidth": 1, "limiterLookaheadMs": 2
})";

} // namespace

// Qt Test runs the private slots in the order declared, and a slot ending in _data fills the table
// for its namesake. Since Q_OBJECT stands in a .cpp, the generated .moc must be included after the
// class.
class TestVoiceChainSettings : public QObject
{
    Q_OBJECT

private slots:
    void defaultParametersAreTheGoldenObject();
    void parametersWriteTheRecordAsItStands();
    void everyDefaultMemberReappliesUnchanged();

    void patchAcceptsAndStores_data();
    void patchAcceptsAndStores();
    void patchRefuses_data();
    void patchRefuses();
    void patchRefusesNonFiniteNumbers();
    void refusedBandsKeepAllSixValues();
    void readersStoreOnlyOnSuccess();

    void normaliseClampsAndReplaces_data();
    void normaliseClampsAndReplaces();
    void normaliseDenoiseOnlyAt48k_data();
    void normaliseDenoiseOnlyAt48k();
    void normaliseBandCodes();
    void normaliseKeepsInRangeRecord();
};

// Narrows a mismatch down in steps: member count, then names, then single values, then the bytes
// of the whole object.
void TestVoiceChainSettings::defaultParametersAreTheGoldenObject()
{
    const QJsonObject expected = QJsonDocument::fromJson(kDefaultParameters).object();
    // Text that fails to parse gives an empty object, so this count catches a broken literal
    // before the comparisons below. Adding a member to the record means changing the literal and
    // both counts together.
    QCOMPARE(expected.size(), 65);
    const QJsonObject actual = voiceChainParameters(VoiceChainSettings{});
    QCOMPARE(actual.size(), 65);
    QCOMPARE(actual.keys(), expected.keys());
    // Walking the keys names the differing member in the failure output, which the whole-object
    // comparison below does not single out.
    for (const QString &key : expected.keys()) {
        QVERIFY2(actual.value(key) == expected.value(key), qPrintable(key));
    }
    QCOMPARE(compact(actual), compact(expected));
    // 0.15 has no exact float, and the nearest one widens to the double 0.15000000596046448.
    // Finding these digits shows that the float is widened as it stands and not rounded back to
    // 0.15.
    QVERIFY(compact(actual).contains("\"reverbMix\":0.15000000596046448"));
    // JSON types matter as well as values. The detector is a number although its codes are 0 and
    // 1, while band switches are booleans, and patchRefuses_data shows the edit refusing either in
    // place of the other.
    QVERIFY(actual.value(QStringLiteral("compressorDetector")).isDouble());
    QVERIFY(actual.value(QStringLiteral("eqBandEnabled")).toArray().at(5).isBool());
}

// Writing does no range or step check. Gain 12.5 and slope 18 appear in the output as set,
// although applyProcessingPatch would refuse both.
void TestVoiceChainSettings::parametersWriteTheRecordAsItStands()
{
    VoiceChainSettings settings;
    settings.gain = 12.5f; // out of every accepted range: written, not clamped
    settings.eqSlope[5] = 18;
    settings.deessMode = 1;
    settings.eqDynamic[2] = true;
    const QJsonObject parameters = voiceChainParameters(settings);
    QCOMPARE(parameters.value(QStringLiteral("gain")).toDouble(), 12.5);
    QCOMPARE(parameters.value(QStringLiteral("eqSlope")).toArray().at(5).toInt(), 18);
    QCOMPARE(parameters.value(QStringLiteral("deessMode")).toInt(), 1);
    QCOMPARE(parameters.value(QStringLiteral("eqDynamic")).toArray().at(2).toBool(), true);
}

void TestVoiceChainSettings::everyDefaultMemberReappliesUnchanged()
{
    // Every member written by voiceChainParameters is a key the edit accepts, and storing the
    // written value gives back the same value: names and ranges agree across the two.
    VoiceChainSettings changed;
    // Values are moved off the defaults because target starts from the defaults, so a member that
    // the edit accepted but failed to store would show. eqType holds the codes 0 to 5 once each,
    // and eqSlope uses each of the steps 12, 24, 36 and 48.
    changed.gain = 2.0f;
    changed.eqHz = {25.0f, 100.0f, 900.0f, 2500.0f, 7000.0f, 16000.0f};
    changed.eqType = {1, 0, 5, 4, 3, 2};
    changed.eqSlope = {12, 24, 36, 48, 12, 24};
    changed.limiterTruePeak = true;
    changed.reverbMix = 0.15f;
    const QJsonObject written = voiceChainParameters(changed);
    VoiceChainSettings target;
    QString error;
    // Each key is applied by itself, in sorted order, while target is partly default and partly
    // changed. The edit therefore has to judge a value without regard to members that have not
    // been applied yet.
    for (auto it = written.begin(); it != written.end(); ++it) {
        QVERIFY2(applyProcessingPatch(target, it.key(), it.value(), error), qPrintable(it.key() + error));
    }
    // A successful edit reports nothing, so error is still the null string it started as after all
    // the calls.
    QVERIFY(error.isNull());
    QCOMPARE(compact(voiceChainParameters(target)), compact(written));
}

// The columns are the key, the JSON text of the new value and the JSON text expected back. The
// last two differ where storage changes the form: 0.15 comes back as a widened float, and 1.0 for
// a whole-number member comes back as 1.
void TestVoiceChainSettings::patchAcceptsAndStores_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("stored");

    QTest::newRow("gain at top") << "gain" << "8" << "8";
    QTest::newRow("gain at zero") << "gain" << "0" << "0";
    // The float nearest to -0.1 widens to -0.10000000149011612, which is slightly below -0.1. The
    // stored value therefore stays inside the range when it is written out and applied again.
    QTest::newRow("ceiling at top") << "limiterCeilingDb" << "-0.1" << "-0.10000000149011612";
    QTest::newRow("gate threshold at bottom") << "gateThresholdDb" << "-90" << "-90";
    QTest::newRow("ratio number") << "ratio" << "3" << "3";
    QTest::newRow("negative zero from 0") << "preDelayMs" << "-0.0" << "-0";
    QTest::newRow("reverb mix widened") << "reverbMix" << "0.15" << "0.15000000596046448";
    QTest::newRow("detector whole") << "compressorDetector" << "1" << "1";
    // Whole-number members are judged by value and not by spelling, so 1.0 is taken as 1. The same
    // holds inside a band array, as the eqType row with 2.0 shows.
    QTest::newRow("deesser mode 1.0") << "deessMode" << "1.0" << "1";
    QTest::newRow("switch") << "denoise" << "true" << "true";
    QTest::newRow("true peak") << "limiterTruePeak" << "true" << "true";
    QTest::newRow("slopes") << "eqSlope" << "[12,24,36,48,12,24]" << "[12,24,36,48,12,24]";
    QTest::newRow("type 2.0") << "eqType" << "[0,1,2.0,3,4,5]" << "[0,1,2,3,4,5]";
    QTest::newRow("band gains") << "eqDb" << "[-18,18,0,1.5,-1.5,0]" << "[-18,18,0,1.5,-1.5,0]";
    QTest::newRow("band switches") << "eqBandEnabled" << "[false,true,false,true,false,true]"
                                   << "[false,true,false,true,false,true]";
    // Both ends of the range are accepted. The edit is given no sample rate, so 21600 passes
    // whatever rate is in use, and it is normaliseVoiceChainSettings that brings band frequencies
    // down to 19845 at 44100.
    QTest::newRow("band frequency top") << "eqHz" << "[20,21600,20,21600,20,21600]"
                                        << "[20,21600,20,21600,20,21600]";
}

// Starts with text already in error and expects it to survive. Callers can therefore rely on error
// only after a false return, since an accepted edit does not clear it.
void TestVoiceChainSettings::patchAcceptsAndStores()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, stored);

    VoiceChainSettings settings;
    QString error = QStringLiteral("earlier message");
    QVERIFY(applyProcessingPatch(settings, key, jsonValue(value), error));
    QCOMPARE(error, QStringLiteral("earlier message"));

    // The expectation is the default object with one member replaced, so comparing whole objects
    // also shows that the edit touched nothing besides the named key.
    QJsonObject expected = voiceChainParameters(VoiceChainSettings{});
    expected.insert(key, jsonValue(stored));
    QCOMPARE(compact(voiceChainParameters(settings)), compact(expected));
}

// A bad value for a known key and an unknown key give different prefixes, and both are followed by
// the key exactly as it was given.
void TestVoiceChainSettings::patchRefuses_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("message");

    const QString invalid = QStringLiteral("参数类型或范围无效：");
    const QString unknown = QStringLiteral("未知处理参数：");
    // Just past the top of 8 that patchAcceptsAndStores_data accepts, so the two rows together fix
    // the bound from both sides.
    QTest::newRow("gain above") << "gain" << "8.0001" << invalid + "gain";
    QTest::newRow("gain negative") << "gain" << "-0.5" << invalid + "gain";
    QTest::newRow("ceiling 0") << "limiterCeilingDb" << "0" << invalid + "limiterCeilingDb";
    QTest::newRow("gate threshold low") << "gateThresholdDb" << "-95" << invalid + "gateThresholdDb";
    QTest::newRow("ratio as text") << "ratio" << "\"3\"" << invalid + "ratio";
    QTest::newRow("ratio null") << "ratio" << "null" << invalid + "ratio";
    QTest::newRow("ratio bool") << "ratio" << "true" << invalid + "ratio";
    QTest::newRow("ratio object") << "ratio" << "{}" << invalid + "ratio";
    QTest::newRow("ratio array") << "ratio" << "[3]" << invalid + "ratio";
    // 0.5 lies between the codes 0 and 1, so it is the whole-number rule that refuses it and not
    // the range. The next row shows that true is not converted to 1.
    QTest::newRow("detector half") << "compressorDetector" << "0.5" << invalid + "compressorDetector";
    QTest::newRow("detector bool") << "compressorDetector" << "true" << invalid + "compressorDetector";
    QTest::newRow("deesser mode 2") << "deessMode" << "2" << invalid + "deessMode";
    QTest::newRow("switch as 1") << "gate" << "1" << invalid + "gate";
    QTest::newRow("switch as text") << "gate" << "\"true\"" << invalid + "gate";
    // 18 is whole and lies between 12 and 48, but it is not one of the four steps. It stands in
    // the last band, so a reader that stored values as it went would already have overwritten five
    // bands.
    QTest::newRow("slope not a step") << "eqSlope" << "[12,24,36,48,12,18]" << invalid + "eqSlope";
    // A band array must hold exactly six values: five are not padded and seven are not cut short.
    QTest::newRow("slope five bands") << "eqSlope" << "[12,24,36,48,12]" << invalid + "eqSlope";
    QTest::newRow("slope seven bands") << "eqSlope" << "[12,24,36,48,12,24,12]" << invalid + "eqSlope";
    QTest::newRow("slope 12.5") << "eqSlope" << "[12,24,36,48,12,12.5]" << invalid + "eqSlope";
    QTest::newRow("type fraction") << "eqType" << "[0,0,2.5,0,0,0]" << invalid + "eqType";
    QTest::newRow("type 6") << "eqType" << "[0,0,0,0,0,6]" << invalid + "eqType";
    QTest::newRow("type scalar") << "eqType" << "0" << invalid + "eqType";
    QTest::newRow("band switch 1") << "eqBandEnabled" << "[true,true,true,true,true,1]"
                                   << invalid + "eqBandEnabled";
    QTest::newRow("band gain text") << "eqDb" << "[0,0,0,0,\"0\",0]" << invalid + "eqDb";
    QTest::newRow("band frequency high") << "eqHz" << "[20,21601,20,20,20,20]" << invalid + "eqHz";
    // Keys are matched by exact spelling, case included, and a dotted path is not split into its
    // parts.
    QTest::newRow("capital key") << "Gain" << "1" << unknown + "Gain";
    QTest::newRow("path as key") << "voice.gain" << "1" << unknown + "voice.gain";
    // With an empty key there is nothing to append, so the message is the bare prefix.
    QTest::newRow("empty key") << "" << "1" << unknown;
}

// Takes the record's JSON before the edit and compares it afterwards, so a refusal may not alter
// the named member or its neighbours.
void TestVoiceChainSettings::patchRefuses()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, message);

    VoiceChainSettings settings;
    const QByteArray before = compact(voiceChainParameters(settings));
    QString error;
    QVERIFY(!applyProcessingPatch(settings, key, jsonValue(value), error));
    QCOMPARE(error, message);
    QCOMPARE(compact(voiceChainParameters(settings)), before);
}

void TestVoiceChainSettings::patchRefusesNonFiniteNumbers()
{
    // JSON text has no spelling for infinity or NaN, so these are put into QJsonValue directly and
    // not parsed by jsonValue. NaN is a case of its own: it compares false with both bounds, so a
    // check that looks for "below low or above high" would let it through.
    const double values[] = {std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (double value : values) {
        VoiceChainSettings settings;
        QString error;
        QVERIFY(!applyProcessingPatch(settings, QStringLiteral("preDelayMs"), QJsonValue(value), error));
        QCOMPARE(error, QStringLiteral("参数类型或范围无效：preDelayMs"));
        QCOMPARE(settings.preDelayMs, 12.0f);
        // Five valid entries come before the bad one. Finding eqQ[0] at 0.707 and not at 1 shows
        // that a refused array leaves no part of itself in the record.
        QVERIFY(!applyProcessingPatch(settings, QStringLiteral("eqQ"),
                                      QJsonArray{1, 1, 1, 1, 1, value}, error));
        QCOMPARE(settings.eqQ[0], 0.707f);
    }
}

void TestVoiceChainSettings::refusedBandsKeepAllSixValues()
{
    VoiceChainSettings settings;
    QString error;
    // Moves the slopes off their default of 12 first. Otherwise the refused array, whose first
    // five values are also 12, would look the same whether those bands had been kept, reset or
    // overwritten.
    QVERIFY(applyProcessingPatch(settings, QStringLiteral("eqSlope"), jsonValue("[24,24,36,36,48,48]"), error));
    QVERIFY(!applyProcessingPatch(settings, QStringLiteral("eqSlope"), jsonValue("[12,12,12,12,12,18]"), error));
    QCOMPARE(settings.eqSlope, (std::array<std::int32_t, 6>{24, 24, 36, 36, 48, 48}));
    QVERIFY(!applyProcessingPatch(settings, QStringLiteral("eqDynamic"),
                                  jsonValue("[true,true,true,true,true,null]"), error));
    // The empty initialiser means six false flags, which is also the default, so the five leading
    // true values were not kept.
    QCOMPARE(settings.eqDynamic, (std::array<bool, 6>{}));
}

void TestVoiceChainSettings::readersStoreOnlyOnSuccess()
{
    // The last argument asks for a whole number. 2.5 fails on the upper bound of 2, while 1.5 is
    // inside the bounds and fails because the flag is true. The starting 7 lies outside the
    // bounds, so a stray write would be seen.
    float number = 7.0f;
    QVERIFY(!readBoundedFloat(jsonValue("2.5"), number, 0.0, 2.0, false));
    QVERIFY(!readBoundedFloat(jsonValue("1.5"), number, 0.0, 2.0, true));
    QCOMPARE(number, 7.0f);
    QVERIFY(readBoundedFloat(jsonValue("0.1"), number, 0.0, 2.0, false));
    QCOMPARE(number, 0.1f);

    std::int32_t whole = 9;
    // 1e12 is whole and below the bound of 1e13, but it exceeds 2147483647, the largest
    // std::int32_t. The reader has to refuse it whatever bounds it is given, because converting a
    // double that does not fit the integer type is undefined in C++.
    QVERIFY(!readBoundedInt(jsonValue("1e12"), whole, 0.0, 1e13, true));
    QCOMPARE(whole, 9);
    QVERIFY(readBoundedInt(jsonValue("-3"), whole, -5.0, 5.0, true));
    QCOMPARE(whole, -3);

    std::array<float, 6> bands{1, 2, 3, 4, 5, 6};
    // With both trailing flags set, 20 is refused although it is whole and within 0 to 48, and 48
    // is accepted. A step rule therefore applies on top of the bounds, and the refusal leaves the
    // caller's array as it was.
    QVERIFY(!readFloatBands(jsonValue("[24,24,24,24,24,20]"), bands, 0.0, 48.0, true, true));
    QCOMPARE(bands, (std::array<float, 6>{1, 2, 3, 4, 5, 6}));
    QVERIFY(readFloatBands(jsonValue("[24,24,24,24,24,48]"), bands, 0.0, 48.0, true, true));
    QCOMPARE(bands[5], 48.0f);
}

void TestVoiceChainSettings::normaliseClampsAndReplaces_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<double>("given");
    QTest::addColumn<double>("expected");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN has no nearest bound, so it gets a fallback. For band frequencies that is 1000 whichever
    // band it is, although the default of the band tested here, index 3, is 1500.
    QTest::newRow("eqHz NaN is 1000") << "eqHz" << 48000 << nan << 1000.0;
    // The top for band frequencies follows the sample rate at 0.45 times its value: 44100 gives
    // 19845 and 96000 gives 43200. That is why 30000 is lowered at the first rate and kept at the
    // second.
    QTest::newRow("eqHz 30000 at 44.1k") << "eqHz" << 44100 << 30000.0 << 19845.0;
    QTest::newRow("eqHz 30000 at 96k") << "eqHz" << 96000 << 30000.0 << 30000.0;
    QTest::newRow("eqHz 50000 at 96k") << "eqHz" << 96000 << 50000.0 << 43200.0;
    QTest::newRow("deessHz NaN at 48k") << "deessHz" << 48000 << nan << 5500.0;
    // The fallback depends on the rate as well. At 8000 the usual 5500 would lie above half the
    // sample rate, so the result is 3200, which is 0.4 times 8000.
    QTest::newRow("deessHz NaN at 8k") << "deessHz" << 8000 << nan << 3200.0;
    QTest::newRow("gate LP NaN") << "gateSidechainLPHz" << 48000 << nan << 21600.0;
    QTest::newRow("gate LP NaN at 44.1k") << "gateSidechainLPHz" << 44100 << nan << 19845.0;
    // Damping has a fixed top of 18000 besides the one set by the rate, and the lower of the two
    // wins. At 96000 the rate would allow 43200, so 18000 holds; at 8000 the rate allows 3600, so
    // that holds.
    QTest::newRow("damping 30000 at 48k") << "reverbDampingHz" << 48000 << 30000.0 << 18000.0;
    QTest::newRow("damping 30000 at 96k") << "reverbDampingHz" << 96000 << 30000.0 << 18000.0;
    QTest::newRow("damping 30000 at 8k") << "reverbDampingHz" << 8000 << 30000.0 << 3600.0;
    QTest::newRow("high cut at 8k") << "reverbHighCutHz" << 8000 << 12000.0 << 3600.0;
    QTest::newRow("ceiling 0") << "limiterCeilingDb" << 48000 << 0.0 << -0.10000000149011612;
    QTest::newRow("lookahead 10") << "limiterLookaheadMs" << 48000 << 10.0 << 5.0;
    // Infinity is treated like NaN and not like a large number: it becomes the default of 1, not
    // the top of the range, which the edit puts at 8.
    QTest::newRow("gain infinite is default") << "gain" << 48000 << inf << 1.0;
    QTest::newRow("gain -inf is default") << "gain" << 48000 << -inf << 1.0;
    QTest::newRow("ratio below") << "ratio" << 48000 << 0.5 << 1.0;
    QTest::newRow("band threshold NaN") << "eqThresholdDb" << 48000 << nan << -24.0;
    QTest::newRow("band Q high") << "eqQ" << 48000 << 11.0 << 10.0;
}

// Reads or writes one float member, or band 3 of a band member, through the JSON form.
static void setFloatMember(VoiceChainSettings &settings, const QString &key, float value)
{
    // Index 3 must match the index that normaliseClampsAndReplaces reads back. A table row for
    // another member needs a branch here as well, because qFatal ends the whole run instead of
    // failing one row.
    if (key == QLatin1String("eqHz")) settings.eqHz[3] = value;
    else if (key == QLatin1String("eqThresholdDb")) settings.eqThresholdDb[3] = value;
    else if (key == QLatin1String("eqQ")) settings.eqQ[3] = value;
    else if (key == QLatin1String("deessHz")) settings.deessHz = value;
    else if (key == QLatin1String("gateSidechainLPHz")) settings.gateSidechainLPHz = value;
    else if (key == QLatin1String("reverbDampingHz")) settings.reverbDampingHz = value;
    else if (key == QLatin1String("reverbHighCutHz")) settings.reverbHighCutHz = value;
    else if (key == QLatin1String("limiterCeilingDb")) settings.limiterCeilingDb = value;
    else if (key == QLatin1String("limiterLookaheadMs")) settings.limiterLookaheadMs = value;
    else if (key == QLatin1String("gain")) settings.gain = value;
    else if (key == QLatin1String("ratio")) settings.ratio = value;
    else qFatal("member not in the test's list");
}

// Reads the result back through the JSON form, so one comparison serves both scalar members and
// band arrays.
void TestVoiceChainSettings::normaliseClampsAndReplaces()
{
    QFETCH(QString, key);
    QFETCH(int, sampleRate);
    QFETCH(double, given);
    QFETCH(double, expected);

    VoiceChainSettings settings;
    // The members are floats, so the table value is narrowed here. NaN and the infinities survive
    // the cast.
    setFloatMember(settings, key, static_cast<float>(given));
    normaliseVoiceChainSettings(settings, sampleRate);
    const QJsonValue written = voiceChainParameters(settings).value(key);
    const double actual = written.isArray() ? written.toArray().at(3).toDouble() : written.toDouble();
    // QCOMPARE on doubles allows a far smaller error than float rounding causes, so a limit such
    // as -0.1 has to be listed in the table as its widened float.
    QCOMPARE(actual, expected);
}

// The rates on both sides of 48000 lose the switch, which makes the rule an exact match and not a
// minimum.
void TestVoiceChainSettings::normaliseDenoiseOnlyAt48k_data()
{
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<bool>("kept");
    QTest::newRow("44100") << 44100 << false;
    QTest::newRow("48000") << 48000 << true;
    QTest::newRow("96000") << 96000 << false;
}

void TestVoiceChainSettings::normaliseDenoiseOnlyAt48k()
{
    QFETCH(int, sampleRate);
    QFETCH(bool, kept);
    VoiceChainSettings settings;
    settings.denoise = true;
    normaliseVoiceChainSettings(settings, sampleRate);
    QCOMPARE(settings.denoise, kept);
    // The second pass shows that normalising can clear the switch but does not turn it on, even at
    // 48000.
    settings.denoise = false;
    normaliseVoiceChainSettings(settings, sampleRate);
    QCOMPARE(settings.denoise, false);
}

void TestVoiceChainSettings::normaliseBandCodes()
{
    VoiceChainSettings settings;
    // Slopes and types are repaired differently. A slope that is not one of the steps falls back
    // to 12, so 18, -12 and 0 all become 12. A type is clamped to 0 to 5, so 7 becomes 5 and -1
    // becomes 0.
    settings.eqSlope = {18, -12, 24, 36, 48, 0};
    settings.eqType = {7, -1, 4, 2, 3, 5};
    settings.eqDynamic = {true, true, true, true, true, false};
    settings.compressorDetector = 2;
    settings.deessMode = -3;
    normaliseVoiceChainSettings(settings, 48000);
    QCOMPARE(settings.eqSlope, (std::array<std::int32_t, 6>{12, 12, 24, 36, 48, 12}));
    QCOMPARE(settings.eqType, (std::array<std::int32_t, 6>{5, 0, 4, 2, 3, 5}));
    // Cut and notch bands cannot stay dynamic; a type -1 band (now bell) can.
    QCOMPARE(settings.eqDynamic, (std::array<bool, 6>{false, true, false, true, false, false}));
    // Codes out of range move to the nearer end, so 2 becomes 1 and -3 becomes 0.
    QCOMPARE(settings.compressorDetector, 1);
    QCOMPARE(settings.deessMode, 0);
}

// A record already in range must come through byte for byte, switches included.
void TestVoiceChainSettings::normaliseKeepsInRangeRecord()
{
    VoiceChainSettings settings;
    settings.gate = false;
    settings.eqBandEnabled[1] = false;
    settings.limiterTruePeak = true;
    const QByteArray before = compact(voiceChainParameters(settings));
    // The rate matters here. The default gateSidechainLPHz of 21600 is exactly 0.45 times 48000,
    // while at 44100 the same product is 19845.
    normaliseVoiceChainSettings(settings, 48000);
    QCOMPARE(compact(voiceChainParameters(settings)), before);
}

} // namespace test_voice_chain_settings

QTEST_APPLESS_MAIN(test_voice_chain_settings::TestVoiceChainSettings)
#include "test_voice_chain_settings.moc"
