/*
 * Checks compactJsonSize against the size of the bytes that QJsonDocument really writes, so no
 * expected number is stored in the tables. Each row's value is wrapped in an array and in an
 * object before counting, and the default session document serves as one large mixed case. A
 * change in how Qt formats JSON therefore moves the expectation with it.
 */
#include "core/session/common/compact_json_size.h"

#include "core/session/document/default_session_document.h"

#include <QJsonDocument>
#include <QTest>

#include <limits>

namespace test_compact_json_size {

using namespace zolv::session;

namespace {

// Builds text from raw UTF-16 code units, so that unpaired surrogates and control characters reach
// the writer exactly as given.
QString units(std::initializer_list<char16_t> codeUnits)
{
    QString text;
    for (const char16_t unit : codeUnits)
        text.append(QChar(unit));
    return text;
}

} // namespace

// The count must equal the length of the text QJsonDocument writes, for every kind of value,
// escape and number form the writer distinguishes.
class TestCompactJsonSize : public QObject
{
    Q_OBJECT

private slots:
    void matchesWrittenText_data();
    void matchesWrittenText();
    void matchesWrittenDocument();
};

void TestCompactJsonSize::matchesWrittenText_data()
{
    QTest::addColumn<QJsonValue>("value");

    QTest::newRow("empty object") << QJsonValue(QJsonObject());
    QTest::newRow("empty array") << QJsonValue(QJsonArray());
    // A default QJsonValue is null, so this row reads [null,true,false], 17 bytes before it is
    // wrapped.
    QTest::newRow("null, booleans") << QJsonValue(QJsonArray{QJsonValue(), true, false});
    QTest::newRow("nested") << QJsonValue(QJsonObject{{"a", QJsonArray{QJsonObject{{"b", QJsonArray{}}}, 1}}, {"c", QJsonObject()}});

    // Numbers as the parser stores them (integers stay integers) and as code writes them.
    QTest::newRow("parsed numbers") << QJsonValue(QJsonDocument::fromJson(
        "[0, -0, 7, -7, 10, 1E5, 100000, 9007199254740993, -9223372036854775808, 9223372036854775807, "
        "18446744073709551616, 0.1, -0.25, 1e-7, 1e21, 1e300, -2.2250738585072014e-308, 5e-324, "
        "0.7070000171661377, 123456789012345678901234567890]").array());
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; it only survives while stored as
    // an integer.
    QTest::newRow("written numbers") << QJsonValue(QJsonArray{
        0.0, -0.0, 1.0, 100000.0, 1e15, 1e16, 1e17, 123456789.0, 0.5, 1.0 / 3.0, -1e-5, double(0.707f),
        std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
        std::numeric_limits<double>::denorm_min(), qint64(42), std::numeric_limits<qint64>::min(),
        std::numeric_limits<qint64>::max(), 9007199254740993LL});
    // JSON has no form for these values; Qt writes null in their place, so each counts four bytes.
    QTest::newRow("non-finite numbers") << QJsonValue(QJsonArray{
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()});

    QTest::newRow("two-character escapes") << QJsonValue(QStringLiteral("\"\\\b\f\n\r\t/"));
    // 0x1f and 0x20 lie on either side of the limit below which JSON demands an escape.
    QTest::newRow("control characters") << QJsonValue(units({0x0, 0x1, 0x1f, 0x20, 0x7f}));
    // 0x7ff is the last character of two UTF-8 bytes and 0x800 the first of three.
    QTest::newRow("two- and three-byte characters") << QJsonValue(units({0x80, 0x7ff, 0x800, 0xfffe, 0xffff}));
    QTest::newRow("Chinese text") << QJsonValue(QStringLiteral("系统音源"));
    // The two units together are U+1F600, four bytes in UTF-8, not two characters of three bytes.
    QTest::newRow("surrogate pair") << QJsonValue(units({u'a', 0xd83d, 0xde00, u'b'}));
    QTest::newRow("high surrogate last") << QJsonValue(units({u'a', 0xd83d}));
    QTest::newRow("high surrogate before a letter") << QJsonValue(units({0xd83d, u'a'}));
    QTest::newRow("low surrogate alone") << QJsonValue(units({0xde00, u'a'}));
    // The first high surrogate has no partner; the second one pairs with the low, so pairing must
    // restart at each unit.
    QTest::newRow("two highs, then a low") << QJsonValue(units({0xd83d, 0xd83d, 0xde00}));
    QTest::newRow("escapes in keys") << QJsonValue(QJsonObject{{units({u'"', 0x1, 0xd83d}), 1}, {QStringLiteral("键"), 2}});
}

void TestCompactJsonSize::matchesWrittenText()
{
    QFETCH(QJsonValue, value);

    // Each value is counted inside an array and inside an object, as the writer only writes those.
    const QJsonArray array{value};
    const QJsonObject object{{QStringLiteral("value"), value}};
    QCOMPARE(compactJsonSize(array), QJsonDocument(array).toJson(QJsonDocument::Compact).size());
    QCOMPARE(compactJsonSize(object), QJsonDocument(object).toJson(QJsonDocument::Compact).size());
    // Arrays are also counted as the root, without a wrapper around them.
    if (value.isArray())
        QCOMPARE(compactJsonSize(value.toArray()), QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).size());
}

void TestCompactJsonSize::matchesWrittenDocument()
{
    const QJsonObject document = defaultSessionDocument();
    QCOMPARE(compactJsonSize(document), QJsonDocument(document).toJson(QJsonDocument::Compact).size());
}

} // namespace test_compact_json_size

QTEST_GUILESS_MAIN(test_compact_json_size::TestCompactJsonSize)
#include "test_compact_json_size.moc"
