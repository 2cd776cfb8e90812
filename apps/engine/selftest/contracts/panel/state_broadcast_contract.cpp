/*
 * Counts the state messages one client receives over a real local socket while the runtime is
 * changed, left alone and changed again. The count is cumulative, so the steps must run in order:
 * one message after connecting, two and three after the two commands, still three after idle
 * publications, four after a meter change. Revisions are compared along the way.
 */
#include "apps/engine/selftest/contracts/panel/state_broadcast_contract.h"

#include "apps/engine/runtime/runtime.h"
#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/selftest/contracts/panel/panel_helpers.h"
#include "apps/engine/selftest/contracts/panel/panel_socket_client.h"

#include <QEventLoop>
#include <QTimer>

#include <cstdio>

namespace zolv::engine {

namespace contracts {

namespace {

// Socket, timer and engine events are delivered for `ms` on the real clock.
void waitFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double revisionOf(const QJsonObject &message)
{
    return message.value(QStringLiteral("revision")).toDouble();
}

QJsonObject stateOf(const QJsonObject &message)
{
    return message.value(QStringLiteral("state")).toObject();
}

double monitorMasterOf(const QJsonObject &message)
{
    return stateOf(message).value(QStringLiteral("monitor")).toObject().value(QStringLiteral("master")).toDouble();
}

// 0.375 is exact in binary, so the value read back can be compared with == even after a trip
// through a 32-bit float.
const QJsonObject kSetMaster{{QStringLiteral("path"), QStringLiteral("monitor.master")}, {QStringLiteral("value"), 0.375}};

bool broadcastHolds(Runtime &runtime, PanelSocketClient &client)
{
    const QString name = uniqueSocketName(QStringLiteral("Zolv.State.Contract."));
    if (!runtime.listenControlSocket(name) || !client.open(name))
        return false;
    waitFor(450);
    // This reference has to follow the client's list as messages arrive; the later size checks
    // read it without fetching it again.
    const QList<QJsonObject> &states = client.replies().states();
    if (states.size() != 1) {
        std::fprintf(stderr, "broadcast initial count=%zu\n", std::size_t(states.size()));
        return false;
    }
    // From here only requests and explicit publications send state.
    ContractAccess::stateRefreshTimer(runtime).stop();
    const double initialRevision = revisionOf(states.at(0));

    client.send(runtime, 1, QStringLiteral("set"), kSetMaster);
    waitFor(100);
    // last() must not be called on an empty list, so a missing acknowledgement is sorted out first
    // and counts as a refusal.
    const bool acknowledged = !client.replies().acks().isEmpty() && client.replies().acks().last();
    if (!acknowledged || states.size() != 2 || revisionOf(states.at(1)) <= initialRevision
        || monitorMasterOf(states.at(1)) != 0.375) {
        const QJsonObject last = states.isEmpty() ? QJsonObject() : states.last();
        std::fprintf(stderr, "broadcast command ack=%d count=%zu revision=%g expectedMaster=%g\n", acknowledged ? 1 : 0,
                     std::size_t(states.size()), revisionOf(last), monitorMasterOf(last));
        return false;
    }
    // The same value again: an acknowledged "set" is followed by state even when nothing changed.
    client.send(runtime, 2, QStringLiteral("set"), kSetMaster);
    waitFor(100);
    if (states.size() != 3 || revisionOf(states.at(2)) <= revisionOf(states.at(1)))
        return false;
    // The revision is noted before the idle publications, because an unchanged message count alone
    // would not show a revision used up without a message.
    const quint64 published = ContractAccess::publishedRevision(runtime);
    for (int publication = 0; publication < 3; ++publication)
        runtime.publishState(false);
    waitFor(30);
    if (states.size() != 3 || ContractAccess::publishedRevision(runtime) != published)
        return false;
    // A change of the meters alone is pushed.
    ContractAccess::setMicrophoneLevel(runtime, 0.25f);
    runtime.publishState(false);
    waitFor(30);
    // The message must carry the new level as well as a higher revision; 0.25 is exact in binary,
    // so equality is enough.
    return states.size() == 4 && revisionOf(states.at(3)) > double(published)
        && stateOf(states.at(3)).value(QStringLiteral("levels")).toObject().value(QStringLiteral("mic")) == QJsonValue(0.25);
}

} // namespace

bool runStateBroadcastContract(const ContractCalls &calls)
{
    std::unique_ptr<Runtime> runtime = calls.makeRuntime();
    bool held = false;
    {
        // The inner scope ends the client before the runtime it talks to is destroyed, also when a
        // check failed.
        PanelSocketClient client;
        held = broadcastHolds(*runtime, client);
    }
    runtime.reset();
    return held;
}

} // namespace contracts

bool runStateBroadcastContract()
{
    return contracts::runStateBroadcastContract(contracts::ContractCalls::engineOwn());
}

} // namespace zolv::engine
