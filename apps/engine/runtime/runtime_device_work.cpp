// The Runtime's own audio device work: the control over the ownership claim, the settings, the mix
// settings and the error text, with a preparation that opens the endpoints of the audio host the
// program chose at start (the sound server, or the simulated world in isolated runs).

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/device_work/audio_device_work_seam.h"
#include "apps/engine/device_work/engine_session_preparation.h"
#include "apps/engine/device_work/inventory_start_services.h"
#include "apps/engine/runtime/audio_host_choice.h"
#include "platform/host/timing/services.h"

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
    m_startServices = std::make_unique<InventoryStartServices>(&m_deviceInventory);
    auto seam = std::make_unique<AudioDeviceWorkSeam>(
        AudioDeviceControl::Host{m_ownershipClaim, *m_seams.settings, m_mix, m_errorText, services.clock(),
                                 *m_startServices},
        std::move(preparation));
    m_audioDeviceControl = &seam->control();
    m_audioDeviceControl->lifecycleFactsSource = [this] { return currentLifecycleFacts(); };
    m_seams.deviceWork = std::move(seam);
}

LifecycleFacts Runtime::currentLifecycleFacts() const
{
    LifecycleFacts facts;
    facts.pluginCapturePending = m_seams.commits->isCapturePending();
    facts.storeTaskDone = m_seams.commits->isSceneStoreRunning() ? &kStoreTaskRunning : &kStoreTaskDone;
    facts.sceneSaveTimerActive = m_sceneSaveTimer.isActive();
    return facts;
}

bool Runtime::beginAudioDeviceStart(const StartupRoutingPlan &plan, QString &error,
                                    std::optional<std::uint32_t> expectedEpoch)
{
    if (!m_audioDeviceControl) {
        error = notAvailableReply(QStringLiteral("start")).value(QStringLiteral("error")).toString();
        return false;
    }
    AudioDeviceControl::StartContext context;
    context.monitorVolume = m_previewGain;
    context.monitorMuted = m_previewMuted;
    context.monitorMixId = m_previewMixId;
    context.sessionDocument = m_sessionDocument;
    context.ownerGeneration = m_ownerGeneration;
    context.sessionRevision = m_sessionRevision;
    context.bindingRevision = m_bindingRevision;
    context.controlClientConnected = connectedControlClient() != nullptr;
    return m_audioDeviceControl->beginAudioDeviceStart(plan, m_audioMode, context, error, expectedEpoch);
}

} // namespace zolv::engine
