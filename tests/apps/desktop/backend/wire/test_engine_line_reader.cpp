// The engine line reader against QJsonDocument::fromJson of the same lines: the same object, or
// none, for plain and unusual lines; only the changed members of a push parsed again.

#include "apps/desktop/backend/wire/engine_line_reader.h"

#include <QJsonDocument>
#include <QTest>

namespace test_engine_line_reader {

using zolv::desktop::EngineLineReader;

namespace {

// JSON written with single quotes, which need no escapes here; a quote inside a string is \\'.
QByteArray j(const char *text)
{
    return QByteArray(text).replace('\'', '"');
}

// What the whole-line parser makes of a line.
std::optional<QJsonObject> parsedWhole(const QByteArray &line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

QByteArray push(int revision, const QByteArray &state)
{
    return j("{'type':'state','revision':") + QByteArray::number(revision) + j(",'state':") + state + "}";
}

const QByteArray kState = j("{'protocolVersion':2,'running':true,'audioIo':{'framesReceived':480,'state':'running'},"
                            "'session':{'channels':[{'id':'c1','name':'话筒 {\\'A\\'} [1]','gainDb':-6.5e0}],'mixes':[]},"
                            "'error':'','levels':[0.25,null,false]}");

} // namespace

class TestEngineLineReader : public QObject
{
    Q_OBJECT

private slots:
    // `before` is read first (it may be empty), then `line`; both must come out as the parser has
    // them. `byMembers`: a push of plain shape, which is read member by member.
    void readsWhatTheParserReads_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("byMembers");
        QTest::newRow("a push") << QByteArray() << push(1, kState) << true;
        QTest::newRow("the next push, one counter on") << push(1, kState)
                                                      << push(2, QByteArray(kState).replace("480", "960")) << true;
        QTest::newRow("escapes, braces and quotes in strings")
            << QByteArray()
            << push(3, j("{'a':'} ] , \\' \\\\','b':'\\u00e9','c':['\\\\\\'',{'d':'\\u007b'}],'e':'\\\\'}")) << true;
        QTest::newRow("spaces, tabs and returns between everything")
            << push(1, kState) << QByteArray(" {\t\"type\" : \"state\" ,\r\n\"revision\":4, \"state\" : { \"running\" :"
                                             " false , \"levels\" : [ 1 , 2 ] } } \r") << true;
        QTest::newRow("empty objects") << QByteArray() << push(5, "{}") << true;
        QTest::newRow("an empty message") << QByteArray() << QByteArray("{}") << false;
        QTest::newRow("an acknowledgement") << push(1, kState) << QByteArray(j("{'type':'ack','id':7,'ok':true}")) << false;
        QTest::newRow("an escaped key") << QByteArray() << push(6, j("{'run\\u006eing':true,'error':''}")) << false;
        QTest::newRow("a key given twice") << QByteArray() << push(7, j("{'error':'a','error':'b'}")) << false;
        QTest::newRow("a state that is not an object") << QByteArray() << push(8, "12") << false;
        QTest::newRow("a missing comma") << push(1, kState) << push(9, j("{'running':true 'error':''}")) << false;
        QTest::newRow("a missing colon") << QByteArray() << push(10, j("{'running' true}")) << false;
        QTest::newRow("a trailing comma") << QByteArray() << push(11, j("{'running':true,}")) << false;
        QTest::newRow("text after the object") << QByteArray() << push(12, kState) + " x" << false;
        QTest::newRow("cut short") << QByteArray() << push(13, kState).chopped(3) << false;
        QTest::newRow("an open string") << QByteArray() << push(14, j("{'error':'abc}")) << false;
        QTest::newRow("a bad value in a member") << push(1, kState)
                                                 << push(15, QByteArray(kState).replace("true", "ture")) << false;
        QTest::newRow("an unchanged member after a bad line")
            << push(15, QByteArray(kState).replace("true", "ture")) << push(16, kState) << true;
        QTest::newRow("not an object") << QByteArray() << QByteArray("[1,2]") << false;
        QTest::newRow("no text") << QByteArray() << QByteArray() << false;
    }
    void readsWhatTheParserReads()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, line);
        QFETCH(bool, byMembers);
        EngineLineReader reader;
        if (!before.isEmpty())
            QCOMPARE(reader.read(before), parsedWhole(before));
        const std::optional<QJsonObject> read = reader.read(line);
        const std::optional<QJsonObject> expected = parsedWhole(line);
        QCOMPARE(read.has_value(), expected.has_value());
        if (expected) {
            QCOMPARE(*read, *expected);
            QCOMPARE(reader.parsedStateMembers() >= 0, byMembers);
        }
    }

    // A member whose bytes repeat the last push is taken as it was; one that changed, even only in
    // its spacing, is parsed again; a new connection starts over.
    void parsesOnlyChangedMembers()
    {
        EngineLineReader reader;
        QVERIFY(reader.read(push(1, kState)));
        QCOMPARE(reader.parsedStateMembers(), 6);

        const QByteArray counterOn = push(2, QByteArray(kState).replace("480", "960"));
        const std::optional<QJsonObject> second = reader.read(counterOn);
        QCOMPARE(reader.parsedStateMembers(), 1);
        QCOMPARE(*second, *parsedWhole(counterOn));

        QVERIFY(reader.read(push(3, QByteArray(kState).replace("480", "960"))));
        QCOMPARE(reader.parsedStateMembers(), 0);

        const QByteArray respaced = push(4, QByteArray(kState).replace("[0.25,null,false]", "[0.25, null, false]"));
        const std::optional<QJsonObject> fourth = reader.read(respaced);
        QCOMPARE(reader.parsedStateMembers(), 2);
        QCOMPARE(*fourth, *parsedWhole(respaced));

        // A line that fails leaves the last push as it was.
        QVERIFY(!reader.read(push(5, QByteArray(kState).replace("\"running\":true", "\"running\":tru"))));
        QVERIFY(reader.read(respaced));
        QCOMPARE(reader.parsedStateMembers(), 0);

        QVERIFY(reader.read(QByteArray(j("{'type':'ack','id':7,'ok':true}"))));
        QVERIFY(reader.read(respaced));
        QCOMPARE(reader.parsedStateMembers(), 0);

        reader.clear();
        QVERIFY(reader.read(respaced));
        QCOMPARE(reader.parsedStateMembers(), 6);
    }
};

} // namespace test_engine_line_reader

QTEST_GUILESS_MAIN(test_engine_line_reader::TestEngineLineReader)
#include "test_engine_line_reader.moc"
