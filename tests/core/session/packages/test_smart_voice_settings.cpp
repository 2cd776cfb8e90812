/*
 * Pins down the JSON form of the smart voice settings: the exact default text, lossless round
 * trips, and which documents the strict reader accepts or refuses with which message. Most cases
 * are table rows holding a small edit function; the test applies the edit to a fresh default
 * document, reads it, and compares the outcome with the expected message. Numbers are stored as
 * floats but checked as the doubles found in the document, so several rows sit where the two
 * precisions differ. Refusals must leave the caller's record unchanged.
 */
#include "core/session/packages/smart_voice_settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <functional>

namespace test_smart_voice_settings {

using namespace zolv::session;
using namespace Qt::StringLiterals;

namespace {

// The two refusals are kept apart: this one covers the schema version and the set of keys,
// including those of the nested objects, and the next covers values. Both are compared word for
// word.
const QString kKeySetMessage = u"智能人声配置版本或字段无效"_s;
const QString kValueMessage = u"智能人声参数类型、范围或音阶无效"_s;

// The compact text of the built-in default record, as stored in module states.
const QByteArray kDefaultDocument =
    R"({"autoLevelEnabled":true,"backgroundEnabled":false,"backgroundMaxCutDb":8,"backgroundRatioDb":-12,)"
    R"("bandAttackMs":[15,15,15,15],"bandKneeDb":[6,6,6,6],"bandOutputDb":[0,0,0,0],"bandRangeDb":[12,12,12,12],)"
    R"("bandRatio":[2,2,2,2],"bandReleaseMs":[150,150,150,150],"bandThresholdDb":[-18,-18,-18,-18],)"
    R"("compressionEnabled":true,"compressionRatio":2,"compressionThresholdDb":-18,"convolutionEnabled":false,)"
    R"("crossovers":[250,2500,6000],"deessStrength":0.5,"deesserEnabled":true,"denoiseEnabled":false,)"
    R"("enabled":false,"eqDb":[0,0,0],"eqSlewDbPerSecond":1,"intensity":0.5,"maxHighReductionDb":6,)"
    R"("morph":{"color":0,"enabled":false,"formantSemitones":0,"grain":0,"outputDb":0,"semitones":0,)"
    R"("strength":1,"wet":1,"width":1},"multibandCount":3,"multibandEnabled":false,)"
    R"("pitch":{"enabled":false,"hysteresisCents":10,"key":0,"minConfidence":0.800000011920929,)"
    R"("notes":[true,true,true,true,true,true,true,true,true,true,true,true],"preserveFormants":true,)"
    R"("referenceHz":440,"scale":0,"speedMs":40,"strength":1,"toleranceCents":5},"resonanceEnabled":true,)"
    R"("resonanceStrength":2,"reverbDampingHz":24000,"reverbOutputDb":0,"reverbPreDelayMs":0,"reverbWidth":1,)"
    R"("saturation":0,"schemaVersion":1,"space":0,"stability":0.5,"targetVoiceDb":-18,"tone":0})";

using Edit = std::function<void(QJsonObject &)>;

// Built by the writer and not parsed from kDefaultDocument, so the edit tables follow the struct's
// defaults. writesDefaultDocumentExactly ties the two together.
QJsonObject defaultDocument()
{
    return writeSmartVoiceSettings(SmartVoiceSettings{});
}

// The returned functions capture by value because they are stored in a table row and run later,
// when the arguments given here no longer exist.
Edit setKey(const QString &key, const QJsonValue &value)
{
    return [=](QJsonObject &document) { document.insert(key, value); };
}

Edit removeKey(const QString &key)
{
    return [=](QJsonObject &document) { document.remove(key); };
}

// An undefined value means "remove the key", which lets one helper produce both missing and extra
// keys. The nested object is a copy and must be inserted again after the change.
Edit setNested(const QString &object, const QString &key, const QJsonValue &value)
{
    return [=](QJsonObject &document) {
        QJsonObject nested = document.value(object).toObject();
        if (value.isUndefined())
            nested.remove(key);
        else
            nested.insert(key, value);
        document.insert(object, nested);
    };
}

// Reaches only arrays at the top level of the document, and the index must already exist. Note
// arrays inside pitch are replaced as a whole through setNested.
Edit setArrayElement(const QString &key, int index, const QJsonValue &value)
{
    return [=](QJsonObject &document) {
        QJsonArray array = document.value(key).toArray();
        array.replace(index, value);
        document.insert(key, array);
    };
}

// Applies the edits in the order given, so if both touch the same key the second one wins.
Edit both(const Edit &first, const Edit &second)
{
    return [=](QJsonObject &document) {
        first(document);
        second(document);
    };
}

// Wrapped in an array because QJsonDocument expects an object or array at the top level. Going
// through the parser gives the value exactly as it would arrive from stored text, for instance
// "1.0" or a long decimal.
QJsonValue parseValue(const char *json)
{
    return QJsonDocument::fromJson("[" + QByteArray(json) + "]").array().at(0);
}

QJsonArray allNotes(bool value)
{
    QJsonArray notes;
    for (int i = 0; i < 12; ++i)
        notes.append(value);
    return notes;
}

// A valid record that differs from the defaults in many fields, with nested objects, arrays and
// values such as 0.15 that have no exact binary form. It must remain acceptable to the reader,
// because roundTrips feeds it through.
SmartVoiceSettings variedSettings()
{
    SmartVoiceSettings settings;
    settings.enabled = true;
    settings.multibandEnabled = true;
    settings.backgroundEnabled = true;
    settings.denoiseEnabled = true;
    settings.intensity = 0.15f;
    settings.tone = -0.3f;
    settings.eqDb = {-6.0f, 1.7f, 6.0f};
    settings.eqSlewDbPerSecond = 0.01f;
    settings.targetVoiceDb = -36.0f;
    settings.saturation = 0.2f;
    settings.multibandCount = 4;
    settings.crossovers = {120.0f, 1100.0f, 9000.0f};
    settings.bands[1].attackMs = 0.1f;
    settings.bands[2].ratio = 20.0f;
    settings.bands[3].outputDb = -12.0f;
    settings.reverbDampingHz = 1000.0f;
    settings.morph.enabled = true;
    settings.morph.semitones = -7.3f;
    settings.morph.outputDb = -24.0f;
    settings.pitch.enabled = true;
    settings.pitch.key = 11;
    settings.pitch.scale = PitchScaleCustom;
    // One note is left on because the custom scale is refused when all twelve are off.
    settings.pitch.notes = {true, false, false, false, false, false, false, false, false, false, false, false};
    settings.pitch.minConfidence = 0.33f;
    return settings;
}

}  // namespace

} // namespace test_smart_voice_settings

// Lets Edit be used as a test data column. The macro has to stand at global scope, which is why
// the namespace is closed above and reopened below.
Q_DECLARE_METATYPE(test_smart_voice_settings::Edit)

namespace test_smart_voice_settings {

class TestSmartVoiceSettings : public QObject {
    Q_OBJECT

private slots:
    void writesDefaultDocumentExactly();
    void roundTrips();
    void documents_data();
    void documents();
    void refusalLeavesRecordUntouched();
    void readNumberInRangeBounds_data();
    void readNumberInRangeBounds();
};

void TestSmartVoiceSettings::writesDefaultDocumentExactly()
{
    const QJsonObject document = defaultDocument();
    // QJsonObject keeps its keys sorted, so the text is stable whatever order the writer inserts
    // them in. Floats appear widened to double: 0.8f is written as 0.800000011920929.
    QCOMPARE(QJsonDocument(document).toJson(QJsonDocument::Compact), kDefaultDocument);
    QCOMPARE(document.size(), 40);
    QCOMPARE(document.value(u"pitch"_s).toObject().size(), 11);
    QCOMPARE(document.value(u"morph"_s).toObject().size(), 9);
}

void TestSmartVoiceSettings::roundTrips()
{
    for (const SmartVoiceSettings &original : {SmartVoiceSettings{}, variedSettings()}) {
        // Through text, as the module state travels.
        const QByteArray text = QJsonDocument(writeSmartVoiceSettings(original)).toJson(QJsonDocument::Compact);
        SmartVoiceSettings read;
        // Neither original has an intensity of 0.9, so the comparison fails if the reader skips
        // the field. The stale message likewise shows that success resets it to a null string.
        read.intensity = 0.9f;
        QString message = u"stale"_s;
        QVERIFY2(readSmartVoiceSettings(QJsonDocument::fromJson(text).object(), read, message), qPrintable(message));
        QVERIFY(message.isNull());
        QVERIFY(read == original);
        QCOMPARE(QJsonDocument(writeSmartVoiceSettings(read)).toJson(QJsonDocument::Compact), text);
    }
    // Guards the comparison itself: an operator== that returned true for everything would make the
    // checks in the loop meaningless.
    QVERIFY(!(variedSettings() == SmartVoiceSettings{}));
}

void TestSmartVoiceSettings::documents_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QString>("message");  // empty: accepted

    QTest::newRow("defaults") << Edit([](QJsonObject &) {}) << QString();
    QTest::newRow("missing key") << removeKey(u"tone"_s) << kKeySetMessage;
    QTest::newRow("extra key") << setKey(u"extra"_s, 1) << kKeySetMessage;
    QTest::newRow("extra pitch key") << setNested(u"pitch"_s, u"extra"_s, 1) << kKeySetMessage;
    QTest::newRow("missing morph key") << setNested(u"morph"_s, u"wet"_s, QJsonValue::Undefined) << kKeySetMessage;
    QTest::newRow("pitch not an object") << setKey(u"pitch"_s, QJsonArray()) << kKeySetMessage;
    QTest::newRow("schema version 2") << setKey(u"schemaVersion"_s, 2) << kKeySetMessage;
    QTest::newRow("schema version as string") << setKey(u"schemaVersion"_s, u"1"_s) << kKeySetMessage;
    // The version is compared as a number, so 1.0 is as good as 1, while the string "1" in the row
    // before is refused.
    QTest::newRow("schema version 1.0") << setKey(u"schemaVersion"_s, parseValue("1.0")) << QString();
    // With both kinds of error present the key set message must win, so keys have to be checked
    // before a value error is reported.
    QTest::newRow("missing key and bad value") << both(removeKey(u"tone"_s), setKey(u"intensity"_s, u"x"_s))
                                               << kKeySetMessage;

    QTest::newRow("intensity as string") << setKey(u"intensity"_s, u"0.5"_s) << kValueMessage;
    QTest::newRow("enabled as number") << setKey(u"enabled"_s, 1) << kValueMessage;
    // A null still counts as a present key, so this gets past the key set check and is refused as
    // a value.
    QTest::newRow("background switch as null") << setKey(u"backgroundEnabled"_s, QJsonValue::Null) << kValueMessage;
    QTest::newRow("intensity above 1") << setKey(u"intensity"_s, 1.01) << kValueMessage;
    // The overall ratio has a lower ceiling than the band ratio: 12 is refused here, whereas a
    // band accepts 20 and refuses 21.
    QTest::newRow("compression ratio 12") << setKey(u"compressionRatio"_s, 12) << kValueMessage;
    QTest::newRow("target voice -8") << setKey(u"targetVoiceDb"_s, -8) << kValueMessage;
    // Accepted rows are also written back and read again. 0.01 returns as about 0.0099999998 and
    // 0.2 as about 0.200000003, so the limits must admit the narrowed values as well.
    QTest::newRow("slew 0.01") << setKey(u"eqSlewDbPerSecond"_s, 0.01) << QString();
    QTest::newRow("saturation 0.2") << setKey(u"saturation"_s, 0.2) << QString();
    // The limit is the float 0.1, which widens to 0.10000000149011612. The double 0.1 is slightly
    // smaller and is refused, while the widened form in the next row, which is what the writer
    // produces, passes.
    QTest::newRow("band attack 0.1") << setArrayElement(u"bandAttackMs"_s, 2, 0.1) << kValueMessage;
    QTest::newRow("band attack widened 0.1")
        << setArrayElement(u"bandAttackMs"_s, 2, parseValue("0.10000000149011612")) << QString();
    QTest::newRow("band ratio 20") << setArrayElement(u"bandRatio"_s, 0, 20) << QString();
    QTest::newRow("band ratio 21") << setArrayElement(u"bandRatio"_s, 0, 21) << kValueMessage;
    QTest::newRow("band array of 3") << setKey(u"bandKneeDb"_s, QJsonArray{6, 6, 6}) << kValueMessage;
    QTest::newRow("band element as string") << setArrayElement(u"bandKneeDb"_s, 1, u"6"_s) << kValueMessage;

    QTest::newRow("multiband count 3.5") << setKey(u"multibandCount"_s, 3.5) << kValueMessage;
    QTest::newRow("multiband count 5") << setKey(u"multibandCount"_s, 5) << kValueMessage;
    // Narrowed to float this would be exactly 2, as neighbouring floats there are about 0.00000024
    // apart. The whole-number check must therefore look at the double.
    QTest::newRow("multiband count 2.0000001") << setKey(u"multibandCount"_s, 2.0000001) << kValueMessage;
    QTest::newRow("four bands, spaced") << setKey(u"multibandCount"_s, 4) << QString();
    // Ascending order is not enough: 300 lies above 250 but not above the required 325. Three and
    // four bands enforce this spacing, and the same array passes with two bands.
    QTest::newRow("four bands, 300 not above 325")
        << both(setKey(u"multibandCount"_s, 4), setKey(u"crossovers"_s, QJsonArray{250, 300, 6000})) << kValueMessage;
    QTest::newRow("three bands, 300 not above 325")
        << both(setKey(u"multibandCount"_s, 3), setKey(u"crossovers"_s, QJsonArray{250, 300, 6000})) << kValueMessage;
    QTest::newRow("two bands need no spacing")
        << both(setKey(u"multibandCount"_s, 2), setKey(u"crossovers"_s, QJsonArray{250, 300, 6000})) << QString();
    QTest::newRow("two crossovers") << setKey(u"crossovers"_s, QJsonArray{250, 2500}) << kValueMessage;
    QTest::newRow("four crossovers") << setKey(u"crossovers"_s, QJsonArray{250, 2500, 6000, 9000}) << kValueMessage;
    // Ranges apply whether or not the feature is switched on, and also to the third crossover
    // while the band count is at its default of 3.
    QTest::newRow("crossover 17641 while multiband is off")
        << setArrayElement(u"crossovers"_s, 2, 17641) << kValueMessage;
    QTest::newRow("eq band 6.5") << setArrayElement(u"eqDb"_s, 0, 6.5) << kValueMessage;
    QTest::newRow("eq of 2 bands") << setKey(u"eqDb"_s, QJsonArray{0, 0}) << kValueMessage;

    QTest::newRow("custom scale without notes")
        << both(setNested(u"pitch"_s, u"scale"_s, 3), setNested(u"pitch"_s, u"notes"_s, allNotes(false)))
        << kValueMessage;
    // The scale stays at its default of 0 here, and the empty note set is then accepted; the row
    // before shows the refusal for scale 3.
    QTest::newRow("major scale without notes") << setNested(u"pitch"_s, u"notes"_s, allNotes(false)) << QString();
    QTest::newRow("key 2.5") << setNested(u"pitch"_s, u"key"_s, 2.5) << kValueMessage;
    // Whole once narrowed to a float, but not as written.
    QTest::newRow("key 3.0000001") << setNested(u"pitch"_s, u"key"_s, 3.0000001) << kValueMessage;
    QTest::newRow("key 12") << setNested(u"pitch"_s, u"key"_s, 12) << kValueMessage;
    QTest::newRow("scale 4") << setNested(u"pitch"_s, u"scale"_s, 4) << kValueMessage;
    QTest::newRow("eleven notes") << setNested(u"pitch"_s, u"notes"_s, QJsonArray{true}) << kValueMessage;
    QTest::newRow("note as number")
        << setNested(u"pitch"_s, u"notes"_s, QJsonArray{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}) << kValueMessage;
    QTest::newRow("reference 429") << setNested(u"pitch"_s, u"referenceHz"_s, 429) << kValueMessage;
    QTest::newRow("preserve formants as string") << setNested(u"pitch"_s, u"preserveFormants"_s, u"yes"_s)
                                                 << kValueMessage;
    QTest::newRow("morph semitones 12.5") << setNested(u"morph"_s, u"semitones"_s, 12.5) << kValueMessage;
    QTest::newRow("morph enabled as number") << setNested(u"morph"_s, u"enabled"_s, 0) << kValueMessage;
    // The two switches do not exclude each other, so a document with both on is valid.
    QTest::newRow("denoise and convolution on")
        << both(setKey(u"denoiseEnabled"_s, true), setKey(u"convolutionEnabled"_s, true)) << QString();
}

void TestSmartVoiceSettings::documents()
{
    QFETCH(Edit, edit);
    QFETCH(QString, message);

    QJsonObject document = defaultDocument();
    edit(document);
    SmartVoiceSettings settings;
    // Starts non-empty so that an accepted document has to clear it; checking a fresh string would
    // prove nothing.
    QString error = u"stale"_s;
    const bool accepted = readSmartVoiceSettings(document, settings, error);
    if (message.isEmpty()) {
        QVERIFY2(accepted, qPrintable(error));
        QVERIFY(error.isNull());
        // Values written back are the stored f32 values widened, and read back to the same record.
        SmartVoiceSettings reread;
        QVERIFY(readSmartVoiceSettings(writeSmartVoiceSettings(settings), reread, error));
        QVERIFY(reread == settings);
    } else {
        QVERIFY(!accepted);
        QCOMPARE(error, message);
    }
}

void TestSmartVoiceSettings::refusalLeavesRecordUntouched()
{
    const SmartVoiceSettings before = variedSettings();
    SmartVoiceSettings settings = before;
    QString error;
    QJsonObject document = defaultDocument();
    // Every other key is valid and holds a default, while the record holds varied values. If the
    // reader stored fields before finding the bad ratio, the comparison below would show it.
    document.insert(u"compressionRatio"_s, 15);
    QVERIFY(!readSmartVoiceSettings(document, settings, error));
    QVERIFY(settings == before);
    // An empty object lacks every key, so parseSmartVoiceSettings is expected to give the key set
    // message and leave the record alone as well.
    QVERIFY(!parseSmartVoiceSettings(QJsonObject(), settings, error));
    QCOMPARE(error, kKeySetMessage);
    QVERIFY(settings == before);
}

void TestSmartVoiceSettings::readNumberInRangeBounds_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("accepted");
    // For refused rows this is 0, the value the output variable starts with, so they also assert
    // that nothing was stored.
    QTest::addColumn<float>("stored");
    QTest::newRow("lower bound as f32") << parseValue("0.10000000149011612") << true << 0.1f;
    QTest::newRow("double below f32 bound") << parseValue("0.1") << false << 0.0f;
    QTest::newRow("upper bound") << parseValue("200") << true << 200.0f;
    QTest::newRow("above") << parseValue("200.00001") << false << 0.0f;
    QTest::newRow("string") << parseValue("\"5\"") << false << 0.0f;
    QTest::newRow("boolean") << parseValue("true") << false << 0.0f;
    QTest::newRow("null") << parseValue("null") << false << 0.0f;
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false << 0.0f;
}

void TestSmartVoiceSettings::readNumberInRangeBounds()
{
    QFETCH(QJsonValue, value);
    QFETCH(bool, accepted);
    QFETCH(float, stored);
    QJsonObject object;
    // An undefined value stands for an absent key, so the object is left empty for the "missing"
    // row. The null row does insert its key, which keeps the two cases distinct.
    if (!value.isUndefined())
        object.insert(u"v"_s, value);
    float out = 0.0f;
    // The limits match the rows of the table: 0.1f is inclusive at its widened value, and 200 is
    // inclusive while 200.00001 is refused.
    QCOMPARE(readNumberInRange(object, u"v"_s, 0.1f, 200.0f, out), accepted);
    QCOMPARE(out, stored);
}

} // namespace test_smart_voice_settings

// No application object is created, since these tests only convert and compare values. The moc
// output is included below because the Q_OBJECT class lives in this source file.
QTEST_APPLESS_MAIN(test_smart_voice_settings::TestSmartVoiceSettings)
#include "test_smart_voice_settings.moc"
