#include "apps/engine/faults/fault_host.h"

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/start_services.h"
#include "apps/engine/faults/audio_routing_state.h"
#include "apps/engine/thread_handover/pooled_task.h"
#include "core/audio/engine/paths/engine_plans.h"
#include "core/audio/engine/wasapi_audio.h"

namespace zolv::engine {

namespace {

// The last reference to a plan's new paths goes on a pool thread: stopping a capture thread waits
// for it, and it may be waiting for the device.
void dropOffThisThread(std::shared_ptr<PendingInputPlan> &pending)
{
    if (pending)
        startPooledTask([doomed = std::move(pending)]() mutable { doomed.reset(); });
}

// The audio service did not answer while a capture opened: it did not make the stream in time, or
// the device thread was still waiting for it when the wait for its start ran out (a server that
// answers slowly makes each of its steps slow, and together they outlast that wait).
bool serviceDidNotAnswer(platform::host::HRESULT openFailure)
{
    return openFailure == platform::host::AUDCLNT_E_SERVICE_NOT_RUNNING
        || openFailure == platform::host::E_OPERATION_TIMEOUT;
}

} // namespace

bool isCleanWord(std::uint64_t word)
{
    return ownership::flagsOf(word) == 0 && ownership::tokenOf(word) != ownership::kExhaustedToken
        && ownership::epochOf(word) != ownership::kPoisonedEpoch;
}

LiveInputChange::Identity LiveInputChange::Identity::of(const FaultHost &host)
{
    return Identity{host.routing.ownerGeneration, host.routing.bindingRevision, host.routing.sessionRevision,
                    host.claim.releasedSequence(), host.routing.controlClient};
}

bool LiveInputChange::Identity::holds(const FaultHost &host) const
{
    const Identity now = of(host);
    return now.owner == owner && now.bindingRevision == bindingRevision && now.sessionRevision == sessionRevision
        && now.releasedSequence == releasedSequence && now.client == client && host.routing.isClientConnected();
}

struct LiveInputChange::Flight {
    std::shared_ptr<PendingInputPlan> pending;
    WasapiAudio *engine = nullptr;
    Identity identity;
    Done done;
    // Written on the pool thread before the flight comes back.
    bool opened = false;
    QString openError;
};

LiveInputChange::LiveInputChange(FaultHost host)
    : m_host(host)
    , m_opened([this](std::shared_ptr<Flight> flight) { finish(flight); },
               [](std::shared_ptr<Flight> flight) { dropOffThisThread(flight->pending); })
{
}

LiveInputChange::~LiveInputChange() = default;

bool LiveInputChange::begin(const QJsonArray &inputs, Done done, QString &error)
{
    if (m_busy) {
        error = QStringLiteral("上一次输入切换仍在进行，原采集保持不变");
        return false;
    }
    const AudioRoutingState &routing = m_host.routing;
    std::vector<InputBinding> claims;
    WasapiAudio *engine = m_host.control.runningEngine();
    if (!m_host.startServices.validateMonitorRoutes(inputs, routing.activeOutputBindings, routing.sessionDocument,
                                                    routing.activePreviewOutput, error)
        || !m_host.startServices.validateInputBindings(inputs, routing.sessionDocument, claims, error))
        return false;
    if (!engine) {
        error = QStringLiteral("音频未运行，原采集保持不变");
        return false;
    }
    auto flight = std::make_shared<Flight>();
    flight->pending = engine->beginInputBindings(claims, error);
    if (!flight->pending)
        return false;
    flight->engine = engine;
    flight->identity = Identity::of(m_host);
    flight->done = std::move(done);
    m_busy = true;
    startPooledTask([opened = m_opened.sender(), flight]() mutable {
        flight->opened = WasapiAudio::openInputPaths(*flight->pending, flight->openError);
        if (!opened.send(flight))
            dropOffThisThread(flight->pending);
    });
    return true;
}

void LiveInputChange::finish(const std::shared_ptr<Flight> &flight)
{
    const bool opened = flight->opened;
    m_busy = false;
    m_failureMayPass = !opened && flight->pending && serviceDidNotAnswer(flight->pending->openFailure);
    QString error = flight->openError;
    bool applied = false;
    if (opened && (m_host.control.runningEngine() != flight->engine || !flight->identity.holds(m_host)))
        error = QStringLiteral("输入切换期间音频状态已改变，原采集保持不变");
    else if (opened)
        applied = flight->engine->finishInputBindings(*flight->pending, error);
    // What the engine did not take stops its new captures on a pool thread.
    dropOffThisThread(flight->pending);
    if (flight->done)
        flight->done(applied, error);
}

} // namespace zolv::engine
