/*
 * Checks which saved plugin states are accepted and which exact message explains each refusal.
 * There are three entry points: checkPluginStateSize takes raw JSON text, checkPluginStateStreams
 * takes an already parsed object with two Base64 streams, and checkPluginStateReference takes a
 * record that describes a state by length and digest. Most cases are table rows pairing an input
 * with a message, where a null message means the input is accepted. Several rows contain two
 * faults or sit right at a limit, so the order of the checks is tested along with their results.
 */
#include "core/session/effects/plugin_state_checks.h"

#include <QJsonDocument>
#include <QTest>

namespace test_plugin_state_checks {

using namespace zolv::session;

namespace {

// Messages are compared in full, so rewording one in the checker means changing it here too.
// Separate texts for similar faults let a row prove which step refused the input.
const QString kTooLarge = QStringLiteral("插件状态超过 512 KiB 持久化上限，保留已有状态");
const QString kUtf8TooLarge = QStringLiteral("插件状态的 UTF-8 数据超过 512 KiB 持久化上限，保留已有状态");
const QString kNotObject = QStringLiteral("插件状态不是 JSON 对象，已拒绝恢复");
const QString kWrongMembers = QStringLiteral("插件状态必须只包含组件与控制器两项数据流");
const QString kBadStream = QStringLiteral("插件状态数据流无效或超出上限，已拒绝恢复");
const QString kCombinedTooLarge = QStringLiteral("合并后的插件状态超过 512 KiB 持久化上限，保留已有状态");
const QString kNotBase64 = QStringLiteral("插件状态数据流不是规范的 Base64 编码，已拒绝恢复");
const QString kBadReference = QStringLiteral("插件状态引用记录无效，已拒绝恢复");
const QString kBadLength = QStringLiteral("插件状态引用长度无效，已拒绝恢复");
const QString kBadDigest = QStringLiteral("插件状态引用摘要无效，已拒绝恢复");

// Builds compact JSON, whose fixed part is 32 characters when both streams are empty. The size
// rows depend on that number, so indented output would break them.
QString inlineStreams(const QString &component, const QString &controller)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"component", component}, {"controller", controller}}).toJson(QJsonDocument::Compact));
}

// Base64 yields four characters for every three bytes started, so 3 bytes give 4 characters and 4
// bytes give 8. The content is uniform because only the length matters to the callers.
QString base64Of(qsizetype bytes)
{
    return QString::fromLatin1(QByteArray(bytes, '\x5a').toBase64());
}

// A record that passes each check, used as the base for single-fault variants. Its length of
// 600000 is above the 524288 limit for inline text, yet valid for a reference.
QJsonObject validReference()
{
    return QJsonObject{{"byteLength", 600000},
                       {"classId", "0123456789ABCDEF0123456789ABCDEF"},
                       {"kind", "zolv-plugin-state"},
                       {"purpose", "vst3-opaque-state"},
                       {"sha256", QString(64, QLatin1Char('a'))},
                       {"version", 1}};
}

// Changes one member of the valid record, so a refusal can be traced to that member. An undefined
// value removes the member; a name not yet present is added.
QJsonObject referenceWith(const QString &member, const QJsonValue &value)
{
    QJsonObject reference = validReference();
    if (value.isUndefined())
        reference.remove(member);
    else
        reference.insert(member, value);
    return reference;
}

} // namespace

class TestPluginStateChecks : public QObject
{
    Q_OBJECT

private slots:
    void inlineState_data();
    void inlineState();
    void streams_data();
    void streams();
    void reference_data();
    void reference();
    void passingCheckNullsTheErrorText();
};

void TestPluginStateChecks::inlineState_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message"); // null: accepted

    // Empty text is accepted although it is not a JSON object, so the checker has to treat it
    // before parsing.
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("two empty streams") << inlineStreams("", "") << QString();
    QTest::newRow("two small streams") << inlineStreams("AAAA", "AQID") << QString();
    QTest::newRow("whitespace between tokens") << QStringLiteral(" { \"controller\" : \"\" , \"component\" : \"AQ==\" } ")
                                               << QString();
    // 393192 decoded bytes are 524256 Base64 characters: exactly 512 KiB of compact JSON.
    QTest::newRow("largest stream") << inlineStreams(base64Of(kInlinePluginStreamDecodedLimit), "") << QString();
    // Spaces alone are not a JSON object either, so getting the size message proves that the
    // length is tested before the text is parsed.
    QTest::newRow("524289 UTF-16 units") << QString(kInlinePluginStateLimit + 1, QLatin1Char(' ')) << kTooLarge;
    // This character takes three bytes in UTF-8, so 524288 units pass the first limit but encode
    // to 1572864 bytes and fail the second.
    QTest::newRow("524288 units, more UTF-8 bytes") << QString(kInlinePluginStateLimit, QChar(0x4e2d)) << kUtf8TooLarge;
    QTest::newRow("not JSON") << QStringLiteral("state") << kNotObject;
    QTest::newRow("an array") << QStringLiteral("[]") << kNotObject;
    QTest::newRow("a JSON string") << QStringLiteral("\"AAAA\"") << kNotObject;
    QTest::newRow("truncated object") << QStringLiteral("{\"component\":\"\"") << kNotObject;
    QTest::newRow("one stream") << QStringLiteral("{\"component\":\"\"}") << kWrongMembers;
    QTest::newRow("third member") << QStringLiteral("{\"component\":\"\",\"controller\":\"\",\"x\":1}")
                                  << kWrongMembers;
    QTest::newRow("stream as number") << QStringLiteral("{\"component\":1,\"controller\":\"\"}") << kBadStream;
    // 393193 bytes need 524260 characters, and the 32 around them make 524292, four over the
    // limit. The text is refused for its size before the stream itself is examined.
    QTest::newRow("one decoded byte more") << inlineStreams(base64Of(kInlinePluginStreamDecodedLimit + 1), "") << kTooLarge;
    QTest::newRow("missing pad") << inlineStreams("AQI", "") << kNotBase64;
    // R stands for 010001. Two bits complete the single byte and the remaining 0001 should be
    // zero, so a lenient decoder would read the same byte as from AQ==. Only the spelling with
    // zero bits is accepted.
    QTest::newRow("stray low bits") << inlineStreams("AR==", "") << kNotBase64;
    // The JSON writer escapes the line break, so the document parses and the fault is found in the
    // stream, not in the JSON.
    QTest::newRow("line break") << inlineStreams("AAAA\nAAAA", "") << kNotBase64;
    QTest::newRow("URL alphabet") << inlineStreams("", "__8=") << kNotBase64;
    QTest::newRow("non-Latin-1 text") << inlineStreams("中中", "") << kNotBase64;
}

void TestPluginStateChecks::inlineState()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    // Starts with old text so that a check which forgets to write the error on success is noticed.
    QString error = QStringLiteral("earlier");
    QCOMPARE(checkPluginStateSize(text, error), message.isNull());
    QCOMPARE(error, message);
    // QString compares null and empty as equal, so the comparison above cannot tell them apart.
    // Callers that test isNull need this extra check.
    QCOMPARE(error.isNull(), message.isNull());
}

void TestPluginStateChecks::streams_data()
{
    QTest::addColumn<QJsonObject>("state");
    QTest::addColumn<QString>("message");

    // Exactly at the limit and a multiple of four characters, so this stream is acceptable by
    // itself. Two of them together exceed the limit, which reaches the combined message.
    const QString longest(kInlinePluginStateLimit, QLatin1Char('A'));
    QTest::newRow("no members") << QJsonObject() << kWrongMembers;
    // Passing an object skips the text size check, so an overlong stream is refused by the
    // per-stream limit here, with a different message from the text route.
    QTest::newRow("stream of 524289 characters")
        << QJsonObject{{"component", QString(kInlinePluginStateLimit + 1, QLatin1Char('A'))}, {"controller", ""}}
        << kBadStream;
    // JSON null is refused as a stream; it does not count as an empty one.
    QTest::newRow("controller is null") << QJsonObject{{"component", ""}, {"controller", QJsonValue()}} << kBadStream;
    QTest::newRow("two streams of 512 KiB") << QJsonObject{{"component", longest}, {"controller", longest}}
                                            << kCombinedTooLarge;
    // B stands for 000001, and its last two bits are left over before the pad, so they should be
    // zero. The valid first stream shows that the second one is checked as well.
    QTest::newRow("controller not canonical") << QJsonObject{{"component", "AAAA"}, {"controller", "AAB="}}
                                              << kNotBase64;
    QTest::newRow("canonical") << QJsonObject{{"component", "AAA="}, {"controller", "/+8="}} << QString();
}

void TestPluginStateChecks::streams()
{
    QFETCH(QJsonObject, state);
    QFETCH(QString, message);
    QString error;
    QCOMPARE(checkPluginStateStreams(state, error), message.isNull());
    QCOMPARE(error, message);
}

void TestPluginStateChecks::reference_data()
{
    QTest::addColumn<QJsonObject>("reference");
    QTest::addColumn<QString>("message");

    QTest::newRow("valid") << validReference() << QString();
    QTest::newRow("version 1.0") << referenceWith("version", 1.0) << QString();
    QTest::newRow("byteLength 1") << referenceWith("byteLength", 1) << QString();
    // The largest accepted length; one more is refused in a row further down, so the upper bound
    // is inclusive. The lower bound is 1.
    QTest::newRow("byteLength 44739280") << referenceWith("byteLength", 44739280) << QString();
    QTest::newRow("seventh member") << referenceWith("extra", true) << kBadReference;
    QTest::newRow("sha256 missing") << referenceWith("sha256", QJsonValue::Undefined) << kBadReference;
    QTest::newRow("kind") << referenceWith("kind", "zolv-plugin-State") << kBadReference;
    QTest::newRow("purpose") << referenceWith("purpose", "vst3-state") << kBadReference;
    QTest::newRow("version as text") << referenceWith("version", "1") << kBadReference;
    QTest::newRow("version 2") << referenceWith("version", 2) << kBadReference;
    // The class id has to be 32 upper-case hex digits, while the digest has to be 64 lower-case
    // ones. The two rules are easy to swap.
    QTest::newRow("lower-case classId") << referenceWith("classId", "0123456789abcdef0123456789ABCDEF")
                                        << kBadReference;
    QTest::newRow("classId of 31") << referenceWith("classId", "0123456789ABCDEF0123456789ABCDE") << kBadReference;
    QTest::newRow("classId with G") << referenceWith("classId", "0123456789ABCDEF0123456789ABCDEG") << kBadReference;
    // A member of the wrong JSON type counts as a fault of the record, not of the digest or
    // length, so those messages are kept for values of the right type.
    QTest::newRow("sha256 as number") << referenceWith("sha256", 5) << kBadReference;
    QTest::newRow("byteLength as text") << referenceWith("byteLength", "600000") << kBadReference;
    // Carries two faults to fix the order: record members are judged before the length. The lambda
    // is called on the spot to build the row's value.
    QTest::newRow("record fault before length fault") << [] {
        QJsonObject reference = referenceWith("byteLength", 0);
        reference.insert("classId", "abc");
        return reference;
    }() << kBadReference;
    QTest::newRow("byteLength 0") << referenceWith("byteLength", 0) << kBadLength;
    QTest::newRow("byteLength 1.5") << referenceWith("byteLength", 1.5) << kBadLength;
    QTest::newRow("byteLength 44739281") << referenceWith("byteLength", 44739281) << kBadLength;
    // Both the length and the digest are bad, and the length has to be reported, so the digest
    // comes last.
    QTest::newRow("length fault before digest fault") << [] {
        QJsonObject reference = referenceWith("byteLength", -1);
        reference.insert("sha256", "A");
        return reference;
    }() << kBadLength;
    QTest::newRow("upper-case sha256") << referenceWith("sha256", QString(64, QLatin1Char('A'))) << kBadDigest;
    QTest::newRow("sha256 of 63") << referenceWith("sha256", QString(63, QLatin1Char('0'))) << kBadDigest;
    QTest::newRow("sha256 of 65") << referenceWith("sha256", QString(65, QLatin1Char('0'))) << kBadDigest;
}

void TestPluginStateChecks::reference()
{
    QFETCH(QJsonObject, reference);
    QFETCH(QString, message);
    QString error = QStringLiteral("earlier");
    QCOMPARE(checkPluginStateReference(reference, error), message.isNull());
    QCOMPARE(error, message);
}

void TestPluginStateChecks::passingCheckNullsTheErrorText()
{
    QString error = QStringLiteral("earlier");
    QVERIFY(checkPluginStateStreams(QJsonObject{{"component", ""}, {"controller", ""}}, error));
    QVERIFY(error.isNull());
    // Empty but not null, so the check below passes only if the checker really resets the text; an
    // emptiness test would not notice a difference.
    error = QStringLiteral("");
    QVERIFY(checkPluginStateReference(validReference(), error));
    QVERIFY(error.isNull());
}

} // namespace test_plugin_state_checks

QTEST_APPLESS_MAIN(test_plugin_state_checks::TestPluginStateChecks)

#include "test_plugin_state_checks.moc"
