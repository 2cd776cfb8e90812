/*
 * Pins down five free helpers for effect chains: instance id creation, a JSON merge, the stage
 * number of an effect type, the search for an enabled matcher and the range check against a
 * descriptor. Most inputs are written as JSON text and parsed by two small local functions, so a
 * row shows the exact data a helper sees. The table-driven checks come in pairs, where the slot
 * ending in _data fills named rows and the slot without that ending runs once per row. No state is
 * shared between slots, so they can run in any order.
 */
#include "core/session/document/effect_chain_utilities.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

#include <limits>

namespace test_effect_chain_utilities {

using namespace zolv::session;

namespace {

// Malformed text does not fail here: fromJson then gives a null document and object() an empty
// object. A typo in a literal therefore shows up as a wrong comparison later on.
QJsonObject parseObject(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

QJsonArray parseArray(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).array();
}

} // namespace

// Qt Test finds the private slots by name and ties chainStage_data to chainStage by the suffix, so
// both must be renamed together.
class TestEffectChainUtilities : public QObject
{
    Q_OBJECT

private slots:
    void instanceIdsAreFreshUuids();
    void mergeReplacesWholeMembers();
    void chainStage_data();
    void chainStage();
    void enabledMatcher_data();
    void enabledMatcher();
    void enabledMatcherWithinSubrange();
    void descriptorRange_data();
    void descriptorRange();
};

void TestEffectChainUtilities::instanceIdsAreFreshUuids()
{
    // Accepts lower-case hex without braces, in the 8-4-4-4-12 grouping of a UUID, after the
    // prefix and a hyphen.
    const QRegularExpression shape(QStringLiteral(
        "^effect-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    const QString first = makeInstanceId(QStringLiteral("effect"));
    const QString second = makeInstanceId(QStringLiteral("effect"));
    // "effect-" has 7 characters and the UUID text 36, which makes 43.
    QCOMPARE(first.size(), 43);
    QVERIFY2(shape.match(first).hasMatch(), qPrintable(first));
    QVERIFY2(shape.match(second).hasMatch(), qPrintable(second));
    QVERIFY(first != second);
    QVERIFY(makeInstanceId(QStringLiteral("mix")).startsWith(QStringLiteral("mix-")));
}

// The merge changes its first argument in place and does not descend into nested objects: "nested"
// becomes {"x":5} and loses its "y", while "a", absent from the second object, stays.
void TestEffectChainUtilities::mergeReplacesWholeMembers()
{
    QJsonObject target = parseObject(R"({"a":1,"b":2,"nested":{"x":1,"y":2}})");
    mergeJsonObjects(target, parseObject(R"({"b":3,"c":4,"nested":{"x":5}})"));
    QCOMPARE(target, parseObject(R"({"a":1,"b":3,"c":4,"nested":{"x":5}})"));

    QJsonObject unchanged = parseObject(R"({"a":1})");
    mergeJsonObjects(unchanged, QJsonObject());
    QCOMPARE(unchanged, parseObject(R"({"a":1})"));
}

void TestEffectChainUtilities::chainStage_data()
{
    QTest::addColumn<QString>("typeId");
    QTest::addColumn<unsigned>("stage");

    // Several types share a stage, and 13 is also the result for names without a stage of their
    // own, including the empty one. Matching is case-sensitive: "oss.limiter" gives 12 but
    // "OSS.LIMITER" gives 13.
    const struct
    {
        const char *typeId;
        unsigned stage;
    } rows[] = {
        {"gain", 0},          {"free.input", 0},        {"denoise", 1},
        {"oss.denoise", 1},   {"oss.autogain", 2},      {"pitch", 3},
        {"expander", 4},      {"equalizer", 5},         {"free.equalizer8", 5},
        {"adaptiveeq", 5},    {"resonance", 5},         {"oss.equalizer", 5},
        {"oss.matcher", 6},   {"compressor", 7},        {"oss.compressor", 7},
        {"deesser", 8},       {"oss.deesser", 8},       {"transform", 9},
        {"voicechanger", 9},  {"stereo", 9},            {"free.stereo_position", 9},
        {"reverb", 10},       {"oss.reverb", 10},       {"free.voice_delay", 11},
        {"softclip", 12},     {"oss.limiter", 12},      {"voice", 13},
        {"vst3", 13},         {"pro.smartVoice", 13},   {"OSS.LIMITER", 13},
        {"oss.duck", 13},     {"", 13},
    };
    // The type id doubles as the row name, so the row with an empty id needs a substitute to be
    // recognisable in the output.
    for (const auto &row : rows)
        QTest::newRow(row.typeId[0] ? row.typeId : "empty")
            << QString::fromLatin1(row.typeId) << row.stage;
}

void TestEffectChainUtilities::chainStage()
{
    QFETCH(QString, typeId);
    QFETCH(unsigned, stage);
    QCOMPARE(effectChainStage(typeId), stage);
}

// An element counts when it is an object whose type is exactly "oss.matcher" and whose enabled is
// the boolean true. A missing member, the number 1 and the text "true" all count as off.
void TestEffectChainUtilities::enabledMatcher_data()
{
    QTest::addColumn<QByteArray>("chain");
    QTest::addColumn<bool>("found");

    QTest::newRow("empty") << QByteArray("[]") << false;
    QTest::newRow("disabled matcher") << QByteArray(R"([{"type":"oss.matcher","enabled":false}])")
                                      << false;
    QTest::newRow("matcher without enabled") << QByteArray(R"([{"type":"oss.matcher"}])") << false;
    QTest::newRow("enabled as number") << QByteArray(R"([{"type":"oss.matcher","enabled":1}])")
                                       << false;
    QTest::newRow("enabled as text")
        << QByteArray(R"([{"type":"oss.matcher","enabled":"true"}])") << false;
    QTest::newRow("other enabled type")
        << QByteArray(R"([{"type":"oss.limiter","enabled":true}])") << false;
    QTest::newRow("type case differs")
        << QByteArray(R"([{"type":"OSS.matcher","enabled":true}])") << false;
    // Neither a bare string naming the type nor a matcher inside a nested array is found; the
    // search stays on the top level.
    QTest::newRow("non-object elements")
        << QByteArray(R"([5,"oss.matcher",null,[{"type":"oss.matcher","enabled":true}]])")
        << false;
    // A disabled matcher must not end the search: the first element is off, the third is on, and
    // the result is true.
    QTest::newRow("second matcher enabled")
        << QByteArray(R"([{"type":"oss.matcher","enabled":false},{"type":"gain"},)"
                      R"({"type":"oss.matcher","enabled":true}])")
        << true;
}

void TestEffectChainUtilities::enabledMatcher()
{
    QFETCH(QByteArray, chain);
    QFETCH(bool, found);
    // Kept in a named variable because both iterators passed below refer to this array.
    const QJsonArray effects = parseArray(chain);
    QCOMPARE(hasEnabledMatcher(effects.constBegin(), effects.constEnd()), found);
}

// The end iterator is exclusive. With the matcher at index 1, the ranges [0,1) and [2,3) miss it
// and [1,2) finds it.
void TestEffectChainUtilities::enabledMatcherWithinSubrange()
{
    const QJsonArray effects = parseArray(
        R"([{"type":"gain"},{"type":"oss.matcher","enabled":true},{"type":"reverb"}])");
    const auto matcher = effects.constBegin() + 1;
    QVERIFY(!hasEnabledMatcher(effects.constBegin(), matcher));
    QVERIFY(hasEnabledMatcher(matcher, matcher + 1));
    QVERIFY(!hasEnabledMatcher(matcher + 1, effects.constEnd()));
}

void TestEffectChainUtilities::descriptorRange_data()
{
    QTest::addColumn<QByteArray>("descriptor");
    // Passed as a QJsonValue and not as text, since JSON cannot express undefined, infinity or
    // NaN.
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("accepted");

    const QByteArray unit = R"({"min":0,"max":1})";
    QTest::newRow("min inclusive") << unit << QJsonValue(0) << true;
    QTest::newRow("max inclusive") << unit << QJsonValue(1.0) << true;
    // Negative zero compares equal to 0, so it passes the lower bound.
    QTest::newRow("negative zero") << unit << QJsonValue(-0.0) << true;
    QTest::newRow("just above max") << unit << QJsonValue(1.0000001) << false;
    QTest::newRow("just below min") << unit << QJsonValue(-0.0000001) << false;
    QTest::newRow("text number") << unit << QJsonValue(QStringLiteral("0.5")) << false;
    QTest::newRow("bool") << unit << QJsonValue(true) << false;
    QTest::newRow("null") << unit << QJsonValue(QJsonValue::Null) << false;
    QTest::newRow("absent") << unit << QJsonValue(QJsonValue::Undefined) << false;
    QTest::newRow("no bounds, huge") << QByteArray("{}") << QJsonValue(-1e300) << true;
    // Infinity and NaN are refused even with no bounds given, so being finite is a condition of
    // its own.
    QTest::newRow("no bounds, infinity")
        << QByteArray("{}") << QJsonValue(std::numeric_limits<double>::infinity()) << false;
    QTest::newRow("no bounds, NaN")
        << QByteArray("{}") << QJsonValue(std::numeric_limits<double>::quiet_NaN()) << false;
    QTest::newRow("only max") << QByteArray(R"({"max":2})") << QJsonValue(-50) << true;
    QTest::newRow("only min") << QByteArray(R"({"min":-2})") << QJsonValue(-3) << false;
    // A bound that is present but not a number acts as 0 and is not skipped. Read as -5 it would
    // let -1 through; as 0 it refuses it.
    QTest::newRow("text min counts as 0")
        << QByteArray(R"({"min":"-5","max":10})") << QJsonValue(-1) << false;
    QTest::newRow("null max counts as 0")
        << QByteArray(R"({"min":-10,"max":null})") << QJsonValue(0.5) << false;
    // Together with the row before, this shows that a null max limits to 0 and does not refuse
    // everything.
    QTest::newRow("null max, value 0")
        << QByteArray(R"({"min":-10,"max":null})") << QJsonValue(0) << true;
}

void TestEffectChainUtilities::descriptorRange()
{
    QFETCH(QByteArray, descriptor);
    QFETCH(QJsonValue, value);
    QFETCH(bool, accepted);
    QCOMPARE(numberWithinDescriptor(parseObject(descriptor), value), accepted);
}

} // namespace test_effect_chain_utilities

QTEST_APPLESS_MAIN(test_effect_chain_utilities::TestEffectChainUtilities)
#include "test_effect_chain_utilities.moc"
