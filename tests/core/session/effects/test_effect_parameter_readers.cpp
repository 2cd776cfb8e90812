/*
 * Checks the functions that read effect parameters out of JSON values. They are strict: a value of
 * another JSON type is refused instead of converted, and range bounds are inclusive. A refused
 * number, integer or flag leaves the caller's variable as it was, which the tests show by filling
 * it beforehand. Text and plugin state are only validated, the latter with an error message as its
 * second result.
 */
#include "core/session/effects/effect_parameter_readers.h"

#include <QJsonArray>
#include <QTest>

#include <limits>

namespace test_effect_parameter_readers {

using namespace zolv::session;

namespace {

// JSON text has no infinity, but a QJsonValue built in memory can hold one, so the readers can
// meet it.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Filled in before each read. No accepted row stores this value, so finding it afterwards means
// that nothing was written.
constexpr std::int32_t kUntouched = -77;
constexpr float kUntouchedNumber = -77.5f;

} // namespace

class TestEffectParameterReaders : public QObject
{
    Q_OBJECT

private slots:
    void integers_data();
    void integers();
    void numbers_data();
    void numbers();
    void flags();
    void texts_data();
    void texts();
    void pluginStateValues_data();
    void pluginStateValues();
};

void TestEffectParameterReaders::integers_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("stored");

    // The value decides, not how the number was written: 3.0 has no fraction and is stored as 3,
    // while 3.5 further down is refused rather than rounded.
    QTest::newRow("3.0 as 3") << QJsonValue(3.0) << 0 << 5 << true << 3;
    QTest::newRow("minimum") << QJsonValue(-2) << -2 << 5 << true << -2;
    QTest::newRow("maximum") << QJsonValue(5) << -2 << 5 << true << 5;
    // Accepted with a minimum of 0, since -0.0 compares equal to 0, and stored as plain integer 0.
    QTest::newRow("negative zero") << QJsonValue(-0.0) << 0 << 1 << true << 0;
    QTest::newRow("3.5") << QJsonValue(3.5) << 0 << 5 << false << kUntouched;
    QTest::newRow("above") << QJsonValue(6) << 0 << 5 << false << kUntouched;
    QTest::newRow("below") << QJsonValue(-1) << 0 << 5 << false << kUntouched;
    QTest::newRow("string 3") << QJsonValue("3") << 0 << 5 << false << kUntouched;
    QTest::newRow("boolean") << QJsonValue(true) << 0 << 5 << false << kUntouched;
    QTest::newRow("null") << QJsonValue() << 0 << 5 << false << kUntouched;
    // The widest possible int range, and infinity must still not reach the conversion: turning it
    // into an int is undefined behaviour in C++.
    QTest::newRow("infinite") << QJsonValue(kInfinity) << std::numeric_limits<int>::min()
                              << std::numeric_limits<int>::max() << false << kUntouched;
    QTest::newRow("largest 32-bit") << QJsonValue(2147483647.0) << 0 << std::numeric_limits<int>::max() << true
                                    << std::numeric_limits<int>::max();
}

void TestEffectParameterReaders::integers()
{
    QFETCH(QJsonValue, value);
    QFETCH(int, minimum);
    QFETCH(int, maximum);
    QFETCH(bool, accepted);
    QFETCH(int, stored);
    std::int32_t target = kUntouched;
    // The return value and the target are checked together, so a read that reports failure but has
    // already written is caught.
    QCOMPARE(readIntegerParameter(value, minimum, maximum, target), accepted);
    QCOMPARE(target, stored);
}

void TestEffectParameterReaders::numbers_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<double>("minimum");
    QTest::addColumn<double>("maximum");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<float>("stored");

    QTest::newRow("0.15 as the nearest float") << QJsonValue(0.15) << 0.0 << 1.0 << true << 0.15f;
    QTest::newRow("2.5 for a number") << QJsonValue(2.5) << 0.0 << 10.0 << true << 2.5f;
    // The bound itself is accepted as a double, and rounding to float comes afterwards.
    QTest::newRow("maximum") << QJsonValue(15.848931924611133) << 0.0 << 15.848931924611133 << true
                             << static_cast<float>(15.848931924611133);
    // Bounds are compared on the double: a value that rounds to the bound as a float is still out.
    QTest::newRow("above the maximum by a hair") << QJsonValue(1.0000000001) << 0.0 << 1.0 << false
                                                 << kUntouchedNumber;
    QTest::newRow("below the minimum") << QJsonValue(0.09) << 0.1 << 60.0 << false << kUntouchedNumber;
    QTest::newRow("negative zero") << QJsonValue(-0.0) << 0.0 << 1.0 << true << 0.0f;
    QTest::newRow("string") << QJsonValue("0.5") << 0.0 << 1.0 << false << kUntouchedNumber;
    QTest::newRow("array") << QJsonValue(QJsonArray{0.5}) << 0.0 << 1.0 << false << kUntouchedNumber;
    // With infinite bounds the range check alone would let this through, so the refusal shows a
    // separate test for finite values.
    QTest::newRow("infinite") << QJsonValue(kInfinity) << -kInfinity << kInfinity << false << kUntouchedNumber;
}

void TestEffectParameterReaders::numbers()
{
    QFETCH(QJsonValue, value);
    QFETCH(double, minimum);
    QFETCH(double, maximum);
    QFETCH(bool, accepted);
    QFETCH(float, stored);
    float target = kUntouchedNumber;
    // Comparing before rounding is what the table relies on. 1.0000000001 becomes exactly 1.0f,
    // because floats just above 1 are about 0.00000012 apart, and would pass a maximum of 1 if the
    // float were compared.
    QCOMPARE(readNumberParameter(value, minimum, maximum, target), accepted);
    QCOMPARE(target, stored);
}

// The target is true before the refused values are tried, so a reader that treated 0 or null as
// false would be noticed.
void TestEffectParameterReaders::flags()
{
    bool target = false;
    QVERIFY(readBoolParameter(QJsonValue(true), target));
    QVERIFY(target);
    // Numbers 0 and 1 and the text "false" are not accepted in place of a boolean.
    for (const QJsonValue &value : {QJsonValue(0), QJsonValue(1), QJsonValue("false"), QJsonValue()}) {
        QVERIFY(!readBoolParameter(value, target));
        QVERIFY(target);
    }
}

void TestEffectParameterReaders::texts_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<bool>("allowEmpty");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("exactly the maximum") << QJsonValue(QString(96, QLatin1Char('a'))) << 96 << false << true;
    QTest::newRow("one unit more") << QJsonValue(QString(97, QLatin1Char('a'))) << 96 << false << false;
    // The limit counts UTF-16 units: the letter takes one and the symbol outside the basic plane
    // takes two, so the text has length 3 against a maximum of 2 although it shows two characters.
    QTest::newRow("a pair counts two") << QJsonValue(QStringLiteral("a\U0001F3B5")) << 2 << false << false;
    // Text made only of spaces counts as empty, so allowEmpty decides between this row and the
    // next.
    QTest::newRow("only spaces") << QJsonValue(QStringLiteral("   ")) << 96 << false << false;
    QTest::newRow("only spaces, empty allowed") << QJsonValue(QStringLiteral("   ")) << 96 << true << true;
    QTest::newRow("empty, allowed") << QJsonValue(QString()) << 96 << true << true;
    QTest::newRow("empty") << QJsonValue(QString()) << 96 << false << false;
    // Three units against a limit of 96, with empty text allowed, so the U+0000 in the middle is
    // the reason for the refusal.
    QTest::newRow("U+0000") << QJsonValue(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << 96 << true << false;
    QTest::newRow("number") << QJsonValue(5) << 96 << true << false;
    // Undefined is a marker for texts() to leave the key out. allowEmpty excuses blank text, not a
    // missing parameter.
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << 96 << true << false;
}

void TestEffectParameterReaders::texts()
{
    QFETCH(QJsonValue, value);
    QFETCH(int, maxLength);
    QFETCH(bool, allowEmpty);
    QFETCH(bool, accepted);
    // Holds an unrelated key so that the object is not empty even in the row where name is
    // missing.
    QJsonObject parameters{{"other", "x"}};
    if (!value.isUndefined())
        parameters.insert(QStringLiteral("name"), value);
    QCOMPARE(isValidTextParameter(parameters, QStringLiteral("name"), maxLength, allowEmpty), accepted);
}

void TestEffectParameterReaders::pluginStateValues_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("message"); // null: accepted

    // Says that the state must be an inline string or a versioned reference record. The four rows
    // at the end share it; a string or an object with bad content has a message of its own.
    const QString wrongType = QStringLiteral("插件状态必须是内联字符串或带版本的引用记录");
    QTest::newRow("empty inline state") << QJsonValue(QString()) << QString();
    QTest::newRow("inline streams") << QJsonValue(QStringLiteral("{\"component\":\"AAAA\",\"controller\":\"\"}"))
                                    << QString();
    // An inline string has to contain a JSON object, so bare text is refused.
    QTest::newRow("inline text that is no object") << QJsonValue(QStringLiteral("AAAA"))
                                                   << QStringLiteral("插件状态不是 JSON 对象，已拒绝恢复");
    // A complete reference record: it describes the state by length, class and digest instead of
    // carrying it inline.
    QTest::newRow("reference record") << QJsonValue(QJsonObject{{"byteLength", 524289},
                                                                {"classId", "ABCDEF0123456789ABCDEF0123456789"},
                                                                {"kind", "zolv-plugin-state"},
                                                                {"purpose", "vst3-opaque-state"},
                                                                {"sha256", QString(64, QLatin1Char('f'))},
                                                                {"version", 1}})
                                      << QString();
    // An object is the right type but this one has none of the record's fields, so it gets the
    // message for an invalid record and not wrongType.
    QTest::newRow("empty object") << QJsonValue(QJsonObject()) << QStringLiteral("插件状态引用记录无效，已拒绝恢复");
    QTest::newRow("null") << QJsonValue() << wrongType;
    QTest::newRow("number") << QJsonValue(1) << wrongType;
    QTest::newRow("boolean") << QJsonValue(false) << wrongType;
    QTest::newRow("array") << QJsonValue(QJsonArray{"AAAA"}) << wrongType;
}

void TestEffectParameterReaders::pluginStateValues()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, message);
    // Starts with leftover text because an accepted value must also clear an earlier error, not
    // just leave it alone.
    QString error = QStringLiteral("earlier");
    // A null message in the table marks acceptance, so one column gives both the expected result
    // and the expected text.
    QCOMPARE(checkPluginStateValue(value, error), message.isNull());
    QCOMPARE(error, message);
}

} // namespace test_effect_parameter_readers

QTEST_APPLESS_MAIN(test_effect_parameter_readers::TestEffectParameterReaders)

#include "test_effect_parameter_readers.moc"
