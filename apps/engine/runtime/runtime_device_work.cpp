// The Runtime's own audio device work: the control over the ownership claim, the settings, the mix
// settings and the error text, with a preparation that opens the endpoints of the audio host the
// program chose at start (the sound server, or the simulated world in isolated runs).

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/base/audio_host_choice.h"
#include "apps/engine/device_work/audio_device_work_seam.h"
#include "apps/engine/device_work/engine_session_preparation.h"
#include "apps/engine/device_work/inventory_start_services.h"
#include "core/audio/engine/wasapi_audio.h"
#include "platform/host/pulse/virtual_devices/pulse_slot_sinks_memo.h"
#include "platform/host/system_wording.h"
#include "platform/host/timing/services.h"

using zolv::platform::host::systemWording;

namespace zolv::engine {

namespace {

// The scene-store task as the lifecycle gate reads it (bit 0: finished).
constexpr std::uint32_t kStoreTaskRunning = 0;
constexpr std::uint32_t kStoreTaskDone = 1;

} // namespace

void Runtime::bindAudioDeviceWork()
{
    platform::host::Services &services = platform::host::realServices();
    // Without an installed choice (a Runtime built without the entry point) the engine has no
    // endpoints to open: a start then fails in its preparation, with the engine's message.
    AudioHostChoice *host = audioHostChoice();
    auto preparation = std::make_shared<EngineSessionPreparation>(
        services, host ? host->devices.get() : nullptr, EngineSessionPreparation::TransportFactory());
    auto startServices = std::make_unique<InventoryStartServices>(&m_routing.deviceInventory,
                                                                  [this] { cancelPendingStateSaves(); });
    // On the sound server the engine plays a virtual slot into the slot's own sink.
    if (platform::host::PulseEndpointDevices *server = host ? host->server : nullptr) {
        const auto slotOutputId = [](const std::u16string &sink) {
            return sink.empty() ? QString() : QString::fromLatin1(QString::fromStdU16String(sink).toUtf8().toBase64());
        };
        // Asked on every state push: worked out again only after the server told of a device change.
        auto slotSinks = std::make_shared<platform::host::PulseSlotSinksMemo>();
        startServices->slotOutput = [server, slotSinks, slotOutputId](int slot) {
            return slotOutputId(slotSinks->find(*server).slotSinks.at(std::size_t(slot)));
        };
        startServices->slotOutputs = [server, slotSinks, slotOutputId] {
            const platform::host::PulseSlotSinks sinks = slotSinks->find(*server);
            StartServices::SlotOutputs outputs;
            for (std::size_t slot = 0; slot < outputs.size(); ++slot)
                outputs[slot] = slotOutputId(sinks.slotSinks.at(slot));
            return outputs;
        };
    }
    startServices->slotEndpointInUse = [this](int slot) { return slotEndpointInUse(slot); };
    startServices->importedPreviewOutputs = [this](AudioDeviceRequest &request, QString &error) {
        return applyImportedPreviewOutputs(request, error);
    };
    m_boundDeviceWork.startServices = std::move(startServices);
    auto seam = std::make_unique<AudioDeviceWorkSeam>(
        AudioDeviceControl::Host{m_audioState.ownershipClaim, *m_seams.settings, m_mixState.settings, m_errorText, services.clock(),
                                 *m_boundDeviceWork.startServices},
        std::move(preparation), m_routing.sessionDocument);
    m_boundDeviceWork.audioDeviceControl = &seam->control();
    m_boundDeviceWork.audioDeviceControl->lifecycleFactsSource = [this] { return currentLifecycleFacts(); };
    m_boundDeviceWork.audioDeviceControl->retirementPending = [this] { return isRetirementPending(); };
    m_seams.deviceWork = std::move(seam);
}

LifecycleFacts Runtime::currentLifecycleFacts() const
{
    LifecycleFacts facts;
    facts.pluginCapturePending = isCapturePending();
    facts.storeTaskDone = isSceneStoreRunning() ? &kStoreTaskRunning : &kStoreTaskDone;
    facts.sceneSaveTimerActive = m_timers.sceneSave.isActive();
    return facts;
}

bool Runtime::beginAudioDeviceStart(const StartupRoutingPlan &plan, QString &error,
                                    std::optional<std::uint32_t> expectedEpoch, const QString &audioMode)
{
    if (!m_boundDeviceWork.audioDeviceControl) {
        error = notAvailableReply(QStringLiteral("start")).value(QStringLiteral("error")).toString();
        return false;
    }
    AudioDeviceControl::StartContext context;
    context.monitorVolume = m_mixState.previewGain;
    context.monitorMuted = m_mixState.previewMuted;
    context.monitorMixId = m_mixState.previewMixId;
    context.sessionDocument = m_routing.sessionDocument;
    context.ownerGeneration = m_routing.ownerGeneration;
    context.sessionRevision = m_routing.sessionRevision;
    context.bindingRevision = m_routing.bindingRevision;
    context.controlClientConnected = connectedControlClient() != nullptr;
    return m_boundDeviceWork.audioDeviceControl->beginAudioDeviceStart(plan, audioMode.isEmpty() ? m_routing.audioMode : audioMode, context,
                                                       error, expectedEpoch);
}

bool Runtime::checkStartPreconditions(const QJsonObject &arguments, QString &error,
                                      std::optional<std::uint32_t> recovery)
{
    if (m_power.systemSuspended) {
        error = QStringLiteral("系统正在休眠，音频保持停止，请等待系统唤醒");
        return false;
    }
    if (m_power.unavailable) {
        error = systemWording(QStringLiteral("Windows 电源通知不可用，已保持停止，请重新启动程序"), QStringLiteral("系统电源通知不可用，已保持停止，请重新启动程序"));
        return false;
    }
    if (!m_discovery.inventoryReady) {
        error = QStringLiteral("音频设备信息尚未确认，未启动音频");
        return false;
    }
    if (m_seams.deviceWork->isAudioEngaged() || m_seams.deviceWork->isLifecycleBusy(false)) {
        error = QStringLiteral("音频准备、清理或配置工作尚未完成，请等待确认");
        return false;
    }
    if (!recovery && (ownership::flagsOf(m_audioState.ownershipClaim.wordValue()) & ownership::kLatched)) {
        error = QStringLiteral("音频故障仍保持静音，需要明确恢复后才能启动");
        return false;
    }
    const QJsonValue requestedMode = arguments.value(QStringLiteral("mode"));
    const QString mode = requestedMode.isUndefined() ? m_routing.audioMode : requestedMode.toString();
    if (mode != QLatin1StringView("shared") && mode != QLatin1StringView("exclusive-low-latency")) {
        error = QStringLiteral("未知音频设备模式");
        return false;
    }
    // Under the fixture discovery the inventory is read now, in one synchronous pass.
    if (!m_productDiscovery)
        m_routing.deviceInventory = m_seams.discovery->discoverDevices();
    StartupRoutingPlan plan;
    if (!parseStartupRoutingIntent(arguments, plan, &error)) {
        if (m_boundDeviceWork.audioDeviceControl)
            m_boundDeviceWork.audioDeviceControl->reportNoSafeDevicePlan(error);
        return false;
    }
    // The device start checks the monitor and output routes before it claims anything.
    return beginAudioDeviceStart(plan, error, recovery, mode);
}

WasapiAudio *Runtime::runningEngine() const
{
    if (m_boundDeviceWork.audioDeviceControl && m_boundDeviceWork.audioDeviceControl->runningEngine())
        return m_boundDeviceWork.audioDeviceControl->runningEngine();
    return m_audioState.engine.get();
}

bool Runtime::stopAudioDevices()
{
    m_seams.soundEffects->invalidateEffectLoads(false);
    if (m_boundDeviceWork.audioDeviceControl)
        return m_boundDeviceWork.audioDeviceControl->stopAudioDevices();
    // A seam in its place stops what it holds; the Runtime's own part still runs.
    m_seams.deviceWork->stopAudio();
    return false;
}

void Runtime::awaitAudioRetirement()
{
    if (m_boundDeviceWork.audioDeviceControl) {
        m_boundDeviceWork.audioDeviceControl->awaitAudioRetirement();
        return;
    }
    // Without device work nothing retires: the stop ends at once.
    if (m_audioState.ownershipClaim.isStopping())
        m_audioState.ownershipClaim.finishStop(m_audioState.ownershipClaim.currentStamp());
}

} // namespace zolv::engine
