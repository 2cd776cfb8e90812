// The dispatcher: one table of (engine state, operation) -> reply through the gates in their order,
// the operation table's routing, and the monitor mute takeover after every dispatch.

#include "apps/engine/runtime/runtime.h"
#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/state_save/state_save_state.h"
#include "fixtures/engine_seam_fakes.h"
#include "fixtures/isolated_settings.h"
#include "platform/host/local_socket.h"
#include "apps/engine/control/control_test_client.h"

#include <QTemporaryDir>
#include <QJsonDocument>
#include <QTest>

namespace test_runtime_dispatch {

using namespace zolv::engine;

namespace {

// Each value names a condition that enter() leaves a fresh Runtime in before the tested operation
// is dispatched. Most are flags set on a fake once the inventory is in. Two differ:
// InventoryPending is a Runtime asked without waiting for its inventory, and RoutingUnverified
// comes from a settings value written before the Runtime is built.
enum class State {
    InventoryPending,
    Ready,
    ImportStaged,
    RecoveryArmed,
    WakeCarryingStates,
    WakeWithoutStates,
    Engaged,
    EngagedWithImport,
    LifecycleBusy,
    RoutingUnverified,
    SceneStoreRunning,
    CaptureCommitting,
};

// The refusal expected once enter() has stored "TRUE" under devices/routingInitializedV1. The
// "routing unverified" rows compare it word for word, so a change of the Runtime's text has to be
// made here too.
const QString kBadMarker = QStringLiteral("保存的设备初始化标记无效，已保留原配置");
// Expected for a start whose mode is "Shared" with a capital S. It carries no code, so a busy or
// pending refusal cannot be mistaken for it.
const QJsonObject kRoutingRefusal{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("未知音频模式")}};
// The canned answer of both the tuning and the plug-in fake. No other expected reply has a
// "family" key, so an equal answer proves that a family handler was reached. It does not tell
// which of the two; familiesGoToTheirHandlersWithTheirNames checks that through the recorded
// names.
const QJsonObject kFamilyReply{{QStringLiteral("ok"), true}, {QStringLiteral("family"), true}};

// Replies are compared as whole objects, so the "error" key has to be there on success as well:
// result(true, QString()) expects an empty error, and a reply without the key would not be equal.
QJsonObject result(bool ok, const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), ok}, {QStringLiteral("error"), error}};
}

// A refusal that a client can tell apart by its code. The "code" key is part of the comparison, so
// the same text without a code is a different reply.
QJsonObject coded(const QString &code, const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("code"), code}, {QStringLiteral("error"), error}};
}

// For an operation that the table knows but nothing serves yet. The code sets it apart from
// unknown(), and also from startWithoutDeviceWork(), whose text has the same form but no code.
QJsonObject notAvailable(const QString &op)
{
    return coded(QStringLiteral("not_available"), QStringLiteral("此功能尚未提供：") + op);
}

// The name is repeated exactly as it was sent, case and spaces included, and there is no code.
// "PluginScan" therefore has to come back as "PluginScan".
QJsonObject unknown(const QString &op)
{
    return result(false, QStringLiteral("不支持的操作：") + op);
}

QJsonObject inventoryPending()
{
    return coded(QStringLiteral("device_inventory_pending"), QStringLiteral("正在发现音频设备，请等待完整设备信息后重试"));
}

// Several gates share the lifecycle_busy code, so the error text is what shows which of them
// answered: the wake, the transition and the configuration-work rows each pass a different one.
QJsonObject busy(const QString &error)
{
    return coded(QStringLiteral("lifecycle_busy"), error);
}

// The value is true in each use, so rows built with it differ in the path alone, which is what the
// "set" gates decide on.
QJsonObject setOf(const QString &path)
{
    return QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("value"), true}};
}

// A shutdown stores the scene in the background first: its reply names the capture (the first
// number the operation counter gives out) and its acknowledgement follows.
QJsonObject shutdownCapturing()
{
    // The number 1 holds for a Runtime that has given out no number before, which is why enter()
    // builds a new one for each row. After a staged import the same shutdown answers 2.
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("pendingPluginCapture"), 1}};
}

// Stands for the lifecycle handler's acceptance ("ok" and "accepted" true, its identifiers vary).
QJsonObject lifecycleAccepted()
{
    // A marker, not a literal reply: gates() recognises it by equality and then checks "ok" and
    // "accepted" alone. Each such marker must stay different from the others and from the literal
    // replies, or a row would be checked by the wrong branch.
    return QJsonObject{{QStringLiteral("accepted"), true}};
}

// Stands for the session snapshot ("ok" true, "schemaVersion" 5 and the document in force).
QJsonObject snapshotReply()
{
    return QJsonObject{{QStringLiteral("schemaVersion"), 5}};
}

// Stands for the device listing ("ok" true with the inventory in force and the discovery's status).
QJsonObject devicesReply()
{
    return QJsonObject{{QStringLiteral("deviceDiscovery"), true}};
}

// Stands for the capture's second run ("ok" true with the document in force and the routing).
QJsonObject captureReply()
{
    return QJsonObject{{QStringLiteral("workspaceRouting"), true}};
}

// The scene save after the capture: stored, with the revision the scenes hold.
QJsonObject sceneSaved()
{
    // Compared in full, revision included. The number fits a save that is the first operation on a
    // fresh Runtime, as in gates() and in the re-entry test.
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("error"), QString()}, {QStringLiteral("committedRevision"), 1}};
}

// "set" of the emergency flag: no settings path reaches it ("panic" and "resume" do).
QJsonObject emergencyPathRefused()
{
    // This text comes from behind the gates. A row that expects it shows that the gate let the
    // safety path through, since a stopped "set" would carry the gate's own refusal.
    return result(false, QStringLiteral("未知参数：emergency"));
}

// A start with a device-work seam in place of the Runtime's own: its handler answers.
QJsonObject startWithoutDeviceWork()
{
    return result(false, QStringLiteral("此功能尚未提供：start"));
}

} // namespace

// Each test builds a Runtime over fakes with enter(), dispatches operations and compares the
// replies, then looks at what the fakes recorded. gates() runs the table of states and operations;
// the other tests follow effects that a reply alone does not show, such as a cancelled import, a
// kept wake snapshot or a second run.
class TestRuntimeDispatch : public QObject
{
    Q_OBJECT

private:
    // Parent of the settings directories. It is declared first and so destroyed last, after the
    // Runtime and the directories inside it.
    QTemporaryDir m_directory;
    // Replaced by every enter(), so a value saved in one row is not read by the next.
    std::unique_ptr<QTemporaryDir> m_settingsDirectory;
    // A plain view of what m_ownedFakes owns, valid until the next enter() replaces the fakes. The
    // tests steer the Runtime and read its calls through it after take() has handed the seams
    // over.
    fixture::SeamFakes *m_fakes = nullptr;
    std::unique_ptr<fixture::SeamFakes> m_ownedFakes;
    // Declared after the fakes and the directories, so that it is destroyed before them; enter()
    // and cleanup() keep the same order by hand.
    std::unique_ptr<Runtime> m_runtime;
    // Set by stagePendingImport() alone, and kept as a member because the import belongs to this
    // connection and has to outlive the helper that made it.
    std::unique_ptr<ControlTestClient> m_client;

    // A Runtime in the given state, its inventory confirmed unless the state says otherwise.
    void enter(State state)
    {
        // The old client and Runtime go before anything they use is replaced: the next assignment
        // deletes the previous settings directory, and the fakes are exchanged further down.
        m_client.reset();
        m_runtime.reset();
        // QTemporaryDir replaces the XXXXXX with characters of its own, which gives each call a
        // new, empty directory under m_directory.
        m_settingsDirectory = std::make_unique<QTemporaryDir>(m_directory.path() + QStringLiteral("/settings-XXXXXX"));
        // Has to come before the stored marker below and before the Runtime is built, so that both
        // use this directory's settings.
        fixture::isolateSettingsIn(m_settingsDirectory->path());
        if (state == State::RoutingUnverified) {
            // The settings object ends with this block, and its destructor writes the value out.
            // The marker is thus stored before the Runtime is constructed.
            QSettings stored(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
            stored.setValue(QStringLiteral("devices/routingInitializedV1"), QStringLiteral("TRUE"));
        }
        m_ownedFakes = std::make_unique<fixture::SeamFakes>();
        m_fakes = m_ownedFakes.get();
        m_runtime = std::make_unique<Runtime>(nullptr, true, m_fakes->take());
        // A shutdown ends in a quit request. The empty handler takes it, so the test process goes
        // on to its next row.
        m_runtime->setQuitHandler([](int) {});
        // The wait runs the event loop until the inventory is in. The pending state skips it, and
        // the operation then meets the Runtime as it was constructed.
        if (state != State::InventoryPending)
            QTRY_VERIFY(m_runtime->inventoryReady());

        m_fakes->tuning->calls.reply = kFamilyReply;
        m_fakes->plugins->calls.reply = kFamilyReply;
        // The state is set last, after the inventory wait, so the start-up above runs without the
        // flags and snapshots set here.
        switch (state) {
        case State::ImportStaged: stagePendingImport(); break;
        case State::RecoveryArmed: m_fakes->deviceWork->recoveryArmed = true; break;
        case State::WakeCarryingStates:
            // One plug-in state is enough to make the snapshot worth keeping: a later stop clears
            // restartAudio and leaves the state in place. The variant below has no states, and
            // there a panic drops the whole snapshot.
            m_runtime->holdWakeSnapshot(WakeSnapshot{.sessionPrepared = false, .restartAudio = true, .pluginStates = QJsonObject{{QStringLiteral("plugin-1"), 1}}});
            break;
        case State::WakeWithoutStates: m_runtime->holdWakeSnapshot(WakeSnapshot{.sessionPrepared = true, .restartAudio = true}); break;
        case State::Engaged: m_fakes->deviceWork->engaged = true; break;
        case State::EngagedWithImport:
            // The order matters: staging the import ends by setting engaged to false, so the flag
            // has to be raised after it. The other way round this state would be the same as
            // ImportStaged.
            stagePendingImport();
            m_fakes->deviceWork->engaged = true;
            break;
        case State::LifecycleBusy: m_fakes->deviceWork->busy = true; break;
        case State::SceneStoreRunning: m_fakes->commits->sceneStoreRunning = true; break;
        case State::CaptureCommitting: m_fakes->commits->captureCommitting = true; break;
        // Nothing is left to set for these three: they were decided by the skipped wait, by the
        // defaults, or by the marker stored before the construction.
        case State::InventoryPending:
        case State::Ready:
        case State::RoutingUnverified: break;
        }
    }

    // Calls the dispatcher directly, so the returned object is its own answer, with no socket or
    // message id around it. gateRefusalsOverTheControlSocket covers the way through a client.
    QJsonObject dispatch(const QString &op, const QJsonObject &args = {})
    {
        return m_runtime->dispatchControlCommand(op, args, false);
    }

    // An import of the current document that waits for the stop it made: its retirement keeps the
    // audio side engaged until the test lets go. The tick stays still, so the import stays staged.
    void stagePendingImport()
    {
        // An import belongs to a connected client.
        static int sockets = 0;
        // The counter is static and goes on over all calls, so each staging listens under a name
        // of its own: dispatch-import-1, then dispatch-import-2.
        // safetyOperationsCancelAStagedImport alone stages four imports.
        const QString name = QStringLiteral("dispatch-import-%1").arg(++sockets);
        QString path;
        QString error;
        QVERIFY(zolv::platform::host::localSocketPath(name, &path, &error));
        QVERIFY(m_runtime->listenControlSocket(name));
        m_client = std::make_unique<ControlTestClient>();
        QVERIFY(m_client->connectTo(path));
        // The client's connect can succeed before the Runtime has taken the connection in. Without
        // this wait the import could be dispatched while controlClient() is still null.
        QVERIFY(ControlTestClient::spinUntil([&] { return m_runtime->controlClient() != nullptr; }));
        // timer() hands out a const reference, hence the cast. A tick that still ran could carry
        // the import on and leave the row with nothing staged.
        const_cast<QTimer &>(m_runtime->timer(RuntimeTimer::PeriodicTick)).stop();
        // The import stops the audio first. This hook makes the fake look engaged from that stop
        // on, so the import finds its stop unfinished and has to wait.
        m_fakes->deviceWork->onStopAudio = [this] { m_fakes->deviceWork->engaged = true; };
        // The Runtime's own document is sent back to it, so the content gives no ground for a
        // refusal and the wait for the stop is what decides the reply.
        const QJsonObject reply = dispatch(QStringLiteral("workspaceImport"),
                                           QJsonObject{{QStringLiteral("session"), m_runtime->sessionDocument()}});
        // The key is present when the import has been staged; a refusal or an import applied at
        // once would fail here and show its reply.
        QVERIFY2(reply.contains(QStringLiteral("pendingWorkspaceImport")), QJsonDocument(reply).toJson());
        // The hook goes and the flag is lowered, so that the row meets the import gate and not the
        // transition gate, and a later stop does not raise the flag again.
        m_fakes->deviceWork->onStopAudio = nullptr;
        m_fakes->deviceWork->engaged = false;
        // Lowering the flag must not have finished the import: with the tick stopped it is still
        // there for the row.
        QVERIFY(m_runtime->workspaceImport());
    }

private slots:
    // Runs after each test and each data row. The Runtime ends here while its fakes and settings
    // directory still exist; those are replaced by the next enter().
    void cleanup()
    {
        m_runtime.reset();
    }

    // The rows are grouped by state. Most groups pair operations that the gate refuses with
    // operations that pass it, so a gate that became too strict fails as surely as one that became
    // too loose.
    void gates_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QJsonObject>("reply");
        // Dispatches in all: 2 when the operation ran again after the capture gate.
        QTest::addColumn<int>("dispatches");

        // The arguments are left empty on purpose of the order: on a ready Runtime an empty
        // "sessionBind" is refused for its arguments, so the pending reply here shows that the
        // gate is asked before the handler.
        for (const char *op : {"start", "audioRecover", "sessionBind", "sessionUnbind", "monitorSelect", "sourceInputBind",
                               "sourceInputUnbind", "previewSelect", "workspaceImport", "windowsSystemRouteStart"})
            QTest::addRow("inventory pending: %s", op) << State::InventoryPending << QString::fromLatin1(op) << QJsonObject()
                                                       << inventoryPending() << 1;
        // The operations that need no complete inventory: a stop has to work at any time, and the
        // listing and the snapshot answer with what is there.
        QTest::newRow("inventory pending: stop passes") << State::InventoryPending << "stop" << QJsonObject() << lifecycleAccepted() << 1;
        QTest::newRow("inventory pending: devices passes") << State::InventoryPending << "devices" << QJsonObject() << devicesReply() << 1;
        QTest::newRow("inventory pending: snapshot passes") << State::InventoryPending << "sessionSnapshot" << QJsonObject()
                                                            << snapshotReply() << 1;

        // Without the gate the empty "sessionEdit" below would be refused for its missing action,
        // so this text shows that the import gate comes first.
        const QJsonObject importing = result(false, QStringLiteral("工作区正在导入，请等待事务完成"));
        QTest::newRow("import: edit refused") << State::ImportStaged << "sessionEdit" << QJsonObject() << importing << 1;
        QTest::newRow("import: routing resume refused") << State::ImportStaged << "routingResume" << QJsonObject() << importing << 1;
        QTest::newRow("import: snapshot answered") << State::ImportStaged << "sessionSnapshot" << QJsonObject() << snapshotReply() << 1;
        // The reply shows that the stop was accepted; that the import is gone afterwards is
        // checked in safetyOperationsCancelAStagedImport.
        QTest::newRow("import: stop cancels it") << State::ImportStaged << "stop" << QJsonObject() << lifecycleAccepted() << 1;
        QTest::newRow("import: panic cancels it") << State::ImportStaged << "panic" << QJsonObject() << lifecycleAccepted() << 1;
        // The import took the first number of the shared request counter.
        QTest::newRow("import: shutdown cancels it") << State::ImportStaged << "shutdown" << QJsonObject()
                                                     << QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("pendingPluginCapture"), 2}} << 1;
        // "set" is judged by its path: "emergency" counts as a safety operation and reaches the
        // settings, which refuse it in their own words, while "monitor.master" in the next row is
        // held back by the import.
        QTest::newRow("import: safety set cancels it") << State::ImportStaged << "set" << setOf("emergency") << emergencyPathRefused() << 1;
        QTest::newRow("import: other set refused") << State::ImportStaged << "set" << setOf("monitor.master") << importing << 1;

        QTest::newRow("recovery: start goes on") << State::RecoveryArmed << "start" << QJsonObject() << startWithoutDeviceWork() << 1;
        QTest::newRow("recovery: devices goes on") << State::RecoveryArmed << "devices" << QJsonObject() << devicesReply() << 1;

        // Both kinds of wake snapshot hold back a new start or recovery, with or without plug-in
        // states. Stop, shutdown and the listing go on.
        const QJsonObject waking = busy(QStringLiteral("音频准备或清理尚未完成，请等待确认"));
        QTest::newRow("wake: start busy") << State::WakeCarryingStates << "start" << QJsonObject() << waking << 1;
        QTest::newRow("wake: recover busy") << State::WakeWithoutStates << "audioRecover" << QJsonObject() << waking << 1;
        QTest::newRow("wake: stop goes on") << State::WakeCarryingStates << "stop" << QJsonObject() << lifecycleAccepted() << 1;
        QTest::newRow("wake: shutdown saves states") << State::WakeCarryingStates << "shutdown" << QJsonObject() << shutdownCapturing() << 1;
        QTest::newRow("wake: other goes on") << State::WakeCarryingStates << "devices" << QJsonObject() << devicesReply() << 1;

        const QJsonObject transition = busy(QStringLiteral("休眠后的插件状态仍在保存或恢复，请等待完成后启动音频"));
        // The exemption is for exactly {"mode": "off"}. The next row adds a key "x" to the same
        // mode and is refused as busy.
        QTest::newRow("engaged: compare off") << State::Engaged << "tuningCompare" << QJsonObject{{QStringLiteral("mode"), QStringLiteral("off")}}
                                              << kFamilyReply << 1;
        QTest::newRow("engaged: compare off with more") << State::Engaged << "tuningCompare"
                                                        << QJsonObject{{QStringLiteral("mode"), QStringLiteral("off")}, {QStringLiteral("x"), 1}}
                                                        << transition << 1;
        QTest::newRow("engaged: stop") << State::Engaged << "stop" << QJsonObject() << lifecycleAccepted() << 1;
        QTest::newRow("engaged: panic") << State::Engaged << "panic" << QJsonObject() << lifecycleAccepted() << 1;
        // Passes like stop and panic but answers with a plain success, without the "accepted" of
        // the lifecycle handler.
        QTest::newRow("engaged: route stop") << State::Engaged << "windowsSystemRouteStop" << QJsonObject()
                                             << result(true, QString()) << 1;
        QTest::newRow("engaged: devices busy") << State::Engaged << "devices" << QJsonObject() << transition << 1;
        // A safety path alone does not pass while audio is engaged. The next row sends the same
        // "micMuted" with an import staged as well, and there it is carried out.
        QTest::newRow("engaged: safety set busy") << State::Engaged << "set" << setOf("micMuted") << transition << 1;
        QTest::newRow("engaged: safety set during import") << State::EngagedWithImport << "set" << setOf("micMuted")
                                                           << QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("error"), QString()}} << 1;
        QTest::newRow("engaged: start busy") << State::Engaged << "start" << QJsonObject() << transition << 1;

        QTest::newRow("busy: start") << State::LifecycleBusy << "start" << QJsonObject()
                                     << busy(QStringLiteral("音频配置工作尚未完成，请等待确认")) << 1;
        QTest::newRow("busy: stop") << State::LifecycleBusy << "stop" << QJsonObject() << lifecycleAccepted() << 1;
        // The inventory is ready and nothing is busy, so the start gets as far as the check of its
        // mode. That check answers before the handler, which would say that start is not
        // available.
        QTest::newRow("start routing refuses") << State::Ready << "start" << QJsonObject{{QStringLiteral("mode"), QStringLiteral("Shared")}}
                                               << kRoutingRefusal << 1;

        // These operations depend on a verified device configuration. With empty arguments, the
        // marker's text again shows that the gate precedes each handler's own check.
        for (const char *op : {"start", "monitorSelect", "sessionBind", "sessionUnbind", "sourceInputBind", "sourceInputUnbind",
                               "previewSelect", "sceneSave", "scene", "sceneReset"})
            QTest::addRow("routing unverified: %s", op) << State::RoutingUnverified << QString::fromLatin1(op) << QJsonObject()
                                                        << result(false, kBadMarker) << 1;
        // The exit is not held up by the bad marker: it is accepted at once with stateSaved false
        // and a warning, and the reply names no capture to wait for.
        QJsonObject unverifiedShutdown = result(true, QString());
        unverifiedShutdown.insert(QStringLiteral("accepted"), true);
        unverifiedShutdown.insert(QStringLiteral("stateSaved"), false);
        unverifiedShutdown.insert(QStringLiteral("warning"), QStringLiteral("退出继续；设备配置未通过验证，未保存新的插件状态，保留最近确认状态"));
        QTest::newRow("routing unverified: shutdown") << State::RoutingUnverified << "shutdown" << QJsonObject() << unverifiedShutdown << 1;
        QTest::newRow("routing unverified: devices") << State::RoutingUnverified << "devices" << QJsonObject() << devicesReply() << 1;

        const QJsonObject storing = result(false, QStringLiteral("场景后台保存尚未完成，请等待后再切换或重置"));
        QTest::newRow("scene store: scene") << State::SceneStoreRunning << "scene" << QJsonObject() << storing << 1;
        QTest::newRow("scene store: reset") << State::SceneStoreRunning << "sceneReset" << QJsonObject() << storing << 1;
        // The state save itself refuses a second save while a store runs.
        QTest::newRow("scene store: save refused") << State::SceneStoreRunning << "sceneSave" << QJsonObject()
                                                   << result(false, QStringLiteral("插件状态保存尚未完成，请勿重复保存")) << 1;

        // Every operation listed here is refused while a captured scene is being committed. The
        // listing and the safety "set" below pass.
        const QJsonObject committing = result(false, QStringLiteral("正在提交已捕获的场景，请等待保存确认"));
        for (const char *op : {"sessionEdit", "sessionCommit", "sourceTransfer", "sessionUndo", "sessionRedo", "preset", "sceneReset",
                               "voicePatch", "copyVoice", "effectProposal", "effectAB", "tuningReset"})
            QTest::addRow("committing: %s", op) << State::CaptureCommitting << QString::fromLatin1(op) << QJsonObject() << committing << 1;
        QTest::newRow("committing: other set") << State::CaptureCommitting << "set" << setOf("live.master") << committing << 1;
        QTest::newRow("committing: safety set") << State::CaptureCommitting << "set" << setOf("emergency") << emergencyPathRefused() << 1;
        QTest::newRow("committing: devices") << State::CaptureCommitting << "devices" << QJsonObject() << devicesReply() << 1;

        QTest::newRow("shutdown stores first") << State::Ready << "shutdown" << QJsonObject() << shutdownCapturing() << 1;
        // The count of 2 is the outer dispatch and the replay after the capture gate. The shutdown
        // above stays at 1, because its reply goes out before the store has finished.
        QTest::newRow("save runs again") << State::Ready << "sceneSave" << QJsonObject() << sceneSaved() << 2;
        QTest::newRow("capture runs again") << State::Ready << "sessionCapture" << QJsonObject() << captureReply() << 2;

        // The plug-in and tuning rows match by prefix and by case: "tuningAnything" and the bare
        // "plugin" reach a handler, "PluginScan" does not. "effect" is no such prefix, so
        // "effectWhatever" is unknown.
        QTest::newRow("plugin family") << State::Ready << "pluginScan" << QJsonObject() << kFamilyReply << 1;
        QTest::newRow("plugin needs its case") << State::Ready << "PluginScan" << QJsonObject() << unknown("PluginScan") << 1;
        QTest::newRow("tuning family") << State::Ready << "tuningAnything" << QJsonObject() << kFamilyReply << 1;
        QTest::newRow("bare plugin prefix") << State::Ready << "plugin" << QJsonObject() << kFamilyReply << 1;
        QTest::newRow("unknown") << State::Ready << "frobnicate" << QJsonObject() << unknown("frobnicate") << 1;
        QTest::newRow("unknown effect name") << State::Ready << "effectWhatever" << QJsonObject() << unknown("effectWhatever") << 1;
        // The version is looked at first and selects the refusal: 5 asks for a complete session, 4
        // for the monitor and live buses.
        QTest::newRow("version 5 preset") << State::Ready << "preset" << QJsonObject{{QStringLiteral("version"), 5}}
                                          << result(false, QStringLiteral("第 5 版预设需要完整 session")) << 1;
        QTest::newRow("version 4 preset") << State::Ready << "preset" << QJsonObject{{QStringLiteral("version"), 4}}
                                          << result(false, QStringLiteral("预设必须为版本 4 并包含监听/直播总线")) << 1;
    }

    void gates()
    {
        QFETCH(State, state);
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(QJsonObject, reply);
        QFETCH(int, dispatches);
        enter(state);
        // Read after enter(), because staging an import dispatches an operation of its own, which
        // would otherwise be counted with the row's.
        const int syncsBefore = m_fakes->externalSources->monitorMuteSyncs;
        const QJsonObject answer = dispatch(op, args);
        // The marker replies are recognised first and built from the Runtime's present document,
        // inventory or revision, read after the dispatch. A reply that is no marker is compared
        // literally at the end.
        if (reply == lifecycleAccepted())
            QVERIFY2(answer.value(QStringLiteral("ok")).toBool() && answer.value(QStringLiteral("accepted")).toBool(),
                     QJsonDocument(answer).toJson());
        else if (reply == devicesReply())
            QCOMPARE(answer, (QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("devices"), m_runtime->deviceInventory()},
                                          {QStringLiteral("deviceDiscovery"), m_runtime->deviceDiscoveryStatus()}}));
        else if (reply == captureReply())
            // A capture that ran at once also names the state revision it pushed.
            QCOMPARE(answer, (QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("session"), m_runtime->sessionDocument()},
                                          {QStringLiteral("workspaceRouting"), m_runtime->routingConfigurationJson()},
                                          {QStringLiteral("committedRevision"), double(m_runtime->stateRevision())}}));
        else if (reply == snapshotReply())
            QCOMPARE(answer, (QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("schemaVersion"), 5},
                                          {QStringLiteral("document"), m_runtime->sessionDocument()}}));
        else
            QCOMPARE(answer, reply);
        // Each run of the dispatcher ends with one mute sync, refused operations included, so the
        // difference counts the runs: 1 for a refusal, 2 for "sceneSave".
        QCOMPARE(m_fakes->externalSources->monitorMuteSyncs - syncsBefore, dispatches);
        // The store task opens the settings by name: it must end before the next row moves them.
        QTRY_VERIFY_WITH_TIMEOUT(!m_runtime->stateSaves().sceneStoreRunning(), 20000);
    }

    // One Runtime serves the whole sequence, so its order counts: the operations that need an
    // undisturbed engine come first, and the shutdown stands near the end because it begins the
    // exit.
    void everyOperationOfTheTableReachesItsRow()
    {
        enter(State::Ready);
        const QStringList handlersNotBuilt{
            "resourceCancel", "resourceInstall", "resourceRetry", "resourceImport",
            "resourceRemove", "obsConnect", "obsDisconnect", "obsRefresh", "sourceAttach",
            "sourceSelect", "sourceDetach", "externalSources",
            "externalStart", "systemStart", "externalStop", "systemStop"};
        // The name is passed as the failure message, since a loop would otherwise not show which
        // operation failed.
        for (const QString &op : handlersNotBuilt)
            QVERIFY2(dispatch(op) == notAvailable(op), qPrintable(op));
        // "effectPrepare" is the sound-effect seam's: not available while it loads no clips, else its answer.
        const QJsonObject prepare{{"id", 2}, {"path", "/tmp/clip.wav"}};
        // With prepareReply unset the fake stands for a seam that loads no clips. The call still
        // reaches it, which is why the list of prepared requests checked below holds the same
        // object twice.
        QCOMPARE(dispatch(QStringLiteral("effectPrepare"), prepare), notAvailable(QStringLiteral("effectPrepare")));
        m_fakes->soundEffects->prepareReply = result(true, QString());
        QCOMPARE(dispatch(QStringLiteral("effectPrepare"), prepare), result(true, QString()));
        QCOMPARE(m_fakes->soundEffects->prepared, (QList<QJsonObject>{prepare, prepare}));
        m_fakes->soundEffects->prepareReply.reset();
        // The sound board's play and stops answer themselves.
        QCOMPARE(dispatch(QStringLiteral("effectStop")), result(false, QStringLiteral("音效停止标识无效")));
        QCOMPARE(dispatch(QStringLiteral("effectsStop")), result(true, QString()));
        // The reply may succeed or fail; the missing code shows that it is neither a not_available
        // nor a busy refusal.
        QVERIFY(dispatch(QStringLiteral("effect")).value(QStringLiteral("code")).isUndefined());
        // The settings, binding, preview and inspection rows refuse empty arguments in their own words.
        const QList<QPair<const char *, const char *>> refusals{
            {"monitorCopyPolicy", "请选择保护本机监听或明确允许重复监听"}, {"previewGain", "耳机衰减需为 -60 至 0 dB 或静音"},
            {"previewMute", "耳机静音开关无效"}, {"effectInspect", "效果器实例不存在或检查参数无效"},
            {"effectAudition", "试听参数无效"}, {"duckInspect", "闪避混音或目标发送不存在"},
            {"effectProposal", "对象缺少必需字段"},
            {"effectAB", "A/B 比较需要现有实例和 A 或 B 状态"}, {"audioMode", "请选择共享或独占低延迟模式"},
            {"sourceTransfer", "转移需要音源和唯一目标通道；不接受完整配置"},
            {"previewSelect", "监听选择参数无效"}, {"sessionBind", "输出绑定参数无效"}, {"sessionUnbind", "移除输出需要绑定标识"},
            {"monitorSelect", "监听选择参数无效"}, {"sourceInputBind", "请选择物理音源"}, {"sourceInputUnbind", "请选择物理音源"},
            {"set", "未知参数："}, {"voicePatch", "处理参数需要 monitor/live 目标和非空 values"},
            {"copyVoice", "处理链复制需要不同的 monitor/live 来源和目标"}, {"preset", "预设必须为版本 4 并包含监听/直播总线"},
            {"scene", "未知场景，未改变任何参数"}, {"windowsSystemRouteStart", "请明确选择独立的系统声音输入设备"}};
        // The comparison covers the whole reply, so a code or any further key would fail it. "set"
        // got no path, so its text ends right after the colon.
        for (const auto &[op, refusal] : refusals)
            QCOMPARE(dispatch(QString::fromLatin1(op)), result(false, QString::fromUtf8(refusal)));
        QCOMPARE(dispatch(QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")), QJsonValue(m_runtime->sessionDocument()));
        // The device listing, the capture's run, the scene save and the reset answer from their handlers.
        for (const QString &op : {QStringLiteral("devices"), QStringLiteral("sessionCapture"), QStringLiteral("sceneSave"),
                                  QStringLiteral("sceneReset")})
            QVERIFY2(dispatch(op).value(QStringLiteral("ok")).toBool(), qPrintable(op));
        // The history steps answer from an empty history.
        for (const QString &op : {QStringLiteral("sessionUndo"), QStringLiteral("sessionRedo")})
            QCOMPARE(dispatch(op), result(false, QStringLiteral("没有可恢复的编辑")));
        // The session edit rows answer from their handler.
        QCOMPARE(dispatch(QStringLiteral("sessionEdit")), result(false, QStringLiteral("矩阵操作需要 action")));
        QCOMPARE(dispatch(QStringLiteral("sessionCommit")), result(false, QStringLiteral("图提交需要版本 5 和完整 document")));
        // The lifecycle rows answer from their handler.
        QCOMPARE(dispatch(QStringLiteral("start")), startWithoutDeviceWork());
        // The refusal speaks of the device route and not of a missing feature, which shows that
        // the recovery has its own handler even where start has none.
        QCOMPARE(dispatch(QStringLiteral("audioRecover")), result(false, QStringLiteral("恢复音频需要明确的手动设备路由。")));
        for (const QString &op : {QStringLiteral("stop"), QStringLiteral("panic")})
            QVERIFY2(dispatch(op).value(QStringLiteral("accepted")).toBool(), qPrintable(op));
        QCOMPARE(dispatch(QStringLiteral("resume")).value(QStringLiteral("ok")), QJsonValue(true));
        // The exit stores the scene first; its answer follows the store.
        QCOMPARE(dispatch(QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        // The store runs in the background, hence the long limit. First the capture has to be
        // gone, then the Runtime has to be draining for its quit.
        QTRY_VERIFY_WITH_TIMEOUT(!m_runtime->preparedChanges().capture, 20000);
        QTRY_VERIFY(m_runtime->isDrainingForQuit());
        // Once the external sources build them, the application source operations answer there.
        m_fakes->externalSources->sourceCommandReply = result(true, QString());
        // The same three names were not available earlier in this test, while sourceCommandReply
        // was unset. They are answered although the exit has begun, and the fake must have
        // recorded them in this order.
        for (const QString &op : {QStringLiteral("sourceAttach"), QStringLiteral("sourceSelect"), QStringLiteral("sourceDetach")})
            QCOMPARE(dispatch(op), result(true, QString()));
        QCOMPARE(m_fakes->externalSources->sourceCommands,
                 (QStringList{QStringLiteral("sourceAttach"), QStringLiteral("sourceSelect"), QStringLiteral("sourceDetach")}));
        // Names are compared exactly: another case, a trailing space or an all-lower-case spelling
        // makes an operation unknown.
        for (const QString &op : {QStringLiteral("Start"), QStringLiteral("start "), QStringLiteral(""), QStringLiteral("sessionsnapshot")})
            QVERIFY2(dispatch(op) == unknown(op), qPrintable(op));
        // None of the operations above may have strayed into the two families, whose handlers
        // would have recorded the name.
        QVERIFY(m_fakes->plugins->calls.ops.isEmpty());
        QVERIFY(m_fakes->tuning->calls.ops.isEmpty());
    }

    // Both fakes give the same reply, so the recorded names are the evidence: the full name
    // arrives, prefix included, in the order sent and at the right handler.
    void familiesGoToTheirHandlersWithTheirNames()
    {
        enter(State::Ready);
        dispatch(QStringLiteral("pluginScan"));
        dispatch(QStringLiteral("pluginParameter"));
        dispatch(QStringLiteral("tuningCompare"));
        QCOMPARE(m_fakes->plugins->calls.ops, (QStringList{QStringLiteral("pluginScan"), QStringLiteral("pluginParameter")}));
        QCOMPARE(m_fakes->tuning->calls.ops, QStringList{QStringLiteral("tuningCompare")});
    }

    void effectNamesHaveTheirKeysCheckedBeforeTheLaterRows()
    {
        enter(State::Ready);
        QCOMPARE(dispatch(QStringLiteral("effectStop")), result(false, QStringLiteral("音效停止标识无效")));
        // Earlier rows answer before the check is reached.
        QCOMPARE(dispatch(QStringLiteral("effectInspect")), result(false, QStringLiteral("效果器实例不存在或检查参数无效")));
        // The list holds "effectStop" alone: "effectInspect" was answered by an earlier row and
        // never came to the check.
        QCOMPARE(m_fakes->soundEffects->checkedOps, QStringList{QStringLiteral("effectStop")});
        const QJsonObject refusal = result(false, QStringLiteral("不支持的音效参数：x"));
        // The fake now refuses each check. The dispatcher has to return that object unchanged and
        // not go on to play the effect.
        m_fakes->soundEffects->refusal = refusal;
        QCOMPARE(dispatch(QStringLiteral("effect"), QJsonObject{{QStringLiteral("x"), 1}}), refusal);
    }

    void safetyOperationsCancelAStagedImport()
    {
        // A new Runtime for each name, because the operation uses up the staged import.
        for (const QString &op : {QStringLiteral("stop"), QStringLiteral("panic"), QStringLiteral("shutdown")}) {
            enter(State::ImportStaged);
            dispatch(op);
            QVERIFY2(!m_runtime->workspaceImport(), qPrintable(op));
        }
        // The counterpart: an edit, a snapshot and a second import, sent one after the other to
        // the same Runtime, leave the first import staged.
        enter(State::ImportStaged);
        dispatch(QStringLiteral("sessionEdit"));
        dispatch(QStringLiteral("sessionSnapshot"));
        dispatch(QStringLiteral("workspaceImport"), QJsonObject{{QStringLiteral("session"), m_runtime->sessionDocument()}});
        QVERIFY(m_runtime->workspaceImport());
    }

    void anArmedRecoveryIsCancelledBeforeItsOperationGoesOn()
    {
        enter(State::RecoveryArmed);
        dispatch(QStringLiteral("devices"));
        // The listing goes on without touching the recovery, so nothing may be recorded yet.
        QVERIFY(m_fakes->deviceWork->cancelledRecoveries.isEmpty());
        // The start's own gates still run after the cancellation.
        QCOMPARE(dispatch(QStringLiteral("start")), startWithoutDeviceWork());
        // Exactly one cancellation after one start. It is compared before the second start below,
        // which could add to the list.
        QCOMPARE(m_fakes->deviceWork->cancelledRecoveries,
                 (QList<QPair<QString, bool>>{{QStringLiteral("用户操作已取消待恢复请求"), true}}));
        // A cancelled recovery opens no way around the later checks: the bad mode is still
        // refused.
        QCOMPARE(dispatch(QStringLiteral("start"), QJsonObject{{QStringLiteral("mode"), QStringLiteral("Shared")}}),
                 kRoutingRefusal);
    }

    // Three cases, each on a fresh Runtime: a stop keeps a snapshot that carries states, a panic
    // drops one without any, and a shutdown passes the states to its capture.
    void stopAfterWakeKeepsTheCarriedStatesButNoRestart()
    {
        enter(State::WakeCarryingStates);
        dispatch(QStringLiteral("stop"));
        QVERIFY(m_runtime->wakeSnapshot());
        QVERIFY(!m_runtime->wakeSnapshot()->restartAudio);
        QCOMPARE(m_runtime->wakeSnapshot()->pluginStates.size(), 1);

        enter(State::WakeWithoutStates);
        dispatch(QStringLiteral("panic"));
        QVERIFY(!m_runtime->wakeSnapshot());

        enter(State::WakeCarryingStates);
        QCOMPARE(dispatch(QStringLiteral("shutdown")), shutdownCapturing());
        // A copy of the shared pointer, so the capture can be examined even if the Runtime lets go
        // of it. The wait below looks at the Runtime's own pointer, which this copy does not keep
        // set.
        const std::shared_ptr<PluginCapture> capture = m_runtime->preparedChanges().capture;
        QVERIFY(capture && capture->wakeStates);
        // Kept states that were never stamped do not belong to this session: the exit goes on
        // without them.
        QVERIFY(capture->stateNotSaved);
        QCOMPARE(capture->warning, QStringLiteral("退出保存期间连接或配置已改变，未应用旧插件状态"));
        QVERIFY(!m_runtime->wakeSnapshot()->restartAudio);
        // The snapshot is still held while the capture runs, with its restart cleared, and is gone
        // once the capture has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!m_runtime->preparedChanges().capture, 20000);
        QVERIFY(!m_runtime->wakeSnapshot());
    }

    void shutdownDuringATransitionStopsAudioAndNamesTheOwnership()
    {
        enter(State::Engaged);
        QJsonObject expected{{QStringLiteral("ok"), true},
                             {QStringLiteral("accepted"), true},
                             {QStringLiteral("pending"), true},
                             {QStringLiteral("stateSaved"), false},
                             {QStringLiteral("warning"), QStringLiteral("退出继续；音频仍在准备或清理，未保存新的插件状态，保留最近确认状态")},
                             // The stop has advanced the fresh claim once.
                             {QStringLiteral("generation"), QStringLiteral("1")},
                             {QStringLiteral("gateToken"), QStringLiteral("1")}};
        // The exit does not wait for the transition: it stops the audio and answers at once. The
        // ownership numbers are strings, and "1" is right for a Runtime whose first stop this is.
        QCOMPARE(dispatch(QStringLiteral("shutdown")), expected);
        QCOMPARE(m_fakes->deviceWork->audioStops, 1);
        // Neither a scheduled scene save nor a capture may be left behind, in line with the
        // reply's stateSaved false.
        QVERIFY(!m_runtime->timer(RuntimeTimer::DeferredSceneSave).isActive());
        QVERIFY(!m_runtime->preparedChanges().capture);

        // A new Runtime, since the first one is on its way out. The snapshot changes nothing, so
        // engaged audio does not hold it back.
        enter(State::Engaged);
        const QJsonObject snapshot = dispatch(QStringLiteral("sessionSnapshot"));
        QCOMPARE(snapshot.value(QStringLiteral("schemaVersion")), QJsonValue(5));
        QCOMPARE(snapshot.value(QStringLiteral("document")).toObject(), m_runtime->sessionDocument());
    }

    // Builds its Runtime by hand: the discovery has to be held before the construction, and
    // enter() offers no place for that.
    void gateRefusalsOverTheControlSocket()
    {
        QTemporaryDir runtimeDirectory;
        // Set before the socket path is worked out, because the path and the Runtime's listening
        // socket both depend on it.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDirectory.path()));
        // Starts with no permits, so the discovery blocks on it and the inventory stays pending
        // until the release below.
        QSemaphore discoveryHeld;
        m_runtime.reset();
        m_settingsDirectory = std::make_unique<QTemporaryDir>(m_directory.path() + QStringLiteral("/settings-XXXXXX"));
        fixture::isolateSettingsIn(m_settingsDirectory->path());
        m_ownedFakes = std::make_unique<fixture::SeamFakes>();
        m_fakes = m_ownedFakes.get();
        m_fakes->discovery->hold = &discoveryHeld;
        m_runtime = std::make_unique<Runtime>(nullptr, true, m_fakes->take());
        m_runtime->setQuitHandler([](int) {});
        const QString name = QStringLiteral("Zolv.Engine.v1.gates");
        QString path, error;
        QVERIFY(zolv::platform::host::localSocketPath(name, &path, &error));
        QVERIFY(m_runtime->listenControlSocket(name));
        ControlTestClient client;
        QVERIFY(client.connectTo(path));

        // The pending state is certain here, because the discovery is blocked; nothing depends on
        // how fast the requests arrive.
        const QJsonObject pending = client.request(1, QStringLiteral("start"));
        QCOMPARE(pending.value(QStringLiteral("code")).toString(), QStringLiteral("device_inventory_pending"));
        QCOMPARE(pending.value(QStringLiteral("error")).toString(), QStringLiteral("正在发现音频设备，请等待完整设备信息后重试"));
        // The device listing is no gated operation: it answers with what is known so far.
        const QJsonObject devices = client.request(2, QStringLiteral("devices"));
        QCOMPARE(devices.value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(devices.value(QStringLiteral("deviceDiscovery")).toObject().value(QStringLiteral("ready")), QJsonValue(false));

        // A pass made stale meanwhile (the listing above may ask for a fresh one) is run again, so every
        // later pass is let through too; a sanitizer build may need more than the usual wait.
        discoveryHeld.release(1000);
        QVERIFY(ControlTestClient::spinUntil([&] { return m_runtime->inventoryReady(); }, 60000));
        // An accepted inventory always reaches the client.
        QCOMPARE(client.readMessage().value(QStringLiteral("type")).toString(), QStringLiteral("state"));
        // The same "start" as in the first request, now with the inventory in, so the next gate in
        // line answers it.
        m_fakes->deviceWork->busy = true;
        const QJsonObject busyStart = client.request(3, QStringLiteral("start"));
        QCOMPARE(busyStart.value(QStringLiteral("code")).toString(), QStringLiteral("lifecycle_busy"));
        QCOMPARE(busyStart.value(QStringLiteral("error")).toString(), QStringLiteral("音频配置工作尚未完成，请等待确认"));
        QCOMPARE(client.request(4, QStringLiteral("PluginScan")).value(QStringLiteral("error")).toString(),
                 QStringLiteral("不支持的操作：PluginScan"));
        // The semaphore and the client are locals while the Runtime is a member. It has to end
        // here, before the semaphore that its discovery was given goes out of scope.
        m_runtime.reset();
    }

    void reEntryPassesTheCaptureGateOnTheSecondRun()
    {
        enter(State::Ready);
        const int syncsBefore = m_fakes->externalSources->monitorMuteSyncs;
        const int savesBefore = m_fakes->settings->writesOf("panelScenes/active");
        // Goes through executeCommand instead of the test's dispatch() and has to give the same
        // reply as the "save runs again" row.
        QCOMPARE(m_runtime->executeCommand(QStringLiteral("sceneSave"), {}), sceneSaved());
        // The outer run and one replay, which went past the gate to the handler and stored the
        // scenes itself (nothing was captured, so nothing had stored them before).
        QCOMPARE(m_fakes->externalSources->monitorMuteSyncs - syncsBefore, 2);
        // The number of writes is taken as a difference as well, so that writes made during
        // start-up do not count. One write means that the outer run stored nothing itself.
        QCOMPARE(m_fakes->settings->writesOf("panelScenes/active") - savesBefore, 1);
        // The mark is cleared again: the next request goes through the state save again.
        const QJsonObject capture = dispatch(QStringLiteral("sessionCapture"));
        // Two syncs from the save and two from this capture make 4. Had the mark stayed set, the
        // capture would have passed the gate at once and the sum would be 3.
        QCOMPARE(m_fakes->externalSources->monitorMuteSyncs - syncsBefore, 4);
        QVERIFY(capture.value(QStringLiteral("committedRevision")).isDouble());
    }
};

} // namespace test_runtime_dispatch

// Runs under a QCoreApplication, which gives the timers, sockets and waits their event loop
// without needing a display.
QTEST_GUILESS_MAIN(test_runtime_dispatch::TestRuntimeDispatch)
#include "test_runtime_dispatch.moc"
