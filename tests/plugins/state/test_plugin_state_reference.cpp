/*
 * Checks the rules for a plug-in state payload and for the reference record that stands for it in
 * a document. A payload is either empty or a JSON object with exactly two Base64 strings, and
 * checkPluginStatePayload() names the kind of fault in its message. The tests feed it small
 * malformed payloads from a table, then real 16 MiB streams at the size limits. The identity hash
 * is compared with fixed vectors, and the record built around it is handed to the session layer's
 * own check, so both sides have to agree on the format.
 */
#include "plugins/state/plugin_state_reference.h"

#include "core/session/effects/plugin_state_checks.h"
#include "state_payloads.h"

#include <QTest>

namespace test_plugin_state_reference {

using namespace zolv::plugins;
using zolv::tests::payloadOfStreams;
using zolv::tests::randomBytes;

namespace {

// Two streams of 22,369,624 characters and the 32 characters of {"component":"","controller":""}
// around them make 44,739,280.
const QString kTooLarge = QStringLiteral("原生插件状态超过 44,739,280 字节上限，保留已有状态");
const QString kNotUtf8 = QStringLiteral("插件状态不是严格的 UTF-8 编码，已拒绝恢复");
const QString kWrongMembers = QStringLiteral("原生插件状态必须只包含组件与控制器两项数据流");
const QString kDuplicate = QStringLiteral("原生插件状态包含重复字段，已拒绝恢复");
const QString kBadStream = QStringLiteral("原生插件状态数据流无效或超出上限，已拒绝恢复");
const QString kNotBase64 = QStringLiteral("原生插件状态数据流必须是规范的 Base64 编码且不超过 16 MiB");

// The largest stream: 16 MiB of data, 22,369,624 characters of Base64.
QByteArray largestStreamText()
{
    // 16,777,216 bytes are 5,592,405 full groups of three and one byte over, which gives 5,592,406
    // groups of four characters with "==" at the end.
    return randomBytes(kPluginStreamDecodedLimit, 7).toBase64();
}

} // namespace

class TestPluginStateReference : public QObject
{
    Q_OBJECT

private slots:
    void payload_data();
    void payload();
    void largestPayloads();
    void identityHash_data();
    void identityHash();
    void referenceRecordPassesTheDocumentCheck();
};

void TestPluginStateReference::payload_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("message"); // null: accepted

    // No bytes at all is accepted, though it is no JSON.
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("two empty streams") << payloadOfStreams("", "") << QString();
    QTest::newRow("two small streams") << payloadOfStreams("AAAA", "AQID") << QString();
    // Member order and whitespace are free; "AQ==" is the single byte 1.
    QTest::newRow("whitespace between tokens")
        << QByteArray(" {\n\"controller\" : \"\" ,\t\"component\" :\"AQ==\" } ") << QString();
    // A byte-order mark is well-formed UTF-8, yet it is refused with the encoding message.
    QTest::newRow("byte-order mark") << "\xEF\xBB\xBF" + payloadOfStreams("", "") << kNotUtf8;
    QTest::newRow("invalid byte in a string") << QByteArray("{\"component\":\"\xFF\",\"controller\":\"\"}") << kNotUtf8;
    // E4 B8 begins a three-byte character whose last byte is absent.
    QTest::newRow("incomplete sequence at the end") << payloadOfStreams("", "") + "\xE4\xB8" << kNotUtf8;
    // ED A0 80 would decode to U+D800, half of a surrogate pair, which UTF-8 does not allow.
    QTest::newRow("encoded surrogate") << QByteArray("{\"component\":\"\xED\xA0\x80\",\"controller\":\"\"}") << kNotUtf8;
    // Text that does not parse shares its message with a wrong set of members.
    QTest::newRow("not JSON") << QByteArray("state") << kWrongMembers;
    QTest::newRow("an array") << QByteArray("[\"\",\"\"]") << kWrongMembers;
    QTest::newRow("truncated object") << QByteArray("{\"component\":\"\",\"controller\":\"\"") << kWrongMembers;
    QTest::newRow("one stream") << QByteArray("{\"component\":\"\"}") << kWrongMembers;
    QTest::newRow("third member") << QByteArray("{\"component\":\"\",\"controller\":\"\",\"x\":\"\"}") << kWrongMembers;
    // A QJsonObject holds one value per name, so a doubled name is lost in parsing and has to be
    // found in the raw text.
    QTest::newRow("component twice") << QByteArray("{\"component\":\"AAAA\",\"component\":\"\",\"controller\":\"\"}")
                                     << kDuplicate;
    QTest::newRow("controller twice, spaced")
        << QByteArray("{ \"controller\" : \"\" , \"component\" : \"\" , \"controller\" : \"\" }") << kDuplicate;
    // An escaped quote does not close the literal, so the colon after it is inside the string.
    QTest::newRow("colon after an escaped quote") << QByteArray("{\"component\":\"\",\"controller\":\"A\\\":\"}")
                                                  << kNotBase64;
    QTest::newRow("colon in a member name") << QByteArray("{\"component\":\"\",\"controller\":\"\",\"a:b\":\"\"}")
                                            << kWrongMembers;
    // A value that is no string is reported as a bad stream, not as bad Base64.
    QTest::newRow("stream as number") << QByteArray("{\"component\":1,\"controller\":\"\"}") << kBadStream;
    QTest::newRow("stream as null") << QByteArray("{\"component\":\"\",\"controller\":null}") << kBadStream;
    // "AQI" lacks the "=" that fills its group of four.
    QTest::newRow("missing pad") << payloadOfStreams("AQI", "") << kNotBase64;
    // Q is 16 and R is 17, in six bits 010000 and 010001. Both "AQ==" and "AR==" carry the byte 1,
    // but "AR==" has 0001 in the four bits left over; accepting it would give one byte two
    // spellings.
    QTest::newRow("stray low bits") << payloadOfStreams("", "AR==") << kNotBase64;
    // The JSON escape becomes a real line break in the string, which a decoder that skips such
    // characters would let through.
    QTest::newRow("escaped line break") << payloadOfStreams("AAAA\\nAAAA", "") << kNotBase64;
    QTest::newRow("URL alphabet") << payloadOfStreams("__8=", "") << kNotBase64;
    // Four letters of two bytes each: the length in characters is a multiple of four, so the
    // refusal has to come from the alphabet.
    QTest::newRow("Latin-1 letter") << payloadOfStreams("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "") << kNotBase64;
    QTest::newRow("beyond Latin-1") << payloadOfStreams("\xE4\xB8\xAD\xE4\xB8\xAD", "") << kNotBase64;
}

void TestPluginStateReference::payload()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, message);

    // Success has to clear the stale text, not just leave the error alone.
    QString error = QStringLiteral("stale");
    QCOMPARE(checkPluginStatePayload(payload, error), message.isNull());
    QCOMPARE(error, message.isNull() ? QString() : message);
}

// The size limits at their edges, with real 16 MiB streams.
void TestPluginStateReference::largestPayloads()
{
    const QByteArray largest = largestStreamText();
    QCOMPARE(largest.size(), kPluginStreamTextLimit);
    QString error;

    const QByteArray full = payloadOfStreams(largest, largest);
    QCOMPARE(full.size(), zolv::session::kPluginStatePayloadLimit);
    QVERIFY2(checkPluginStatePayload(full, error), qPrintable(error));

    // A trailing space is legal JSON whitespace, so only the size can be the cause.
    QVERIFY(!checkPluginStatePayload(full + ' ', error));
    QCOMPARE(error, kTooLarge);

    // One Base64 group more than 16 MiB: past the text limit, though the payload is small enough.
    const QByteArray longer = payloadOfStreams(largest + "AAAA", "");
    // The text also has "AAAA" behind its "==" padding, which is no proper Base64; the message
    // shows that the length is judged first.
    QVERIFY(!checkPluginStatePayload(longer, error));
    QCOMPARE(error, kBadStream);

    // The inline limit of one decoded stream does not apply to payloads.
    const QByteArray aboveInline = payloadOfStreams(randomBytes(zolv::session::kInlinePluginStreamDecodedLimit + 3, 3).toBase64(), "");
    QVERIFY2(checkPluginStatePayload(aboveInline, error), qPrintable(error));
}

void TestPluginStateReference::identityHash_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("classId");
    QTest::addColumn<QString>("hash");

    // Worked out apart from this code: SHA-256 of "Zolv.PluginState\0v1\0vst3-opaque-state\0",
    // the upper-case class id, "\0" and the payload.
    const QByteArray payload = payloadOfStreams("AQID", "");
    const QString vector = QStringLiteral("673d0419c2b2a7859762dae14ebb557674d7fdd2acfc38ceb09006c883294cbd");
    // The two spellings of one class id have to give one hash.
    QTest::newRow("mixed-case class id") << payload << QStringLiteral("0123456789abcdef0123456789ABCDEF") << vector;
    QTest::newRow("upper-case class id") << payload << QStringLiteral("0123456789ABCDEF0123456789ABCDEF") << vector;
    QTest::newRow("another class")
        << payload << QStringLiteral("FEDCBA9876543210FEDCBA9876543210")
        << QStringLiteral("410f2cd61b7360c8abe777858c45ed0027c348c7e6ef470cbe9c6c27fe8f8115");
    // A class id that is not 32 hexadecimal digits gives an empty string instead of a hash over
    // bad input.
    QTest::newRow("31 digits") << payload << QStringLiteral("0123456789ABCDEF0123456789ABCDE") << QString();
    QTest::newRow("33 digits") << payload << QStringLiteral("0123456789ABCDEF0123456789ABCDEF0") << QString();
    QTest::newRow("not hexadecimal") << payload << QStringLiteral("0123456789ABCDEF0123456789ABCDEG") << QString();
    QTest::newRow("empty") << payload << QString() << QString();
}

void TestPluginStateReference::identityHash()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, classId);
    QFETCH(QString, hash);

    QCOMPARE(pluginStateIdentityHash(payload, classId), hash);
}

void TestPluginStateReference::referenceRecordPassesTheDocumentCheck()
{
    const QByteArray payload = zolv::tests::statePayload(600000);
    const QJsonObject record = pluginStateReferenceRecord(payload, QStringLiteral("0123456789abcdef0123456789abcdef"));
    QCOMPARE(record.value("classId").toString(), QStringLiteral("0123456789ABCDEF0123456789ABCDEF"));
    QCOMPARE(record.value("byteLength").toInteger(), 600000);
    // This is the identity hash, which covers the prefix and the class id too, not the digest of
    // the payload bytes alone.
    QCOMPARE(record.value("sha256").toString(),
             pluginStateIdentityHash(payload, QStringLiteral("0123456789ABCDEF0123456789ABCDEF")));
    QString error;
    QVERIFY2(zolv::session::checkPluginStateReference(record, error), qPrintable(error));
}

} // namespace test_plugin_state_reference

QTEST_APPLESS_MAIN(test_plugin_state_reference::TestPluginStateReference)
#include "test_plugin_state_reference.moc"
