// The workspace import on a Runtime with its own device work over a simulated world (headphones,
// speakers, a microphone), its plug-in jobs faked, driven through its real control socket with
// workspace files kept on disk: refusals that change nothing, the offline commit, the device
// commit with its prepared plug-ins and one deferred acknowledgement, the gate while it is pending,
// and the failures that end it.

#include "../runtime/bound_runtime.h"
#include "../control/held_settings_writer.h"
#include "../control/held_write_reads.h"
#include "../control/runtime_control_link.h"

#include "apps/engine/bindings/routing_settings_write.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/workspace_import/workspace_import.h"
#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_record.h"
#include "core/session/migration/stored_document_migration.h"
#include "fixtures/fake_plugin_hosting.h"
#include "fixtures/session_document_edits.h"
#include "platform/host/local_socket.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace test_workspace_import {

using namespace zolv::engine;
using namespace fixture;

namespace {

using Import = Runtime::WorkspaceImport;

const QString kOfflineWarning = QStringLiteral("工作区已完整导入；原设备或权限不可用，保留原标识并离线停止，未替换设备");
const QString kImporting = QStringLiteral("工作区正在导入，请等待事务完成");
const QString kCancelled = QStringLiteral("用户安全操作已取消工作区导入");
const QString kChanged = QStringLiteral("导入期间连接、配置或安全状态已改变，保留原工作区");
const QString kTimedOut = QStringLiteral("工作区导入超过 60 秒，保留原配置并停止音频");
const QString kNotAdmitted = QStringLiteral("配置无效或其它配置事务尚未完成，未开始导入");
const QString kUnconfirmed = QStringLiteral("导入的插件参数未确认，未发布新图");
constexpr std::int64_t kMs = 1000000;

QJsonObject binding(const char *id, const char *endpoint, const char *mix, int left = 0)
{
    return QJsonObject{{"id", id}, {"endpointId", inventoryId(endpoint)}, {"mixId", mix}, {"left", left}, {"right", left + 1}};
}

QJsonObject micInput()
{
    return QJsonObject{{"sourceId", "source-mic"}, {"endpointId", inventoryId("mic")}, {"left", 0}, {"right", 1}};
}

// The routing the world can play: the microphone, the headphones as monitor and the speakers live.
QJsonObject worldRouting()
{
    return QJsonObject{{"inputs", QJsonArray{micInput()}},
                       {"outputs", QJsonArray{binding("binding-monitor", "headphones", "mix-monitor"),
                                              binding("binding-live", "speakers", "mix-live")}},
                       {"preview", QJsonObject()},
                       {"previewMix", ""},
                       {"previewLive", false},
                       {"previewGain", 0.5},
                       {"previewMuted", false},
                       {"audioMode", "shared"}};
}

// A renamed music channel tells the imported document from the one in force.
QJsonObject importedDocument()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    editEntry(document, "channels", "channel-music", [](QJsonObject &channel) { channel.insert("name", "导入的音乐"); });
    return document;
}

QJsonObject withPlugin(QJsonObject document, const char *channel, const QString &id, double value, bool muted = false)
{
    QJsonObject effect = pluginEffect(id);
    QJsonObject parameters = effect.value("parameters").toObject();
    parameters.insert("values", QJsonObject{{"5", value}});
    effect.insert("parameters", parameters);
    appendEffect(document, "channels", QString::fromLatin1(channel), effect);
    if (muted)
        editEntry(document, "channels", QString::fromLatin1(channel), [](QJsonObject &owner) { owner.insert("muted", true); });
    return document;
}

// A workspace file as the desktop exports one: a version 6 manifest.
void writeWorkspaceFile(const QString &path, const QJsonObject &session, const QJsonObject &routing)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const QJsonObject manifest{{"format", "zolv-preset"}, {"name", "工作区"}, {"version", 6}, {"session", session},
                               {"routing", routing}};
    file.write(QJsonDocument(manifest).toJson(QJsonDocument::Indented));
}

// What the desktop sends for a file it read.
QJsonObject importArguments(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonObject manifest = QJsonDocument::fromJson(file.readAll()).object();
    return QJsonObject{{"session", manifest.value("session")}, {"routing", manifest.value("routing")}};
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject storedJson(const QVariant &value)
{
    return QJsonDocument::fromJson(value.toByteArray()).object();
}

// One output entry of a device start as text, so that a list of them compares and prints whole.
QString claimText(const OutputClaim &claim)
{
    return QStringLiteral("%1 mix %2 channels %3-%4 preview %5 listening %6")
        .arg(claim.endpointId)
        .arg(claim.mixHash)
        .arg(claim.left)
        .arg(claim.right)
        .arg(claim.monitor)
        .arg(claim.noRecordingEndpoint);
}

QStringList claimTexts(const std::vector<OutputClaim> &claims)
{
    QStringList texts;
    for (const OutputClaim &claim : claims)
        texts.append(claimText(claim));
    return texts;
}

// The entry a start should carry for one stereo output of the world.
QString expectedClaim(const char *endpoint, const char *mix, bool preview, bool listening)
{
    return claimText(OutputClaim{inventoryId(endpoint), zolv::session::fnv1a64(QString::fromLatin1(mix)), 0, 1, preview,
                                 listening, false});
}

// The world's routing with these outputs and a preview on the endpoint's first pair.
QJsonObject previewOn(const char *endpoint, const char *mix, const QJsonArray &outputs)
{
    QJsonObject routing = worldRouting();
    routing.insert("outputs", outputs);
    routing.insert("preview", QJsonObject{{"endpointId", inventoryId(endpoint)}, {"left", 0}, {"right", 1}});
    routing.insert("previewMix", mix);
    return routing;
}

} // namespace

class TestWorkspaceImport : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    BoundRuntime m_bound;
    RuntimeControlLink m_link;
    std::unique_ptr<ControlTestClient> &m_client = m_link.client;
    int m_sockets = 0;
    std::int64_t m_now = 1'000'000'000'000;
    fixture::HeldSettingsWriter m_writer;

    Runtime &runtime() { return *m_bound.bench.runtime; }
    SeamFakes &fakes() { return m_bound.fakes(); }
    FakePluginHosting &hosting() { return fakes().plugins->hosting; }
    AudioDeviceControl &control() { return *runtime().audioDeviceControl(); }
    QString file(const char *name) const { return m_directory.filePath(QString::fromLatin1(name)); }

    // A Runtime on its own clock with a connected client; the tick is fired by the test.
    bool make()
    {
        m_bound.make([](SeamFakes &fakes) { fakes.plugins->hosting.enabled = true; });
        m_bound.bench.hold(RuntimeTimer::PeriodicTick);
        hosting().current = &runtime().sessionGraphState().pluginInstances;
        runtime().setPreparedChangeClock([this] { return m_now; });
        return connectClient();
    }

    bool connectClient()
    {
        if (m_link.socketPath.isEmpty() && !m_link.listen(runtime(), QStringLiteral("workspace-import-%1").arg(++m_sockets)))
            return false;
        return m_link.reconnect(runtime());
    }

    QJsonObject request(const QString &op, const QJsonValue &args, int id)
    {
        return m_client->request(id, op, args);
    }

    void tick() { m_bound.bench.fire(RuntimeTimer::PeriodicTick); }

    void holdWriter()
    {
        m_writer.attach(*fakes().settings);
        m_writer.hold();
    }
    void releaseWriter() { m_writer.release(); }
    QVariant rereadSetting(const char *key) { return fixture::rereadSetting(fakes().settings->fileName(), QLatin1String(key)); }

    // An import while audio is stopped, which commits without starting devices.
    void sendOfflineImport(int id)
    {
        const QString path = file("offline.zolvpreset");
        writeWorkspaceFile(path, importedDocument(), worldRouting());
        m_client->write(m_client->requestLine(id, "workspaceImport", importArguments(path)));
    }

    // Ticks until the condition holds (device threads work on the real clock meanwhile).
    bool tickUntil(const std::function<bool()> &done, int patienceMs = 30000)
    {
        QDeadlineTimer deadline(patienceMs);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            tick();
            QTest::qWait(5);
        }
        return true;
    }

    // The prepare jobs that carry the import's mark.
    std::vector<std::shared_ptr<PluginJob>> importJobs()
    {
        std::vector<std::shared_ptr<PluginJob>> jobs;
        for (const std::shared_ptr<PluginJob> &job : hosting().admitted)
            if (job->kind == QLatin1String("prepare") && job->arguments.value("workspaceImport") == QJsonValue(true))
                jobs.push_back(job);
        return jobs;
    }

    bool startWorld()
    {
        if (!m_bound.startHeadphonePlan())
            return false;
        // The stop of the import's staging leaves the running session to its retirement first.
        return control().audioRunning;
    }

    // Sends a device import with audio running and waits until its prepare job is admitted. The
    // pending reply is held: nothing comes back before the import ends.
    bool stageDeviceImport(const QJsonObject &document, int id, const QJsonObject &routing = worldRouting())
    {
        const QString path = file("device.zolvpreset");
        writeWorkspaceFile(path, document, routing);
        m_client->write(m_client->requestLine(id, "workspaceImport", importArguments(path)));
        if (!ControlTestClient::spinUntil([&] { return runtime().workspaceImport() != nullptr; })) {
            const QList<QJsonObject> replies = m_client->acksFromFirst();
            qWarning("the import was not staged: %s",
                     replies.isEmpty() ? "no reply" : QJsonDocument(replies.first()).toJson(QJsonDocument::Compact).constData());
            return false;
        }
        const std::shared_ptr<Import> record = runtime().workspaceImport();
        if (!tickUntil([&] { return !importJobs().empty() || !runtime().workspaceImport(); }))
            return false;
        if (runtime().workspaceImport() != record)
            qWarning("the import ended: %s offline %d running %d", QJsonDocument(record->reply).toJson().constData(),
                     record->offline, record->wasRunning);
        return runtime().workspaceImport() == record && record->replySocket && record->requestId == QJsonValue(id)
            && m_client->acks(100).isEmpty();
    }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_directory.path())); }

    void cleanup()
    {
        m_writer.release();
        m_client.reset();
        m_link.socketPath.clear();
        m_bound.reset();
        m_writer.reset();
    }

    // Each bad file a user may pick is refused with its own message before anything changes: the
    // settings file stays byte for byte, the session revision stays and the running audio runs on.
    void badFilesChangeNothing_data()
    {
        QTest::addColumn<QJsonObject>("session");
        QTest::addColumn<QJsonObject>("routing");
        QTest::addColumn<QString>("message");
        const QJsonObject session = importedDocument();
        const auto changed = [](std::function<void(QJsonObject &)> change) {
            QJsonObject routing = worldRouting();
            change(routing);
            return routing;
        };
        QTest::newRow("ninth routing key") << session << changed([](QJsonObject &r) { r.insert("version", 6); })
                                           << "Invalid workspace routing fields or values";
        QTest::newRow("previewGain as text") << session << changed([](QJsonObject &r) { r.insert("previewGain", "0.5"); })
                                             << "Invalid workspace routing fields or values";
        QTest::newRow("65 inputs") << session << changed([](QJsonObject &r) {
            QJsonArray inputs;
            for (int i = 0; i < 65; ++i)
                inputs.append(micInput());
            r.insert("inputs", inputs);
        }) << "Workspace binding count exceeds limits";
        QTest::newRow("tab in an id") << session << changed([](QJsonObject &r) {
            r.insert("outputs", QJsonArray{binding("binding\tmonitor", "headphones", "mix-monitor")});
        }) << "Invalid workspace output binding or mix reference";
        QTest::newRow("preview on a virtual slot") << session << changed([](QJsonObject &r) {
            r.insert("preview", QJsonObject{{"endpointId", "zolv-endpoint:live"}, {"left", 0}, {"right", 1}});
        }) << "Invalid workspace preview output";
        QTest::newRow("application source bound") << session << changed([](QJsonObject &r) {
            QJsonObject input = micInput();
            input.insert("sourceId", "source-music");
            r.insert("inputs", QJsonArray{input});
        }) << "Invalid workspace input binding or source reference";
        // Thirty-two outputs on 2048-unit endpoint ids pass the routing rules but would not read back.
        QTest::newRow("bindings beyond what a start reads back") << session << changed([](QJsonObject &r) {
            QJsonArray outputs;
            for (int i = 0; i < 32; ++i) {
                QJsonObject output = binding("b", "headphones", "mix-monitor");
                output.insert("id", QStringLiteral("output-%1").arg(i));
                output.insert("endpointId", QString(2040, QLatin1Char('e')) + QStringLiteral("%1").arg(i, 8, 10, QLatin1Char('0')));
                outputs.append(output);
            }
            r.insert("outputs", outputs);
        }) << "工作区设备绑定超过可保存的大小，未开始导入";
        QJsonObject broken = session;
        broken.insert("mixes", QJsonArray{});
        QString refusal;
        QJsonObject scratch;
        QVERIFY(!zolv::session::migrateStoredDocument(scratch, broken, refusal, false));
        QTest::newRow("session failing the document check") << broken << changed([](QJsonObject &r) {
            r.insert("outputs", QJsonArray());
        }) << refusal;
    }
    void badFilesChangeNothing()
    {
        QFETCH(QJsonObject, session);
        QFETCH(QJsonObject, routing);
        QFETCH(QString, message);
        QVERIFY(make());
        QVERIFY(startWorld());
        const QString settingsPath = fakes().settings->fileName();
        const QByteArray settingsBefore = fileBytes(settingsPath);
        const quint64 revision = runtime().sessionRevision();
        const QJsonObject document = runtime().sessionDocument();
        const int stops = int(runtime().runningAudio().stopCount);

        const QString path = file("bad.zolvpreset");
        writeWorkspaceFile(path, session, routing);
        const QJsonObject reply = request("workspaceImport", importArguments(path), 7);
        QCOMPARE(reply.value("id"), QJsonValue(7));
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        QCOMPARE(reply.value("error").toString(), message);
        QCOMPARE(reply.value("documentPreserved"), QJsonValue(true));
        QVERIFY(!runtime().workspaceImport());
        tick();
        QCOMPARE(fileBytes(settingsPath), settingsBefore);
        QCOMPARE(runtime().sessionRevision(), revision);
        QCOMPARE(runtime().sessionDocument(), document);
        QVERIFY(control().audioRunning);
        QCOMPARE(int(runtime().runningAudio().stopCount), stops);
    }

    // A workspace saved from "sessionCapture" into a file and imported while audio is stopped and
    // nothing is bound: the final reply comes at once, offline, and one marker write carries the
    // routing keys with the workspace's own.
    void capturedWorkspaceCommitsOffline()
    {
        QVERIFY(make());
        const QJsonObject capture = request("sessionCapture", QJsonValue(QJsonValue::Undefined), 3);
        QCOMPARE(capture.value("ok"), QJsonValue(true));
        QJsonObject session = capture.value("session").toObject();
        editEntry(session, "channels", "channel-music", [](QJsonObject &channel) { channel.insert("name", "导入的音乐"); });
        const QString path = file("captured.zolvpreset");
        writeWorkspaceFile(path, session, capture.value("workspaceRouting").toObject());

        const quint64 revision = runtime().sessionRevision();
        const int syncs = fakes().settings->syncCount;
        const QJsonObject reply = request("workspaceImport", importArguments(path), 4);
        QCOMPARE(reply.value("ok"), QJsonValue(true));
        QCOMPARE(reply.value("offline"), QJsonValue(true));
        QCOMPARE(reply.value("warning").toString(), kOfflineWarning);
        QCOMPARE(reply.value("committedRevision"), QJsonValue(double(runtime().stateRevision())));
        QVERIFY(!runtime().workspaceImport());
        // One pending-marker write: marker set, values written, marker removed.
        QCOMPARE(fakes().settings->syncCount - syncs, 3);

        SettingsStore &stored = *fakes().settings;
        QJsonObject normalised;
        QString error;
        QVERIFY(zolv::session::migrateStoredDocument(normalised, session, error, false));
        QCOMPARE(storedJson(stored.value("panelScenes/v5/workspace")), normalised);
        QCOMPARE(runtime().sessionDocument(), normalised);
        QCOMPARE(runtime().sessionRevision(), revision + 1);
        QCOMPARE(stored.value("panelScenes/active").toString(), QStringLiteral("workspace"));
        QCOMPARE(storedJson(stored.value("panelScenes/v4/workspace")).value("schema"), QJsonValue(4));
        QCOMPARE(stored.value("devices/routingInitializedV1").toBool(), true);
        for (const char *key : {"devices/inputBindingsV1", "panelScenes/inputBindingsV1/workspace", "devices/bindingsV1"})
            QCOMPARE(stored.value(QLatin1String(key)).toByteArray(), QByteArray("[]"));
        QCOMPARE(stored.value("devices/previewOutputV1").toByteArray(), QByteArray("{}"));
        QCOMPARE(stored.value("devices/inputBindingsSceneV1").toString(), QStringLiteral("workspace"));
        QCOMPARE(stored.value("devices/applicationSelectionsV1").toByteArray(),
                 stored.value("panelScenes/applicationSelectionsV1/workspace").toByteArray());
        QCOMPARE(stored.value("devices/automaticMonitorEndpointV1").toString(), QString());
        QCOMPARE(stored.value("devices/previewMixV1").toString(), capture.value("workspaceRouting").toObject().value("previewMix").toString());
        QCOMPARE(stored.value("devices/previewGainV1").toDouble(),
                 capture.value("workspaceRouting").toObject().value("previewGain").toDouble());
        QVERIFY(!stored.contains(kRoutingWritePendingKey));
        // The only acknowledgement was the final reply itself.
        QVERIFY(m_client->acks().isEmpty());
    }

    // With audio running and every endpoint usable, the import is answered pending, prepares its
    // plug-ins and starts the devices; the one acknowledgement follows on the same connection. A
    // parameter that comes back outside the tolerance fails it with the readiness message.
    void deviceImportWithPreparedPlugins_data()
    {
        QTest::addColumn<double>("echo");
        QTest::addColumn<QString>("failure");
        QTest::newRow("echo within 1e-6") << 0.5000005 << QString();
        QTest::newRow("echo outside 1e-6") << 0.500002
                                           << QStringLiteral("导入的效果链尚未安全准备，保留原工作区：plug-import ") + kUnconfirmed;
    }
    void deviceImportWithPreparedPlugins()
    {
        QFETCH(double, echo);
        QFETCH(QString, failure);
        QVERIFY(make());
        QVERIFY(startWorld());
        const QJsonObject previous = runtime().sessionDocument();
        const quint64 revision = runtime().sessionRevision();
        const QJsonObject document = withPlugin(importedDocument(), "channel-music", "plug-import", 0.5);
        QVERIFY(stageDeviceImport(document, 11));
        QCOMPARE(importJobs().size(), std::size_t(1));
        QCOMPARE(runtime().workspaceImport()->state, std::uint32_t(Import::PreparingPlugins));
        QVERIFY(runtime().isWorkspaceImportPreparing());

        FakePluginHosting::completePrepare(*importJobs().front(), QJsonObject{{"5", echo}});
        // Until finalisation the Runtime keeps the document it had.
        bool sawStart = false;
        QVERIFY(tickUntil([&] {
            if (runtime().workspaceImport() && runtime().workspaceImport()->state == Import::StartingDevices) {
                sawStart = true;
                if (runtime().sessionDocument() != previous || runtime().documentForDeviceStart() == previous)
                    return true;
            }
            return !runtime().workspaceImport();
        }));
        QVERIFY(!runtime().workspaceImport());
        const QList<QJsonObject> acks = m_client->acksFromFirst();
        QCOMPARE(acks.size(), 1);
        const QJsonObject ack = acks.first();
        QCOMPARE(ack.value("id"), QJsonValue(11));
        QCOMPARE(ack.value("ownerGeneration").toString(), m_client->ownerGeneration());
        if (failure.isEmpty()) {
            QVERIFY(sawStart);
            QCOMPARE(ack.value("ok"), QJsonValue(true));
            QCOMPARE(ack.value("offline"), QJsonValue(false));
            QVERIFY(!ack.contains("warning"));
            QVERIFY(control().audioRunning);
            QJsonObject normalised;
            QString error;
            QVERIFY(zolv::session::migrateStoredDocument(normalised, document, error, false));
            QCOMPARE(runtime().sessionDocument(), normalised);
            QCOMPARE(runtime().sessionRevision(), revision + 1);
            QCOMPARE(runtime().previewGain(), 0.5f);
            QCOMPARE(runtime().outputBindings(), worldRouting().value("outputs").toArray());
            QCOMPARE(storedJson(fakes().settings->value("panelScenes/v5/workspace")), normalised);
            QCOMPARE(runtime().sessionGraphState().pluginInstances.count("plug-import"), std::size_t(1));
        } else {
            QVERIFY(!sawStart);
            QCOMPARE(ack.value("ok"), QJsonValue(false));
            QCOMPARE(ack.value("error").toString(), failure);
            QCOMPARE(ack.value("documentPreserved"), QJsonValue(true));
            QCOMPARE(runtime().sessionDocument(), previous);
            QCOMPARE(runtime().sessionRevision(), revision);
            // The audio that staging stopped stays stopped.
            QVERIFY(!control().audioRunning);
            QCOMPARE(runtime().errorText(), failure);
        }
        QVERIFY(m_client->acks().isEmpty());
    }

    // The imported preview output shapes the output entries of the start that brings the workspace
    // up: on the monitor binding's pair that binding plays the preview mix as the preview; on a
    // device of its own it is one more output. A preview device gone by the time the devices start
    // stops the start, and the import keeps the workspace in force.
    void importedPreviewShapesTheStartedOutputs_data()
    {
        QTest::addColumn<QJsonObject>("routing");
        QTest::addColumn<bool>("previewGone");
        QTest::addColumn<QStringList>("claims");
        const QJsonObject monitor = binding("binding-monitor", "headphones", "mix-monitor");
        const QJsonObject live = binding("binding-live", "speakers", "mix-live");
        QTest::newRow("preview on a binding's pair")
            << previewOn("headphones", "mix-live", QJsonArray{monitor, live}) << false
            << QStringList{expectedClaim("headphones", "mix-live", true, true),
                           expectedClaim("speakers", "mix-live", false, false)};
        QTest::newRow("preview on a binding's pair without a preview mix")
            << previewOn("headphones", "", QJsonArray{monitor, live}) << false
            << QStringList{expectedClaim("headphones", "mix-monitor", false, true),
                           expectedClaim("speakers", "mix-live", false, false)};
        QTest::newRow("preview on a device of its own")
            << previewOn("speakers", "mix-live", QJsonArray{monitor}) << false
            << QStringList{expectedClaim("headphones", "mix-monitor", false, true),
                           expectedClaim("speakers", "mix-live", true, false)};
        QTest::newRow("preview device gone") << previewOn("speakers", "mix-live", QJsonArray{monitor}) << true << QStringList();
    }
    void importedPreviewShapesTheStartedOutputs()
    {
        QFETCH(QJsonObject, routing);
        QFETCH(bool, previewGone);
        QFETCH(QStringList, claims);
        QVERIFY(make());
        QVERIFY(startWorld());
        const QJsonObject previous = runtime().sessionDocument();
        const int speakerStreams = m_bound.world->activations(u"speakers");
        QVERIFY(stageDeviceImport(withPlugin(importedDocument(), "channel-music", "plug-import", 0.5), 81, routing));
        if (previewGone) {
            // The speakers leave the device lists while the plug-in prepares.
            fakes().discovery->setInventory(QJsonObject{{"inputs", QJsonArray{inventoryEntry("mic")}},
                                                        {"outputs", QJsonArray{inventoryEntry("headphones")}},
                                                        {"endpointService", false}});
            QVERIFY(fakes().discovery->changeDevices());
            const auto speakersListed = [&] {
                for (const QJsonValue &output : runtime().deviceInventory().value("outputs").toArray())
                    if (output.toObject().value("id") == QJsonValue(inventoryId("speakers")))
                        return true;
                return false;
            };
            QVERIFY(tickUntil([&] { return !speakersListed() || !runtime().workspaceImport(); }));
            QVERIFY(runtime().workspaceImport());
        }
        FakePluginHosting::completePrepare(*importJobs().front(), QJsonObject{{"5", 0.5}});
        const bool ownDevice = routing.value("outputs").toArray().size() == 1;
        QStringList started;
        QString narrowedRefusal;
        QVERIFY(tickUntil([&] {
            const std::shared_ptr<Import> &record = runtime().workspaceImport();
            if (record && record->state == Import::StartingDevices && control().isStartOutstanding()) {
                started = claimTexts(control().outstandingStart().outputClaims);
                if (ownDevice && narrowedRefusal.isEmpty()) {
                    // The same start with the preview's right channel one past the device's last.
                    // The start's own preview check refuses that before (the row of the gone
                    // device), so the import's record is narrowed for this one call and put back.
                    const QJsonObject kept = record->routing;
                    QJsonObject narrowed = kept;
                    narrowed.insert("preview", QJsonObject{{"endpointId", inventoryId("speakers")}, {"left", 1}, {"right", 2}});
                    record->routing = narrowed;
                    AudioDeviceRequest probe = control().outstandingStart();
                    QString error;
                    const bool accepted = runtime().applyImportedPreviewOutputs(probe, error);
                    record->routing = kept;
                    narrowedRefusal = accepted ? QStringLiteral("accepted") : error;
                    if (claimTexts(probe.outputClaims) != started)
                        narrowedRefusal += QStringLiteral(", entries changed");
                }
            }
            return !runtime().workspaceImport();
        }));
        const QList<QJsonObject> acks = m_client->acksFromFirst();
        QCOMPARE(acks.size(), 1);
        QCOMPARE(acks.first().value("id"), QJsonValue(81));
        if (previewGone) {
            QCOMPARE(acks.first().value("ok"), QJsonValue(false));
            QCOMPARE(acks.first().value("error").toString(), QStringLiteral("独立监听设备声道当前不可用"));
            QCOMPARE(acks.first().value("documentPreserved"), QJsonValue(true));
            QCOMPARE(runtime().sessionDocument(), previous);
            QVERIFY(started.isEmpty());
            return;
        }
        QVERIFY2(acks.first().value("ok") == QJsonValue(true), qPrintable(acks.first().value("error").toString()));
        QCOMPARE(started, claims);
        QCOMPARE(narrowedRefusal, ownDevice ? QStringLiteral("独立监听设备当前不可用") : QString());
        QVERIFY(control().audioRunning);
        // The speakers play in every row: as a binding or as the preview device.
        QVERIFY(m_bound.world->activations(u"speakers") > speakerStreams);
    }

    // While an import is pending: other operations are refused without a code, the snapshot is
    // answered, and a safety "set" first ends the import, whose requester is told why.
    void gateWhileImportIsPending()
    {
        QVERIFY(make());
        QVERIFY(startWorld());
        const QJsonObject previous = runtime().sessionDocument();
        QVERIFY(stageDeviceImport(withPlugin(importedDocument(), "channel-music", "plug-import", 0.5), 21));

        int id = 21;
        for (const QString &op : {QStringLiteral("devices"), QStringLiteral("workspaceImport"), QStringLiteral("start")}) {
            const QJsonObject refused = request(op, QJsonObject(), ++id);
            QCOMPARE(refused.value("ok"), QJsonValue(false));
            QCOMPARE(refused.value("error").toString(), kImporting);
            QVERIFY2(!refused.contains("code"), qPrintable(op));
        }
        const QJsonObject other = request("set", QJsonObject{{"path", "monitor.master"}, {"value", 0.5}}, ++id);
        QCOMPARE(other.value("error").toString(), kImporting);
        const QJsonObject snapshot = request("sessionSnapshot", QJsonValue(QJsonValue::Undefined), ++id);
        QCOMPARE(snapshot.value("ok"), QJsonValue(true));
        QCOMPARE(snapshot.value("document").toObject(), previous);
        QVERIFY(runtime().workspaceImport());

        m_client->write(m_client->requestLine(++id, "set", QJsonObject{{"path", "micMuted"}, {"value", true}}));
        const QList<QJsonObject> acks = m_client->acksFromFirst();
        QCOMPARE(acks.size(), 2);
        QCOMPARE(acks[0].value("id"), QJsonValue(21));
        QCOMPARE(acks[0].value("ok"), QJsonValue(false));
        QCOMPARE(acks[0].value("error").toString(), kCancelled);
        QCOMPARE(acks[0].value("documentPreserved"), QJsonValue(true));
        QCOMPARE(acks[1].value("id"), QJsonValue(id));
        QCOMPARE(acks[1].value("ok"), QJsonValue(true));
        QVERIFY(!runtime().workspaceImport());
        QVERIFY(runtime().mixSettings().micMuted);
        // The import's job went with it.
        QVERIFY(importJobs().front()->cancelled);
        QCOMPARE(hosting().finishes, QStringList{QStringLiteral("prepare failed")});
    }

    // A reconnect ends the import at the next tick, and nobody is told: its requester is gone.
    void reconnectEndsTheImportWithoutAnAcknowledgement()
    {
        QVERIFY(make());
        QVERIFY(startWorld());
        // The handler's own reply, as the control reader holds it back.
        const QString path = file("device.zolvpreset");
        writeWorkspaceFile(path, withPlugin(importedDocument(), "channel-music", "plug-import", 0.5), worldRouting());
        const QJsonObject reply = runtime().dispatchControlCommand("workspaceImport", importArguments(path), false);
        QVERIFY(runtime().workspaceImport());
        QCOMPARE(reply, (QJsonObject{{"ok", true}, {"pendingWorkspaceImport", double(runtime().workspaceImport()->importId)}}));
        QVERIFY(connectClient());
        tick();
        QVERIFY(!runtime().workspaceImport());
        QCOMPARE(runtime().errorText(), kChanged);
        QVERIFY(m_client->acks().isEmpty());
    }

    // On the injected steady clock: 60,000 ms after staging the import still waits; 60,001 ms ends it.
    void theSixtySecondLimit()
    {
        QVERIFY(make());
        QVERIFY(startWorld());
        const std::int64_t staged = m_now;
        QVERIFY(stageDeviceImport(withPlugin(importedDocument(), "channel-music", "plug-import", 0.5), 41));
        m_now = staged + 60000 * kMs;
        tick();
        QVERIFY(runtime().workspaceImport());
        QVERIFY(m_client->acks(100).isEmpty());
        m_now = staged + 60001 * kMs;
        tick();
        QVERIFY(!runtime().workspaceImport());
        const QList<QJsonObject> acks = m_client->acksFromFirst();
        QCOMPARE(acks.size(), 1);
        QCOMPARE(acks.first().value("error").toString(), kTimedOut);
        QCOMPARE(acks.first().value("documentPreserved"), QJsonValue(true));
    }

    // A hosted effect on a muted channel is not required: its failed preparation does not stop the
    // import, while the same failure on an unmuted channel does.
    void onlyUnmutedHostedEffectsAreRequired_data()
    {
        QTest::addColumn<bool>("muted");
        QTest::newRow("muted channel") << true;
        QTest::newRow("unmuted channel") << false;
    }
    void onlyUnmutedHostedEffectsAreRequired()
    {
        QFETCH(bool, muted);
        QVERIFY(make());
        QVERIFY(startWorld());
        QVERIFY(stageDeviceImport(withPlugin(importedDocument(), "channel-music", "plug-import", 0.5, muted), 51));
        FakePluginHosting::fail(*importJobs().front(), QString());
        QVERIFY(tickUntil([&] { return !runtime().workspaceImport(); }));
        const QList<QJsonObject> acks = m_client->acksFromFirst();
        QCOMPARE(acks.size(), 1);
        QCOMPARE(acks.first().value("ok"), QJsonValue(muted));
        if (!muted)
            QCOMPARE(acks.first().value("error").toString(),
                     QStringLiteral("导入的效果链尚未安全准备，保留原工作区：plug-import 导入的插件准备失败"));
    }

    // A scene save still waiting for its debounce refuses the import before anything is staged.
    void aPendingSceneSaveRefusesAdmission()
    {
        QVERIFY(make());
        runtime().scheduleSceneSave();
        const QString path = file("scene-save.zolvpreset");
        writeWorkspaceFile(path, importedDocument(), worldRouting());
        const QJsonObject reply = request("workspaceImport", importArguments(path), 61);
        QCOMPARE(reply.value("error").toString(), kNotAdmitted);
        QCOMPARE(reply.value("documentPreserved"), QJsonValue(true));
        QVERIFY(!runtime().workspaceImport());
    }

    // While the offline commit's write waits for the disk, the device list is answered and the
    // client's next command is not; the import is answered once the write is durable, then the
    // command behind it, and the file holds the workspace.
    void offlineCommitAnsweredOnceDurable()
    {
        QVERIFY(make());
        const quint64 revision = runtime().sessionRevision();
        const QVariant storedScene = rereadSetting("panelScenes/v5/workspace");
        holdWriter();
        sendOfflineImport(4);
        m_client->write(m_client->requestLine(5, "devices"));
        m_client->write(m_client->requestLine(6, "audioMode", QJsonObject{{"mode", "exclusive-low-latency"}}));
        QCOMPARE(fixture::ackIds(m_client->acksFromFirst(400)), QList<double>{5});
        QVERIFY(runtime().workspaceImport());
        QCOMPARE(runtime().sessionRevision(), revision);
        // Held in the commit's first sync, which sets only the marker.
        QCOMPARE(rereadSetting("panelScenes/v5/workspace"), storedScene);
        QVERIFY(!rereadSetting("devices/routingInitializedV1").isValid());
        // The tick leaves an import whose write is under way alone.
        tick();
        QVERIFY(runtime().workspaceImport());

        releaseWriter();
        const QList<QJsonObject> acks = fixture::acksUntil(*m_client, 2, 400);
        QCOMPARE(fixture::ackIds(acks), (QList<double>{4, 6}));
        QCOMPARE(acks.first().value("ok"), QJsonValue(true));
        QCOMPARE(acks.last().value("ok"), QJsonValue(true));
        QVERIFY(!runtime().workspaceImport());
        QCOMPARE(runtime().sessionRevision(), revision + 1);
        QCOMPARE(runtime().sceneName(), QStringLiteral("workspace"));
        QCOMPARE(storedJson(rereadSetting("panelScenes/v5/workspace")), runtime().sessionDocument());
        QCOMPARE(rereadSetting("devices/routingInitializedV1").toBool(), true);
        QCOMPARE(runtime().inputBindings(), QJsonArray{micInput()});
        QCOMPARE(QJsonDocument::fromJson(rereadSetting("devices/inputBindingsV1").toByteArray()).array(), QJsonArray{micInput()});
        QCOMPARE(rereadSetting("devices/audioMode").toString(), QStringLiteral("exclusive-low-latency"));
        QVERIFY(!rereadSetting("devices/routingWritePendingV1").isValid());
    }

    void offlineCommitFailedSyncPreservesTheWorkspace_data()
    {
        QTest::addColumn<int>("sync");
        QTest::newRow("marker set") << 1;
        QTest::newRow("values written") << 2;
        QTest::newRow("marker removed") << 3;
    }

    // The reply says why and that the document was kept; the Runtime's document, scene and routing
    // are as before, and the file keeps them with the marker for the next start.
    void offlineCommitFailedSyncPreservesTheWorkspace()
    {
        QFETCH(int, sync);
        QVERIFY(make());
        const QJsonObject document = runtime().sessionDocument();
        const QString scene = runtime().sceneName();
        const QJsonArray inputs = runtime().inputBindings();
        QVERIFY(inputs != worldRouting().value("inputs").toArray());
        const quint64 revision = runtime().sessionRevision();
        const QVariant storedScene = rereadSetting("panelScenes/v5/workspace");
        fakes().settings->failingSyncFrom = fakes().settings->syncCount + sync;
        holdWriter();
        sendOfflineImport(4);
        m_client->write(m_client->requestLine(5, "devices"));
        QCOMPARE(fixture::ackIds(m_client->acksFromFirst(400)), QList<double>{5});
        tick();
        releaseWriter();
        const QList<QJsonObject> acks = m_client->acksFromFirst(400);
        QCOMPARE(fixture::ackIds(acks), QList<double>{4});
        QCOMPARE(acks.first().value("ok"), QJsonValue(false));
        QCOMPARE(acks.first().value("error").toString(), kRoutingWriteFailedText);
        QCOMPARE(acks.first().value("documentPreserved"), QJsonValue(true));
        QVERIFY(!runtime().workspaceImport());
        QCOMPARE(runtime().sessionDocument(), document);
        QCOMPARE(runtime().sceneName(), scene);
        QCOMPARE(runtime().inputBindings(), inputs);
        QCOMPARE(runtime().sessionRevision(), revision);
        QVERIFY(!runtime().automaticStartAllowed());
        fakes().settings->failingSyncFrom = 0;
        QCOMPARE(rereadSetting("panelScenes/v5/workspace"), storedScene);
        QVERIFY(!rereadSetting("devices/routingInitializedV1").isValid());
        QVERIFY(rereadSetting("devices/routingWritePendingV1").isValid());
    }

    void migrationBackupWaitsForTheDisk_data()
    {
        // The backup's sync that fails (0: none).
        QTest::addColumn<int>("failingSync");
        QTest::newRow("written") << 0;
        QTest::newRow("marker set fails") << 1;
        QTest::newRow("values written fails") << 2;
        QTest::newRow("marker removed fails") << 3;
    }

    // While a migrated session's backup waits for the disk nothing is staged and the device list is
    // answered; a written backup goes on to the import's commit, a failed one answers the failure
    // with the document kept, no import staged and no backup left in the file.
    void migrationBackupWaitsForTheDisk()
    {
        QFETCH(int, failingSync);
        QVERIFY(make());
        QJsonObject session = importedDocument();
        appendEffect(session, "channels", "channel-mic", zolv::session::makeEffectRecord("legacy-compressor", "compressor"));
        const QString path = file("legacy-held.zolvpreset");
        writeWorkspaceFile(path, session, worldRouting());
        const QJsonObject sent = importArguments(path);
        const QByteArray original = QJsonDocument(sent.value("session").toObject()).toJson(QJsonDocument::Compact);
        const QString backupKey = QStringLiteral("effects/openSourceMigrationV1/backups/")
            + QString::fromLatin1(QCryptographicHash::hash(original, QCryptographicHash::Sha256).toHex());
        const QJsonObject before = runtime().sessionDocument();
        if (failingSync > 0)
            fakes().settings->failingSyncFrom = fakes().settings->syncCount + failingSync;
        holdWriter();
        m_client->write(m_client->requestLine(81, "workspaceImport", sent));
        m_client->write(m_client->requestLine(82, "devices"));
        QCOMPARE(fixture::ackIds(m_client->acksFromFirst(400)), QList<double>{82});
        QVERIFY(!runtime().workspaceImport());
        QCOMPARE(runtime().sessionDocument(), before);

        releaseWriter();
        const QList<QJsonObject> acks = m_client->acksFromFirst(400);
        QCOMPARE(fixture::ackIds(acks), QList<double>{81});
        const QJsonObject reply = acks.first();
        QVERIFY(!runtime().workspaceImport());
        fakes().settings->failingSyncFrom = 0;
        if (failingSync == 0) {
            // The import's own final reply, not the one that named the pending import.
            QCOMPARE(reply.value("ok"), QJsonValue(true));
            QVERIFY(!reply.contains("pendingWorkspaceImport"));
            QCOMPARE(reply.value("committedRevision"), QJsonValue(double(runtime().stateRevision())));
            QCOMPARE(fixture::rereadSetting(fakes().settings->fileName(), backupKey).toByteArray(), original);
            QVERIFY(!rereadSetting("devices/routingWritePendingV1").isValid());
            QVERIFY(runtime().sessionDocument() != before);
            return;
        }
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        QCOMPARE(reply.value("error").toString(), kRoutingWriteFailedText);
        QCOMPARE(reply.value("documentPreserved"), QJsonValue(true));
        QCOMPARE(runtime().sessionDocument(), before);
        QVERIFY(!runtime().automaticStartAllowed());
        QVERIFY(!fixture::rereadSetting(fakes().settings->fileName(), backupKey).isValid());
        QVERIFY(rereadSetting("devices/routingWritePendingV1").isValid());
    }

    // An import whose document needs the effect migration stores the session as it came and the
    // migration report under one 64-digit digest, also when the import fails afterwards.
    void migrationBackupStaysWhenTheImportFails()
    {
        QVERIFY(make());
        QJsonObject session = importedDocument();
        appendEffect(session, "channels", "channel-mic", zolv::session::makeEffectRecord("legacy-compressor", "compressor"));
        QJsonObject routing = worldRouting();
        routing.insert("inputs", QJsonArray());
        routing.insert("outputs", QJsonArray());
        const QString path = file("legacy.zolvpreset");
        writeWorkspaceFile(path, session, routing);
        const QJsonObject sent = importArguments(path);
        const QByteArray original = QJsonDocument(sent.value("session").toObject()).toJson(QJsonDocument::Compact);
        const QString digest = QString::fromLatin1(QCryptographicHash::hash(original, QCryptographicHash::Sha256).toHex());
        QCOMPARE(digest.size(), 64);
        const QJsonObject before = runtime().sessionDocument();
        // The backup's three syncs pass; the offline commit's write fails.
        fakes().settings->failingSyncFrom = fakes().settings->syncCount + 4;
        const QJsonObject reply = request("workspaceImport", sent, 71);
        QVERIFY2(reply.value("ok") == QJsonValue(false), QJsonDocument(reply).toJson());
        QCOMPARE(reply.value("documentPreserved"), QJsonValue(true));
        SettingsStore &stored = *fakes().settings;
        QCOMPARE(stored.value("effects/openSourceMigrationV1/backups/" + digest).toByteArray(), original);
        const QJsonArray report = QJsonDocument::fromJson(stored.value("effects/openSourceMigrationV1/reports/" + digest).toByteArray()).array();
        QCOMPARE(report.size(), 1);
        QCOMPARE(report.first().toObject().value("id"), QJsonValue("legacy-compressor"));
        QCOMPARE(runtime().sessionDocument(), before);
    }
};

} // namespace test_workspace_import

QTEST_GUILESS_MAIN(test_workspace_import::TestWorkspaceImport)
#include "test_workspace_import.moc"
