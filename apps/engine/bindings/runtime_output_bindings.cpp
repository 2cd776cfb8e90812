// Output bindings: the one road by which the engine changes where its mixes are heard and recorded.
// A candidate set is planned against the inventory while audio runs, checked whole, checked against
// every capture that could record it, brought to the virtual endpoint slots and handed to the audio
// engine; only an accepted change is committed, and only a real change moves the binding revision.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/bindings/output_binding_plan.h"
#include "apps/engine/bindings/virtual_slot_handover.h"
#include "apps/engine/commands/command_arguments.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/device_work/start_services.h"
#include "apps/engine/routing/startup_routing_intent.h"
#include "apps/engine/seams/external_sources.h"
#include "apps/engine/system_route/system_route_takeover_flow.h"
#include "platform/adapters/transport/endpoint_transport.h"

namespace zolv::engine {

namespace {

// Virtual slots on the sound server are sinks the device-control program creates.
const QString kServerSlotsMissing =
    QStringLiteral("虚拟输出端点尚未创建；请先运行 ZolvDeviceControl ensure 创建 Zolv 虚拟端点");

// The endpoint transport behind a pointer that may be empty (none in use yet).
class EndpointTransportSlots final : public VirtualSlotTransport
{
public:
    explicit EndpointTransportSlots(platform::EndpointTransport *transport) : m_transport(transport) {}

    bool isRunning() const override { return m_transport && m_transport->isRunning(); }
    bool start(std::uint32_t slotMask, QString &error) override
    {
        if (!m_transport) {
            error = QStringLiteral("虚拟端点传输不可用");
            return false;
        }
        // Only the live slot asked for: a live-only link of an older service will do.
        return m_transport->start(slotMask == 1u ? 1 : 0, &error);
    }
    void requestStop() override
    {
        if (m_transport)
            m_transport->requestStop();
    }
    bool slotReady(int slot) const override { return m_transport && m_transport->slotReady(std::uint32_t(slot)); }
    QString slotEndpointId(int slot) const override
    {
        return m_transport ? QString::fromStdU16String(m_transport->slotEndpointId(slot)) : QString();
    }
    bool supportsSelectiveReset() const override { return m_transport && m_transport->supportsSelectiveReset(); }
    bool resetSlots(std::uint32_t slotMask) override { return m_transport && m_transport->resetSlots(slotMask); }
    bool resyncReturn() override { return m_transport && m_transport->resyncReturn(); }
    int protocol() const override
    {
        return m_transport ? m_transport->status().value(QLatin1StringView("protocol")).toInt() : 0;
    }
    platform::EndpointTransport *native() override { return m_transport; }

private:
    platform::EndpointTransport *m_transport;
};

// The running engine through the device work, with the Runtime's fault latch.
class DeviceWorkOutputEngine final : public OutputBindingEngine
{
public:
    DeviceWorkOutputEngine(DeviceWork &work, const QJsonArray &bindings, std::function<void(const QString &)> latch)
        : m_work(work), m_bindings(bindings), m_latch(std::move(latch))
    {
    }

    bool attachTransport(platform::EndpointTransport *transport, const VirtualSlotMixKeys &slotKeys, QString &error) override
    {
        return m_work.attachEndpointTransport(transport, slotKeys, error);
    }
    bool applyEntries(const std::vector<OutputClaim> &entries, platform::EndpointTransport *transport,
                      const VirtualSlotMixKeys &slotKeys, const std::function<bool()> &precommit, QString &error) override
    {
        return m_work.applyOutputEntries(m_bindings, entries, transport, &slotKeys, precommit, error);
    }
    void latchAudioFault(const QString &message) override { m_latch(message); }

private:
    DeviceWork &m_work;
    const QJsonArray &m_bindings;
    std::function<void(const QString &)> m_latch;
};

} // namespace

bool Runtime::applyOutputBindings(const QJsonArray &outputs, QString &error, const QJsonObject *preview,
                                  const QString &previewMixId)
{
    return configureBindings(outputs, error, preview, previewMixId);
}

bool Runtime::outputLacksRecordingEndpoint(const QString &endpointId) const
{
    return engine::outputLacksRecordingEndpoint(m_routing.deviceInventory, endpointId);
}

platform::EndpointTransport *Runtime::transportInUse() const
{
    if (m_boundDeviceWork.audioDeviceControl) {
        const AudioSessionLease *lease = m_boundDeviceWork.audioDeviceControl->runningSession().get();
        if (lease && lease->transport)
            return lease->transport->native();
    }
    return m_slotTransport.endpointTransport.get();
}

bool Runtime::virtualInputSlotPresent(int slot) const
{
    EndpointTransportSlots transport(transportInUse());
    return engine::virtualInputSlotPresent(&transport, m_routing.deviceInventory, slot);
}

VirtualSlotMixKeys &Runtime::virtualSlotMixKeys()
{
    return m_boundDeviceWork.audioDeviceControl ? m_boundDeviceWork.audioDeviceControl->liveSlotMixKeys : m_slotTransport.virtualSlotMixKeys;
}

bool Runtime::liveSlotRouted() const
{
    const VirtualSlotMixKeys &keys = m_boundDeviceWork.audioDeviceControl ? m_boundDeviceWork.audioDeviceControl->liveSlotMixKeys : m_slotTransport.virtualSlotMixKeys;
    return keys[0] != 0;
}

bool Runtime::configureBindings(const QJsonArray &outputs, QString &error, const QJsonObject *preview,
                                const QString &previewMix)
{
    const QJsonObject candidatePreview = preview ? *preview : m_routing.savedPreviewOutput;
    QJsonArray workingOutputs = outputs;
    QJsonObject workingPreview = candidatePreview;
    const bool audio = nativeAudioRunning();
    if (audio) {
        RoutingBindingsSnapshot snapshot = m_routing.savedSnapshot();
        snapshot.outputBindings = outputs;
        snapshot.previewOutput = candidatePreview;
        StartupRoutingPlan plan;
        if (!engine::parseStartupRoutingIntent(snapshot, QJsonObject(), m_routing.deviceInventory, plan, &error))
            return false;
        workingOutputs = plan.outputs;
        workingPreview = plan.preview;
    }

    const OutputBindingFacts facts{documentIds(m_routing.sessionDocument, QStringLiteral("mixes")),
                                   [this](const QString &endpointId) { return endpointChannelCount(endpointId, false); },
                                   [this](const QString &endpointId) { return outputLacksRecordingEndpoint(endpointId); }};
    OutputBindingPlan plan;
    if (!planOutputBindings(facts, workingOutputs, workingPreview, previewMix, m_mixState.previewMixId, plan, error))
        return false;

    // On the sound server a slot is a sink of its own that an ordinary stream plays into. The server
    // is asked only when a slot is bound: the question costs it a round trip.
    bool serverSlots = false;
    for (int slot = 0; audio && m_boundDeviceWork.startServices && slot < int(kVirtualOutputSlots); ++slot) {
        if (!((plan.slotMask >> slot) & 1u))
            continue;
        const std::optional<QString> sink = m_boundDeviceWork.startServices->virtualSlotOutput(slot);
        if (!sink)
            break;
        if (sink->isEmpty()) {
            error = kServerSlotsMissing;
            return false;
        }
        serverSlots = true;
        plan.entries.push_back(OutputClaim{*sink, plan.slotMixKeys[std::size_t(slot)], 0, 1, false, false});
        plan.boundEndpoints.append(*sink);
    }
    // Without slots, a transport or slot keys, the transport is not the change's business.
    const bool transportUntouched =
        serverSlots || (plan.slotMask == 0 && !transportInUse() && virtualSlotMixKeys() == VirtualSlotMixKeys{});

    std::function<bool()> precommit;
    if (!checkCapturesForOutputs(plan.boundEndpoints, precommit, error))
        return false;
    const QJsonArray &inputs = audio ? m_routing.activeInputBindings : m_routing.savedInputBindings;
    if (!audio) {
        if (!validateMonitorRoutes(inputs, workingOutputs, m_routing.sessionDocument, error, nullptr, &workingPreview))
            return false;
    } else if (transportUntouched) {
        if (!validateMonitorRoutes(inputs, workingOutputs, m_routing.sessionDocument, error, nullptr, &workingPreview)
            || !m_seams.deviceWork->applyOutputEntries(workingOutputs, plan.entries, nullptr, nullptr, precommit, error))
            return false;
        virtualSlotMixKeys() = plan.slotMixKeys;
    } else {
        // The Runtime's own transport stands in when the session has none; it starts on demand.
        if (!transportInUse() && plan.slotMask != 0)
            m_slotTransport.endpointTransport = std::make_unique<platform::EndpointTransport>(&m_slotTransport.silence,
                                                                                m_audioState.ownershipClaim.word());
        EndpointTransportSlots transport(transportInUse());
        DeviceWorkOutputEngine engine(*m_seams.deviceWork, workingOutputs,
                                      [this](const QString &message) { latchAudioFault(message, false); });
        const VirtualSlotHandover handover{
            engine, transport,
            [&](QString &text) {
                return validateMonitorRoutes(inputs, workingOutputs, m_routing.sessionDocument, text, nullptr,
                                             &workingPreview);
            },
            [&](int slot) { return engine::virtualInputSlotPresent(&transport, m_routing.deviceInventory, slot); }};
        VirtualSlotMixKeys accepted{};
        if (!handover.apply(plan, virtualSlotMixKeys(), precommit, accepted, error))
            return false;
        virtualSlotMixKeys() = accepted;
    }

    if (outputs != m_routing.savedOutputBindings || candidatePreview != m_routing.savedPreviewOutput
        || plan.previewMix != m_mixState.previewMixId) {
        bumpBindingRevision();
        m_routing.routingInitialized = true;
    }
    m_routing.savedOutputBindings = outputs;
    m_routing.savedPreviewOutput = candidatePreview;
    m_mixState.previewMixId = plan.previewMix;
    if (audio) {
        m_routing.activeOutputBindings = workingOutputs;
        m_routing.activePreviewOutput = workingPreview;
        m_routing.monitorMixId = plan.previewMix;
    }
    return true;
}

// No capture may record what the new outputs play. When they take in the spare output that the
// takeover keeps muted, the captures are checked only after they were detached from the spare, by a
// check that the engine runs once the new output paths are open.
bool Runtime::checkCapturesForOutputs(const QStringList &bound, std::function<bool()> &precommit, QString &error)
{
    ExternalSources &sources = *m_seams.externalSources;
    if (!applicationSourceAcceptsOutputs(sources.meterSources(), bound, error))
        return false;
    const RouteGuardianClient *takeover = m_takeovers.systemRoute ? m_takeovers.systemRoute->guardian() : nullptr;
    if (!takeoverAcceptsOutputs(takeover && (takeover->isLeaseActive() || takeover->isAcquiring()),
                                m_takeovers.systemRoute ? m_takeovers.systemRoute->descriptor() : QJsonObject(), bound, error))
        return false;
    if (!needsRouteChangeCaptureCheck(nativeAudioRunning(), mutedSpareOutputId(), bound, m_takeovers.spareRouteFlags))
        return capturesAcceptOutputs(sources.meterSources(), bound, error);
    RouteChangeCaptureCheck::Actions actions;
    actions.detachExternalCaptures = [&sources](QString &text) { return sources.detachExternalCaptures(text); };
    actions.capturesAcceptOutputs = [&sources, bound](QString &text) {
        return capturesAcceptOutputs(sources.meterSources(), bound, text);
    };
    actions.latchAudioFault = [this](const QString &text) { latchAudioFault(text, false); };
    actions.engineExists = [this] { return nativeAudioRunning(); };
    precommit = RouteChangeCaptureCheck(m_takeovers.spareRouteFlags, std::move(actions), error);
    return true;
}

} // namespace zolv::engine
