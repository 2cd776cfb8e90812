/*
 * Turns a routing plan and the session state into one AudioDeviceRequest and hands it to the
 * device work. The checks come first and touch no start state apart from creating the worker. Then
 * the start is recorded in the control's members, ownership is claimed, and the request is
 * submitted. From the claim on, a failed submission has to go through haltAudio, because a stop
 * may need to retire what was begun.
 */
#include "apps/engine/device_work/audio_device_control.h"

#include "apps/engine/device_work/audio_device_work.h"
#include "apps/engine/device_work/start_services.h"
#include "core/audio/engine/ownership/audio_stop_context.h"
#include "core/session/common/string_hash.h"

#include <QJsonArray>

#include <new>

namespace zolv::engine {

namespace {

const QString kBusyRefusal = QStringLiteral("音频正在处理其他操作，请等待停止完成后再启动");
const QString kVirtualSlotRefusal = QStringLiteral("所选虚拟输出槽或声道无效，请检查输出绑定");
const QString kSharedSlotRefusal = QStringLiteral("同一虚拟输出槽不能绑定多个混音组，请检查输出绑定");
const QString kOutputChannelRefusal = QStringLiteral("所选输出设备或声道当前不可用，请检查连接并重新选择");
const QString kMonitorChannelRefusal = QStringLiteral("独立监听设备声道当前不可用");
const QString kNoWorkRefusal = QStringLiteral("音频设备准备通道不可用，请检查系统资源后重试");
const QString kNoEventRefusal = QStringLiteral("无法创建音频取消事件，请检查系统资源后重试");
const QString kClaimRefusal = QStringLiteral("当前音频状态无法启动，请等待正在处理的操作完成");
const QString kAllocationRefusal = QStringLiteral("无法分配音频启动请求，请检查系统资源后重试");
const QString kSubmitException = QStringLiteral("无法提交音频准备请求，请检查系统资源后重试");

// Mixes, sources and effect stages are matched by this hash, so both sides of a comparison have to
// come from the same function.
std::uint64_t hashOf(const QString &id)
{
    return session::fnv1a64(id);
}

bool graphHasMix(const session::GraphSpec &graph, std::uint64_t mixHash)
{
    for (const session::GraphMix &mix : graph.mixes)
        if (mix.id == mixHash)
            return true;
    return false;
}

// Attaches the running instances whose effect id hashes to a stage's id to that stage.
void attachModules(std::vector<session::EffectNodeSpec> &stages, const session::ModuleRecordTable &modules)
{
    for (session::EffectNodeSpec &stage : stages)
        for (const auto &[id, record] : modules)
            if (hashOf(id) == stage.idHash && record.instance)
                stage.moduleReference = record.instance;
}

// Halts the start and runs the fault handling when it leaves without a submission.
class StartSubmitGuard
{
public:
    explicit StartSubmitGuard(std::function<void()> onAbandon) : m_onAbandon(std::move(onAbandon)) {}
    // Runs on every way out of the scope, exceptions included, unless submitted() was called
    // first.
    ~StartSubmitGuard()
    {
        if (!m_submitted)
            m_onAbandon();
    }
    void submitted() { m_submitted = true; }

private:
    std::function<void()> m_onAbandon;
    bool m_submitted = false;
};

} // namespace

// Each binding ends as an output claim, as a bit in the endpoint slot mask, as a silent skip when
// its mix is not in the graph, or as a refusal of the whole plan. On a refusal `claimed` may be
// partly filled, so the caller must discard it.
bool AudioDeviceControl::claimOutputs(const StartupRoutingPlan &plan, const QString &monitorMixId,
                                      const session::GraphSpec &graph, OutputClaimSet &claimed, QString &error) const
{
    bool monitorClaimed = false;
    std::uint32_t slotsTaken = 0;
    for (const QJsonValue &element : plan.outputs) {
        const QJsonObject binding = element.toObject();
        const QString endpointId = binding.value(QLatin1StringView("endpointId")).toString();
        const QString id = binding.value(QLatin1StringView("id")).toString();
        // A missing or non-numeric channel becomes -1, which the virtual slot test below rejects.
        const int left = binding.value(QLatin1StringView("left")).toInt(-1);
        const int right = binding.value(QLatin1StringView("right")).toInt(-1);
        if (endpointId.startsWith(QLatin1StringView("zolv-endpoint:"))) {
            const int slot = endpointSlotIndex(endpointId);
            // A virtual slot takes exactly the stereo pair 0 and 1, and the monitor binding may
            // not use one.
            if (slot < 0 || left != 0 || right != 1 || id == QLatin1StringView("binding-monitor")) {
                error = kVirtualSlotRefusal;
                return false;
            }
            const std::uint64_t mixHash = hashOf(binding.value(QLatin1StringView("mixId")).toString());
            // Skipped before the slot is marked, so a binding to an absent mix does not block
            // another binding on the same slot.
            if (!graphHasMix(graph, mixHash))
                continue;
            // With slot 2 bound once the mask is 4; a second binding on it computes (4 >> 2) & 1 =
            // 1 and is refused.
            if ((slotsTaken >> slot) & 1u) {
                error = kSharedSlotRefusal;
                return false;
            }
            slotsTaken |= 1u << slot;
            // Where an ordinary output stream plays the slot, the claim is an output on it (none while
            // the slot is not there, as for a mix the graph does not have); else the endpoint
            // transport carries it.
            if (const std::optional<QString> output = m_host.services.virtualSlotOutput(slot)) {
                // An empty name means the slot has no output at present: nothing is claimed, yet
                // the slot stays marked as taken.
                if (!output->isEmpty())
                    claimed.claims.push_back(OutputClaim{*output, mixHash, 0, 1, false, false, true});
                continue;
            }
            claimed.endpointSlotMask |= 1u << slot;
            claimed.endpointSlotMixHash[std::size_t(slot)] = mixHash;
            continue;
        }
        // Without a preview the monitor is the binding with the fixed id. With one, it is
        // whichever binding has the preview's endpoint and left channel, and that binding then
        // plays monitorMixId in place of its own mix.
        const bool monitor = plan.preview.isEmpty()
            ? id == QLatin1StringView("binding-monitor")
            : plan.preview.value(QLatin1StringView("endpointId")).toString() == endpointId
                && plan.preview.value(QLatin1StringView("left")).toInt(-1) == left;
        const std::uint64_t mixHash = hashOf(monitor ? monitorMixId : binding.value(QLatin1StringView("mixId")).toString());
        if (!graphHasMix(graph, mixHash))
            continue;
        const int channels = m_host.services.endpointChannelCount(endpointId, false);
        // Channels count from zero: on a two-channel device right = 1 passes and right = 2 is
        // refused. A count of 0 refuses the device outright.
        if (channels == 0 || right >= channels) {
            error = kOutputChannelRefusal;
            return false;
        }
        claimed.claims.push_back(
            OutputClaim{endpointId, mixHash, left, right, monitor,
                        id == QLatin1StringView("binding-monitor") || m_host.services.outputLacksRecordingEndpoint(endpointId)});
        // Remembered over the whole loop so that the preview below does not claim the same output
        // a second time.
        monitorClaimed = monitorClaimed || monitor;
    }
    // Like a binding, a preview whose mix the graph no longer has renders nothing until it comes back.
    if (!plan.preview.isEmpty() && !monitorClaimed && !monitorMixId.isEmpty() && graphHasMix(graph, hashOf(monitorMixId))) {
        const QString endpointId = plan.preview.value(QLatin1StringView("endpointId")).toString();
        const int left = plan.preview.value(QLatin1StringView("left")).toInt(-1);
        const int right = plan.preview.value(QLatin1StringView("right")).toInt(-1);
        if (right >= m_host.services.endpointChannelCount(endpointId, false)) {
            error = kMonitorChannelRefusal;
            return false;
        }
        // Reached when no binding sits on the preview's output, so the preview gets a claim of its
        // own.
        claimed.claims.push_back(OutputClaim{endpointId, hashOf(monitorMixId), left, right, true, true});
    }
    return true;
}

// The worker is created on first need and kept. A failure leaves m_work null, so the next start
// tries again.
bool AudioDeviceControl::ensureDeviceWork(QString &error)
{
    if (m_work)
        return true;
    QString reason;
    m_work = AudioDeviceWork::start(m_preparation, &reason);
    if (m_work)
        return true;
    // A thread the system refused is worth another try later; say why.
    error = reason.isEmpty() ? kNoWorkRefusal : kNoWorkRefusal + QStringLiteral("（") + reason + QStringLiteral("）");
    return false;
}

// Returns true once the request is accepted, not once audio plays; the preparation runs later on
// the device work. Returns false with `error` set when a check, the claim or the submission
// refuses.
bool AudioDeviceControl::beginAudioDeviceStart(const StartupRoutingPlan &plan, const QString &audioMode,
                                               const StartContext &context, QString &error,
                                               std::optional<std::uint32_t> expectedEpoch)
{
    // A start needs a fully settled control: an engaged session, a transition in progress or an
    // engine still referenced each refuse it.
    if (isAudioEngaged() || isLifecycleBusy(false) || audioRunning || m_runningEngine) {
        error = kBusyRefusal;
        return false;
    }
    if (!m_host.services.validateMonitorRoutes(plan.inputs, plan.outputs, context.sessionDocument, plan.preview, error))
        return false;
    AudioDeviceRequest request;
    request.mixSettings = m_host.mixSettings;
    // Mute is sent as volume zero; the context's own volume is left as it was.
    request.monitorVolume = context.monitorMuted ? 0.0f : context.monitorVolume;
    request.sessionDocument = context.sessionDocument;
    request.moduleInstances = context.moduleInstances;
    request.routing = plan;
    request.monitorMixId = context.monitorMixId;
    request.audioMode = audioMode;
    // Has to precede the module attachment and claimOutputs, which both read the graph it fills.
    if (!m_host.services.wireEffectSlots(context.sessionDocument, request.graphSpec, error))
        return false;
    for (session::GraphChannel &channel : request.graphSpec.channels)
        attachModules(channel.effects, context.moduleInstances);
    for (session::GraphSend &send : request.graphSpec.sends)
        attachModules(send.effects, context.moduleInstances);
    for (session::GraphMix &mix : request.graphSpec.mixes)
        attachModules(mix.effects, context.moduleInstances);
    request.dependencies = std::make_shared<Dependencies>();
    request.dependencies->moduleInstances = context.moduleInstances;
    // The order matters: the preparation takes entry 0 as the microphone's key.
    request.sourceIdHashes = {hashOf(QStringLiteral("source-mic")), hashOf(QStringLiteral("source-music")),
                              hashOf(QStringLiteral("source-system")), hashOf(QStringLiteral("source-effects"))};
    request.monitorMixHash = hashOf(QStringLiteral("mix-monitor"));
    request.liveMixHash = hashOf(QStringLiteral("mix-live"));
    // Any other mode string gives 0, the ordinary mode.
    request.exclusiveLowLatency = audioMode == QLatin1StringView("exclusive-low-latency") ? 1 : 0;
    if (!m_host.services.validateInputBindings(plan.inputs, context.sessionDocument, request.inputClaims, error))
        return false;
    OutputClaimSet outputs;
    if (!claimOutputs(plan, context.monitorMixId, request.graphSpec, outputs, error))
        return false;
    request.outputClaims = std::move(outputs.claims);
    request.endpointSlotMask = outputs.endpointSlotMask;
    request.endpointSlotMixHash = outputs.endpointSlotMixHash;
    if (!m_host.services.applyImportedPreviewOutputs(request, error))
        return false;
    // Last of the checks, so a plan refused earlier does not start a worker.
    if (!ensureDeviceWork(error))
        return false;

    try {
        request.ownerGeneration = context.ownerGeneration;
        request.sessionRevision = context.sessionRevision;
        request.bindingRevision = context.bindingRevision;
        request.ownershipWord = m_host.claim.word();
        // The request and startCancelFlag share this one flag, which is how haltAudio can cancel a
        // job that already owns the request.
        request.cancelFlag = std::make_shared<std::atomic<bool>>(false);
        request.stopContext = makeAudioStopContext();
        // Nothing has been stored in the control yet, so there is nothing to undo here.
        if (!request.stopContext->event) {
            error = kNoEventRefusal;
            return false;
        }
        // A copy, since submitStart moves `request` away while the control still needs its own
        // record of the start.
        startRequest = request;
        startRequestActive = true;
        startCancelFlag = request.cancelFlag;
        startStopContext = request.stopContext;
        // The second argument is true only for a connected client with a non-zero owner
        // generation; a connected client with generation 0 passes false.
        const AudioOwnershipStamp stamp =
            m_host.claim.claimForStart(expectedEpoch, context.controlClientConnected && context.ownerGeneration != 0);
        // Without the claim no work has been submitted, so clearing the recorded start is enough
        // and no halt is needed.
        if (!stamp.isHeld()) {
            startRequest = AudioDeviceRequest();
            startRequestActive = false;
            startCancelFlag.reset();
            startStopContext.reset();
            error = kClaimRefusal;
            return false;
        }
        // The stamp exists only after the claim, so both the request to submit and the kept copy
        // are filled in now.
        request.stamp = stamp;
        startRequest.stamp = stamp;
    } catch (const std::bad_alloc &) {
        startRequest = AudioDeviceRequest();
        startRequestActive = false;
        error = kAllocationRefusal;
        return false;
    }
    preparationStartedAt = currentInterruptTime();
    return submitStart(request, error);
}

// Consumes `request`: it must not be read after this call, whatever the result.
bool AudioDeviceControl::submitStart(AudioDeviceRequest &request, QString &error)
{
    // haltAudio goes first so that the callback finds the start already cancelled. It acts only
    // while startRequestActive is set, which the caller did before the claim. The start stays
    // recorded until awaitAudioRetirement finishes the stop.
    StartSubmitGuard guard([this] {
        haltAudio();
        if (onStartAbandoned)
            onStartAbandoned();
    });
    bool submitted = false;
    try {
        submitted = m_work->submit(std::move(request), error);
    } catch (...) {
        // An exception becomes an ordinary refusal, so callers have one failure path and the guard
        // still runs.
        error = kSubmitException;
        submitted = false;
    }
    if (!submitted)
        return false;
    guard.submitted();
    // The preparation job owns the graph, the modules and the dependencies now.
    startRequest.graphSpec = session::GraphSpec();
    startRequest.moduleInstances.clear();
    startRequest.dependencies.reset();
    // Old error texts are cleared only after acceptance, so a refused start leaves them in place.
    lastInitialBindingError.clear();
    m_host.errorText.clear();
    return true;
}

} // namespace zolv::engine
