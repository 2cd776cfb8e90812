// The preset library against the real engine program in isolated storage: a saved preset is taken
// from the engine's confirmed capture, and an applied one becomes the engine's session.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/system/desktop_storage.h"
#include "apps/desktop/desktop_test_homes.h"
#include "preset_samples.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/routing/workspace_routing_validation.h"
#include "fixtures/process_runs.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace test_preset_engine {

using zolv::desktop::Backend;

namespace {

// ZOLV_ENGINE_PATH has to be defined by the build as a quoted string literal, since QStringLiteral
// accepts nothing else.
const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
// Upper bound for the waits that depend on the engine process. The QTRY macros poll and return as
// soon as their condition holds, so a large value costs time only when a test fails.
constexpr int kEngineWaitMs = 30000;

} // namespace

// Each test starts its own engine through its own Backend, but both share the home folder and the
// settings in it. Qt Test runs them in the order they are declared, and the first expects an empty
// preset library at its start.
class TestPresetEngine : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    // Zero until the engine's first state has reported its process id. cleanup() relies on that:
    // kill() with pid 0 would address the test's own process group.
    qint64 m_enginePid = 0;

private slots:
    void initTestCase()
    {
        // Checked first so that an engine that was not built fails here, not as a timeout in a
        // later wait.
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(useEngineHome(m_home.path()));
    }

    // An engine that a failed test left running is ended here.
    void cleanup()
    {
        // Signal 0 delivers nothing and only asks whether the process exists. Qt Test calls
        // cleanup() after a failed test too, and by then the test's local Backend is already gone.
        if (m_enginePid > 0 && ::kill(pid_t(m_enginePid), 0) == 0)
            ::kill(pid_t(m_enginePid), SIGKILL);
    }

    // Runs the whole circle: the running session is captured and saved, a changed copy is stored
    // beside it, and that copy is loaded back into the engine. The slots are connected before the
    // engine starts, so no early signal is missed.
    void savedAndAppliedThroughTheEngine()
    {
        Backend backend;
        backend.setEngineLaunch({kEnginePath, {}});
        quint64 committedRevision = 0;
        quint64 captureId = 0;
        QList<QPair<quint64, QString>> finished;
        connect(&backend, &Backend::commandFinished, this,
                [&](quint64 id, const QString &op, bool ok, const QString &error, const QVariantMap &result) {
                    // Holds the command name on success and the error text on failure, so finding
                    // "preset" in this list later proves that the command succeeded.
                    finished.append({id, ok ? op : error});
                    if (op == QLatin1String("sessionCapture") && ok) {
                        captureId = id;
                        committedRevision = quint64(result.value("committedRevision").toDouble());
                    }
                });
        // The entry must not appear before the state of the committed revision has arrived.
        quint64 revisionAtEntry = 0;
        connect(&backend, &Backend::presetsChanged, this, [&] {
            // The signal may also come while the list is empty. Only the first change that shows
            // an entry counts, with 0 meaning that nothing has been recorded yet.
            if (!backend.presets().isEmpty() && revisionAtEntry == 0)
                revisionAtEntry = backend.stateRevision();
        });

        backend.connectToEngine(true);
        QTRY_VERIFY_WITH_TIMEOUT(backend.presetReady(), kEngineWaitMs);
        m_enginePid = backend.stateValue("enginePid").toLongLong();
        QVERIFY(m_enginePid > 0);
        // The capture and the version-5 checks below rest on this schema. With schema 4, exporting
        // the running mix builds a version-4 preset from the panels and sends no capture.
        QCOMPARE(backend.stateValue("mixerSchemaVersion").toInt(), 5);
        // The length and the added space show the order of clean-up. Trimming first and then
        // cutting gives 100 letters, as expected below; cutting " nnn…" to 100 first and then
        // trimming would leave only 99.
        const QString name = QString(150, QLatin1Char('n'));
        QVERIFY2(backend.savePreset(QStringLiteral(" ") + name), qPrintable(backend.error()));
        QVERIFY(backend.presetSaving());
        QTRY_VERIFY_WITH_TIMEOUT(!backend.presets().isEmpty(), kEngineWaitMs);
        // The entry becoming visible and the end of the save are separate events, so each has its
        // own wait.
        QTRY_VERIFY(!backend.presetSaving());
        QVERIFY(captureId != 0);
        QVERIFY(committedRevision >= 1);
        // A newer state may already have arrived, hence not an equality. With a committed revision
        // of 3, an entry seen at 3 or 4 passes and one seen at 2 fails; so does 0, because the
        // committed revision is at least 1.
        QVERIFY(revisionAtEntry >= committedRevision);
        QCOMPARE(backend.presets().first().toMap().value("name").toString(), name.left(100));
        const QVariantMap saved = backend.presetLibrary().first().toMap().value("preset").toMap();
        QCOMPARE(saved.value("version").toInt(), 5);
        QCOMPARE(QJsonObject::fromVariantMap(saved.value("session").toMap()),
                 QJsonObject::fromVariantMap(backend.stateValue("session").toMap()));

        // A stored session preset that differs from the running one, applied: the engine then runs it.
        QJsonObject session = QJsonObject::fromVariantMap(saved.value("session").toMap());
        // Qt's JSON values are copies, so the change has to be written back from the inside out:
        // channel into the array, array into the session. Without either step the session would
        // keep its old gain.
        QJsonArray channels = session.value("channels").toArray();
        QJsonObject channel = channels.first().toObject();
        channel.insert("gainDb", -6.0);
        channels.replace(0, channel);
        session.insert("channels", channels);
        const QJsonObject quieter{{"format", "zolv-preset"}, {"version", 5}, {"name", "Quieter"}, {"session", session}};
        QVERIFY(backend.storePreset(QJsonDocument(quieter).toJson(QJsonDocument::Compact)));
        QTRY_VERIFY(!backend.presetSaving());
        QCOMPARE(backend.presets().size(), 2);
        // The document carried no id. The one used here comes from the library's entry, which was
        // added at the end of the list.
        const QString quieterId = backend.presets().last().toMap().value("id").toString();
        QJsonObject expected;
        QString error;
        // The engine reports its session in normalised form, so the edited document is normalised
        // in the same way before the two are compared.
        QVERIFY(zolv::session::normalizeSessionDocument(expected, session, error));
        // Both preconditions matter: if the engine already had this scene or session, the waits
        // after the load would pass without anything having been applied.
        QVERIFY(backend.stateValue("scene").toString() != QLatin1String("custom"));
        QVERIFY(QJsonObject::fromVariantMap(backend.stateValue("session").toMap()) != expected);
        QTRY_VERIFY_WITH_TIMEOUT(backend.presetReady(), kEngineWaitMs);
        // Returns nothing, so a refusal shows only in error(), which is read before waiting for
        // the engine.
        backend.loadPresetById(quieterId);
        QVERIFY2(backend.error().isEmpty(), qPrintable(backend.error()));
        QTRY_COMPARE_WITH_TIMEOUT(backend.stateValue("scene").toString(), QStringLiteral("custom"), kEngineWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(QJsonObject::fromVariantMap(backend.stateValue("session").toMap()), expected, kEngineWaitMs);
        QVERIFY(std::any_of(finished.cbegin(), finished.cend(), [](const auto &f) { return f.second == QLatin1String("preset"); }));

        const quint64 shutdown = backend.command(QStringLiteral("shutdown"));
        QVERIFY(shutdown != 0);
        // Matched by id alone, so the answer counts whatever its outcome. The wait for the process
        // to end is what proves the shutdown.
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(finished.cbegin(), finished.cend(), [shutdown](const auto &f) { return f.first == shutdown; }),
                                 kEngineWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!zolv::testing::processRuns(pid_t(m_enginePid)), kEngineWaitMs);
    }

    // Files through the engine: a workspace export writes the engine's confirmed session and device
    // routing as a version-6 file, a preset export asks for its file only once the capture is
    // confirmed, an imported preset is stored and then runs, and an imported workspace ends with the
    // engine's acknowledgement of "workspaceImport".
    void filesThroughTheEngine()
    {
        // The previous test leaves two presets in the library. Clearing the settings also makes
        // the first dialog start from the default folder, and lets the final count of one preset
        // hold.
        QSettings().clear();
        Backend backend;
        backend.setEngineLaunch({kEnginePath, {}});
        QList<Backend::PresetFileDialog> asked;
        QString answer;
        // The chooser reads `answer` at the moment a dialog opens, so each step below sets it
        // before starting its operation.
        backend.setPresetFileChooser([&](const Backend::PresetFileDialog &dialog) {
            asked.append(dialog);
            return answer;
        });
        QSignalSpy finished(&backend, &Backend::workspaceFileFinished);
        backend.connectToEngine(true);
        QTRY_VERIFY_WITH_TIMEOUT(backend.presetReady(), kEngineWaitMs);
        m_enginePid = backend.stateValue("enginePid").toLongLong();

        const QString workspaceFile = m_home.filePath(QStringLiteral("desk.zolvpreset"));
        answer = workspaceFile;
        backend.exportWorkspace();
        QVERIFY2(backend.presetSaving(), qPrintable(backend.error()));
        // The first dialog opens in the documents folder, not the program's working directory.
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().directory, QDir::cleanPath(zolv::desktop::writableStorageLocation(QStandardPaths::DocumentsLocation)));
        QVERIFY(asked.first().directory != QDir::currentPath());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kEngineWaitMs);
        // takeFirst() empties the spy, so the next wait for a size of 1 can be met only by the
        // following operation.
        QCOMPARE(finished.takeFirst(), (QVariantList{true, QString()}));
        QFile written(workspaceFile);
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QJsonObject workspace = QJsonDocument::fromJson(written.readAll()).object();
        QCOMPARE(workspace.value("version").toInt(), 6);
        QCOMPARE(workspace.value("name").toString(), QStringLiteral("Zolv-workspace"));
        QString routingError;
        // Routing is checked against the session of the same file, since the two have to fit each
        // other.
        QVERIFY2(zolv::session::validateWorkspaceRouting(workspace.value("routing").toObject(), workspace.value("session").toObject(),
                                                         routingError),
                 qPrintable(routingError));
        QCOMPARE(workspace.value("session").toObject(), QJsonObject::fromVariantMap(backend.stateValue("session").toMap()));

        // The workspace file back, its first channel renamed: the engine then runs that session.
        const QJsonObject renamedSession = preset_samples::withFirstChannelNamed(workspace.value("session").toObject(),
                                                                                QStringLiteral("导入的音乐"));
        QJsonObject renamed = workspace;
        renamed.insert("session", renamedSession);
        answer = m_home.filePath(QStringLiteral("renamed.zolvpreset"));
        QFile renamedFile(answer);
        QVERIFY(renamedFile.open(QIODevice::WriteOnly));
        renamedFile.write(QJsonDocument(renamed).toJson(QJsonDocument::Compact));
        // Closing flushes the buffered bytes; the import opens the file by its path and could
        // otherwise read an incomplete document.
        renamedFile.close();
        QTRY_VERIFY_WITH_TIMEOUT(backend.audioMutationsEnabled(), kEngineWaitMs);
        backend.importWorkspace();
        QVERIFY2(backend.presetSaving(), qPrintable(backend.error()));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kEngineWaitMs);
        QVERIFY2(finished.first().at(0).toBool(), qPrintable(finished.first().at(1).toString()));
        QCOMPARE(finished.takeFirst(), (QVariantList{true, QString()}));
        // The acknowledgement and the state that shows the new session arrive separately. No
        // normalising is needed here, as the session came from the engine and only a name was
        // changed.
        QTRY_COMPARE_WITH_TIMEOUT(QJsonObject::fromVariantMap(backend.stateValue("session").toMap()), renamedSession, kEngineWaitMs);

        const QString presetFile = m_home.filePath(QStringLiteral("mix.json"));
        answer = presetFile;
        // Emptied so that the check after exportPreset() proves that no dialog has opened yet. It
        // opens during the wait that follows, after the capture.
        asked.clear();
        QTRY_VERIFY_WITH_TIMEOUT(backend.presetReady(), kEngineWaitMs);
        backend.exportPreset();
        QVERIFY(asked.isEmpty());
        QVERIFY(backend.presetSaving());
        QTRY_VERIFY_WITH_TIMEOUT(!backend.presetSaving(), kEngineWaitMs);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().defaultName, QStringLiteral("Zolv-preset.json"));
        // Later dialogs open where the last chosen file was.
        QCOMPARE(asked.first().directory, QFileInfo(m_home.filePath(QStringLiteral("renamed.zolvpreset"))).absolutePath());
        QVERIFY2(backend.error().isEmpty(), qPrintable(backend.error()));
        QFile exported(presetFile);
        QVERIFY(exported.open(QIODevice::ReadOnly));
        QJsonObject preset = QJsonDocument::fromJson(exported.readAll()).object();
        QCOMPARE(preset.value("version").toInt(), 5);

        // The exported mix, a channel quieter, read back: stored, then the engine runs it.
        QJsonObject session = preset.value("session").toObject();
        QJsonArray channels = session.value("channels").toArray();
        QJsonObject channel = channels.first().toObject();
        channel.insert("gainDb", -6.0);
        channels.replace(0, channel);
        session.insert("channels", channels);
        preset.insert("session", session);
        // Replaces the exported "Zolv-preset", so the library entry can be recognised as the one
        // read from this file.
        preset.insert("name", "Imported");
        const QString importFile = m_home.filePath(QStringLiteral("imported.json"));
        QFile importing(importFile);
        QVERIFY(importing.open(QIODevice::WriteOnly));
        importing.write(QJsonDocument(preset).toJson(QJsonDocument::Compact));
        importing.close();
        QJsonObject expected;
        QString error;
        QVERIFY(zolv::session::normalizeSessionDocument(expected, session, error));
        answer = importFile;
        backend.importPreset();
        QVERIFY(backend.presetSaving());
        QTRY_COMPARE_WITH_TIMEOUT(QJsonObject::fromVariantMap(backend.stateValue("session").toMap()), expected, kEngineWaitMs);
        // Neither export added to the library, so the imported preset is its only entry.
        QCOMPARE(backend.presets().size(), 1);
        QCOMPARE(backend.presets().first().toMap().value("name").toString(), QStringLiteral("Imported"));

        const quint64 shutdown = backend.command(QStringLiteral("shutdown"));
        QVERIFY(shutdown != 0);
        QTRY_VERIFY_WITH_TIMEOUT(!zolv::testing::processRuns(pid_t(m_enginePid)), kEngineWaitMs);
    }
};

} // namespace test_preset_engine

// The class with Q_OBJECT is declared in this .cpp, so its generated moc code has to be included
// after it, or the program does not link.
QTEST_MAIN(test_preset_engine::TestPresetEngine)
#include "test_preset_engine.moc"
