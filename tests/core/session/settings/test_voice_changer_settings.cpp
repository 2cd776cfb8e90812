/*
 * Checks the voice changer's settings in three places: the schema that turns a JSON object into a
 * record, the descriptors that state each parameter's range, and the check on a record already in
 * memory. voiceChangerSchema wants the complete object and either fills the record or leaves it as
 * it was and sets one fixed message. Tests show this by starting from a record that differs from
 * the defaults and comparing fields after the call. Table rows carry a function that edits a
 * default record, so a row states just what it changes.
 */
#include "core/session/settings/voice_changer_schema.h"
#include "core/session/settings/voice_changer_settings.h"
#include "fixtures/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <functional>
#include <limits>

namespace test_voice_changer_settings {

using namespace zolv::session;

using ChangerChange = std::function<void(VoiceChangerSettings &)>;

} // namespace test_voice_changer_settings

// Lets QTest keep the std::function type in a table column. The macro has to stand at global
// scope, after the alias and before the first addColumn that uses it, so the namespace is closed
// and reopened around it.
Q_DECLARE_METATYPE(test_voice_changer_settings::ChangerChange)

namespace test_voice_changer_settings {

namespace {

// The schema's message names no parameter, unlike the voice chain messages, so a test can tell
// that an object was refused but not which member caused it.
const QString kRefused = QStringLiteral("变声参数必须完整、有限且在有效范围内");

// The value arrives as JSON text, so a row can choose the type as well as the number: 5000, "5000"
// or null. The other members keep their defaults, so a refusal comes from this member or from how
// it relates to a default, as with the two cut-offs.
QJsonObject withMember(const QString &name, const QString &valueText)
{
    QJsonObject parameters = voiceChangerDefaults();
    parameters.insert(name, zolv::testing::jsonValue(valueText));
    return parameters;
}

// Compares 16 fields with ==, so -0 equals 0, and a NaN makes a record differ even from itself. A
// field added to the record has to be added here too, or changes to it go unnoticed.
bool sameRecord(const VoiceChangerSettings &a, const VoiceChangerSettings &b)
{
    return a.mode == b.mode && a.semitones == b.semitones && a.cents == b.cents
        && a.formantSemitones == b.formantSemitones && a.formantCents == b.formantCents
        && a.formantCompensation == b.formantCompensation && a.tonalityHz == b.tonalityHz
        && a.tiltDb == b.tiltDb && a.tiltCentreHz == b.tiltCentreHz && a.tiltAutomatic == b.tiltAutomatic
        && a.ringHz == b.ringHz && a.ringMix == b.ringMix && a.highpassHz == b.highpassHz
        && a.lowpassHz == b.lowpassHz && a.wet == b.wet && a.outputDb == b.outputDb;
}

// A record whose every field differs from the defaults, to show a refusal writes nothing.
VoiceChangerSettings sentinelRecord()
{
    VoiceChangerSettings settings;
    // Four fields move off their defaults: mode from 0 to 1, semitones from 0 to 3, wet from 1 to
    // 0.5 and formantCompensation from true to false. Defaults written over the record would show
    // in these four.
    settings.mode = 1;
    settings.semitones = 3.0f;
    settings.wet = 0.5f;
    settings.formantCompensation = false;
    return settings;
}

} // namespace

class TestVoiceChangerSettings : public QObject
{
    Q_OBJECT

private slots:
    void defaultsAndDescriptors();
    void defaultObjectGivesTheDefaultRecord();
    void schemaAccepts_data();
    void schemaAccepts();
    void schemaRefuses_data();
    void schemaRefuses();
    void schemaRefusesShapeErrors();
    void descriptorMatching();
    void recordCheck_data();
    void recordCheck();
};

void TestVoiceChangerSettings::defaultsAndDescriptors()
{
    const QJsonObject defaults = voiceChangerDefaults();
    // The keys stand in sorted order because QJsonObject keeps them that way, and whole numbers
    // print without a decimal point. The text must follow both habits to match.
    const QByteArray expected =
        R"({"cents":0,"formantCents":0,"formantCompensation":true,"formantSemitones":0,)"
        R"("highpassHz":20,"lowpassHz":20000,"mode":0,"outputDb":0,"ringHz":60,"ringMix":0,)"
        R"("semitones":0,"tiltAutomatic":true,"tiltCentreHz":1000,"tiltDb":0,"tonalityHz":5000,"wet":1})";
    QCOMPARE(QJsonDocument(defaults).toJson(QJsonDocument::Compact), expected);

    const QJsonObject descriptors = voiceChangerParameterDescriptors();
    // The descriptors and the defaults must list the same names, so a parameter added to one has
    // to be added to the other.
    QCOMPARE(descriptors.keys(), defaults.keys());
    // A switch has no range, so its descriptor carries just a type and a default.
    QCOMPARE(descriptors.value("formantCompensation").toObject(),
             (QJsonObject{{"default", true}, {"type", "boolean"}}));
    QCOMPARE(descriptors.value("mode").toObject(),
             (QJsonObject{{"default", 0}, {"type", "number"}, {"min", 0.0}, {"max", 1.0},
                          {"unit", ""}, {"integer", true}}));
    QCOMPARE(descriptors.value("tonalityHz").toObject(),
             (QJsonObject{{"default", 5000}, {"type", "number"}, {"min", 200.0}, {"max", 20000.0},
                          {"unit", "Hz"}, {"integer", false}}));
    QCOMPARE(descriptors.value("cents").toObject().value("unit").toString(), QStringLiteral("cents"));
    QCOMPARE(descriptors.value("formantSemitones").toObject().value("unit").toString(),
             QStringLiteral("semitones"));
    QCOMPARE(descriptors.value("outputDb").toObject().value("min").toDouble(), -24.0);
    // A descriptor without a unit would read as an empty string as well, so this line alone does
    // not show that the key is there. The count of six members in the loop below does.
    QCOMPARE(descriptors.value("wet").toObject().value("unit").toString(), QString());
    int numeric = 0;
    for (const QJsonValue &descriptor : descriptors) {
        const QJsonObject object = descriptor.toObject();
        if (object.value("type") == QLatin1String("number")) {
            ++numeric;
            QCOMPARE(object.size(), 6);
        }
    }
    // The 16 parameters less the two switches, formantCompensation and tiltAutomatic, leave 14
    // numbers.
    QCOMPARE(numeric, 14);
}

void TestVoiceChangerSettings::defaultObjectGivesTheDefaultRecord()
{
    // Starting from a record that differs from the defaults means the call has to write the
    // fields, not merely accept the object.
    VoiceChangerSettings settings = sentinelRecord();
    QString error = QStringLiteral("earlier message");
    QVERIFY(voiceChangerSchema(voiceChangerDefaults(), settings, error));
    // Success clears an earlier message here, whereas applyProcessingPatch leaves one in place.
    QVERIFY(error.isNull());
    QVERIFY(sameRecord(settings, VoiceChangerSettings{}));
    QVERIFY(isValidVoiceChangerSettings(VoiceChangerSettings{}));
}

// The change column is applied to a default record to give the expected result. Rows such as 24,
// -24 and 200 sit on their bounds and show that these are inclusive.
void TestVoiceChangerSettings::schemaAccepts_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("value");
    QTest::addColumn<ChangerChange>("change");

    QTest::newRow("mode 1.0") << "mode" << "1.0" << ChangerChange([](VoiceChangerSettings &s) { s.mode = 1; });
    QTest::newRow("semitones 24") << "semitones" << "24" << ChangerChange([](VoiceChangerSettings &s) { s.semitones = 24; });
    QTest::newRow("semitones -24") << "semitones" << "-24" << ChangerChange([](VoiceChangerSettings &s) { s.semitones = -24; });
    QTest::newRow("cents 200") << "cents" << "200" << ChangerChange([](VoiceChangerSettings &s) { s.cents = 200; });
    QTest::newRow("ring 0") << "ringHz" << "0" << ChangerChange([](VoiceChangerSettings &s) { s.ringHz = 0; });
    QTest::newRow("output 12") << "outputDb" << "12" << ChangerChange([](VoiceChangerSettings &s) { s.outputDb = 12; });
    // Negative zero equals 0 in comparisons, so it passes the lower bound. sameRecord cannot tell
    // the two apart, so this row shows acceptance and not that the sign is kept.
    QTest::newRow("wet -0") << "wet" << "-0.0" << ChangerChange([](VoiceChangerSettings &s) { s.wet = -0.0f; });
    QTest::newRow("tilt fraction") << "tiltDb" << "-1.5" << ChangerChange([](VoiceChangerSettings &s) { s.tiltDb = -1.5f; });
    QTest::newRow("flag off") << "tiltAutomatic" << "false"
                              << ChangerChange([](VoiceChangerSettings &s) { s.tiltAutomatic = false; });
    // The high-pass default is 20, so 20.5 is enough to be above it, while 20 itself is refused in
    // schemaRefuses_data.
    QTest::newRow("low-pass just above") << "lowpassHz" << "20.5"
                                         << ChangerChange([](VoiceChangerSettings &s) { s.lowpassHz = 20.5f; });
}

void TestVoiceChangerSettings::schemaAccepts()
{
    QFETCH(QString, member);
    QFETCH(QString, value);
    QFETCH(ChangerChange, change);

    // expected grows from the defaults and settings from the sentinel, so a match also shows that
    // the schema writes the members the row does not mention.
    VoiceChangerSettings expected;
    change(expected);
    VoiceChangerSettings settings = sentinelRecord();
    QString error;
    QVERIFY(voiceChangerSchema(withMember(member, value), settings, error));
    QVERIFY(error.isNull());
    QVERIFY(sameRecord(settings, expected));
}

void TestVoiceChangerSettings::schemaRefuses_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("value");

    // Between the two codes, so the range alone would let it pass and the whole-number rule has to
    // refuse it.
    QTest::newRow("mode 0.5") << "mode" << "0.5";
    QTest::newRow("mode 2") << "mode" << "2";
    QTest::newRow("mode true") << "mode" << "true";
    QTest::newRow("semitones 24.5") << "semitones" << "24.5";
    QTest::newRow("cents 201") << "cents" << "201";
    QTest::newRow("formant cents -201") << "formantCents" << "-201";
    QTest::newRow("tonality 199") << "tonalityHz" << "199";
    QTest::newRow("tonality as text") << "tonalityHz" << "\"5000\"";
    QTest::newRow("output 12.5") << "outputDb" << "12.5";
    QTest::newRow("ring mix 1.01") << "ringMix" << "1.01";
    QTest::newRow("tilt 7") << "tiltDb" << "7";
    // Switches take a JSON boolean and nothing else: neither 1 nor null is converted.
    QTest::newRow("compensation 1") << "formantCompensation" << "1";
    QTest::newRow("compensation null") << "formantCompensation" << "null";
    QTest::newRow("wet null") << "wet" << "null";
    QTest::newRow("wet array") << "wet" << "[1]";
    // The value meets the default of the other cut-off, 20 here and 20000 in the next row. The
    // low-pass has to be strictly above the high-pass.
    QTest::newRow("low-pass at high-pass") << "lowpassHz" << "20";
    QTest::newRow("high-pass at low-pass") << "highpassHz" << "20000";
}

// Besides the message, this checks that the record still equals the sentinel, so a refusal found
// late may not leave earlier members written.
void TestVoiceChangerSettings::schemaRefuses()
{
    QFETCH(QString, member);
    QFETCH(QString, value);

    VoiceChangerSettings settings = sentinelRecord();
    QString error;
    QVERIFY(!voiceChangerSchema(withMember(member, value), settings, error));
    QCOMPARE(error, kRefused);
    QVERIFY(sameRecord(settings, sentinelRecord()));
}

void TestVoiceChangerSettings::schemaRefusesShapeErrors()
{
    VoiceChangerSettings settings = sentinelRecord();
    QString error;

    QJsonObject missing = voiceChangerDefaults();
    missing.remove(QStringLiteral("wet"));
    QVERIFY(!voiceChangerSchema(missing, settings, error));
    QCOMPARE(error, kRefused);

    QJsonObject extra = voiceChangerDefaults();
    extra.insert(QStringLiteral("gain"), 1);
    // error still holds the text of the refusal above. Clearing it keeps the next comparison from
    // passing on that old text.
    error.clear();
    QVERIFY(!voiceChangerSchema(extra, settings, error));
    QCOMPARE(error, kRefused);

    // Exchanging wet for Wet keeps the count at 16, so the names must be compared, case included.
    QJsonObject renamed = voiceChangerDefaults();
    renamed.remove(QStringLiteral("wet"));
    renamed.insert(QStringLiteral("Wet"), 1);
    QVERIFY(!voiceChangerSchema(renamed, settings, error));

    // An empty object is not taken to mean "all defaults".
    QVERIFY(!voiceChangerSchema(QJsonObject{}, settings, error));

    // The band limit compared as 32-bit values: 999 below 1000 passes, equal refuses.
    QJsonObject band = voiceChangerDefaults();
    band.insert(QStringLiteral("highpassHz"), 1000);
    band.insert(QStringLiteral("lowpassHz"), 1000);
    QVERIFY(!voiceChangerSchema(band, settings, error));
    band.insert(QStringLiteral("highpassHz"), 999);
    // This success overwrites settings, which still held the sentinel until now. The comparison
    // further down therefore expects 999 and 1000.
    QVERIFY(voiceChangerSchema(band, settings, error));
    QCOMPARE(settings.highpassHz, 999.0f);
    // Distinct doubles that meet as floats refuse as well.
    band.insert(QStringLiteral("highpassHz"), 999.99999999);
    band.insert(QStringLiteral("lowpassHz"), 1000);
    QVERIFY(!voiceChangerSchema(band, settings, error));

    // The refusal just above must leave the values of the last accepted object, 999 and 1000, with
    // defaults elsewhere.
    QVERIFY(sameRecord(settings, [] {
        VoiceChangerSettings s;
        s.highpassHz = 999.0f;
        s.lowpassHz = 1000.0f;
        return s;
    }()));

    // Puts the sentinel back, because the accepted object above replaced it and the final
    // comparison relies on it.
    settings = sentinelRecord();
    QJsonObject infinite = voiceChangerDefaults();
    infinite.insert(QStringLiteral("semitones"), std::numeric_limits<double>::infinity());
    QVERIFY(!voiceChangerSchema(infinite, settings, error));
    QVERIFY(sameRecord(settings, sentinelRecord()));
}

void TestVoiceChangerSettings::descriptorMatching()
{
    // This descriptor has no type, default or unit, so matching works from min, max and integer
    // alone. -1 passes below, which makes the lower bound inclusive.
    const QJsonObject range{{"min", -1.0}, {"max", 2.0}, {"integer", false}};
    QVERIFY(matchesParameterDescriptor(range, QJsonValue(1.5)));
    QVERIFY(matchesParameterDescriptor(range, QJsonValue(-1)));
    QVERIFY(!matchesParameterDescriptor(range, QJsonValue(2.5)));
    QVERIFY(!matchesParameterDescriptor(range, QJsonValue(true)));
    QVERIFY(!matchesParameterDescriptor(range, QJsonValue("1")));
    QVERIFY(!matchesParameterDescriptor(range, QJsonValue()));
    // NaN is a JSON number by type, so the type check does not stop it. It has to be refused as
    // not finite or by a range check that fails on false comparisons.
    QVERIFY(!matchesParameterDescriptor(range, QJsonValue(std::numeric_limits<double>::quiet_NaN())));
    const QJsonObject whole{{"min", 0.0}, {"max", 4.0}, {"integer", true}};
    // 3.0 counts as whole because the value is what matters, while 3.5 is refused although it lies
    // between 0 and 4.
    QVERIFY(matchesParameterDescriptor(whole, QJsonValue(3.0)));
    QVERIFY(!matchesParameterDescriptor(whole, QJsonValue(3.5)));
    // Missing bounds read as 0.
    QVERIFY(matchesParameterDescriptor(QJsonObject{}, QJsonValue(0)));
    // With both bounds read as 0, the range shrinks to the single value 0, so an empty descriptor
    // does not mean "no limits".
    QVERIFY(!matchesParameterDescriptor(QJsonObject{}, QJsonValue(0.1)));
    // A lone max of 5 still leaves min at 0, so -1 falls below the range.
    QVERIFY(!matchesParameterDescriptor(QJsonObject{{"max", 5.0}}, QJsonValue(-1)));
}

void TestVoiceChangerSettings::recordCheck_data()
{
    QTest::addColumn<ChangerChange>("change");
    QTest::addColumn<bool>("valid");

    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Taking a ChangerChange parameter converts each lambda to the column's exact type. A bare
    // lambda streamed into the row would have a type of its own that does not match the column.
    auto row = [](const char *name, ChangerChange change, bool valid) {
        QTest::newRow(name) << change << valid;
    };
    row("defaults", [](VoiceChangerSettings &) {}, true);
    row("mode 1", [](VoiceChangerSettings &s) { s.mode = 1; }, true);
    // In memory mode is an integer, so fractions cannot occur and the range of 0 to 1 is what is
    // left to check, here and with -1 in the next row.
    row("mode 2", [](VoiceChangerSettings &s) { s.mode = 2; }, false);
    row("mode -1", [](VoiceChangerSettings &s) { s.mode = -1; }, false);
    row("semitones -24", [](VoiceChangerSettings &s) { s.semitones = -24; }, true);
    row("semitones inf", [inf](VoiceChangerSettings &s) { s.semitones = inf; }, false);
    row("formant cents NaN", [nan](VoiceChangerSettings &s) { s.formantCents = nan; }, false);
    row("tonality 199", [](VoiceChangerSettings &s) { s.tonalityHz = 199; }, false);
    row("tilt centre 20001", [](VoiceChangerSettings &s) { s.tiltCentreHz = 20001; }, false);
    row("tilt -6", [](VoiceChangerSettings &s) { s.tiltDb = -6; }, true);
    row("ring 2001", [](VoiceChangerSettings &s) { s.ringHz = 2001; }, false);
    // Negative zero passes since it equals the lower bound of 0, while -0.01 in the next row falls
    // below it.
    row("ring mix -0", [](VoiceChangerSettings &s) { s.ringMix = -0.0f; }, true);
    row("ring mix -0.01", [](VoiceChangerSettings &s) { s.ringMix = -0.01f; }, false);
    row("wet NaN", [nan](VoiceChangerSettings &s) { s.wet = nan; }, false);
    row("high-pass 19", [](VoiceChangerSettings &s) { s.highpassHz = 19; }, false);
    // Both cut-offs are within their own ranges, so it is the comparison between them that refuses
    // the record. Equal values fail just as reversed ones do.
    row("low-pass equal", [](VoiceChangerSettings &s) { s.highpassHz = 1000; s.lowpassHz = 1000; }, false);
    row("low-pass below", [](VoiceChangerSettings &s) { s.highpassHz = 1000; s.lowpassHz = 999; }, false);
    // NaN compares false with any number. A test for "low-pass at or below high-pass" would miss
    // it, so the check has to demand a result that is true for good values.
    row("low-pass NaN", [nan](VoiceChangerSettings &s) { s.lowpassHz = nan; }, false);
    row("output -24", [](VoiceChangerSettings &s) { s.outputDb = -24; }, true);
    row("output -24.5", [](VoiceChangerSettings &s) { s.outputDb = -24.5f; }, false);
    // A bool has no invalid value, so switching both flags off must not affect the result.
    row("flags ignored", [](VoiceChangerSettings &s) {
        s.formantCompensation = false;
        s.tiltAutomatic = false;
    }, true);
}

// The check returns a plain bool and gives no message, so each row changes a default record and
// states just the verdict.
void TestVoiceChangerSettings::recordCheck()
{
    QFETCH(ChangerChange, change);
    QFETCH(bool, valid);
    VoiceChangerSettings settings;
    change(settings);
    QCOMPARE(isValidVoiceChangerSettings(settings), valid);
}

} // namespace test_voice_changer_settings

// Runs without an application object, which is enough because these tests call functions directly
// and need no event loop.
QTEST_APPLESS_MAIN(test_voice_changer_settings::TestVoiceChangerSettings)
#include "test_voice_changer_settings.moc"
