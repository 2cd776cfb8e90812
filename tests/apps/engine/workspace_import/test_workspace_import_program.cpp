// The ZolvEngine executable in isolated test storage importing workspace files over its control
// socket: an imported workspace is what the next start holds, and an engine killed with SIGKILL
// during a run of imports (the seed is printed; ZOLV_TEST_SEED repeats a run) holds the old or a
// new workspace when started again, or refuses its bindings with the marker's text.

#include "fixtures/isolated_engine_root.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

namespace test_workspace_import_program {

namespace {

using fixture::fileBytes;
using fixture::writeFile;
using IsolatedRoot = fixture::IsolatedEngineRoot;

// Compared whole with the engine's "error" text after a restart, so a change to the engine's
// wording has to be made here too.
const QString kInterrupted = QStringLiteral("上次设备绑定保存未完成，已保留配置并关闭自动启动");
const QString kOfflineWarning = QStringLiteral("工作区已完整导入；原设备或权限不可用，保留原标识并离线停止，未替换设备");
constexpr int kRounds = 6;
// The kill waits for 1 to 19 answers, so at that count at least 41 of a round's 60 imports are
// still unanswered.
constexpr int kImports = 60;

// Whether the engine's first device discovery has finished, read from its state pushes: imports
// wait for a complete inventory, as the desktop does.
bool awaitDiscovery(ControlTestClient &client)
{
    // A missing key reads as an empty object and then as false, so a message without discovery
    // state, or an empty one, counts as not ready.
    const auto ready = [](const QJsonObject &message) {
        return message.value(QStringLiteral("state")).toObject().value(QStringLiteral("deviceDiscovery")).toObject()
            .value(QStringLiteral("ready")).toBool();
    };
    // The first state is looked at before any further message is read, because an engine that was
    // already ready might not push that again.
    return ready(client.firstState()) || ControlTestClient::spinUntil([&] { return ready(client.readMessage(200)); }, 20000);
}

// A workspace file as the desktop exports one, from a captured session with its first channel renamed.
QByteArray workspaceFile(const QJsonObject &capture, const QString &musicName)
{
    // Qt's JSON values are copies, so the renamed channel has to be put back into the array and
    // the array back into the session, or the change is lost. The capture must hold at least one
    // channel for the replacement at index 0.
    QJsonObject session = capture.value(QStringLiteral("session")).toObject();
    QJsonArray channels = session.value(QStringLiteral("channels")).toArray();
    QJsonObject first = channels.at(0).toObject();
    first.insert(QStringLiteral("name"), musicName);
    channels.replace(0, first);
    session.insert(QStringLiteral("channels"), channels);
    // The routing is captured as "workspaceRouting" but filed as "routing", the key that
    // importArguments() reads back.
    const QJsonObject manifest{{QStringLiteral("format"), QStringLiteral("zolv-preset")},
                               {QStringLiteral("name"), musicName},
                               {QStringLiteral("version"), 6},
                               {QStringLiteral("session"), session},
                               {QStringLiteral("routing"), capture.value(QStringLiteral("workspaceRouting"))}};
    return QJsonDocument(manifest).toJson();
}

// What the desktop sends for a workspace file it read.
QJsonObject importArguments(const QString &path)
{
    // The file is parsed again rather than the capture reused, so what is sent has been through
    // the written form. Only the session and the routing go on; format, name and version stay
    // behind.
    const QJsonObject manifest = QJsonDocument::fromJson(fileBytes(path)).object();
    return QJsonObject{{QStringLiteral("session"), manifest.value(QStringLiteral("session"))},
                       {QStringLiteral("routing"), manifest.value(QStringLiteral("routing"))}};
}

// The name of the document's first channel, which tells the workspaces apart.
QString musicName(const QJsonObject &document)
{
    // With no channels, at(0) is undefined and the result ends up as an empty string instead of
    // failing here.
    return document.value(QStringLiteral("channels")).toArray().at(0).toObject().value(QStringLiteral("name")).toString();
}

QString storedMusicName(const QString &settingsFile)
{
    // The workspace is stored as JSON bytes under one settings key. An absent key gives an empty
    // name, which the kill test rejects because it matches neither the original nor an imported
    // name.
    QSettings stored(settingsFile, QSettings::IniFormat);
    return musicName(QJsonDocument::fromJson(stored.value(QStringLiteral("panelScenes/v5/workspace")).toByteArray()).object());
}

} // namespace

// The tests carry state from one engine to the next by copying the bytes of the settings file into
// a new isolated root, so whatever the next engine holds came through that file.
class TestWorkspaceImportProgram : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_files;

private slots:
    void initTestCase() { QVERIFY(QFileInfo(QStringLiteral(ZOLV_ENGINE_PATH)).isExecutable()); }

    // Imported offline (nothing is bound in an isolated run), stored, and what the next start holds.
    void importedWorkspaceIsWhatTheNextStartHolds()
    {
        IsolatedRoot first;
        auto engine = first.start();
        QVERIFY(engine);
        auto client = first.connect(*engine);
        QVERIFY(client);
        QVERIFY(awaitDiscovery(*client));
        const QJsonObject capture = client->request(1, QStringLiteral("sessionCapture"));
        QCOMPARE(capture.value(QStringLiteral("ok")), QJsonValue(true));
        const QString path = m_files.filePath(QStringLiteral("restart.zolvpreset"));
        QVERIFY(writeFile(path, workspaceFile(capture, QStringLiteral("重启后的音乐"))));
        const QJsonObject reply = client->request(2, QStringLiteral("workspaceImport"), importArguments(path));
        QCOMPARE(reply.value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(reply.value(QStringLiteral("offline")), QJsonValue(true));
        QCOMPARE(reply.value(QStringLiteral("warning")).toString(), kOfflineWarning);
        // The whole document of the running engine is kept as the reference; the restarted engine
        // has to return an equal one, not merely the same name.
        const QJsonObject imported = client->request(3, QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")).toObject();
        QCOMPARE(musicName(imported), QStringLiteral("重启后的音乐"));
        // SIGKILL leaves the engine no shutdown step in which to save, so the answered import must
        // already be in the settings file.
        engine->kill();
        QVERIFY(engine->waitForFinished(10000));
        client.reset();

        IsolatedRoot again;
        // The copy has to be in place before start(), as this test is about what the engine loads
        // at its start.
        QVERIFY(writeFile(again.settingsFile, fileBytes(first.settingsFile)));
        engine = again.start();
        QVERIFY(engine);
        client = again.connect(*engine);
        QVERIFY(client);
        QCOMPARE(client->request(1, QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")).toObject(), imported);
        QCOMPARE(client->request(2, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        // The state is asked first because waitForFinished() returns false for a process that has
        // already ended.
        QVERIFY(engine->state() == QProcess::NotRunning || engine->waitForFinished(20000));
    }

    void killedDuringImports()
    {
        const quint32 seed = qEnvironmentVariableIsSet("ZOLV_TEST_SEED") ? quint32(qEnvironmentVariableIntValue("ZOLV_TEST_SEED"))
                                                                         : QRandomGenerator::system()->generate();
        qInfo("workspace import kill seed %u", seed);
        // One generator serves all rounds in turn, so the draws of a later round depend on those
        // made before it.
        QRandomGenerator random(seed);

        QByteArray baseline;
        QJsonObject capture;
        {
            IsolatedRoot first;
            auto engine = first.start();
            QVERIFY(engine);
            auto client = first.connect(*engine);
            QVERIFY(client);
            capture = client->request(1, QStringLiteral("sessionCapture"));
            QCOMPARE(capture.value(QStringLiteral("ok")), QJsonValue(true));
            QCOMPARE(client->request(2, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
            QVERIFY(engine->state() == QProcess::NotRunning || engine->waitForFinished(20000));
            // Read after the engine has ended from an orderly shutdown, so every round starts from
            // the same settled settings.
            baseline = fileBytes(first.settingsFile);
            QVERIFY(!baseline.isEmpty());
        }
        const QString original = musicName(capture.value(QStringLiteral("session")).toObject());
        const QStringList names{QStringLiteral("工作区甲"), QStringLiteral("工作区乙")};
        // The three names must differ and none may be empty; otherwise the checks below could not
        // tell the old workspace from a new one or from a missing one.
        QVERIFY(!original.isEmpty() && !names.contains(original));
        QList<QJsonObject> arguments;
        for (const QString &name : names) {
            const QString path = m_files.filePath(name + QStringLiteral(".zolvpreset"));
            QVERIFY(writeFile(path, workspaceFile(capture, name)));
            arguments.append(importArguments(path));
        }

        // The counts are only reported. Which outcome a round has depends on the moment of the
        // kill, so neither is required.
        int whole = 0;
        int interrupted = 0;
        for (int round = 0; round < kRounds; ++round) {
            IsolatedRoot isolated;
            QVERIFY(writeFile(isolated.settingsFile, baseline));
            auto engine = isolated.start();
            QVERIFY(engine);
            auto client = isolated.connect(*engine);
            QVERIFY(client);
            QVERIFY(awaitDiscovery(*client));
            QByteArray burst;
            // The two workspaces alternate: request 1 carries the first, request 2 the second,
            // request 3 the first again. Each import therefore changes the name left by the one
            // before it.
            for (int import = 0; import < kImports; ++import)
                burst += client->requestLine(import + 1, QStringLiteral("workspaceImport"), arguments.at(import % 2));
            client->write(burst);
            // Hands the burst to the socket now, without waiting for an event loop to write it.
            client->socket().flush();
            // Some imports answered first, each of them whole, so the kill finds the engine inside the run.
            QVERIFY(fixture::killAfterAcknowledgements(*engine, *client, int(random.bounded(1u, 20u)), random,
                                                       [](const QJsonObject &ack) { return ack.value(QStringLiteral("ok")).toBool(); }));
            client.reset();

            QSettings stored(isolated.settingsFile, QSettings::IniFormat);
            // Reading the status first makes a settings file that does not parse fail here, not
            // pass as one without the marker.
            QCOMPARE(stored.status(), QSettings::NoError);
            const bool marked = stored.contains(QStringLiteral("devices/routingWritePendingV1"));
            const QString storedName = storedMusicName(isolated.settingsFile);
            const QByteArray killedBytes = fileBytes(isolated.settingsFile);

            // The next engine works on a copy in its own root, while the marker and the stored
            // name were read from what the killed engine left.
            IsolatedRoot restarted;
            QVERIFY(writeFile(restarted.settingsFile, killedBytes));
            engine = restarted.start();
            QVERIFY(engine);
            client = restarted.connect(*engine);
            QVERIFY(client);
            const QJsonObject state = client->firstState().value(QStringLiteral("state")).toObject();
            QVERIFY(awaitDiscovery(*client));
            const QString held = musicName(client->request(1, QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")).toObject());
            // With the marker left, the new engine has to report the kept bindings and refuse
            // another import; without it, it must hold exactly the stored workspace.
            if (marked) {
                ++interrupted;
                QCOMPARE(state.value(QStringLiteral("error")).toString(), kInterrupted);
                QCOMPARE(client->request(2, QStringLiteral("workspaceImport"), arguments.first()).value(QStringLiteral("ok")),
                         QJsonValue(false));
            } else {
                ++whole;
                QVERIFY2(names.contains(storedName) || storedName == original, qPrintable(storedName));
                QCOMPARE(held, storedName);
            }
            // Applies to both outcomes. With the marker left it is the only check that the held
            // workspace is one of the three known ones.
            QVERIFY2(names.contains(held) || held == original, qPrintable(held));
            engine->kill();
            QVERIFY(engine->waitForFinished(10000));
        }
        qInfo("rounds with a whole workspace %d, with the marker left %d", whole, interrupted);
    }
};

} // namespace test_workspace_import_program

// The guiless main creates a QCoreApplication, so this test needs no display.
QTEST_GUILESS_MAIN(test_workspace_import_program::TestWorkspaceImportProgram)
#include "test_workspace_import_program.moc"
