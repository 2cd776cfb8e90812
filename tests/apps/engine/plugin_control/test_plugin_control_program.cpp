// A hosted plug-in in the ZolvEngine executable over its control socket, in isolated test storage
// over a simulated world with audio running, heard through the headphones' WAV copy: the gain runs
// only once its folder was scanned (its channel dry until then), then the microphone's tone runs through it in an isolated worker,
// a parameter op halves it, its state is saved into the session, a killed worker silences it and reads
// crashed until "pluginRecover" brings it back with the saved state, and a crashed one switched off and
// on again is answered once, after its fresh worker took the switch; a crashed plug-in stays disabled
// in the next engine run until recovered; a hanging plug-in is taken out for missing its deadlines; a
// scan of a plug-in folder.

#include "fixtures/engine_program_world.h"
#include "plugin_scan_requests.h"
#include "fixtures/session_document_edits.h"
#include "fixtures/tone_measure.h"
#include "fixtures/vst3/gain_parameters.h"

#include "core/session/document/default_session_document.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cmath>
#include <functional>
#include <signal.h>

namespace test_plugin_control_program {

namespace gain = zolv::vst3fixture::gain;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr std::size_t kRate = 48000;
const QString kEffect = QStringLiteral("fx-gain");

QByteArray text(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The default session with the microphone heard dry but for the gain (or the crashing gain) on its
// channel.
QJsonObject gainSession(const QString &modulePath = QStringLiteral(ZOLV_TEST_GAIN_BUNDLE),
                        const char *classId = gain::kGainClassId)
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    for (const char *send : {"send-mic-monitor", "send-mic-live"})
        fixture::editEntry(document, "sends", send, [](QJsonObject &entry) { entry.insert("effects", QJsonArray{}); });
    const QJsonObject plugin{{"id", kEffect},
                             {"type", "vst3"},
                             {"enabled", true},
                             {"parameters", QJsonObject{{"modulePath", modulePath},
                                                        {"classId", classId},
                                                        {"name", "Gain"},
                                                        {"latencyFrames", 0},
                                                        {"tailFrames", 0},
                                                        {"values", QJsonObject{{"0", 1.0}}},
                                                        {"state", ""},
                                                        {"sidechainChannelId", ""}}}};
    fixture::editEntry(document, "channels", "channel-mic",
                       [&](QJsonObject &channel) { channel.insert("effects", QJsonArray{plugin}); });
    return document;
}

QJsonObject gainParameters(const QJsonObject &state)
{
    for (const QJsonValue &channel : state.value("session").toObject().value("channels").toArray())
        for (const QJsonValue &effect : channel.toObject().value("effects").toArray())
            if (effect.toObject().value("id") == QJsonValue(kEffect))
                return effect.toObject().value("parameters").toObject();
    return {};
}

bool gainEnabled(const QJsonObject &state)
{
    for (const QJsonValue &channel : state.value("session").toObject().value("channels").toArray())
        for (const QJsonValue &effect : channel.toObject().value("effects").toArray())
            if (effect.toObject().value("id") == QJsonValue(kEffect))
                return effect.toObject().value("enabled") == QJsonValue(true);
    return false;
}

QJsonObject instanceOf(const QJsonObject &state)
{
    return state.value("plugins").toObject().value("instances").toObject().value(kEffect).toObject();
}

// A copy of a bundle folder under `into`.
bool copyBundle(const QString &bundle, const QString &into)
{
    const QDir source(bundle);
    const QString target = into + "/" + source.dirName();
    QDirIterator files(bundle, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        const QString copy = target + "/" + source.relativeFilePath(file);
        if (!QDir().mkpath(QFileInfo(copy).path()) || !QFile::copy(file, copy))
            return false;
        QFile::setPermissions(copy, QFileInfo(file).permissions());
    }
    return QFileInfo(target).isDir();
}

// Every file below `from` copied to the same place below `to` (lock files left out).
bool copyTree(const QString &from, const QString &to)
{
    QDirIterator files(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        if (file.endsWith(".lock"))
            continue;
        const QString copy = to + "/" + QDir(from).relativeFilePath(file);
        if (!QDir().mkpath(QFileInfo(copy).path()) || !QFile::copy(file, copy))
            return false;
    }
    return QDir().mkpath(to);
}

} // namespace

class TestPluginControlProgram : public QObject
{
    Q_OBJECT

private:
    fixture::EngineProgramWorld m_world;

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(m_world.describe({QStringLiteral("headphones")}, fixture::kToneHz, 0.5));
        // The microphone keeps 200 ms for its reader. With the 4 ms a shared stream of its 1 ms period
        // keeps, a loaded machine holding the simulated device's clock up by 10 to 25 ms had it hand
        // out that span at once and drop all but its last 4 ms as a discontinuity, though the engine
        // had read every packet: each one restarts the capture, and with it the channel, whose
        // plug-in's history that invalidates (a parameter or save job meeting the rebuild is refused).
        QVERIFY(m_world.describeMicrophone(QJsonObject{{"source", "sine"},
                                                       {"frequency", fixture::kToneHz},
                                                       {"amplitude", 0.5},
                                                       {"backlogFrames", 9600}},
                                                       true));
    }

    // Committed before its scan, the gain stays unprepared (its channel plays dry); the scan of its
    // folder prepares it.
    void gainHeardHalvedCrashedAndRecovered()
    {
        QTemporaryDir scanned;
        QVERIFY(fixture::linkPluginBundles({QStringLiteral(ZOLV_TEST_GAIN_BUNDLE)}, scanned.path()));
        ControlTestClient client;
        QByteArray failure;
        QVERIFY2(m_world.launch(kEnginePath, client, &failure), failure.constData());
        int id = 1;
        ControlTestClient *const current = &client;
        const auto request = [&](const QString &op, const QJsonObject &args) { return current->request(id++, op, args); };
        const fixture::WavCopy copy(m_world.wavOf(QStringLiteral("headphones")));
        const QJsonObject started = fixture::EngineProgramWorld::startAudio(
            client, id,
            QJsonObject{{"input", fixture::worldEndpointId("mic")}, {"monitor", fixture::worldEndpointId("headphones")}});
        QVERIFY2(started.value("ok").toBool(), text(started));
        QJsonObject committed;
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                committed = request("sessionCommit", QJsonObject{{"schemaVersion", 5}, {"document", gainSession()}});
                return committed.value("code") != QJsonValue("lifecycle_busy");
            },
            20000));
        QVERIFY2(committed.value("ok").toBool(), text(committed));

        const auto ready = [&] {
            const QJsonObject instance = instanceOf(current->newestState());
            return instance.value("status") == QJsonValue("ready") && instance.value("workerPid").toDouble() > 0
                && instance.value("controlOperation") != QJsonValue("prepare");
        };
        // A restart of the capture (a loaded machine) invalidates the plug-in's history; the engine
        // rebuilds it on its own, twice at most, and the user's recovery after that.
        const auto settle = [&] {
            return ControlTestClient::spinUntil(
                [&] {
                    const QJsonObject instance = instanceOf(current->newestState());
                    if (instance.value("status") == QJsonValue("history-invalidated")
                        && instance.value("automaticRecoveryAttempts").toInt() >= 2
                        && !instance.value("controlBusy").toBool())
                        request("pluginRecover", {{"id", kEffect}});
                    return ready();
                },
                30000);
        };
        // The level of half a second played by one worker that stayed ready throughout.
        const auto steadyLevel = [&](std::size_t from) {
            for (int attempt = 0; attempt < 4; ++attempt) {
                if (!settle())
                    return 0.0;
                const double pid = instanceOf(current->newestState()).value("workerPid").toDouble();
                const std::size_t first = std::max(from, copy.playedByNow()) + kRate / 4;
                if (!ControlTestClient::spinUntil([&] { return copy.playedFrames() >= first + kRate / 2 + 4096; }, 20000))
                    return 0.0;
                if (ready() && instanceOf(current->newestState()).value("workerPid").toDouble() == pid)
                    return fixture::soundingRms(copy.samples(), first, first + kRate / 2);
            }
            return 0.0;
        };
        const QString unscanned = QStringLiteral("插件尚未通过扫描验证；保留状态并临时输出干声，请先扫描插件");
        QVERIFY2(ControlTestClient::spinUntil(
                     [&] {
                         const QJsonObject instance = instanceOf(current->newestState());
                         return instance.value("error") == QJsonValue(unscanned) && !instance.value("controlBusy").toBool();
                     },
                     30000),
                 text(instanceOf(current->newestState())));
        QCOMPARE(instanceOf(current->newestState()).value("status").toString(), QStringLiteral("disabled"));
        QCOMPARE(instanceOf(current->newestState()).value("workerPid").toDouble(), 0.0);
        // Nothing of the module nobody vouched for runs, and the channel plays on dry, as the message
        // says: the tone at the level the gain at 1.0 plays it later.
        const std::size_t dryFrom = copy.playedByNow() + kRate / 4;
        const std::optional<fixture::Stretch> dry = copy.stretchAt(dryFrom, kRate / 2);
        QVERIFY(dry && std::fabs(dry->crossingHz - fixture::kToneHz) < 100.0);
        const double dryLevel = fixture::soundingRms(copy.samples(), dryFrom, dryFrom + kRate / 2);
        QVERIFY2(dryLevel > 0.01, qPrintable(QStringLiteral("dry level %1").arg(dryLevel)));
        QCOMPARE(instanceOf(current->newestState()).value("workerPid").toDouble(), 0.0);

        QVERIFY(fixture::scanPluginFolderUsable(client, id, scanned.path()));
        QVERIFY2(settle(), text(instanceOf(current->newestState())));

        QVERIFY(copy.toneAfter(copy.playedFrames()));
        const double full = steadyLevel(copy.playedByNow());
        QVERIFY(full > 0.01);
        QVERIFY2(std::fabs(20.0 * std::log10(full / dryLevel)) < 0.5,
                 qPrintable(QStringLiteral("dry %1, through the gain at 1.0 %2").arg(dryLevel).arg(full)));

        const QJsonObject halved = request("pluginParameter", {{"id", kEffect}, {"parameter", double(gain::kGain)},
                                                               {"value", 0.5}, {"offset", 0}});
        QVERIFY2(halved.value("ok").toBool(), text(halved));
        QCOMPARE(halved.value("value").toDouble(), 0.5);
        const double half = steadyLevel(copy.playedByNow());
        const double dropDb = 20.0 * std::log10(half / full);
        QVERIFY2(std::fabs(dropDb + 6.02) < 0.5, qPrintable(QStringLiteral("the gain at 0.5 changed the level by %1 dB").arg(dropDb)));

        // The saved state goes into the session document, which the next run starts from.
        const QJsonObject saved = request("pluginStateSave", {{"id", kEffect}});
        QVERIFY2(saved.value("ok").toBool(), text(saved));
        QVERIFY(ControlTestClient::spinUntil(
            [&] { return !gainParameters(current->newestState()).value("state").toString().isEmpty(); }, 10000));
        const QString savedState = gainParameters(current->newestState()).value("state").toString();
        QCOMPARE(gainParameters(current->newestState()).value("values").toObject().value("0").toDouble(), 0.5);

        QVERIFY(settle());
        const double firstPid = instanceOf(current->newestState()).value("workerPid").toDouble();
        QCOMPARE(::kill(pid_t(firstPid), SIGKILL), 0);
        QVERIFY(ControlTestClient::spinUntil(
            [&] { return instanceOf(current->newestState()).value("status") == QJsonValue("crashed"); }, 20000));
        QVERIFY(instanceOf(current->newestState()).value("error").toString().startsWith(QStringLiteral("插件进程异常退出")));
        QVERIFY(copy.silentAfter(copy.playedByNow()));
        // A crash is no candidate for the automatic rebuild: it stays until the user recovers it.
        QTest::qWait(1500);
        QCOMPARE(instanceOf(current->newestState()).value("status").toString(), QStringLiteral("crashed"));

        const QJsonObject recovered = request("pluginRecover", {{"id", kEffect}});
        QVERIFY2(recovered.value("ok").toBool(), text(recovered));
        QVERIFY2(settle(), text(instanceOf(current->newestState())));
        QVERIFY(instanceOf(current->newestState()).value("workerPid").toDouble() != firstPid);
        const double back = steadyLevel(copy.playedByNow());
        QCOMPARE(gainParameters(current->newestState()).value("state").toString(), savedState);
        QVERIFY2(std::fabs(20.0 * std::log10(back / half)) < 0.5, qPrintable(QStringLiteral("recovered level %1").arg(back)));

        // Crashed again and switched off and on with audio running: the switch waits for a fresh
        // worker and is then issued again; a ready fresh plug-in takes it without a state capture (one
        // would end before the answer), and the waiting request gets that commit as its one answer,
        // after the push that shows it.
        const double secondPid = instanceOf(current->newestState()).value("workerPid").toDouble();
        QCOMPARE(::kill(pid_t(secondPid), SIGKILL), 0);
        QVERIFY(ControlTestClient::spinUntil(
            [&] { return instanceOf(current->newestState()).value("status") == QJsonValue("crashed"); }, 10000));
        const auto toggle = [](bool enabled) {
            return QJsonObject{{"action", "effect.update"}, {"id", kEffect}, {"ownerId", "channel-mic"},
                               {"ownerType", "channel"}, {"patch", QJsonObject{{"enabled", enabled}}}};
        };
        const QJsonObject off = request("sessionEdit", toggle(false));
        QVERIFY2(off.value("ok").toBool(), text(off));
        const auto freshAndReady = [&](const QJsonObject &instance) {
            return instance.value("status") == QJsonValue("ready") && instance.value("workerPid").toDouble() > 0
                && instance.value("workerPid").toDouble() != secondPid
                && instance.value("controlOperation") != QJsonValue("prepare");
        };
        const int enableId = id++;
        client.write(client.requestLine(enableId, "sessionEdit", toggle(true)));
        QList<QJsonObject> enableAcks;
        QJsonObject lastBeforeAnswer;
        int pushesAfterAnswer = 0;
        QVERIFY2(ControlTestClient::spinUntil(
                     [&] {
                         for (QJsonObject message = client.readMessage(50); !message.isEmpty(); message = client.readMessage(0)) {
                             if (message.value("type") != QJsonValue("state")) {
                                 if (message.value("id") == QJsonValue(enableId))
                                     enableAcks.append(message);
                             } else if (enableAcks.isEmpty()) {
                                 lastBeforeAnswer = message.value("state").toObject();
                             } else {
                                 ++pushesAfterAnswer;
                             }
                         }
                         return !enableAcks.isEmpty() && pushesAfterAnswer >= 2;
                     },
                     30000),
                 text(instanceOf(current->newestState())));
        QCOMPARE(enableAcks.size(), 1);
        const QJsonObject enabled = enableAcks.front();
        QVERIFY2(enabled.value("ok").toBool(), text(enabled));
        QVERIFY2(!enabled.contains("pendingPluginJob") && !enabled.contains("pendingPluginCapture"), text(enabled));
        QCOMPARE(enabled.value("sessionRevision").toDouble(), off.value("sessionRevision").toDouble() + 1);
        QVERIFY(gainEnabled(QJsonObject{{"session", enabled.value("document")}}));
        // Answered once the fresh worker is in and the switch committed: the push before says so.
        QVERIFY(gainEnabled(lastBeforeAnswer));
        QVERIFY2(freshAndReady(instanceOf(lastBeforeAnswer)), text(instanceOf(lastBeforeAnswer)));
        QVERIFY(lastBeforeAnswer.value("plugins").toObject().value("captureBusy") == QJsonValue(false));
        const double reenabled = steadyLevel(copy.playedByNow());
        QVERIFY2(std::fabs(20.0 * std::log10(reenabled / half)) < 0.5,
                 qPrintable(QStringLiteral("level switched on again %1").arg(reenabled)));

        // An audio stop closes the plug-in's control and its worker ends; the next start prepares the
        // gain again on a fresh control, and it plays as it was left.
        const pid_t beforeStop = pid_t(instanceOf(current->newestState()).value("workerPid").toDouble());
        QCOMPARE(request("stop", {}).value("ok"), QJsonValue(true));
        QVERIFY(ControlTestClient::spinUntil([&] { return ::kill(beforeStop, 0) != 0 && errno == ESRCH; }, 20000));
        // Asked again while the stop retires.
        QJsonObject restarted;
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                restarted = fixture::EngineProgramWorld::startAudio(
                    client, id,
                    QJsonObject{{"input", fixture::worldEndpointId("mic")}, {"monitor", fixture::worldEndpointId("headphones")}});
                return restarted.value("code") != QJsonValue("lifecycle_busy");
            },
            20000));
        QVERIFY2(restarted.value("ok").toBool(), text(restarted));
        QVERIFY2(settle(), text(instanceOf(current->newestState())));
        QVERIFY(pid_t(instanceOf(current->newestState()).value("workerPid").toDouble()) != beforeStop);
        const double again = steadyLevel(copy.playedByNow());
        QVERIFY2(std::fabs(20.0 * std::log10(again / half)) < 0.5, qPrintable(QStringLiteral("level after a restart %1").arg(again)));

        QCOMPARE(request("shutdown", {}).value("ok"), QJsonValue(true));
        QVERIFY(m_world.engine().state() == QProcess::NotRunning || m_world.engine().waitForFinished(20000));
        QCOMPARE(m_world.engine().exitCode(), 0);
    }

    // A plug-in whose worker crashed stays disabled when the engine starts again on the storage the
    // crash left (the interface commits the same session): only "pluginRecover" runs it again.
    void crashedPluginStaysDisabledAfterRestart()
    {
        QTemporaryDir scanned;
        QVERIFY(fixture::linkPluginBundles({QStringLiteral(ZOLV_TEST_GAIN_BUNDLE)}, scanned.path()));
        const auto commit = [](ControlTestClient &client, int &id) {
            QJsonObject committed;
            ControlTestClient::spinUntil(
                [&] {
                    committed = client.request(id++, "sessionCommit", QJsonObject{{"schemaVersion", 5}, {"document", gainSession()}});
                    return committed.value("code") != QJsonValue("lifecycle_busy");
                },
                20000);
            return committed.value("ok").toBool();
        };
        const auto reaches = [](ControlTestClient &client, const std::function<bool(const QJsonObject &)> &test) {
            const bool reached =
                ControlTestClient::spinUntil([&] { return test(instanceOf(client.newestState())); }, 30000);
            if (!reached)
                qWarning("%s", text(instanceOf(client.newestState())).constData());
            return reached;
        };
        const auto ready = [](const QJsonObject &instance) {
            return instance.value("status") == QJsonValue("ready") && instance.value("workerPid").toDouble() > 0
                && instance.value("controlOperation") != QJsonValue("prepare");
        };
        const auto startAudio = [](ControlTestClient &client, int &id) {
            return fixture::EngineProgramWorld::startAudio(
                client, id,
                QJsonObject{{"input", fixture::worldEndpointId("mic")}, {"monitor", fixture::worldEndpointId("headphones")}});
        };
        double crashedPid = 0;
        {
            ControlTestClient client;
            QByteArray failure;
            QVERIFY2(m_world.launch(kEnginePath, client, &failure), failure.constData());
            int id = 1;
            QVERIFY2(startAudio(client, id).value("ok").toBool(), "start");
            QVERIFY(fixture::scanPluginFolderUsable(client, id, scanned.path()));
            QVERIFY(commit(client, id));
            QVERIFY(reaches(client, [&](const QJsonObject &instance) {
                crashedPid = instance.value("workerPid").toDouble();
                return ready(instance);
            }));
            QVERIFY(crashedPid > 0);
            QCOMPARE(::kill(pid_t(crashedPid), SIGKILL), 0);
            QVERIFY(reaches(client, [](const QJsonObject &instance) { return instance.value("status") == QJsonValue("crashed"); }));
            QCOMPARE(client.request(id++, "shutdown", QJsonObject()).value("ok"), QJsonValue(true));
            QVERIFY(m_world.engine().state() == QProcess::NotRunning || m_world.engine().waitForFinished(20000));
        }
        // Every engine run takes a fresh isolated root: the run-safety records the first run left are
        // carried into the next run's storage at the same place, as one user's storage keeps them.
        const QString oldRoot = m_world.isolatedRoot();
        QString records;
        for (QDirIterator found(oldRoot, {"plugin-run-safety"}, QDir::Dirs, QDirIterator::Subdirectories); found.hasNext();)
            records = found.next();
        QVERIFY(!records.isEmpty());
        const QString relative = QDir(oldRoot).relativeFilePath(records);
        QTemporaryDir carried;
        QVERIFY(copyTree(records, carried.path()));

        ControlTestClient client;
        QByteArray failure;
        QVERIFY2(m_world.launch(kEnginePath, client, &failure), failure.constData());
        int id = 1;
        QVERIFY(copyTree(carried.path(), QDir(m_world.isolatedRoot()).filePath(relative)));
        // With audio running, so that the plug-in passes run.
        QVERIFY2(startAudio(client, id).value("ok").toBool(), "start");
        QVERIFY(fixture::scanPluginFolderUsable(client, id, scanned.path()));
        QVERIFY(commit(client, id));
        const QString disabled = QStringLiteral("此插件上次运行异常或未正常退出；已禁用并保留完整状态，请点击“恢复插件”重试");
        QVERIFY(reaches(client, [&](const QJsonObject &instance) {
            return instance.value("status") == QJsonValue("disabled") && instance.value("error") == QJsonValue(disabled)
                && !instance.value("controlBusy").toBool();
        }));
        // It stays so: no automatic rebuild runs a plug-in that faulted in an earlier run.
        QTest::qWait(1500);
        QCOMPARE(instanceOf(client.latestState()).value("status").toString(), QStringLiteral("disabled"));
        QCOMPARE(instanceOf(client.latestState()).value("workerPid").toDouble(), 0.0);

        const QJsonObject recovered = client.request(id++, "pluginRecover", QJsonObject{{"id", kEffect}});
        QVERIFY2(recovered.value("ok").toBool(), text(recovered));
        // Answered once its prepare job ended (the reply is held on the job).
        QVERIFY2(recovered.contains("committedRevision"), text(recovered));
        QVERIFY(reaches(client, ready));
        QVERIFY(instanceOf(client.latestState()).value("workerPid").toDouble() != crashedPid);
        QCOMPARE(instanceOf(client.latestState()).value("error").toString(), QString());
        QCOMPARE(client.request(id++, "shutdown", QJsonObject()).value("ok"), QJsonValue(true));
        QVERIFY(m_world.engine().state() == QProcess::NotRunning || m_world.engine().waitForFinished(20000));
    }

    // A scan of a folder with the gain, the crashing gain and a junk module: busy while it runs, then
    // a record per module in the state; a second scan waits for the first; a cancel ends a scan.
    void scanOfAPluginFolder()
    {
        QTemporaryDir folder;
        QVERIFY(copyBundle(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE), folder.path()));
        QVERIFY(copyBundle(QStringLiteral(ZOLV_TEST_CRASH_BUNDLE), folder.path()));
        {
            QFile junk(folder.filePath("Junk.vst3"));
            QVERIFY(junk.open(QIODevice::WriteOnly));
            junk.write("not a module");
        }
        const QString root = QFileInfo(folder.path()).canonicalFilePath();
        ControlTestClient client;
        QByteArray failure;
        QVERIFY2(m_world.launch(kEnginePath, client, &failure), failure.constData());
        int id = 1;
        const auto scanOf = [](const QJsonObject &state) { return state.value("plugins").toObject().value("scan").toObject(); };
        // Every message until the scan's outcome is in: was it shown busy, and what came of it.
        const auto follow = [&](const QJsonObject &args, QJsonObject &ack, bool &sawBusy) {
            client.write(client.requestLine(id++, "pluginScan", args));
            sawBusy = false;
            QJsonObject outcome;
            const bool done = ControlTestClient::spinUntil(
                [&] {
                    for (QJsonObject message = client.readMessage(50); !message.isEmpty(); message = client.readMessage(0)) {
                        if (message.value("type") != QJsonValue("state")) {
                            ack = message;
                            continue;
                        }
                        const QJsonObject scan = scanOf(message.value("state").toObject());
                        if (scan.value("busy") == QJsonValue(true)) {
                            // Busy means no results yet.
                            sawBusy = scan.value("results") == QJsonValue(QJsonArray());
                        } else if (sawBusy && scan.value("busy") == QJsonValue(false)) {
                            outcome = scan;
                        }
                    }
                    return !ack.isEmpty() && !outcome.isEmpty();
                },
                60000);
            return done ? outcome : QJsonObject();
        };

        QJsonObject ack;
        bool sawBusy = false;
        const QJsonObject outcome = follow(QJsonObject{{"directories", QJsonArray{folder.path()}}}, ack, sawBusy);
        QVERIFY2(ack.value("ok").toBool(), text(ack));
        QVERIFY(sawBusy);
        QCOMPARE(outcome.value("cancelled"), QJsonValue(false));
        QMap<QString, QJsonObject> records;
        for (const QJsonValue &entry : outcome.value("results").toArray()) {
            const QString path = entry.toObject().value("path").toString();
            if (path.startsWith(root + "/"))
                records.insert(QFileInfo(path).fileName(), entry.toObject());
        }
        QCOMPARE(records.keys(), (QStringList{"Junk.vst3", "ZolvTestCrash.vst3", "ZolvTestGain.vst3"}));
        QVERIFY2(records.value("ZolvTestGain.vst3").value("ok").toBool(), text(records.value("ZolvTestGain.vst3")));
        QVERIFY2(records.value("ZolvTestCrash.vst3").value("ok").toBool(), text(records.value("ZolvTestCrash.vst3")));
        QCOMPARE(records.value("Junk.vst3").value("ok"), QJsonValue(false));
        QCOMPARE(records.value("Junk.vst3").value("reason").toString(), QStringLiteral("load"));

        // The refusals over the socket.
        const std::pair<QJsonObject, QString> refusals[] = {
            {{{"directories", QJsonArray{folder.path()}}, {"retry", "true"}}, QStringLiteral("扫描需要最多十六个本地插件目录")},
            {{{"directories", QJsonArray{"plugins"}}}, QStringLiteral("插件扫描目录无效")},
        };
        for (const auto &[args, error] : refusals) {
            const QJsonObject refused = client.request(id++, "pluginScan", args);
            QCOMPARE(refused.value("ok"), QJsonValue(false));
            QCOMPARE(refused.value("error").toString(), error);
        }
        QCOMPARE(client.request(id++, "pluginScanCancel", QJsonObject{{"all", true}}).value("error").toString(),
                 QStringLiteral("取消扫描不接受参数"));

        // A retried scan runs every module again: a second scan and a cancel meet it running.
        // The three requests arrive together, so the engine handles them before any module is done.
        const int retried = id;
        id += 3;
        client.write(client.requestLine(retried, "pluginScan", QJsonObject{{"directories", QJsonArray{folder.path()}}, {"retry", true}})
                     + client.requestLine(retried + 1, "pluginScan", QJsonObject{{"directories", QJsonArray()}})
                     + client.requestLine(retried + 2, "pluginScanCancel", QJsonObject()));
        QMap<int, QJsonObject> acks;
        QJsonObject cancelled;
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                for (QJsonObject message = client.readMessage(50); !message.isEmpty(); message = client.readMessage(0)) {
                    if (message.value("type") == QJsonValue("state"))
                        cancelled = scanOf(message.value("state").toObject());
                    else
                        acks.insert(message.value("id").toInt(), message);
                }
                return acks.size() == 3 && cancelled.value("busy") == QJsonValue(false);
            },
            30000));
        QVERIFY2(acks.value(retried).value("ok").toBool(), text(acks.value(retried)));
        QCOMPARE(acks.value(retried + 1).value("error").toString(), QStringLiteral("插件扫描尚未结束"));
        QCOMPARE(acks.value(retried + 2).value("ok"), QJsonValue(true));
        QCOMPARE(cancelled.value("cancelled"), QJsonValue(true));
        QCOMPARE(client.request(id++, "shutdown", QJsonObject()).value("ok"), QJsonValue(true));
        QVERIFY(m_world.engine().state() == QProcess::NotRunning || m_world.engine().waitForFinished(20000));
    }

    // A plug-in that stops delivering its audio is taken out for missing its deadlines.
    void hangingPluginIsTakenOut()
    {
        ControlTestClient client;
        QByteArray failure;
        QVERIFY2(m_world.launch(kEnginePath, client, &failure), failure.constData());
        int id = 1;
        const QJsonObject started = fixture::EngineProgramWorld::startAudio(
            client, id,
            QJsonObject{{"input", fixture::worldEndpointId("mic")}, {"monitor", fixture::worldEndpointId("headphones")}});
        QVERIFY2(started.value("ok").toBool(), text(started));
        QTemporaryDir scanned;
        QVERIFY(fixture::linkPluginBundles({QStringLiteral(ZOLV_TEST_CRASH_BUNDLE)}, scanned.path()));
        QVERIFY(fixture::scanPluginFolderUsable(client, id, scanned.path()));
        const QJsonObject document = gainSession(QStringLiteral(ZOLV_TEST_CRASH_BUNDLE), gain::kCrashClassId);
        QJsonObject committed;
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                committed = client.request(id++, "sessionCommit", QJsonObject{{"schemaVersion", 5}, {"document", document}});
                return committed.value("code") != QJsonValue("lifecycle_busy");
            },
            20000));
        QVERIFY2(committed.value("ok").toBool(), text(committed));
        QVERIFY2(ControlTestClient::spinUntil(
                     [&] { return instanceOf(client.newestState()).value("status") == QJsonValue("ready"); }, 30000),
                 text(instanceOf(client.newestState())));
        const double hang = double(int(gain::CrashMode::Hang)) / gain::kCrashModeSteps;
        const QJsonObject set = client.request(id++, "pluginParameter",
                                               QJsonObject{{"id", kEffect}, {"parameter", double(gain::kCrashMode)},
                                                           {"value", hang}, {"offset", 0}});
        QVERIFY2(set.value("ok").toBool(), text(set));
        // Under load the held transport can end the worker first: a processing error then.
        QJsonObject instance;
        QVERIFY2(ControlTestClient::spinUntil(
                     [&] {
                         instance = instanceOf(client.newestState());
                         return instance.value("faultReason") == QJsonValue("deadline-overload")
                             || instance.value("faultReason") == QJsonValue("processing-error");
                     },
                     30000),
                 text(instance));
        qInfo("the hanging plug-in was taken out as %s", qPrintable(instance.value("faultReason").toString()));
        if (instance.value("faultReason") == QJsonValue("deadline-overload"))
            QVERIFY(instance.value("error").toString().startsWith(QStringLiteral("插件持续未按时交付音频")));
        QCOMPARE(client.request(id++, "shutdown", QJsonObject()).value("ok"), QJsonValue(true));
        QVERIFY(m_world.engine().state() == QProcess::NotRunning || m_world.engine().waitForFinished(20000));
    }
};

} // namespace test_plugin_control_program

QTEST_GUILESS_MAIN(test_plugin_control_program::TestPluginControlProgram)
#include "test_plugin_control_program.moc"
