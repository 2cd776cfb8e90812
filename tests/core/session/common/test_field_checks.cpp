/*
 * Fixes the acceptance rules, error texts and side effects of the JSON field checks. Most checks
 * have a table slot ending in _data and a driver slot of the same name, which Qt Test calls once
 * per row; QFETCH finds columns by name and type, so the two must change together. Where a check
 * reports errors, the driver seeds the text with a sentinel and expectedError derives what must be
 * there afterwards. The other functions are judged by their return value, and by the values they
 * deliver if they have any.
 */
#include "core/session/common/field_checks.h"

#include <QJsonDocument>
#include <QTest>

#include <cmath>
#include <limits>

namespace test_field_checks {

using namespace zolv::session;

namespace {

// Not empty on purpose of the comparison: a passing check that cleared the text instead of leaving
// it alone would otherwise go unnoticed.
const QString kUntouched = QStringLiteral("untouched");

// Malformed text yields a null document and so an empty object, without a failure here. A typo in
// a row's JSON therefore shows up only as an odd result of the check.
QJsonObject parseObject(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Gives an empty array both for malformed text and for a root that is not an array.
QJsonArray parseArray(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

// A passing check must leave the caller's error text alone; a refusal must replace all of it.
QString expectedError(bool accepted, const QString &message)
{
    return accepted ? kUntouched : message;
}

} // namespace

// Two slots have no table: identifierRefusalLeavesSetUnchanged needs several calls on one set, and
// checksAcceptNullErrorPointer calls each check once with a null pointer.
class TestFieldChecks : public QObject
{
    Q_OBJECT

private slots:
    void objectFields_data();
    void objectFields();
    void numberField_data();
    void numberField();
    void textField_data();
    void textField();
    void boolField_data();
    void boolField();
    void identifier_data();
    void identifier();
    void identifierRefusalLeavesSetUnchanged();
    void gainDbToLinear_data();
    void gainDbToLinear();
    void checksAcceptNullErrorPointer();
    void exactMembers_data();
    void exactMembers();
    void arrayOfSize_data();
    void arrayOfSize();
    void hexText_data();
    void hexText();
    void collectionForObject_data();
    void collectionForObject();
    void indexOfId_data();
    void indexOfId();
    void channelListsSource_data();
    void channelListsSource();
};

void TestFieldChecks::objectFields_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<bool>("exact");
    QTest::addColumn<bool>("accepted");
    // Only read for refused rows; accepted ones pass an empty string that expectedError ignores.
    QTest::addColumn<QString>("message");

    const QString missing = QStringLiteral("对象缺少必需字段");
    const QStringList abc{"a", "b", "c"};
    // Unknown keys are refused even when exact is false; exact adds the demand that no listed key
    // is absent.
    QTest::newRow("empty list refuses any key") << QByteArray(R"({"x":1})") << QStringList()
                                                << false << false << QStringLiteral("未知字段：x");
    QTest::newRow("empty list, exact, empty object")
        << QByteArray("{}") << QStringList() << true << true << QString();
    QTest::newRow("subset passes without exact")
        << QByteArray(R"({"a":1})") << abc << false << true << QString();
    QTest::newRow("subset refused with exact")
        << QByteArray(R"({"a":1,"b":2})") << abc << true << false << missing;
    // Only the names count here: a null value still makes its key present.
    QTest::newRow("exact with all keys")
        << QByteArray(R"({"c":null,"a":1,"b":[]})") << abc << true << true << QString();
    // The list has three entries but two distinct names. Comparing its raw length with the two
    // members of the object would wrongly report a missing field.
    QTest::newRow("duplicate listed names count once")
        << QByteArray(R"({"a":1,"b":2})") << QStringList{"a", "b", "a"} << true << true
        << QString();
    // Both faults are present, c missing and zz unknown, and the sizes agree at three. Equal
    // counts therefore prove nothing, and the unknown name is the one to report.
    QTest::newRow("unknown key wins over missing key")
        << QByteArray(R"({"a":1,"b":2,"zz":3})") << abc << true << false
        << QStringLiteral("未知字段：zz");
    // QJsonObject keeps its members sorted by key, so alpha is met first although beta comes first
    // in the text.
    QTest::newRow("first unknown key in sorted order")
        << QByteArray(R"({"beta":1,"alpha":2})") << QStringList{"a"} << false << false
        << QStringLiteral("未知字段：alpha");
    QTest::newRow("key comparison is case-sensitive")
        << QByteArray(R"({"A":1})") << abc << false << false << QStringLiteral("未知字段：A");
    QTest::newRow("non-ASCII unknown key is named")
        << QByteArray(R"({"名称":1})") << abc << false << false
        << QStringLiteral("未知字段：名称");

    // The list's own order does not matter, short or long.
    QStringList twenty;
    // Fills the list backwards, from k19 down to k00, the reverse of the object's sorted order.
    // The zero padding (7 becomes k07) makes text order agree with numeric order.
    for (int index = 19; index >= 0; --index)
        twenty.append(QStringLiteral("k%1").arg(index, 2, 10, QChar(u'0')));
    QTest::newRow("unordered list, exact") << QByteArray(R"({"a":1,"b":2,"c":3})") << QStringList{"c", "a", "b"}
                                           << true << true << QString();
    QTest::newRow("long unordered list, subset") << QByteArray(R"({"k00":1,"k19":2})") << twenty << false << true
                                                 << QString();
    // k20 sorts after every listed name, so the refusal must still come when the search runs past
    // the end of the list.
    QTest::newRow("long unordered list, unknown key")
        << QByteArray(R"({"k00":1,"k20":2})") << twenty << false << false << QStringLiteral("未知字段：k20");
    // In sorted order bb falls between b and c, with a already matched before it; a search that
    // skips ahead to c must not lose it.
    QTest::newRow("subset with an unknown key between listed ones")
        << QByteArray(R"({"a":1,"bb":2,"c":3})") << abc << false << false << QStringLiteral("未知字段：bb");
}

void TestFieldChecks::objectFields()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, keys);
    QFETCH(bool, exact);
    QFETCH(bool, accepted);
    QFETCH(QString, message);

    // Set anew for each row, so that no text from an earlier refusal can satisfy the comparison.
    QString error = kUntouched;
    QCOMPARE(checkObjectFields(parseObject(json.constData()), keys, &error, exact), accepted);
    QCOMPARE(error, expectedError(accepted, message));
}

void TestFieldChecks::numberField_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<bool>("integral");
    QTest::addColumn<bool>("accepted");

    const double infinity = std::numeric_limits<double>::infinity();
    QTest::newRow("number in range") << QJsonValue(0.5) << 0.0 << 1.0 << false << true;
    QTest::newRow("bounds inclusive low") << QJsonValue(-3) << -3.0 << 3.0 << false << true;
    QTest::newRow("bounds inclusive high") << QJsonValue(3) << -3.0 << 3.0 << false << true;
    // The bounds are closed but have no tolerance: 3 passes and 3.0000001 does not.
    QTest::newRow("above max") << QJsonValue(3.0000001) << -3.0 << 3.0 << false << false;
    QTest::newRow("below min") << QJsonValue(-3.0000001) << -3.0 << 3.0 << false << false;
    QTest::newRow("string \"3\"") << QJsonValue(QStringLiteral("3")) << 0.0 << 10.0 << false
                                  << false;
    // Booleans are not converted, although true read as 1 would fit the range.
    QTest::newRow("bool true") << QJsonValue(true) << 0.0 << 10.0 << false << false;
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << -1.0 << 1.0 << false << false;
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << -1.0 << 1.0 << false
                            << false;
    QTest::newRow("array") << QJsonValue(QJsonArray{1}) << 0.0 << 10.0 << false << false;
    QTest::newRow("object") << QJsonValue(QJsonObject{{"v", 1}}) << 0.0 << 10.0 << false
                            << false;
    QTest::newRow("zero range passes 0") << QJsonValue(0) << 0.0 << 0.0 << false << true;
    QTest::newRow("zero range refuses -0.5") << QJsonValue(-0.5) << 0.0 << 0.0 << false
                                             << false;
    // Negative zero compares equal to 0, so it meets the lower bound, and it counts as integral.
    QTest::newRow("negative zero in range from 0") << QJsonValue(-0.0) << 0.0 << 1.0 << true
                                                   << true;
    QTest::newRow("integral 3") << QJsonValue(3) << 0.0 << 10.0 << true << true;
    // Integral is a matter of value, not of storage: a double without a fraction passes.
    QTest::newRow("integral 3.0") << QJsonValue(3.0) << 0.0 << 10.0 << true << true;
    QTest::newRow("integral refuses 1.5") << QJsonValue(1.5) << 0.0 << 10.0 << true << false;
    QTest::newRow("integral -2") << QJsonValue(-2) << -5.0 << 0.0 << true << true;
    // Infinity satisfies both comparisons with infinite bounds, so the range test alone would
    // accept it; a separate test for finite values is needed.
    QTest::newRow("infinity with infinite range")
        << QJsonValue(infinity) << -infinity << infinity << false << false;
    // Every ordered comparison with NaN is false. A test of the form "below min or above max"
    // would thus let it through.
    QTest::newRow("NaN with infinite range")
        << QJsonValue(std::numeric_limits<double>::quiet_NaN()) << -infinity << infinity << false
        << false;
    // 2^53 is far outside a 32-bit int, so the integral test cannot go through one.
    QTest::newRow("large integer") << QJsonValue(qint64(1) << 53) << 0.0 << 1e300 << true
                                   << true;
}

void TestFieldChecks::numberField()
{
    QFETCH(QJsonValue, value);
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(bool, integral);
    QFETCH(bool, accepted);

    QString error = kUntouched;
    // Wrong type, range and fraction share one message, which is why this table has no message
    // column.
    QCOMPARE(checkNumberField(value, min, max, &error, integral), accepted);
    QCOMPARE(error, expectedError(accepted, QStringLiteral("数值类型或范围无效")));
}

void TestFieldChecks::textField_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<bool>("allowEmpty");
    QTest::addColumn<bool>("accepted");

    // Three characters in total, well below the limit of 8 used for it, so a refusal can only be
    // due to the NUL.
    const QString nul = QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b");
    // U+1D11E lies outside the Basic Multilingual Plane: two UTF-16 code units.
    const QString clef = QString::fromUcs4(U"ab\U0001D11E");
    QTest::newRow("plain") << QJsonValue(QStringLiteral("混音")) << 8 << false << true;
    QTest::newRow("empty allowed") << QJsonValue(QString()) << 8 << true << true;
    // Text made of blanks follows the same flag as empty text: accepted here, refused below when
    // allowEmpty is false.
    QTest::newRow("spaces allowed") << QJsonValue(QStringLiteral("   ")) << 8 << true << true;
    QTest::newRow("empty refused") << QJsonValue(QString()) << 8 << false << false;
    QTest::newRow("spaces refused") << QJsonValue(QStringLiteral(" \t\n ")) << 8 << false
                                    << false;
    QTest::newRow("at max length") << QJsonValue(QStringLiteral("abcd")) << 4 << false << true;
    QTest::newRow("max length + 1") << QJsonValue(QStringLiteral("abcde")) << 4 << false
                                    << false;
    // The text holds three characters but four UTF-16 units. The limit counts units, so it fits in
    // 4 and fails at 3.
    QTest::newRow("surrogate pair fits") << QJsonValue(clef) << 4 << false << true;
    QTest::newRow("surrogate pair counts two") << QJsonValue(clef) << 3 << false << false;
    QTest::newRow("embedded NUL") << QJsonValue(nul) << 8 << false << false;
    // allowEmpty relaxes the rule on blank text only, not the ban on NUL.
    QTest::newRow("embedded NUL with allowEmpty") << QJsonValue(nul) << 8 << true << false;
    // For a value that is not text, toString() returns an empty string, which allowEmpty would
    // accept. These three rows need the type to be tested first.
    QTest::newRow("number") << QJsonValue(5) << 8 << true << false;
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << 8 << true << false;
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << 8 << true << false;
}

void TestFieldChecks::textField()
{
    QFETCH(QJsonValue, value);
    QFETCH(int, maxLength);
    QFETCH(bool, allowEmpty);
    QFETCH(bool, accepted);

    QString error = kUntouched;
    QCOMPARE(checkTextField(value, maxLength, &error, allowEmpty), accepted);
    QCOMPARE(error, expectedError(accepted, QStringLiteral("文字字段无效或过长")));
}

void TestFieldChecks::boolField_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("true") << QJsonValue(true) << true;
    QTest::newRow("false") << QJsonValue(false) << true;
    // Numbers are not converted to booleans, not even 0 and 1.
    QTest::newRow("0") << QJsonValue(0) << false;
    QTest::newRow("1") << QJsonValue(1) << false;
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << false;
    // An absent field is refused like a wrong type; no default value is assumed.
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << false;
    QTest::newRow("text true") << QJsonValue(QStringLiteral("true")) << false;
}

void TestFieldChecks::boolField()
{
    QFETCH(QJsonValue, value);
    QFETCH(bool, accepted);

    QString error = kUntouched;
    QCOMPARE(checkBoolField(value, &error), accepted);
    QCOMPARE(error, expectedError(accepted, QStringLiteral("开关必须为布尔值")));
}

void TestFieldChecks::identifier_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("message");

    // Length and character faults have separate messages, so the table also fixes which one is
    // reported when both apply.
    const QString length = QStringLiteral("标识长度无效");
    const QString characters = QStringLiteral("标识只能使用 ASCII 字母、数字、横线与下划线");
    QTest::newRow("a-b_9") << QJsonValue(QStringLiteral("a-b_9")) << true << QString();
    // The longest identifier accepted; 97 of the same letter are refused below.
    QTest::newRow("96 letters") << QJsonValue(QString(96, u'x')) << true << QString();
    QTest::newRow("all classes") << QJsonValue(QStringLiteral("AZaz09-_")) << true << QString();
    QTest::newRow("empty") << QJsonValue(QString()) << false << length;
    QTest::newRow("97 letters") << QJsonValue(QString(97, u'x')) << false << length;
    QTest::newRow("dot") << QJsonValue(QStringLiteral("a.b")) << false << characters;
    QTest::newRow("space") << QJsonValue(QStringLiteral("a b")) << false << characters;
    // A Unicode test such as QChar::isLetter would accept this letter, so the check has to compare
    // against ASCII ranges.
    QTest::newRow("non-ASCII letter") << QJsonValue(QStringLiteral("aé")) << false
                                      << characters;
    QTest::newRow("CJK") << QJsonValue(QStringLiteral("通道")) << false << characters;
    // Breaks both rules at once, and the length message shows that the length is tested before the
    // characters.
    QTest::newRow("97 CJK is a length fault")
        << QJsonValue(QString(97, QChar(0x901a))) << false << length;
    QTest::newRow("number 5") << QJsonValue(5) << false << QStringLiteral("标识必须为字符串");
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << false
                          << QStringLiteral("标识必须为字符串");
    // Depends on the driver, which puts this identifier in the set before the call.
    QTest::newRow("already in set") << QJsonValue(QStringLiteral("taken")) << false
                                    << QStringLiteral("重复标识：taken");
    QTest::newRow("case differs from set") << QJsonValue(QStringLiteral("TAKEN")) << true
                                           << QString();
}

void TestFieldChecks::identifier()
{
    QFETCH(QJsonValue, value);
    QFETCH(bool, accepted);
    QFETCH(QString, message);

    QSet<QString> identifiers{QStringLiteral("taken")};
    // QSet shares its data until one copy is modified, so the insertion below does not reach the
    // set handed to the check.
    QSet<QString> expected = identifiers;
    if (accepted)
        expected.insert(value.toString());

    QString error = kUntouched;
    QCOMPARE(checkIdentifier(value, identifiers, &error), accepted);
    QCOMPARE(error, expectedError(accepted, message));
    // Compared for refused rows too: an accepted identifier is added by the check itself, a
    // refused one must leave no trace.
    QCOMPARE(identifiers, expected);
}

// Runs three calls on the same set, where the outcome of the second depends on what the first one
// stored.
void TestFieldChecks::identifierRefusalLeavesSetUnchanged()
{
    QSet<QString> identifiers;
    QString error;
    QVERIFY(checkIdentifier(QJsonValue(QStringLiteral("a-b_9")), identifiers, &error));
    // The text starts out null here instead of holding the sentinel, so null still means that
    // success wrote nothing.
    QVERIFY(error.isNull());
    // Same value as before; only the insertion made by the first call turns it into a duplicate.
    QVERIFY(!checkIdentifier(QJsonValue(QStringLiteral("a-b_9")), identifiers, &error));
    QCOMPARE(error, QStringLiteral("重复标识：a-b_9"));
    QVERIFY(!checkIdentifier(QJsonValue(QStringLiteral("a.b")), identifiers, &error));
    // One entry after three calls: neither the duplicate nor the invalid name was added.
    QCOMPARE(identifiers, QSet<QString>{QStringLiteral("a-b_9")});
}

void TestFieldChecks::gainDbToLinear_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<float>("gain");

    // Must equal the starting value of written in the driver, as refused rows expect the output to
    // be left as it was.
    const float untouched = 0.25f;
    // Null is a valid level here, unlike in checkNumberField, and gives a gain of exactly zero.
    QTest::newRow("null is silence") << QJsonValue(QJsonValue::Null) << true << 0.0f;
    QTest::newRow("0 dB") << QJsonValue(0) << true << 1.0f;
    // Equal to the maximum the driver passes, so the upper bound is inclusive. The gain is
    // 10^(18/20), about 7.94.
    QTest::newRow("18 dB") << QJsonValue(18) << true
                           << static_cast<float>(std::pow(10.0, 18.0 / 20.0));
    // The lowest level accepted; it gives 10^(-120/20) = 1e-6, small but not silence. Half a
    // decibel less is refused below.
    QTest::newRow("-120 dB") << QJsonValue(-120) << true << static_cast<float>(1e-6);
    QTest::newRow("-6 dB") << QJsonValue(-6.0) << true
                           << static_cast<float>(std::pow(10.0, -6.0 / 20.0));
    QTest::newRow("-120.5 dB") << QJsonValue(-120.5) << false << untouched;
    QTest::newRow("18.5 dB") << QJsonValue(18.5) << false << untouched;
    QTest::newRow("text 0") << QJsonValue(QStringLiteral("0")) << false << untouched;
    // Absent is not the same as null: it is refused and does not mean silence.
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << false << untouched;
    QTest::newRow("bool") << QJsonValue(false) << false << untouched;
}

void TestFieldChecks::gainDbToLinear()
{
    QFETCH(QJsonValue, value);
    QFETCH(bool, accepted);
    QFETCH(float, gain);

    float written = 0.25f;
    QString error = kUntouched;
    // The qualified name is required, because inside this class the plain one finds the test slot
    // and hides the function under test.
    QCOMPARE(zolv::session::gainDbToLinear(value, written, &error, 18.0), accepted);
    QCOMPARE(error, expectedError(accepted, QStringLiteral("数值类型或范围无效")));
    // Exact: the level is computed in double precision and rounded once to float.
    QVERIFY2(written == gain, qPrintable(QString::number(written, 'g', 9)));
}

// Each call is given input that must be refused, since a refusal is the case in which there is a
// message to store. Reaching the end without a crash is part of the result.
void TestFieldChecks::checksAcceptNullErrorPointer()
{
    QSet<QString> identifiers;
    float gain = 0.0f;
    QVERIFY(!checkObjectFields(QJsonObject{{"x", 1}}, {}, nullptr));
    QVERIFY(!checkNumberField(QJsonValue(QStringLiteral("1")), 0, 1, nullptr));
    QVERIFY(!checkTextField(QJsonValue(1), 4, nullptr));
    QVERIFY(!checkBoolField(QJsonValue(1), nullptr));
    QVERIFY(!checkIdentifier(QJsonValue(1), identifiers, nullptr));
    // 99 dB lies above the maximum of 18, so this refusal comes from the range and not from the
    // type.
    QVERIFY(!zolv::session::gainDbToLinear(QJsonValue(99), gain, nullptr, 18.0));
}

void TestFieldChecks::exactMembers_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("orderedKeys");
    QTest::addColumn<bool>("accepted");

    const QStringList abc{"a", "b", "c"};
    QTest::newRow("exactly the names") << QByteArray(R"({"c":3,"a":1,"b":2})") << abc << true;
    QTest::newRow("one missing") << QByteArray(R"({"a":1,"b":2})") << abc << false;
    QTest::newRow("one more") << QByteArray(R"({"a":1,"b":2,"c":3,"d":4})") << abc << false;
    // Three members for three names, so comparing counts is not enough; the names themselves have
    // to match.
    QTest::newRow("one other") << QByteArray(R"({"a":1,"b":2,"x":3})") << abc << false;
    // The names must be given in the object's own sorted order. The same set of names in another
    // order is refused, so callers cannot pass an arbitrary list.
    QTest::newRow("names not in the object's order") << QByteArray(R"({"a":1,"b":2,"c":3})")
                                                     << QStringList{"b", "a", "c"} << false;
    QTest::newRow("empty") << QByteArray("{}") << QStringList() << true;
}

void TestFieldChecks::exactMembers()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, orderedKeys);
    QFETCH(bool, accepted);

    const QJsonObject object = parseObject(json.constData());
    // Starts with a leftover entry to show that the list is replaced, not extended: three names
    // must give three values, not four, and the empty row must give none.
    QList<QJsonValue> values{QJsonValue(QStringLiteral("stale"))};
    QCOMPARE(readExactMembers(object, OrderedMembers(orderedKeys), values), accepted);
    // The contents of the list after a refusal are not compared, so this test promises nothing
    // about them.
    if (accepted) {
        QCOMPARE(values.size(), orderedKeys.size());
        for (qsizetype index = 0; index < values.size(); ++index)
            QCOMPARE(values.at(index), object.value(orderedKeys.at(index)));
    }
}

void TestFieldChecks::arrayOfSize_data()
{
    QTest::addColumn<QJsonValue>("value");
    // Qt Test matches column types exactly, so the bounds in the rows below need their qsizetype
    // casts; a bare 0 would be an int.
    QTest::addColumn<qsizetype>("minimum");
    QTest::addColumn<qsizetype>("maximum");
    QTest::addColumn<bool>("accepted");

    // Three elements of different types, null among them: the elements are counted, not examined.
    const QJsonValue three(parseArray("[1, true, null]"));
    QTest::newRow("empty within 0..2") << QJsonValue(QJsonArray()) << qsizetype(0) << qsizetype(2) << true;
    QTest::newRow("empty below 1") << QJsonValue(QJsonArray()) << qsizetype(1) << qsizetype(2) << false;
    QTest::newRow("three, exactly 3") << three << qsizetype(3) << qsizetype(3) << true;
    QTest::newRow("three, at most 2") << three << qsizetype(0) << qsizetype(2) << false;
    QTest::newRow("three, at least 4") << three << qsizetype(4) << qsizetype(8) << false;
    QTest::newRow("object") << QJsonValue(parseObject(R"({"0": 1})")) << qsizetype(0) << qsizetype(8) << false;
    // Text that looks like an array is not parsed.
    QTest::newRow("text") << QJsonValue(QStringLiteral("[]")) << qsizetype(0) << qsizetype(8) << false;
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << qsizetype(0) << qsizetype(8) << false;
    // The minimum is 0 in this row, yet absent does not pass as an empty array.
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << qsizetype(0) << qsizetype(8) << false;
}

void TestFieldChecks::arrayOfSize()
{
    QFETCH(QJsonValue, value);
    QFETCH(qsizetype, minimum);
    QFETCH(qsizetype, maximum);
    QFETCH(bool, accepted);

    QCOMPARE(isArrayOfSize(value, minimum, maximum), accepted);
}

void TestFieldChecks::hexText_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<int>("letters");
    QTest::addColumn<bool>("accepted");

    // The enum travels through the table as an int and is cast back in the driver.
    const int any = int(HexLetters::Any);
    const int upper = int(HexLetters::Upper);
    const int lower = int(HexLetters::Lower);
    QTest::newRow("digits, any") << QJsonValue(QStringLiteral("0189")) << any << true;
    QTest::newRow("mixed case, any") << QJsonValue(QStringLiteral("aF0e")) << any << true;
    // Holds both an upper and a lower case letter, so it fails under either restriction and passes
    // only with Any.
    QTest::newRow("mixed case, upper") << QJsonValue(QStringLiteral("aF0e")) << upper << false;
    QTest::newRow("mixed case, lower") << QJsonValue(QStringLiteral("aF0e")) << lower << false;
    QTest::newRow("upper, upper") << QJsonValue(QStringLiteral("AF0E")) << upper << true;
    QTest::newRow("lower, lower") << QJsonValue(QStringLiteral("af0e")) << lower << true;
    QTest::newRow("g is no digit") << QJsonValue(QStringLiteral("abcg")) << any << false;
    // The third character is a full-width digit, which QChar::isDigit would accept; only ASCII
    // digits are allowed.
    QTest::newRow("full-width digit") << QJsonValue(QStringLiteral("12３4")) << any << false;
    QTest::newRow("one short") << QJsonValue(QStringLiteral("abc")) << any << false;
    QTest::newRow("one long") << QJsonValue(QStringLiteral("abcde")) << any << false;
    // Four digits when printed, but a JSON number and not text.
    QTest::newRow("number") << QJsonValue(1234) << any << false;
}

void TestFieldChecks::hexText()
{
    QFETCH(QJsonValue, value);
    QFETCH(int, letters);
    QFETCH(bool, accepted);

    // The length is fixed at four characters, which is what makes the rows with three and five
    // fail.
    QCOMPARE(isHexText(value, 4, HexLetters(letters)), accepted);
}

void TestFieldChecks::collectionForObject_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("collection");

    QTest::newRow("source") << QStringLiteral("source") << QStringLiteral("sources");
    QTest::newRow("channel") << QStringLiteral("channel") << QStringLiteral("channels");
    QTest::newRow("send") << QStringLiteral("send") << QStringLiteral("sends");
    QTest::newRow("mix") << QStringLiteral("mix") << QStringLiteral("mixes");
    // A kind without a collection gives an empty string. The comparison treats null and empty
    // strings alike, so the table does not tell them apart.
    QTest::newRow("effect") << QStringLiteral("effect") << QString();
    // The name of a collection is not itself accepted as a kind.
    QTest::newRow("plural") << QStringLiteral("mixes") << QString();
    QTest::newRow("upper case") << QStringLiteral("Source") << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestFieldChecks::collectionForObject()
{
    QFETCH(QString, kind);
    QFETCH(QString, collection);
    QCOMPARE(zolv::session::collectionForObject(kind), collection);
}

void TestFieldChecks::indexOfId_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("index");

    // By index: 0 has id a, 1 is a bare number, 2 has a numeric id, 3 and 4 share id b, and 5 has
    // no id.
    const QByteArray mixed = R"([{"id":"a"},5,{"id":7},{"id":"b"},{"id":"b"},{"name":"x"}])";
    QTest::newRow("first") << mixed << QStringLiteral("a") << 0;
    QTest::newRow("duplicate gives first") << mixed << QStringLiteral("b") << 3;
    QTest::newRow("missing") << mixed << QStringLiteral("c") << -1;
    // An element that is no object has no id and reads as empty text, so an empty id finds it.
    // Indexes 2 and 5 would match as well, but 1 comes first. Callers with a possibly empty id
    // must expect such a hit.
    QTest::newRow("empty id matches non-object") << mixed << QString() << 1;
    // With a text id in each element, the empty id finds nothing.
    QTest::newRow("empty id, all have ids")
        << QByteArray(R"([{"id":"a"},{"id":"b"}])") << QString() << -1;
    QTest::newRow("case-sensitive") << mixed << QStringLiteral("A") << -1;
    QTest::newRow("empty array") << QByteArray("[]") << QStringLiteral("a") << -1;
}

void TestFieldChecks::indexOfId()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, id);
    QFETCH(int, index);
    QCOMPARE(zolv::session::indexOfId(parseArray(json.constData()), id), index);
}

void TestFieldChecks::channelListsSource_data()
{
    QTest::addColumn<QString>("sourceId");
    QTest::addColumn<QString>("channelId");
    QTest::addColumn<bool>("listed");

    QTest::newRow("listed") << QStringLiteral("s1") << QStringLiteral("c1") << true;
    // The number 3 stands between s1 and s2 in the list, so an entry that is not text must not end
    // the search.
    QTest::newRow("listed second") << QStringLiteral("s2") << QStringLiteral("c1") << true;
    QTest::newRow("not listed") << QStringLiteral("s3") << QStringLiteral("c1") << false;
    // s3 does appear under c2, so the answer must depend on the channel asked for and not on the
    // source alone.
    QTest::newRow("unknown channel while another lists it")
        << QStringLiteral("s3") << QStringLiteral("c9") << false;
    // Here sourceIds is the plain text s1, equal to the id searched for, and still does not count
    // as a list.
    QTest::newRow("non-array sourceIds") << QStringLiteral("s1") << QStringLiteral("c3")
                                         << false;
    QTest::newRow("missing sourceIds") << QStringLiteral("s1") << QStringLiteral("c4") << false;
    // s5 appears only in the second entry with id c1. The lookup stops at the first one, as
    // indexOfId does for duplicates.
    QTest::newRow("only the first of duplicate channels counts")
        << QStringLiteral("s5") << QStringLiteral("c1") << false;
}

void TestFieldChecks::channelListsSource()
{
    QFETCH(QString, sourceId);
    QFETCH(QString, channelId);
    QFETCH(bool, listed);

    // One fixed set of channels serves all rows, with a malformed list, a missing list and a
    // repeated id among them; changing an entry can alter the meaning of several rows.
    const QJsonArray channels = parseArray(R"([
        {"id":"c1","sourceIds":["s1",3,"s2"]},
        {"id":"c2","sourceIds":["s3"]},
        {"id":"c3","sourceIds":"s1"},
        {"id":"c4"},
        {"id":"c1","sourceIds":["s5"]}
    ])");
    QCOMPARE(zolv::session::channelListsSource(channels, sourceId, channelId), listed);
}

} // namespace test_field_checks

QTEST_APPLESS_MAIN(test_field_checks::TestFieldChecks)
#include "test_field_checks.moc"
