// "sourceTransfer" through the dispatcher of a Runtime over the seam fakes, audio stopped: the two
// request shapes and every refusal, the channels and sends of the new document against a model of
// the move, the commit through the prepared change, and the move that changes nothing.

#include "patch_bench.h"

#include "core/session/document/default_session_document.h"

#include <QJsonDocument>
#include <QTest>

#include <cmath>

namespace test_source_transfer {

using namespace zolv::engine;
using fixture::PatchBench;

namespace {

// Text that is not a JSON object parses to an empty object without any error, so a typo in a row's
// JSON reaches the dispatcher as a request with no arguments.
QJsonObject parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Finds an entry of a top-level array by a linear search for its id. The first match wins, and a
// missing array or id gives an empty object instead of failing the test.
QJsonObject entryOf(const QJsonObject &document, const char *array, const QString &id)
{
    for (const QJsonValue &entry : document.value(QLatin1String(array)).toArray()) {
        if (entry.toObject().value("id").toString() == id)
            return entry.toObject();
    }
    return {};
}

// Keeps the stored order, which the tests compare. A channel that is not in the document reads as
// one with no sources.
QStringList sourceIdsOf(const QJsonObject &document, const QString &channelId)
{
    QStringList ids;
    for (const QJsonValue &id : entryOf(document, "channels", channelId).value("sourceIds").toArray())
        ids.append(id.toString());
    return ids;
}

// The default session where the music source also sits in a spare channel (before the microphone
// source; the channel has no sends, so every mix still hears the music once); the capture mix
// excludes it.
QJsonObject spreadDocument()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    QJsonArray channels = document.value("channels").toArray();
    // Music stands first here, so that a move into this same channel has a visible effect: the
    // list goes from music, mic to mic, music.
    channels.append(QJsonObject{{"id", "channel-spare"},
                                {"name", "spare"},
                                {"icon", "mic"},
                                {"sourceIds", QJsonArray{"source-music", "source-mic"}},
                                {"gainDb", 0},
                                {"muted", false},
                                {"effects", QJsonArray()}});
    document.insert("channels", channels);
    // With this exclusion a new channel for the music gets sends to the monitor and live mixes
    // only, which intoANewChannel relies on.
    fixture::editEntry(document, "mixes", "mix-capture",
                       [](QJsonObject &mix) { mix.insert("excludedSourceIds", QJsonArray{"source-music"}); });
    return document;
}

} // namespace

// Each test builds its own bench with bench(), sends requests through transfer(), and compares the
// runtime's document, revisions and undo history with what they were before.
class TestSourceTransfer : public QObject
{
    Q_OBJECT

private:
    // Declared before the bench, so it is destroyed after it: the directory outlives whatever the
    // bench still uses there.
    QTemporaryDir m_runtimeDirectory;
    std::unique_ptr<PatchBench> m_bench;
    // Counts the benches made by this object, so each gets a name of its own: source-transfer-1,
    // source-transfer-2 and so on.
    int m_sockets = 0;

    // Starts a fresh runtime on the spread document and keeps it in m_bench. The reference is
    // valid until cleanup() or the next call.
    PatchBench &bench()
    {
        m_bench = fixture::startedPatchBench(spreadDocument(), QStringLiteral("source-transfer-%1").arg(++m_sockets));
        return *m_bench;
    }

    // Goes through the dispatcher by command name, as a control request would, and returns its
    // reply. It dereferences m_bench, so bench() must have been called in the same test.
    QJsonObject transfer(const QJsonObject &args) { return m_bench->runtime().dispatchControlCommand("sourceTransfer", args, false); }

private slots:
    // Set once before any bench exists, so that a runtime directory looked up through the
    // environment is the temporary one and not the user's.
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtimeDirectory.path())); }
    // Qt Test runs this after every test function and every data row, also when a check has
    // returned early, so no runtime carries over into the next row.
    void cleanup() { m_bench.reset(); }

    void refusalsChangeNothing_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        // Selects the fake's state: 0 leaves it idle, 1 marks the scene store as running, 2 marks
        // a capture as pending.
        QTest::addColumn<int>("busy");
        QTest::addColumn<QString>("error");
        const QString shape = QStringLiteral("转移需要音源和唯一目标通道；不接受完整配置");
        const QString newChannelFields = QStringLiteral("新通道仅接受标识、名称和图标");
        // A request that is acceptable by itself, so the two busy rows can be refused only because
        // of the fake's state.
        const QByteArray move = R"({"sourceId": "source-music", "targetChannelId": "channel-mic"})";
        QTest::newRow("both targets")
            << QByteArray(R"({"sourceId": "source-music", "targetChannelId": "channel-mic", "newChannel": {"id": "c", "name": "n", "icon": "i"}})")
            << 0 << shape;
        QTest::newRow("no target") << QByteArray(R"({"sourceId": "source-music"})") << 0 << shape;
        QTest::newRow("a whole document") << QByteArray(R"({"document": {}})") << 0 << shape;
        // A source id of the wrong type counts as a wrong shape, while a target id of the wrong
        // type, further down, has an error text of its own.
        QTest::newRow("source id a number") << QByteArray(R"({"sourceId": 5, "targetChannelId": "channel-mic"})") << 0 << shape;
        QTest::newRow("scene store running") << move << 1 << QStringLiteral("配置或插件状态正在保存，请稍后转移");
        QTest::newRow("capture pending") << move << 2 << QStringLiteral("配置或插件状态正在保存，请稍后转移");
        QTest::newRow("unknown source") << QByteArray(R"({"sourceId": "source-gone", "targetChannelId": "channel-mic"})") << 0
                                        << QStringLiteral("待转移音源已不存在");
        // The key is present, so the request passes the shape check although the value is a
        // string; the refusal comes from the later check of the new channel.
        QTest::newRow("new channel not an object") << QByteArray(R"({"sourceId": "source-music", "newChannel": "c"})") << 0
                                                   << QStringLiteral("新通道参数无效");
        QTest::newRow("new channel without icon")
            << QByteArray(R"({"sourceId": "source-music", "newChannel": {"id": "c", "name": "n"}})") << 0 << newChannelFields;
        // The three fields are complete here; the extra gainDb alone causes the refusal, so a
        // caller cannot preset a channel's other settings.
        QTest::newRow("new channel with gain")
            << QByteArray(R"({"sourceId": "source-music", "newChannel": {"id": "c", "name": "n", "icon": "i", "gainDb": 0}})")
            << 0 << newChannelFields;
        QTest::newRow("new channel name a number")
            << QByteArray(R"({"sourceId": "source-music", "newChannel": {"id": "c", "name": 1, "icon": "i"}})") << 0
            << newChannelFields;
        QTest::newRow("new channel id taken")
            << QByteArray(R"({"sourceId": "source-music", "newChannel": {"id": "channel-mic", "name": "n", "icon": "i"}})")
            << 0 << QStringLiteral("新通道标识已存在");
        QTest::newRow("target id a number") << QByteArray(R"({"sourceId": "source-music", "targetChannelId": 3})") << 0
                                            << QStringLiteral("目标通道标识无效");
        QTest::newRow("target gone") << QByteArray(R"({"sourceId": "source-music", "targetChannelId": "channel-gone"})") << 0
                                     << QStringLiteral("目标通道已不存在");
    }

    void refusalsChangeNothing()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(int, busy);
        QFETCH(QString, error);
        PatchBench &b = bench();
        // The flags are set only after the bench has started, so they affect the transfer and not
        // the start.
        b.fakes().commits->sceneStoreRunning = busy == 1;
        b.fakes().commits->capturePending = busy == 2;
        const QJsonObject before = b.runtime().sessionDocument();
        const quint64 revision = b.runtime().sessionRevision();
        // Compares the whole reply, so a refusal that carried any further key, such as a document,
        // would fail too.
        QCOMPARE(transfer(parse(arguments)), (QJsonObject{{"ok", false}, {"error", error}}));
        QCOMPARE(b.runtime().sessionDocument(), before);
        QCOMPARE(b.runtime().sessionRevision(), revision);
        QVERIFY(!b.history().canUndo());
    }

    // A new channel's id that makes its send ids longer than an identifier may be is refused by the
    // document check, with its text.
    void theDocumentCheckRefusesOverlongIds()
    {
        PatchBench &b = bench();
        const QJsonObject before = b.runtime().sessionDocument();
        // The id has 120 characters; with the prefix send-transfer-, a hyphen and mix-monitor the
        // send id comes to 14 + 120 + 1 + 11 = 146.
        const QString id = QStringLiteral("c").repeated(120);
        const QJsonObject reply = transfer(QJsonObject{{"sourceId", "source-music"},
                                                       {"newChannel", QJsonObject{{"id", id}, {"name", "n"}, {"icon", "i"}}}});
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        // Only the presence of a text is checked, so the wording of the document check can change
        // without touching this test.
        QVERIFY(!reply.value("error").toString().isEmpty());
        QCOMPARE(b.runtime().sessionDocument(), before);
    }

    // Into a new channel: the source leaves every channel,
    // the channel is appended with only that source, and each mix that does not exclude the source
    // gets one send at 0.8 of the level, in mix order.
    void intoANewChannel()
    {
        PatchBench &b = bench();
        const QJsonObject before = b.runtime().sessionDocument();
        const quint64 revision = b.runtime().sessionRevision();
        const QJsonObject reply = transfer(QJsonObject{
            {"sourceId", "source-music"}, {"newChannel", QJsonObject{{"id", "channel-new"}, {"name", "新"}, {"icon", "music"}}}});
        QVERIFY2(reply.value("ok").toBool(), compactJson(reply));
        const QJsonObject document = b.runtime().sessionDocument();
        QCOMPARE(reply.value("document").toObject(), document);
        QCOMPARE(b.runtime().sessionRevision(), revision + 1);
        // JSON numbers are doubles, so the expected revision is converted before the comparison.
        QCOMPARE(reply.value("sessionRevision"), QJsonValue(double(revision + 1)));
        // One undo step must lead back to the exact document from before the move.
        QCOMPARE(*b.history().top(SessionUndoHistory::Direction::Undo), before);

        const QJsonArray channels = document.value("channels").toArray();
        // Taking the last entry also checks that the channel was appended, since the spare channel
        // held that place before.
        const QJsonObject added = channels.last().toObject();
        QCOMPARE(added.value("id"), QJsonValue("channel-new"));
        QCOMPARE(added.value("name"), QJsonValue("新"));
        QCOMPARE(added.value("icon"), QJsonValue("music"));
        QCOMPARE(added.value("sourceIds").toArray(), QJsonArray{"source-music"});
        QCOMPARE(added.value("gainDb").toDouble(), 0.0);
        QCOMPARE(added.value("muted"), QJsonValue(false));
        QCOMPARE(added.value("effects").toArray(), QJsonArray());
        for (const char *channel : {"channel-mic", "channel-music", "channel-system", "channel-effects", "channel-spare"})
            QVERIFY2(!sourceIdsOf(document, channel).contains("source-music"), channel);
        // Only the moved source leaves the spare channel; the microphone beside it stays.
        QCOMPARE(sourceIdsOf(document, "channel-spare"), QStringList{"source-mic"});

        QStringList sendIds;
        for (const QJsonValue &value : document.value("sends").toArray()) {
            const QJsonObject send = value.toObject();
            if (send.value("channelId") != QJsonValue("channel-new"))
                continue;
            sendIds.append(send.value("id").toString());
            // Cutting the prefix off the id must leave the mix id:
            // send-transfer-channel-new-mix-monitor gives mix-monitor. This ties each send's
            // target to its name.
            QCOMPARE(send.value("mixId").toString(), send.value("id").toString().mid(QStringLiteral("send-transfer-channel-new-").size()));
            QCOMPARE(send.value("enabled"), QJsonValue(true));
            QCOMPARE(send.value("muted"), QJsonValue(false));
            QCOMPARE(send.value("effects").toArray(), QJsonArray());
            // The gain is stored in decibels, about -1.94, and converted back to a factor.
            // QCOMPARE on doubles allows the small rounding error of the round trip.
            QCOMPARE(std::pow(10.0, send.value("gainDb").toDouble() / 20.0), 0.8);
        }
        // Checks number and order at once: monitor before live, and nothing for the capture mix,
        // which excludes the music.
        QCOMPARE(sendIds, (QStringList{"send-transfer-channel-new-mix-monitor", "send-transfer-channel-new-mix-live"}));
        // The mixes themselves are left alone.
        QCOMPARE(document.value("mixes"), before.value("mixes"));
    }

    // Into an existing channel: no send is made or removed; the target ends with one copy of the
    // source, at the end of its list. A source already there alone and last changes nothing.
    void intoAnExistingChannel_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("targetSources");
        QTest::newRow("another channel") << "channel-mic" << QStringList{"source-mic", "source-music"};
        // The source is already in the target but not at its end, so this is still a change: it is
        // taken out of the first place and appended.
        QTest::newRow("a channel holding it first") << "channel-spare" << QStringList{"source-mic", "source-music"};
    }

    void intoAnExistingChannel()
    {
        QFETCH(QString, target);
        QFETCH(QStringList, targetSources);
        PatchBench &b = bench();
        const QJsonObject before = b.runtime().sessionDocument();
        const quint64 revision = b.runtime().sessionRevision();
        const QJsonObject reply = transfer(QJsonObject{{"sourceId", "source-music"}, {"targetChannelId", target}});
        QVERIFY2(reply.value("ok").toBool(), compactJson(reply));
        const QJsonObject document = b.runtime().sessionDocument();
        QCOMPARE(sourceIdsOf(document, target), targetSources);
        // Counts over all channels, as the source starts out in two of them; a copy left in the
        // music or spare channel would make this 2.
        int copies = 0;
        for (const QJsonValue &channel : document.value("channels").toArray()) {
            for (const QJsonValue &source : channel.toObject().value("sourceIds").toArray())
                copies += source == QJsonValue("source-music") ? 1 : 0;
        }
        QCOMPARE(copies, 1);
        QCOMPARE(document.value("sends"), before.value("sends"));
        // Both rows count as one change, also the one that only reorders the spare channel and
        // removes the other copy.
        QCOMPARE(b.runtime().sessionRevision(), revision + 1);
    }

    void aMoveThatChangesNothing()
    {
        PatchBench &b = bench();
        // First the music source alone into its own channel, then once more.
        QVERIFY(transfer(QJsonObject{{"sourceId", "source-music"}, {"targetChannelId", "channel-music"}}).value("ok").toBool());
        // The snapshots are taken after the first move, which did change the document by removing
        // the spare channel's copy.
        const QJsonObject before = b.runtime().sessionDocument();
        const quint64 revision = b.runtime().sessionRevision();
        const quint64 pushes = b.runtime().stateRevision();
        const QJsonObject reply = transfer(QJsonObject{{"sourceId", "source-music"}, {"targetChannelId", "channel-music"}});
        // The reply is a success without document or sessionRevision, unlike that of a move that
        // was committed.
        QCOMPARE(reply, (QJsonObject{{"ok", true}, {"error", ""}}));
        QCOMPARE(b.runtime().sessionDocument(), before);
        QCOMPARE(b.runtime().sessionRevision(), revision);
        // The state revision must stand still as well, not just the session's.
        QCOMPARE(b.runtime().stateRevision(), pushes);
    }
};

} // namespace test_source_transfer

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(test_source_transfer::TestSourceTransfer)
#include "test_source_transfer.moc"
