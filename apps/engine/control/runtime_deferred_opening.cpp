// Binding operations of a client while a session runs open their new devices off the control
// thread: the operation runs with the engine deferring device opening, and when it needed a device
// it is held, its new paths open on a pool thread, and it runs once more with them offered. Its
// reply then goes to the connection that asked, as a held plug-in reply does.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/control/deferred_binding_command.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/thread_handover/pooled_task.h"
#include "core/audio/engine/paths/engine_plans.h"
#include "core/audio/engine/wasapi_audio.h"

#include <array>
#include <utility>

namespace zolv::engine {

namespace {

constexpr std::array kDeferringOperations{"sessionBind", "sessionUnbind", "monitorSelect", "previewSelect",
                                          "sourceInputBind", "sourceInputUnbind"};
// Devices that keep changing under the command: after this many openings it is refused.
constexpr int kOpeningRounds = 3;

bool defersDeviceOpening(const QString &op)
{
    for (const char *name : kDeferringOperations)
        if (op == QLatin1String(name))
            return true;
    return false;
}

// Paths go before the engine that their render threads read; stopping a path may wait for its
// device, so both go on a pool thread.
void dropOffThisThread(std::shared_ptr<DeferredPathOpening> paths, std::shared_ptr<AudioSessionLease> lease)
{
    if (!paths && !lease)
        return;
    startPooledTask([paths = std::move(paths), lease = std::move(lease)]() mutable {
        paths.reset();
        lease.reset();
    });
}

} // namespace

QJsonObject Runtime::dispatchClientCommand(const QString &op, const QJsonObject &args)
{
    if (!defersDeviceOpening(op) || !m_boundDeviceWork.audioDeviceControl || !m_boundDeviceWork.audioDeviceControl->runningEngine())
        return dispatchControlCommand(op, args, false);
    if (m_heldCommands.deferredBinding)
        return QJsonObject{{QStringLiteral("ok"), false},
                           {QStringLiteral("code"), QStringLiteral("lifecycle_busy")},
                           {QStringLiteral("error"), QStringLiteral("上一次设备切换仍在打开设备，请稍后重试")}};
    // Its routing write is made in the run that finds no device left to open, which may be a later
    // turn's: it is not held.
    m_heldCommands.routingWriteGate.holdingOp.clear();
    auto held = std::make_shared<DeferredBindingCommand>();
    held->number = ++m_heldCommands.deferredBindingCount;
    held->op = op;
    held->args = args;
    return runDeferringDeviceOpening(held);
}

QJsonObject Runtime::runDeferringDeviceOpening(const std::shared_ptr<DeferredBindingCommand> &held)
{
    WasapiAudio *engine = m_boundDeviceWork.audioDeviceControl ? m_boundDeviceWork.audioDeviceControl->runningEngine() : nullptr;
    if (!engine)
        return dispatchControlCommand(held->op, held->args, false);
    // The operation itself never stops the session, but a fault it latches may retire it.
    std::shared_ptr<AudioSessionLease> lease = m_boundDeviceWork.audioDeviceControl->runningSession();
    engine->setDeferringDeviceOpening(true);
    QJsonObject reply = dispatchControlCommand(held->op, held->args, false);
    engine->setDeferringDeviceOpening(false);
    std::shared_ptr<DeferredPathOpening> opening = engine->takeDeferredOpening();
    if (std::shared_ptr<DeferredPathOpening> unused = engine->takeUnusedOpenedPaths())
        dropOffThisThread(std::move(unused), lease);
    if (!opening || opening->empty())
        return reply;
    if (held->round >= kOpeningRounds) {
        dropOffThisThread(std::move(opening), std::move(lease));
        return makeResult(false, QStringLiteral("所选设备在打开期间一再变化，原绑定保持不变"));
    }
    held->engine = engine;
    held->lease = std::move(lease);
    held->opening = std::move(opening);
    m_heldCommands.deferredBinding = held;
    startPooledTask([opened = m_heldCommands.openedDeferredBindings.sender(), command = held]() mutable {
        WasapiAudio::openDeferredPaths(*command->opening);
        // Once the Runtime has gone, nobody takes the paths.
        if (!opened.send(command))
            abandonDeferredOpening(std::move(command));
    });
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("pendingDeviceOpening"), double(held->number)}};
}

void Runtime::abandonDeferredOpening(std::shared_ptr<DeferredBindingCommand> held)
{
    dropOffThisThread(std::exchange(held->opening, nullptr), std::exchange(held->lease, nullptr));
}

bool Runtime::holdDeferredBindingReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id,
                                       quint64 generation)
{
    const QJsonValue number = reply.value(QStringLiteral("pendingDeviceOpening"));
    if (!number.isDouble() || !m_heldCommands.deferredBinding || double(m_heldCommands.deferredBinding->number) != number.toDouble()
        || m_heldCommands.deferredBinding->ownerGeneration != 0)
        return false;
    m_heldCommands.deferredBinding->requester = socket;
    m_heldCommands.deferredBinding->requestId = id;
    m_heldCommands.deferredBinding->ownerGeneration = generation;
    m_heldCommands.deferredBinding->faultEpoch = faultEpoch();
    return true;
}

void Runtime::finishDeferredOpening(const std::shared_ptr<DeferredBindingCommand> &held)
{
    std::shared_ptr<DeferredPathOpening> opening = std::exchange(held->opening, nullptr);
    std::shared_ptr<AudioSessionLease> lease = std::exchange(held->lease, nullptr);
    if (m_heldCommands.deferredBinding == held)
        m_heldCommands.deferredBinding.reset();
    // A command whose connection went is not carried out: nobody would hear of it.
    const bool requesterCurrent = held->ownerGeneration != 0 && held->requester
        && held->requester.data() == connectedControlClient() && held->ownerGeneration == m_routing.ownerGeneration;
    WasapiAudio *engine = m_boundDeviceWork.audioDeviceControl ? m_boundDeviceWork.audioDeviceControl->runningEngine() : nullptr;
    if (!requesterCurrent) {
        dropOffThisThread(std::move(opening), std::move(lease));
        return;
    }
    // Paths made for an engine that has gone since are of no use to the one running now.
    if (engine && engine == held->engine) {
        engine->offerOpenedPaths(*opening);
        opening.reset();
    }
    dropOffThisThread(std::move(opening), std::move(lease));
    ++held->round;
    const QJsonObject reply = runDeferringDeviceOpening(held);
    // Devices changed while they opened: the same request waits for the next opening.
    if (reply.contains(QStringLiteral("pendingDeviceOpening")))
        return;
    sendControlMessage(held->requester, controlLine(makeAck(reply, held->requestId, held->ownerGeneration, held->faultEpoch)));
    if (reply.value(QStringLiteral("ok")).toBool())
        publishState(true);
}

} // namespace zolv::engine
