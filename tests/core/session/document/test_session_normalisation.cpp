/*
 * Tests how a session document is brought to its canonical form, what is repaired on the way, what
 * is refused, and how raw text is parsed into that form. Most inputs are the default document with
 * a few paths edited, and expected results are built the same way, so a row shows just the
 * difference. Outputs and error strings are filled with old content before the calls that matter,
 * to show what a success overwrites and what a refusal leaves alone. The canonical form is a fixed
 * point: normalising it again changes nothing.
 */
#include "document_fixture.h"

#include "core/session/document/default_session_document.h"
#include "core/session/document/session_limits.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/session_records.h"
#include "core/session/document/session_validation.h"
#include "core/session/common/string_hash.h"
#include "core/session/migration/target_settings.h"

#include <QTest>

namespace test_session_normalisation {

using namespace zolv::session;
using fixture::valueAt;
using fixture::panelScene;
using fixture::with;
using fixture::without;

namespace {

// Put into the error string before a call. A success has to clear it to null and a refusal has to
// replace it with its own message.
const QString kStale = QStringLiteral("stale message");

QJsonObject base()
{
    return defaultSessionDocument();
}

// The default document with an empty system channel and no system source.
QJsonObject withoutSystemSource()
{
    // Both edits are needed: a channel that still listed the removed source would hold a reference
    // to nothing.
    QJsonObject document = with(base(), "channels/2/sourceIds", QJsonArray());
    return without(document, "sources/2");
}

QJsonObject normalized(const QJsonObject &input)
{
    QJsonObject output;
    QString error;
    // A refusal is only logged and the result is then an empty object, so callers that need a
    // success must check for that.
    if (!normalizeSessionDocument(output, input, error))
        qWarning("normalisation refused: %s", qPrintable(error));
    return output;
}

QByteArray paddedText(const QJsonObject &document, qsizetype size)
{
    QByteArray text = fixture::compact(document);
    // Trailing spaces are legal JSON white space, so the size changes and the content does not.
    // size must be at least the length of the compact text.
    text.append(QByteArray(size - text.size(), ' '));
    return text;
}

} // namespace

class TestSessionNormalisation : public QObject
{
    Q_OBJECT

private slots:
    void defaultDocumentIsCanonical();
    void normalisationIsIdempotent_data();
    void normalisationIsIdempotent();
    void repairs_data();
    void repairs();
    void refusals_data();
    void refusals();
    void outputMayBeInput();
    void parse_data();
    void parse();
    void checkResetsErrorAndFillsDescription();
};

void TestSessionNormalisation::defaultDocumentIsCanonical()
{
    QJsonObject output;
    QString error = kStale;
    QVERIFY(normalizeSessionDocument(output, base(), error));
    QVERIFY(error.isNull());
    QCOMPARE(output, base());
}

void TestSessionNormalisation::normalisationIsIdempotent_data()
{
    QTest::addColumn<QJsonObject>("input");
    QTest::newRow("default") << base();
    QTest::newRow("panel scene") << panelScene();
    QTest::newRow("empty system channel") << withoutSystemSource();
    // The same document as the row before, plus the mark that keeps normalisation from giving the
    // channel its source back.
    QTest::newRow("removed system source") << with(withoutSystemSource(), "systemSourceRemoved", true);
    QTest::newRow("legacy system kind") << with(with(base(), "sources/2/kind", "system"), "sources/2/name", "");
    QTest::newRow("old channel name") << with(base(), "channels/2/name", "应用声音");
    QTest::newRow("protection off") << with(base(), "mixes/0/protection/enabled", false);
    QTest::newRow("application system source") << with(with(base(), "sources/2/kind", "application"), "sources/2/identity", "");
}

void TestSessionNormalisation::normalisationIsIdempotent()
{
    QFETCH(QJsonObject, input);
    const QJsonObject once = normalized(input);
    // Without this check a refused input would pass: normalized() would give an empty object,
    // refuse that as well, and the two empty results would compare equal.
    QVERIFY(!once.isEmpty());
    QCOMPARE(normalized(once), once);
    GraphSpec graph;
    QString error;
    QVERIFY(validateSessionDocument(once, graph, error));
}

void TestSessionNormalisation::repairs_data()
{
    QTest::addColumn<QJsonObject>("input");
    QTest::addColumn<QJsonObject>("expected");

    // Normalisation switches a disabled output protection back on without an error, in whichever
    // mix it finds it.
    QTest::newRow("limiter switched on")
        << with(with(base(), "mixes/0/protection/enabled", false), "mixes/2/protection/enabled", false) << base();
    QTest::newRow("legacy system kind, empty name")
        << with(with(with(base(), "sources/2/kind", "system"), "sources/2/name", ""), "sources/2/identity", "")
        << base();
    // A name that is not empty survives the change of the legacy kind; just the kind is rewritten.
    QTest::newRow("legacy system kind keeps its name")
        << with(with(base(), "sources/2/kind", "system"), "sources/2/name", "桌面")
        << with(base(), "sources/2/name", "桌面");
    QTest::newRow("virtual system source without identity") << with(base(), "sources/2/identity", "") << base();
    // Missing members are repaired like empty texts.
    QTest::newRow("legacy system kind, name and identity missing")
        << without(without(with(base(), "sources/2/kind", "system"), "sources/2/name"), "sources/2/identity")
        << base();
    QTest::newRow("legacy system kind, other identity") << with(with(base(), "sources/2/kind", "system"),
                                                                "sources/2/identity", "desktop")
                                                        << base();
    QTest::newRow("virtual system source, identity missing") << without(base(), "sources/2/identity") << base();
    // Under the application kind the system source loses its name too: x is replaced, unlike the
    // name in the legacy row above.
    QTest::newRow("application system source")
        << with(with(with(base(), "sources/2/kind", "application"), "sources/2/identity", ""), "sources/2/name", "x")
        << base();

    // The expected source is appended, so it ends up behind the other three, not at index 2 where
    // the default document has it.
    QJsonObject attached = with(withoutSystemSource(), "sources/-",
                                with(with(makeSourceRecord("source-system", "系统音源"), "kind", "virtual"),
                                     "identity", "builtin:system"));
    QTest::newRow("system source re-attached, appended last")
        << withoutSystemSource() << with(attached, "channels/2/sourceIds", QJsonArray{"source-system"});
    // Input and expected output are the same: the mark alone stops the repair shown in the row
    // before.
    QTest::newRow("removed system source stays removed")
        << with(withoutSystemSource(), "systemSourceRemoved", true)
        << with(withoutSystemSource(), "systemSourceRemoved", true);
    // The source still exists here, so it is listed again and not created a second time. The old
    // channel name is brought up to date in the same pass.
    QTest::newRow("existing canonical source re-attached")
        << with(with(base(), "channels/2/sourceIds", QJsonArray()), "channels/2/name", "系统")
        << base();
    // A system source flagged as a microphone is left off the channel, which stays empty.
    QTest::newRow("microphone system source is not attached")
        << with(with(base(), "channels/2/sourceIds", QJsonArray()), "sources/2/microphone", true)
        << with(with(base(), "channels/2/sourceIds", QJsonArray()), "sources/2/microphone", true);
    QJsonObject routeChannel = with(with(base(), "channels/2/sourceIds", QJsonArray()), "channels/2/id",
                                    "channel-system-route");
    // The two sends of this channel must follow its new id, or the document would be refused for a
    // missing reference before the repair could be seen.
    routeChannel = with(routeChannel, "sends/2/channelId", "channel-system-route");
    routeChannel = with(routeChannel, "sends/6/channelId", "channel-system-route");
    // Of two empty system-like channels the first in channel order gets the source, whichever
    // way each looks like one.
    QJsonObject twoCandidates = with(with(withoutSystemSource(), "channels/1/sourceIds", QJsonArray()),
                                     "channels/1/icon", "custom:system");
    // Channels 1 and 2 are both empty and both look like system channels. Channel 1 comes first
    // and receives source-system; channel 2 stays empty.
    QTest::newRow("first empty system-like channel attached")
        << twoCandidates
        << with(with(twoCandidates, "sources/-", valueAt(base(), "sources/2")), "channels/1/sourceIds",
                QJsonArray{"source-system"});
    QTest::newRow("system route channel") << routeChannel
                                          << with(routeChannel, "channels/2/sourceIds", QJsonArray{"source-system"});

    // The icon is blank, so listing the system source is enough for the old name to be replaced.
    QTest::newRow("old name on the listing channel")
        << with(with(base(), "channels/2/name", "系统声音"), "channels/2/icon", "") << with(base(), "channels/2/icon", "");
    // The music channel neither lists the system source nor has its icon, so the same old name
    // counts as the user's own and is kept.
    QTest::newRow("old name elsewhere stays") << with(base(), "channels/1/name", "系统声音")
                                              << with(base(), "channels/1/name", "系统声音");
    // The opposite case: the channel does not list the source, and the icon is what gets it
    // renamed.
    QTest::newRow("old name by icon") << with(with(base(), "channels/1/name", "系统"), "channels/1/icon", "custom:system")
                                      << with(with(base(), "channels/1/name", "系统音源"), "channels/1/icon", "custom:system");
    QTest::newRow("old source name") << with(base(), "sources/2/name", "应用声音") << base();
}

void TestSessionNormalisation::repairs()
{
    QFETCH(QJsonObject, input);
    QFETCH(QJsonObject, expected);
    QJsonObject output;
    QString error;
    QVERIFY2(normalizeSessionDocument(output, input, error), qPrintable(error));
    QCOMPARE(output, expected);
}

void TestSessionNormalisation::refusals_data()
{
    QTest::addColumn<QJsonObject>("input");
    QTest::addColumn<QString>("error");

    // An additional member is refused by name and not dropped, in the older panel format as well.
    QTest::newRow("panel scene with another member") << with(panelScene(), "note", 1) << QStringLiteral("未知字段：note");
    QTest::newRow("panel scene with an invalid target")
        << with(panelScene(), "live/master", 2) << QStringLiteral("数值类型或范围无效");
    QTest::newRow("schema 3") << with(base(), "schema", 3) << QStringLiteral("数值类型或范围无效");
    QTest::newRow("schema 6") << with(base(), "schema", 6) << QStringLiteral("数值类型或范围无效");
    QTest::newRow("empty object") << QJsonObject() << QStringLiteral("对象缺少必需字段");
    QJsonObject crowded = withoutSystemSource();
    // Three sources remain after the removal, and the loop runs from 3 to kMaximumSources - 1, so
    // the input holds exactly the permitted number. It is the source added by the repair that goes
    // one over.
    for (int index = 3; index < kMaximumSources; ++index)
        crowded = with(crowded, "sources/-", makeSourceRecord(QStringLiteral("extra%1").arg(index), "x"));
    QTest::newRow("re-attaching exceeds the sources") << crowded << QStringLiteral("音源、通道、发送或混音组数量超限");
    // The re-attached source is checked against every identifier, effects included.
    QTest::newRow("re-attached source meets an effect id")
        << with(withoutSystemSource(), "sends/0/effects/0/id", "source-system") << QStringLiteral("重复标识：source-system");

    // A system source's name or identity of another type is refused as mistyped, not repaired.
    const QString mistyped = QStringLiteral("文字字段无效或过长");
    const QJsonObject legacy = with(base(), "sources/2/kind", "system");
    // A JSON null counts as a wrong type here, while a member that is absent is repaired, as the
    // rows of repairs_data show.
    const std::pair<const char *, QJsonValue> values[] = {
        {"a number", 5}, {"a boolean", false}, {"an object", QJsonObject()}, {"null", QJsonValue()}};
    // Four values in three places give twelve rows; the type goes into the row name so that each
    // can be told apart.
    for (const auto &[type, value] : values) {
        QTest::addRow("legacy system kind, name %s", type) << with(legacy, "sources/2/name", value) << mistyped;
        QTest::addRow("legacy system kind, identity %s", type) << with(legacy, "sources/2/identity", value) << mistyped;
        QTest::addRow("virtual system source, identity %s", type)
            << with(base(), "sources/2/identity", value) << mistyped;
    }
}

void TestSessionNormalisation::refusals()
{
    QFETCH(QJsonObject, input);
    QFETCH(QString, error);
    // Starts as a full document, so the last comparison would notice an output that was cleared or
    // partly written.
    QJsonObject output = base();
    QString text = kStale;
    QVERIFY(!normalizeSessionDocument(output, input, text));
    QCOMPARE(text, error);
    QCOMPARE(output, base());
}

void TestSessionNormalisation::outputMayBeInput()
{
    QJsonObject document = with(base(), "mixes/1/protection/enabled", false);
    QString error;
    // One object serves as input and output. The result must be complete even so, which means the
    // input cannot be relied on once writing to the output has begun.
    QVERIFY(normalizeSessionDocument(document, document, error));
    QCOMPARE(document, base());
}

void TestSessionNormalisation::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error"); // empty when accepted

    const QString invalid = QStringLiteral("配置 JSON 无效：");
    // Asks Qt for its own error text, so the expected messages do not depend on the wording of the
    // Qt version in use.
    auto parserText = [](const QByteArray &text) {
        QJsonParseError parseError;
        QJsonDocument::fromJson(text, &parseError);
        return parseError.errorString();
    };

    QTest::newRow("default") << fixture::compact(base()) << QString();
    // The limit is inclusive: a text of exactly kSessionDocumentMaxBytes is accepted and the next
    // size up is refused.
    QTest::newRow("exactly 1 MiB") << paddedText(base(), kSessionDocumentMaxBytes) << QString();
    QTest::newRow("one byte more") << paddedText(base(), kSessionDocumentMaxBytes + 1)
                                   << QStringLiteral("配置超过 1 MiB 上限");
    // This text is too long and also not valid JSON. Getting the size message shows that the
    // length is tested before the parser sees the text.
    QTest::newRow("size before parsing") << QByteArray(kSessionDocumentMaxBytes + 1, '[')
                                         << QStringLiteral("配置超过 1 MiB 上限");
    // An array is valid JSON, so the parser reports no error, yet the document is refused because
    // its root has to be an object.
    QTest::newRow("array") << QByteArray("[]") << invalid + parserText("[]");
    QTest::newRow("number") << QByteArray("5") << invalid + parserText("5");
    QTest::newRow("truncated") << QByteArray("{\"schema\":") << invalid + parserText("{\"schema\":");
    // Parses without trouble and is refused one stage later, by the check of the members, hence
    // the message without the JSON prefix.
    QTest::newRow("empty object") << QByteArray("{}") << QStringLiteral("对象缺少必需字段");
    QTest::newRow("panel scene") << fixture::compact(panelScene()) << QString();
}

void TestSessionNormalisation::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QJsonObject output = QJsonObject{{QStringLiteral("kept"), true}};
    QString message = kStale;
    const bool accepted = parseSessionDocument(output, text, message);
    QCOMPARE(message, error);
    // The error column doubles as the expected verdict: an empty text means the row must be
    // accepted.
    QCOMPARE(accepted, error.isEmpty());
    if (accepted) {
        QCOMPARE(valueAt(output, QStringLiteral("schema")), QJsonValue(5));
        // Parsed output is already in canonical form, whatever format the text was in.
        QCOMPARE(normalized(output), output);
    } else {
        QCOMPARE(output, (QJsonObject{{QStringLiteral("kept"), true}}));
    }
    // QCOMPARE treats a null and an empty string as equal, so the null on success needs its own
    // check.
    if (error.isEmpty())
        QVERIFY(message.isNull());
}

void TestSessionNormalisation::checkResetsErrorAndFillsDescription()
{
    GraphSpec description;
    QString error = kStale;
    QVERIFY(checkSessionDocument(base(), description, error));
    QVERIFY(error.isNull());
    QCOMPARE(description.mixes.size(), std::size_t(3));
    // The description refers to mixes by the 64-bit FNV-1a hash of their id, not by the text.
    QCOMPARE(description.monitorMixId, fnv1a64(u"mix-monitor"));
    QVERIFY(!checkSessionDocument(with(base(), "mixes", QJsonArray()), description, error));
    QCOMPARE(error, QStringLiteral("音源、通道、发送或混音组数量超限"));
    // The three mixes are those of the successful call above; the refused document has none and
    // must not replace them.
    QCOMPARE(description.mixes.size(), std::size_t(3));
}

} // namespace test_session_normalisation

QTEST_GUILESS_MAIN(test_session_normalisation::TestSessionNormalisation)
#include "test_session_normalisation.moc"
