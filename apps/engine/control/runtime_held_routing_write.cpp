// A client's command that writes routing settings does not wait for the disk: its guarded write runs
// on the settings writer, and the reply names it ({"ok": true, "pendingRoutingWrite": n}) and is held
// until the write is durable, as a held binding reply is. Meanwhile the connection's later commands
// wait and run in arrival order once it has answered, so that the client sees its changes in the
// order it asked; read-only requests are answered at once.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/bindings/routing_settings_write.h"
#include "apps/engine/control/control_reply.h"

#include <array>
#include <utility>

namespace zolv::engine {

namespace {

// Requests that change nothing: answered while a routing write is held.
constexpr std::array kAnsweredWhileWriting{"devices", "sessionSnapshot", "effectInspect", "duckInspect"};

const QString kPendingRoutingWrite = QStringLiteral("pendingRoutingWrite");

} // namespace

QJsonObject Runtime::writeRoutingSettingsThen(const QString &op, const SettingsBatch &values, RoutingWriteCompletion then)
{
    if (!m_routing.bindingsUsable)
        return then(false, m_routing.bindingError);
    if (!mayHoldRoutingWrite(op)) {
        QString error;
        const bool written = writeRoutingSettings(values, error);
        return then(written, error);
    }
    return holdRoutingWrite(
        op,
        [this, values](GuardedWriteDone done) {
            postSettingsWithPendingMarker(*m_seams.settings, values, false, std::move(done));
        },
        [this, then = std::move(then)](bool written, const QString &error) {
            if (!written) {
                m_routing.bindingsUsable = false;
                m_routing.bindingError = error;
            }
            return then(written, error);
        });
}

void Runtime::persistRoutingSettingsInTurn(const QString &scene, const RoutingSaveDone &done)
{
    const QString op = QStringLiteral("routingSave");
    const auto save = [this, op, done](const QString &sceneName) {
        persistRoutingSettingsThen(op, sceneName, [done](bool written, const QString &error) {
            done(written, error);
            return QJsonObject();
        });
    };
    // With nothing held no request waits, or the ones that do are behind the command running now,
    // whose own save this is.
    if (m_heldCommands.routingWriteGate.held) {
        m_heldCommands.routingWriteGate.waiting.push_back({op, {}, {}, 0, [this, save] { save(m_routing.sceneName); }});
        return;
    }
    runHoldingRoutingWrites(op, [&] {
        save(scene);
        return QJsonObject();
    });
}

bool Runtime::mayHoldRoutingWrite(const QString &op) const
{
    return !op.isEmpty() && op == m_heldCommands.routingWriteGate.holdingOp && !m_heldCommands.routingWriteGate.held;
}

QJsonObject Runtime::holdRoutingWrite(const QString &op, const std::function<void(GuardedWriteDone)> &startWrite,
                                      RoutingWriteCompletion then)
{
    const std::uint64_t number = ++m_heldCommands.routingWriteGate.count;
    m_heldCommands.routingWriteGate.held = HeldRoutingWrite{number, op, {}, {}, 0, 0};
    startWrite([this, number, then = std::move(then)](bool written, const QString &error) {
        finishHeldRoutingWrite(number, then, written, error);
    });
    return QJsonObject{{QStringLiteral("ok"), true}, {kPendingRoutingWrite, double(number)}};
}

void Runtime::finishHeldRoutingWrite(std::uint64_t number, const RoutingWriteCompletion &then, bool written,
                                     const QString &error)
{
    std::optional<HeldRoutingWrite> &slot = m_heldCommands.routingWriteGate.held;
    if (!slot || slot->number != number) {
        then(written, error);
        return;
    }
    const HeldRoutingWrite held = std::exchange(slot, std::nullopt).value();
    // The completion runs as its command did: a further write of the same command (a scene switch
    // after its outgoing scene is stored) is held in turn and keeps the requester.
    const QJsonObject reply = runHoldingRoutingWrites(held.op, [&] { return then(written, error); });
    std::optional<HeldRoutingWrite> &next = m_heldCommands.routingWriteGate.held;
    const QJsonValue nextNumber = reply.value(kPendingRoutingWrite);
    if (next && nextNumber.isDouble() && double(next->number) == nextNumber.toDouble() && next->ownerGeneration == 0) {
        next->requester = held.requester;
        next->requestId = held.requestId;
        next->ownerGeneration = held.ownerGeneration;
        next->faultEpoch = held.faultEpoch;
        return;
    }
    answerHeldRoutingWrite(held, reply);
}

bool Runtime::holdRoutingWriteReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id,
                                    quint64 generation)
{
    std::optional<HeldRoutingWrite> &held = m_heldCommands.routingWriteGate.held;
    const QJsonValue number = reply.value(kPendingRoutingWrite);
    if (!number.isDouble() || !held || double(held->number) != number.toDouble() || held->ownerGeneration != 0)
        return false;
    held->requester = socket;
    held->requestId = id;
    held->ownerGeneration = generation;
    held->faultEpoch = faultEpoch();
    return true;
}

bool Runtime::waitsBehindRoutingWrite(const QString &op) const
{
    if (!m_heldCommands.routingWriteGate.held && m_heldCommands.routingWriteGate.waiting.empty())
        return false;
    for (const char *name : kAnsweredWhileWriting)
        if (op == QLatin1String(name))
            return false;
    return true;
}

void Runtime::answerHeldRoutingWrite(const HeldRoutingWrite &held, const QJsonObject &reply)
{
    // The write stands whoever hears of it; a connection that went since is not answered.
    // A reply that waits for more (a workspace import's commit) is handed on to what it waits for.
    if (requesterCurrent(held.requester, held.ownerGeneration)
        && !attachPendingPluginReply(reply, held.requester, held.requestId, held.ownerGeneration)) {
        sendControlMessage(held.requester, controlLine(makeAck(reply, held.requestId, held.ownerGeneration, held.faultEpoch)));
        if (reply.value(QStringLiteral("ok")).toBool() && forcesPublishAfterReply(held.op))
            publishState(true);
    }
    runRequestsBehindRoutingWrite();
}

void Runtime::runRequestsBehindRoutingWrite()
{
    std::deque<RequestBehindRoutingWrite> &waiting = m_heldCommands.routingWriteGate.waiting;
    while (!m_heldCommands.routingWriteGate.held && !waiting.empty()) {
        const RequestBehindRoutingWrite request = std::move(waiting.front());
        waiting.pop_front();
        if (request.save) {
            runHoldingRoutingWrites(request.op, [&] {
                request.save();
                return QJsonObject();
            });
            continue;
        }
        QLocalSocket *socket = connectedControlClient();
        if (!requesterCurrent(socket, request.ownerGeneration))
            continue;
        const QJsonObject reply = dispatchHoldingRoutingWrites(request.op, request.args);
        if (attachPendingPluginReply(reply, socket, request.requestId, request.ownerGeneration))
            continue;
        sendControlMessage(socket, controlLine(makeAck(reply, request.requestId, request.ownerGeneration, faultEpoch())));
        if (reply.value(QStringLiteral("ok")).toBool() && forcesPublishAfterReply(request.op))
            publishState(true);
    }
}

QJsonObject Runtime::dispatchHoldingRoutingWrites(const QString &op, const QJsonObject &args)
{
    return runHoldingRoutingWrites(op, [&] { return dispatchClientCommand(op, args); });
}

QJsonObject Runtime::runHoldingRoutingWrites(const QString &op, const std::function<QJsonObject()> &run)
{
    struct Holding {
        QString &running;
        const QString before;
        ~Holding() { running = before; }
    } holding{m_heldCommands.routingWriteGate.holdingOp, std::exchange(m_heldCommands.routingWriteGate.holdingOp, op)};
    return run();
}

bool Runtime::requesterCurrent(QLocalSocket *socket, quint64 generation) const
{
    return generation != 0 && socket && socket == connectedControlClient() && generation == m_routing.ownerGeneration;
}

} // namespace zolv::engine
