// The session patch through the dispatcher of a Runtime over the seam fakes, plug-in hosting
// faked: the busy gate, the enable of a hosted plug-in that must first be prepared (its job, the
// held acknowledgement, the re-issue, withdrawal and failure), and the choice between committing at
// once and preparing the change.

#include "patch_bench.h"

#include "core/session/document/default_session_document.h"
#include "core/session/document/session_operations.h"
#include "fixtures/session_document_edits.h"

#include "plugin_instance_change.h"

#include <QJsonDocument>
#include <QTest>

#include <functional>

namespace test_session_patch {

using namespace zolv::engine;
using fixture::FakeIsolatedPlugin;
using fixture::PatchBench;

namespace {

const QString kBusy = QStringLiteral("配置或插件状态正在保存，请稍后重试");
const QString kPreparing = QStringLiteral("插件控制正在准备，请稍后重新开启");
const QString kNotPrepared = QStringLiteral("插件隔离验证未提交，保持关闭");
constexpr int kRequestId = 41;
// The roads of a change.
constexpr int kAtOnce = 0;
constexpr int kWaits = 1;
constexpr int kPreparedAtOnce = 2;

// The default session with a switched-off plug-in on the microphone and the music channel each and
// a running one on the live mix.
QJsonObject pluginDocument()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    fixture::appendEffect(document, "channels", "channel-mic", fixture::pluginEffect("plug-mic", false));
    fixture::appendEffect(document, "channels", "channel-music", fixture::pluginEffect("plug-music", false));
    fixture::appendEffect(document, "mixes", "mix-live", fixture::pluginEffect("plug-live"));
    return document;
}

QJsonObject toggle(const QString &effectId, const QString &channelId, bool enabled)
{
    return QJsonObject{{"action", "effect.update"}, {"id", effectId},  {"ownerId", channelId},
                       {"ownerType", "channel"},    {"patch", QJsonObject{{"enabled", enabled}}}};
}

bool effectEnabled(const QJsonObject &document, const QString &effectId)
{
    for (const char *list : {"channels", "sends", "mixes"}) {
        for (const QJsonValue &owner : document.value(QLatin1String(list)).toArray()) {
            for (const QJsonValue &effect : owner.toObject().value("effects").toArray()) {
                if (effect.toObject().value("id").toString() == effectId)
                    return effect.toObject().value("enabled").toBool();
            }
        }
    }
    return false;
}

QByteArray text(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// What a successful "prepare" job leaves: a ready worker driven by the instance's new control.
void preparedAgain(PluginInstance &instance)
{
    instance.plugin = std::make_shared<FakeIsolatedPlugin>();
    instance.control->plugin = instance.plugin;
    instance.editorState = QJsonObject{{"editorOpen", false}};
}

using Setup = std::function<void(PluginInstance &)>;

} // namespace

class TestSessionPatch : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_runtimeDirectory;
    std::unique_ptr<PatchBench> m_bench;
    int m_sockets = 0;

    PatchBench &bench()
    {
        m_bench = fixture::startedPatchBench(pluginDocument(), QStringLiteral("session-patch-%1").arg(++m_sockets));
        return *m_bench;
    }

    // A crashed worker under plug-mic: switching it on needs a preparation job.
    static void crash(PatchBench &b, const QString &id = QStringLiteral("plug-mic")) { b.plugin(id).state = 4; }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtimeDirectory.path())); }
    void cleanup() { m_bench.reset(); }

    // While a change, a capture or a scene store is in progress, every patch is refused and
    // nothing changes.
    void theBusyGateRefuses_data()
    {
        QTest::addColumn<int>("busy");
        QTest::newRow("scene store running") << 0;
        QTest::newRow("capture pending") << 1;
        QTest::newRow("prepared change pending") << 2;
    }

    void theBusyGateRefuses()
    {
        QFETCH(int, busy);
        PatchBench &b = bench();
        switch (busy) {
        case 0: b.fakes().commits->sceneStoreRunning = true; break;
        case 1: b.fakes().commits->capturePending = true; break;
        case 2: {
            // Audio runs, so removing a channel whose sends reach plug-live's mix waits for its state.
            b.runtime().setAudioRunning(true);
            const QJsonObject pending =
                b.dispatch("sessionEdit", QJsonObject{{"action", "channel.remove"}, {"id", "channel-system"}}, kRequestId);
            QVERIFY2(pending.contains("pendingPluginCapture"), text(pending));
            break;
        }
        }
        const QJsonObject before = b.runtime().sessionDocument();
        const quint64 revision = b.runtime().sessionRevision();
        const QJsonObject reply =
            b.runtime().dispatchControlCommand("sessionEdit", QJsonObject{{"action", "send.remove"}, {"id", "send-music-live"}}, false);
        QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", kBusy}}));
        QCOMPARE(b.runtime().sessionDocument(), before);
        QCOMPARE(b.runtime().sessionRevision(), revision);
        QVERIFY(!b.history().canUndo());
    }

    // Switching on a plug-in whose worker crashed starts one "prepare" job on a fresh control and
    // leaves the document as it is; the job's arguments carry the request and where it came from.
    void anUnavailablePluginIsPreparedFirst()
    {
        PatchBench &b = bench();
        crash(b);
        const QJsonObject before = b.runtime().sessionDocument();
        const quint64 revision = b.runtime().sessionRevision();
        const std::shared_ptr<PluginControl> oldControl = std::make_shared<PluginControl>();
        b.instances().at("plug-mic").control = oldControl;
        const QJsonObject request = toggle("plug-mic", "channel-mic", true);

        const QJsonObject reply = b.dispatch("sessionEdit", request, kRequestId);
        QCOMPARE(b.hosting().admitted.size(), std::size_t(1));
        const std::shared_ptr<PluginJob> job = b.hosting().admitted.front();
        QCOMPARE(reply, (QJsonObject{{"ok", true}, {"pendingPluginJob", double(job->number)}}));
        QCOMPARE(job->kind, QStringLiteral("prepare"));
        QCOMPARE(job->arguments, (QJsonObject{{"automatic", true},
                                              {"retry", true},
                                              {"softRecovery", false},
                                              {"startupRecovery", true},
                                              {"enableIntent", request},
                                              {"recoveryOwner", QString::number(b.runtime().ownerGeneration())},
                                              {"recoveryRouting", QString::number(b.runtime().bindingRevision())},
                                              {"recoveryRevision", QString::number(revision)},
                                              {"automaticCapture", false}}));
        const PluginInstance &instance = b.instances().at("plug-mic");
        QCOMPARE(instance.setAsideControl, oldControl);
        QVERIFY(instance.control && instance.control != oldControl);
        QCOMPARE(instance.control->currentJob, job);
        QVERIFY(instance.automaticRecoveryPending);
        QCOMPARE(b.runtime().sessionDocument(), before);
        QCOMPARE(b.runtime().sessionRevision(), revision);
        QVERIFY(!b.history().canUndo());
        QVERIFY(b.client->acks().isEmpty());
    }

    // The arguments that tell the job how to recover: a soft recovery unless the worker crashed or
    // there is none, an automatic capture for a worker whose history was invalidated.
    void theJobArgumentsFollowTheWorker_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<bool>("soft");
        QTest::addColumn<bool>("capture");
        QTest::newRow("crashed") << Setup([](PluginInstance &i) { static_cast<FakeIsolatedPlugin &>(*i.plugin).state = 4; })
                                 << false << false;
        QTest::newRow("history invalidated")
            << Setup([](PluginInstance &i) { static_cast<FakeIsolatedPlugin &>(*i.plugin).state = 10; }) << true << true;
        QTest::newRow("cancelled") << Setup([](PluginInstance &i) { static_cast<FakeIsolatedPlugin &>(*i.plugin).state = 8; })
                                   << true << false;
        QTest::newRow("ready but a crash recorded") << Setup([](PluginInstance &i) {
            auto &plugin = static_cast<FakeIsolatedPlugin &>(*i.plugin);
            plugin.state = 13;
            plugin.faultReason = 4;
        }) << false << false;
        QTest::newRow("no worker, an error") << Setup([](PluginInstance &i) {
            i.plugin.reset();
            i.error = "load failed";
        }) << false << false;
    }

    void theJobArgumentsFollowTheWorker()
    {
        QFETCH(Setup, setup);
        QFETCH(bool, soft);
        QFETCH(bool, capture);
        PatchBench &b = bench();
        setup(b.instances().at("plug-mic"));
        const QJsonObject reply = b.dispatch("sessionEdit", toggle("plug-mic", "channel-mic", true), kRequestId);
        QVERIFY2(reply.contains("pendingPluginJob"), text(reply));
        const QJsonObject arguments = b.hosting().admitted.front()->arguments;
        QCOMPARE(arguments.value("softRecovery"), QJsonValue(soft));
        QCOMPARE(arguments.value("automaticCapture"), QJsonValue(capture));
    }

    // Once the job has prepared the plug-in, the enable is issued again and committed; the request
    // that was told to wait receives that commit as its one acknowledgement.
    void aFinishedPreparationCommitsTheEnable()
    {
        PatchBench &b = bench();
        crash(b);
        const quint64 revision = b.runtime().sessionRevision();
        const QJsonObject before = b.runtime().sessionDocument();
        const QJsonObject reply = b.dispatch("sessionEdit", toggle("plug-mic", "channel-mic", true), kRequestId);
        QVERIFY2(reply.contains("pendingPluginJob"), text(reply));
        const std::shared_ptr<PluginJob> job = b.hosting().admitted.front();
        preparedAgain(b.instances().at("plug-mic"));
        b.fakes().plugins->finishPluginJob(job, true, QString());
        b.runtime().answerFinishedPluginEnables();

        const QList<QJsonObject> acks = b.client->acksFromFirst();
        QCOMPARE(acks.size(), 1);
        QCOMPARE(acks.front().value("id"), QJsonValue(kRequestId));
        QVERIFY2(acks.front().value("ok").toBool(), text(acks.front()));
        QCOMPARE(acks.front().value("sessionRevision"), QJsonValue(double(revision + 1)));
        QVERIFY(effectEnabled(b.runtime().sessionDocument(), "plug-mic"));
        QCOMPARE(b.runtime().sessionRevision(), revision + 1);
        QCOMPARE(*b.history().top(SessionUndoHistory::Direction::Undo), before);
        QCOMPARE(b.hosting().admitted.size(), std::size_t(1));
        QVERIFY(!b.instances().at("plug-mic").automaticRecoveryPending);
        QVERIFY(!b.instances().at("plug-mic").setAsideControl);
        QVERIFY(b.runtime().heldPluginEnables().empty());
    }

    // A re-issued enable that must wait for plug-in states itself hands the waiting request over to
    // that capture: no acknowledgement now, one when the capture ends.
    void aReissueThatWaitsMovesTheRequestOntoTheCapture()
    {
        PatchBench &b = bench();
        b.runtime().setAudioRunning(true);
        crash(b);
        QVERIFY(b.dispatch("sessionEdit", toggle("plug-mic", "channel-mic", true), kRequestId).contains("pendingPluginJob"));
        const std::shared_ptr<PluginJob> job = b.hosting().admitted.front();
        preparedAgain(b.instances().at("plug-mic"));
        // Its editor state unknown, the plug-in cannot take the switch without handing its state over.
        b.instances().at("plug-mic").editorState = QJsonObject{};
        b.fakes().plugins->finishPluginJob(job, true, QString());
        b.runtime().answerFinishedPluginEnables();

        QVERIFY(b.client->acks().isEmpty());
        const std::shared_ptr<PluginCapture> capture = b.runtime().preparedChanges().capture;
        QVERIFY(capture);
        QCOMPARE(capture->requestId, QJsonValue(kRequestId));
        QCOMPARE(capture->requester.data(), b.runtime().controlClient());
        QCOMPARE(capture->arguments.value("preparedPluginEnable"), QJsonValue(true));
        QVERIFY(!effectEnabled(b.runtime().sessionDocument(), "plug-mic"));
    }

    // A job that fails or was withdrawn ends the wait with a refusal; the enable is not issued
    // again and the instance gets its old control back.
    void aFailedPreparationKeepsThePluginOff_data()
    {
        QTest::addColumn<bool>("withdrawn");
        QTest::newRow("job failed") << false;
        QTest::newRow("switched off meanwhile") << true;
    }

    void aFailedPreparationKeepsThePluginOff()
    {
        QFETCH(bool, withdrawn);
        PatchBench &b = bench();
        crash(b);
        const auto oldControl = std::make_shared<PluginControl>();
        b.instances().at("plug-mic").control = oldControl;
        const QJsonObject before = b.runtime().sessionDocument();
        QVERIFY(b.dispatch("sessionEdit", toggle("plug-mic", "channel-mic", true), kRequestId).contains("pendingPluginJob"));
        const std::shared_ptr<PluginJob> job = b.hosting().admitted.front();
        if (withdrawn) {
            // The switch-off marks the job cancelled and is itself an ordinary switch: the
            // document already has the plug-in off.
            const QJsonObject off = b.runtime().dispatchControlCommand("sessionEdit", toggle("plug-mic", "channel-mic", false), false);
            QVERIFY2(off.value("ok").toBool(), text(off));
            QVERIFY(job->cancelled);
            QCOMPARE(b.runtime().sessionDocument(), before);
            fixture::FakePluginHosting::fail(*job, QString(), true);
        } else {
            fixture::FakePluginHosting::fail(*job, QStringLiteral("worker did not start"));
        }
        b.fakes().plugins->finishPluginJob(job, false, job->error);
        b.runtime().answerFinishedPluginEnables();

        const QList<QJsonObject> acks = b.client->acksFromFirst();
        QCOMPARE(acks.size(), 1);
        QCOMPARE(acks.front().value("id"), QJsonValue(kRequestId));
        QCOMPARE(acks.front().value("ok"), QJsonValue(false));
        QCOMPARE(acks.front().value("error").toString(), withdrawn ? kNotPrepared : QStringLiteral("worker did not start"));
        QVERIFY(!effectEnabled(b.runtime().sessionDocument(), "plug-mic"));
        QCOMPARE(b.hosting().admitted.size(), std::size_t(1));
        const PluginInstance &instance = b.instances().at("plug-mic");
        QCOMPARE(instance.control, oldControl);
        QVERIFY(!instance.automaticRecoveryPending);
    }

    // While any plug-in job is pending, a second enable that needs a job is refused and changes
    // nothing; a job that cannot be started leaves the instance as it was, with two attempts counted.
    void enablesThatCannotStartAJob()
    {
        PatchBench &b = bench();
        crash(b);
        crash(b, "plug-music");
        QVERIFY(b.dispatch("sessionEdit", toggle("plug-mic", "channel-mic", true), kRequestId).contains("pendingPluginJob"));
        const QJsonObject before = b.runtime().sessionDocument();
        QCOMPARE(b.runtime().dispatchControlCommand("sessionEdit", toggle("plug-music", "channel-music", true), false),
                 (QJsonObject{{"ok", false}, {"error", kPreparing}}));
        QCOMPARE(b.hosting().admitted.size(), std::size_t(1));
        QVERIFY(!b.instances().at("plug-music").automaticRecoveryPending);
        QCOMPARE(b.runtime().sessionDocument(), before);

        b.fakes().plugins->finishPluginJob(b.hosting().admitted.front(), false, QStringLiteral("x"));
        b.runtime().answerFinishedPluginEnables();
        b.hosting().refusedKinds.insert("prepare");
        const auto oldControl = std::make_shared<PluginControl>();
        b.instances().at("plug-music").control = oldControl;
        QCOMPARE(b.runtime().dispatchControlCommand("sessionEdit", toggle("plug-music", "channel-music", true), false),
                 (QJsonObject{{"ok", false}, {"error", kNotPrepared}}));
        const PluginInstance &music = b.instances().at("plug-music");
        QCOMPARE(music.control, oldControl);
        QVERIFY(!music.setAsideControl);
        QVERIFY(!music.automaticRecoveryPending);
        QCOMPARE(music.automaticRecoveryAttempts, 2);
        QCOMPARE(b.runtime().sessionDocument(), before);
    }

    // An enable of a usable plug-in, or of one without an instance, needs no job.
    void usablePluginsNeedNoJob_data()
    {
        QTest::addColumn<bool>("withInstance");
        QTest::newRow("healthy instance") << true;
        QTest::newRow("no instance") << false;
    }

    void usablePluginsNeedNoJob()
    {
        QFETCH(bool, withInstance);
        PatchBench &b = bench();
        if (!withInstance)
            b.instances().erase("plug-mic");
        const QJsonObject reply = b.runtime().dispatchControlCommand("sessionEdit", toggle("plug-mic", "channel-mic", true), false);
        QVERIFY2(reply.value("ok").toBool(), text(reply));
        QVERIFY(!reply.contains("pendingPluginJob"));
        QVERIFY(b.hosting().admitted.empty());
        QVERIFY(effectEnabled(b.runtime().sessionDocument(), "plug-mic"));
    }

    // Which road a change takes: at once (the reply is the commit), or prepared, where the change
    // waits for the states of the plug-ins it affects or, affecting none, is committed by the
    // prepared change at once.
    void theRoadOfAChange_data()
    {
        QTest::addColumn<bool>("audioRunning");
        QTest::addColumn<bool>("pluginReady");
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<int>("road");
        const QByteArray removal = R"({"action": "channel.remove", "id": "channel-system"})";
        const QByteArray switchOff =
            R"({"action": "effect.update", "id": "plug-live", "ownerId": "mix-live", "ownerType": "mix", "patch": {"enabled": false}})";
        QTest::newRow("removal, audio idle") << false << false << removal << kAtOnce;
        QTest::newRow("removal, audio running") << true << false << removal << kWaits;
        QTest::newRow("switch of a ready plug-in, audio running") << true << true << switchOff << kAtOnce;
        QTest::newRow("switch of a busy plug-in, audio running") << true << false << switchOff << kPreparedAtOnce;
        QTest::newRow("switch of a busy plug-in, audio idle") << false << false << switchOff << kAtOnce;
    }

    void theRoadOfAChange()
    {
        QFETCH(bool, audioRunning);
        QFETCH(bool, pluginReady);
        QFETCH(QByteArray, arguments);
        QFETCH(int, road);
        PatchBench &b = bench();
        PluginInstance &live = b.instances().at("plug-live");
        live.control = std::make_shared<PluginControl>();
        live.control->plugin = live.plugin;
        live.editorState = QJsonObject{{"editorOpen", false}};
        if (!pluginReady)
            live.control->busy = true;
        b.runtime().setAudioRunning(audioRunning);
        const quint64 revision = b.runtime().sessionRevision();
        const QJsonObject request = QJsonDocument::fromJson(arguments).object();

        const QJsonObject reply = b.runtime().dispatchControlCommand("sessionEdit", request, false);
        if (road == kWaits) {
            QVERIFY2(reply.contains("pendingPluginCapture"), text(reply));
            QCOMPARE(reply.value("ok"), QJsonValue(true));
            QVERIFY(b.runtime().preparedChanges().transaction);
            QCOMPARE(b.runtime().sessionRevision(), revision);
            return;
        }
        QVERIFY2(reply.value("ok").toBool(), text(reply));
        QVERIFY(!b.runtime().preparedChanges().transaction);
        QCOMPARE(reply.value("sessionRevision"), QJsonValue(double(revision + 1)));
        QCOMPARE(reply.value("document").toObject(), b.runtime().sessionDocument());
        // Only the prepared change's commit names the state revision it pushed.
        QCOMPARE(reply.contains("committedRevision"), road == kPreparedAtOnce);
        QVERIFY(b.history().canUndo());
    }

    // A failure of the panel scene after the rebuild made the document current keeps it current,
    // undoable; the reply carries the failure and the document now in force.
    void aFailureAfterTheRebuildKeepsTheDocument()
    {
        PatchBench &b = bench();
        // The session in force cannot give a panel; it was installed without re-deriving one.
        QJsonObject unreadable = b.runtime().sessionDocument();
        fixture::makePanelUnreadable(unreadable);
        QString installError;
        QVERIFY2(b.runtime().applySessionGraph(unreadable, installError), qPrintable(installError));
        const QJsonObject before = b.runtime().sessionDocument();
        const quint64 revision = b.runtime().sessionRevision();
        const QJsonObject reply =
            b.runtime().dispatchControlCommand("sessionEdit", QJsonObject{{"action", "send.remove"}, {"id", "send-music-live"}}, false);
        QCOMPARE(reply, (QJsonObject{{"ok", false},
                                     {"error", fixture::kUnreadablePanelError},
                                     {"schemaVersion", 5},
                                     {"sessionRevision", double(revision + 1)},
                                     {"document", b.runtime().sessionDocument()}}));
        QVERIFY(b.runtime().sessionDocument() != before);
        QCOMPARE(*b.history().top(SessionUndoHistory::Direction::Undo), before);
    }
};

} // namespace test_session_patch

QTEST_GUILESS_MAIN(test_session_patch::TestSessionPatch)
#include "test_session_patch.moc"
