// The engine program on a private sound server importing workspace files while audio runs: a
// workspace naming two null sinks and a null source restarts audio on them, one naming a sink the
// server does not have is stored offline with the warning and starts nothing.

#include "../control/control_test_client.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

namespace test_workspace_import_on_server {

namespace {

using fixture::ServerEngine;
using fixture::sinkId;
using fixture::sourceId;
using zolv::testing::PulseTestWorld;

// The test compares this with the whole warning in the acknowledgement, so any change to the
// engine's wording has to be made here too.
const QString kOfflineWarning = QStringLiteral("工作区已完整导入；原设备或权限不可用，保留原标识并离线停止，未替换设备");

// Compact JSON keeps a whole reply on one line when a failed check prints it as its message.
QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The server's indexes of its sinks by name.
QHash<QString, int> sinkIndexes(PulseTestWorld &world)
{
    QHash<QString, int> indexes;
    QString listing;
    world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}, &listing);
    for (const QString &line : listing.split(QLatin1Char('\n'))) {
        // A row is tab-separated with the index first and the name second. The size check drops
        // the empty piece that follows the last newline.
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() > 1)
            indexes.insert(fields.at(1), fields.at(0).toInt());
    }
    return indexes;
}

// How many playback streams play into the named sink.
int streamsInto(PulseTestWorld &world, const QString &sink)
{
    // The index is looked up anew on each call. An unknown sink or a failed listing returns -1,
    // not 0, so neither a wait for "no streams" nor a wait for "at least one" can be met by a sink
    // that is not there.
    const int index = sinkIndexes(world).value(sink, -1);
    QString listing;
    if (index < 0 || !world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")}, &listing))
        return -1;
    int count = 0;
    for (const QString &line : listing.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        // The second field of a sink-input row is the index of the sink it plays into: with index
        // 2, a row starting "7, 2" counts and one starting "2, 5" does not.
        count += fields.size() > 1 && fields.at(1).toInt() == index ? 1 : 0;
    }
    return count;
}

// Ids keep the order of the document's list, which serverRouting relies on for its first and last
// mix. Without a kind every element is taken.
QStringList idsOf(const QJsonObject &document, const char *list, const char *kind = nullptr)
{
    QStringList ids;
    for (const QJsonValue &element : document.value(QLatin1String(list)).toArray()) {
        const QJsonObject object = element.toObject();
        if (!kind || object.value(QStringLiteral("kind")) == QJsonValue(QLatin1String(kind)))
            ids.append(object.value(QStringLiteral("id")).toString());
    }
    return ids;
}

// The session's first device source from the null source, its first mix on the monitor sink and
// its last on the second sink.
QJsonObject serverRouting(const QJsonObject &session, const QString &monitorSink, const QString &liveSink)
{
    // The session must hold at least one mix, because first() and last() may not be called on an
    // empty list. With a single mix both outputs would carry it. A session without a device source
    // gives an empty sourceId instead.
    const QStringList mixes = idsOf(session, "mixes");
    const QJsonObject input{{"sourceId", idsOf(session, "sources", "device").value(0)},
                            {"endpointId", sourceId(QStringLiteral("import_in"))}, {"left", 0}, {"right", 1}};
    const QJsonArray outputs{
        QJsonObject{{"id", "binding-monitor"}, {"endpointId", sinkId(monitorSink)}, {"mixId", mixes.first()}, {"left", 0}, {"right", 1}},
        QJsonObject{{"id", "binding-stream"}, {"endpointId", sinkId(liveSink)}, {"mixId", mixes.last()}, {"left", 0}, {"right", 1}}};
    return QJsonObject{{"inputs", QJsonArray{input}}, {"outputs", outputs}, {"preview", QJsonObject()}, {"previewMix", ""},
                       {"previewLive", false}, {"previewGain", 0.8}, {"previewMuted", false}, {"audioMode", "shared"}};
}

bool writeWorkspaceFile(const QString &path, const QJsonObject &session, const QJsonObject &routing)
{
    QFile file(path);
    const QJsonObject manifest{{"format", "zolv-preset"}, {"name", "服务器工作区"}, {"version", 6}, {"session", session},
                               {"routing", routing}};
    // The file is flushed and closed when it goes out of scope on return, so importArguments can
    // read it straight afterwards.
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(manifest).toJson()) > 0;
}

// Only session and routing are sent on; format, name and version stay in the file. A file that
// can't be opened gives an empty object.
QJsonObject importArguments(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonObject manifest = QJsonDocument::fromJson(file.readAll()).object();
    return QJsonObject{{"session", manifest.value("session")}, {"routing", manifest.value("routing")}};
}

// The acknowledgements of the import, however long its devices take, and of the second after the
// first (state pushes keep coming while audio runs). Asked again while the start before it is
// still being confirmed.
QList<QJsonObject> importAcks(ServerEngine &engine, ControlTestClient &client, int &id, const QJsonObject &arguments)
{
    QJsonObject reply;
    // Each attempt takes a fresh id and overwrites the caller's, so id ends as that of the last
    // request sent. An empty reply also ends the loop, since its code is not lifecycle_busy.
    ControlTestClient::spinUntil(
        [&] {
            id = engine.nextId++;
            reply = client.request(id, QStringLiteral("workspaceImport"), arguments);
            return reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("lifecycle_busy"));
        },
        20000);
    QList<QJsonObject> acks;
    // An empty reply is not an acknowledgement; the wait below then has up to 30 seconds to pick
    // up the real one.
    if (!reply.isEmpty())
        acks.append(reply);
    const auto collect = [&] {
        const QJsonObject message = client.readMessage(100);
        if (message.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("ack")))
            acks.append(message);
    };
    ControlTestClient::spinUntil([&] { collect(); return !acks.isEmpty(); }, 30000);
    // Listening goes on for a full second after the first acknowledgement, so that a duplicate
    // lands in the list and fails the caller's size check.
    QDeadlineTimer after(1000);
    while (!after.hasExpired())
        collect();
    return acks;
}

} // namespace

// Each data row gets its own server and engine. The test starts audio on the default devices,
// imports the captured session with new routing, then judges the result by the acknowledgement, by
// the streams the server reports and by a final snapshot.
class TestWorkspaceImportOnServer : public QObject
{
    Q_OBJECT

private:
    // Both rows write the same file name here; opening it for writing truncates what the earlier
    // row left.
    QTemporaryDir m_files;

private slots:
    void initTestCase() { QVERIFY(QFileInfo(QStringLiteral(ZOLV_ENGINE_PATH)).isExecutable()); }

    void importRestartsAudioOnItsDevices_data()
    {
        QTest::addColumn<QString>("liveSink");
        QTest::addColumn<bool>("offline");
        QTest::newRow("two null sinks and a null source") << "import_b" << false;
        // Only the second output is missing: import_a exists in this row too, yet the whole import
        // is expected to stay offline.
        QTest::newRow("a sink the server lacks") << "import_gone" << true;
    }
    void importRestartsAudioOnItsDevices()
    {
        QFETCH(QString, liveSink);
        QFETCH(bool, offline);
        PulseTestWorld world;
        world.server().addModule(QStringLiteral("module-null-sink sink_name=import_a channels=2 rate=48000 sink_properties=device.bus=pci"));
        world.server().addModule(QStringLiteral("module-null-sink sink_name=import_b channels=2 rate=48000 sink_properties=device.bus=pci"));
        world.server().addModule(QStringLiteral("module-null-source source_name=import_in channels=2 rate=48000"));
        QString reason;
        if (!world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);

        // Declared after the world and before the client, so destruction runs client, engine,
        // server.
        ServerEngine engine;
        QVERIFY2(engine.start(world.server().address(), reason), qPrintable(reason));
        std::unique_ptr<ControlTestClient> client = engine.connect();
        QVERIFY(client);
        const QJsonObject capture = client->request(engine.nextId++, QStringLiteral("sessionCapture"));
        QVERIFY2(capture.value("ok").toBool(), qPrintable(text(capture)));
        const QJsonObject started = engine.startAudio(*client);
        QVERIFY2(started.value("ok").toBool(), qPrintable(text(started)));
        // Audio must really be playing on the old sink first; otherwise the later checks that its
        // streams are gone would prove nothing.
        QVERIFY(ControlTestClient::spinUntil([&] { return streamsInto(world, QStringLiteral("speakers")) >= 1; }, 20000));

        const QJsonObject session = capture.value("session").toObject();
        const QString path = m_files.filePath(QStringLiteral("server.zolvpreset"));
        QVERIFY(writeWorkspaceFile(path, session, serverRouting(session, QStringLiteral("import_a"), liveSink)));
        int id = 0;
        const QList<QJsonObject> acks = importAcks(engine, *client, id, importArguments(path));
        QCOMPARE(acks.size(), 1);
        const QJsonObject ack = acks.first();
        QVERIFY2(ack.value("ok").toBool(), qPrintable(text(ack)));
        // Ties the acknowledgement to the last attempt, not to one turned away as busy.
        QCOMPARE(ack.value("id"), QJsonValue(id));
        QCOMPARE(ack.value("offline"), QJsonValue(offline));
        if (offline) {
            QCOMPARE(ack.value("warning").toString(), kOfflineWarning);
            // Staging stopped the audio and nothing started again.
            for (const char *sink : {"speakers", "headset", "import_a", "import_b"})
                QVERIFY2(ControlTestClient::spinUntil([&] { return streamsInto(world, QLatin1String(sink)) == 0; }, 20000), sink);
        } else {
            QVERIFY(!ack.contains("warning"));
            // Both sinks must have a stream within the same check, so one output starting alone is
            // not enough.
            QVERIFY(ControlTestClient::spinUntil([&] {
                return streamsInto(world, QStringLiteral("import_a")) >= 1 && streamsInto(world, QStringLiteral("import_b")) >= 1;
            }, 20000));
            // The previous devices were let go.
            QVERIFY(ControlTestClient::spinUntil([&] { return streamsInto(world, QStringLiteral("speakers")) == 0; }, 20000));
        }
        const QJsonObject snapshot = client->request(engine.nextId++, QStringLiteral("sessionSnapshot"));
        // Checked for both rows: the offline import must leave the session's channels stored as
        // well.
        QCOMPARE(snapshot.value("document").toObject().value("channels"), session.value("channels"));
    }
};

} // namespace test_workspace_import_on_server

QTEST_GUILESS_MAIN(test_workspace_import_on_server::TestWorkspaceImportOnServer)
#include "test_workspace_import_on_server.moc"
