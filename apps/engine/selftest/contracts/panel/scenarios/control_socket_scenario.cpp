/*
 * Runs the control channel over a real socket: the run's current runtime listens under a unique
 * name, one client connects and sends three requests, and the answers are compared in order. Both
 * safety latches are then released by commands and the client disconnects, after which neither
 * latch may be set. The run must already hold a runtime, and the client lives only as long as the
 * scenario call.
 */
#include "apps/engine/selftest/contracts/panel/scenarios/sound_socket_scenarios.h"

#include "apps/engine/selftest/contracts/panel/panel_helpers.h"
#include "apps/engine/selftest/contracts/panel/panel_run.h"
#include "apps/engine/selftest/contracts/panel/panel_socket_client.h"

namespace zolv::engine::contracts {

namespace {

// The same valid command goes out with each id, so a refusal among the answers comes from the id
// and not from the arguments.
const QJsonObject kSocketScenarioSet{{QStringLiteral("path"), QStringLiteral("live.master")}, {QStringLiteral("value"), 0.5}};

bool socketScenarioHolds(PanelRun &run, PanelSocketClient &client, const ControlSocketScenarioCalls &calls)
{
    ContractCheck &check = run.check;
    Runtime &runtime = run.current();
    const QString name = uniqueSocketName(QStringLiteral("Zolv.Panel.Test."));
    if (!check(runtime.listenControlSocket(name) && client.connectTo(runtime, name)))
        return false;
    // A repeated id is answered with a refusal, not run and not dropped.
    bool sent = true;
    // Ids 1, 1, 2 must give true, false, true: the last answer shows that a refused repeat does
    // not block the next higher id. The send stands before "&& sent", so a failed send does not
    // skip the later ones.
    for (const int id : {1, 1, 2})
        sent = calls.send(client, runtime, id, QStringLiteral("set"), kSocketScenarioSet) && sent;
    if (!check(sent && client.awaitAcks(3) && client.replies().acks() == QList<bool>{true, false, true}))
        return false;
    // Both latches released by commands; the client's going sets none.
    const bool released = run.accepted(QStringLiteral("resume"))
        && run.accepted(QStringLiteral("set"), {{QStringLiteral("path"), QStringLiteral("micMuted")}, {QStringLiteral("value"), false}});
    SettingsStore &store = ContractAccess::settings(runtime);
    // The order matters: the latches and the stored safety values are read after the disconnect,
    // so one set by the client's going would show here.
    return check(released && client.disconnectFrom(runtime) && !run.micMuted() && !run.emergency()
                 && !ContractAccess::audioRunning(runtime) && !store.value(QStringLiteral("safety/userEmergency")).toBool()
                 && !store.value(QStringLiteral("safety/userMicMuted")).toBool());
}

} // namespace

ControlSocketScenarioCalls ControlSocketScenarioCalls::engineOwn()
{
    ControlSocketScenarioCalls calls;
    calls.send = [](PanelSocketClient &client, Runtime &runtime, int id, const QString &op, const QJsonObject &args) {
        return client.send(runtime, id, op, args);
    };
    return calls;
}

bool controlSocketScenario(PanelRun &run, const ControlSocketScenarioCalls &calls)
{
    // The client and its reader's buffers go first, whatever the outcome.
    PanelSocketClient client;
    return socketScenarioHolds(run, client, calls);
}

} // namespace zolv::engine::contracts
