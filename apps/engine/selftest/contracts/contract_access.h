#pragma once

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/faults/device_fault_tick.h"
#include "apps/engine/qt_path/qt_audio_path.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/external_sources/application_capture_host.h"
#include "apps/engine/seams/external_sources.h"
#include "core/audio/engine/external/external_music.h"
#include "apps/engine/sound_effects/sound_effect_loader.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>

namespace zolv::engine {

class ExternalMusic;

// The contract self-tests' one way to the Runtime members that the control channel does not reach:
// the friend class of Runtime. Each accessor hands out the member itself; a contract puts back what
// it changed before its next phase.
class ContractAccess
{
public:
    static QJsonObject &deviceInventory(Runtime &runtime) { return runtime.m_routing.deviceInventory; }
    static bool &inventoryActive(Runtime &runtime) { return runtime.m_productDiscovery; }
    static bool &inventoryReady(Runtime &runtime) { return runtime.m_discovery.inventoryReady; }
    static QJsonObject &sessionDocument(Runtime &runtime) { return runtime.m_routing.sessionDocument; }
    static QJsonArray &inputBindings(Runtime &runtime) { return runtime.m_routing.savedInputBindings; }
    static QJsonArray &outputBindings(Runtime &runtime) { return runtime.m_routing.savedOutputBindings; }
    static QJsonObject &previewOutput(Runtime &runtime) { return runtime.m_routing.savedPreviewOutput; }
    static bool &routingInitialized(Runtime &runtime) { return runtime.m_routing.routingInitialized; }
    static bool &bindingsUsable(Runtime &runtime) { return runtime.m_routing.bindingsUsable; }
    static QString &bindingError(Runtime &runtime) { return runtime.m_routing.bindingError; }
    static std::uint64_t &bindingRevision(Runtime &runtime) { return runtime.m_routing.bindingRevision; }
    // The (mix, target channel) pair whose ducking telemetry the state reports.
    static QString &duckInspectMixId(Runtime &runtime) { return runtime.m_stateDocument.duckInspectMixId; }
    static QString &duckInspectTargetChannelId(Runtime &runtime)
    {
        return runtime.m_stateDocument.duckInspectTargetChannelId;
    }
    static bool &audioRunning(Runtime &runtime) { return runtime.m_audioState.running; }
    // The current scene's application selections (source id to application identity).
    static QJsonObject &applicationSelections(Runtime &runtime) { return runtime.m_applicationSources.selections; }
    // The settings store the runtime reads and writes (an image of the file, synced by its writer).
    static SettingsStore &settings(Runtime &runtime) { return *runtime.m_seams.settings; }
    // The live endpoint the start-up routing plan remembered.
    static QString &startupLiveEndpoint(Runtime &runtime) { return runtime.m_routing.outputEndpointId; }
    // The audio status report the device work last published (its "outputs").
    static QJsonObject &audioStatusReport(Runtime &runtime)
    {
        return runtime.m_boundDeviceWork.audioDeviceControl->engineStatus;
    }
    // The inspected effect's analysis as the audio side reported it ("available", "effectId",
    // "frequencies", "inputDb", "outputDb").
    static QJsonObject &analysisCache(Runtime &runtime) { return runtime.m_boundDeviceWork.audioDeviceControl->analyzerStatus; }
    // The newest meter snapshot the audio side published.
    static MeterSnapshot &meterSnapshot(Runtime &runtime) { return runtime.m_boundDeviceWork.faultTick->meters; }
    // The 100 ms tick that refreshes the state pushed to the client.
    static QTimer &stateRefreshTimer(Runtime &runtime) { return runtime.m_timers.periodicTick; }
    // The published state revisions so far.
    static quint64 publishedRevision(const Runtime &runtime) { return runtime.m_control.stateRevision; }
    // The microphone level the state reports as "levels.mic": a fresh meter snapshot carrying it,
    // taken as the device tick takes one.
    static void setMicrophoneLevel(Runtime &runtime, float level)
    {
        DeviceFaultTick &tick = *runtime.m_boundDeviceWork.faultTick;
        tick.meters.sourcePeaks[0] = level;
        ++tick.meters.framePosition;
        const_cast<MeterFreshness &>(tick.meterFreshness()).update(tick.meters, true, 1);
    }
    static bool applyPanelScene(Runtime &runtime, const session::MixSettings &settings, QString &error)
    {
        return runtime.applyPanelScene(settings, error, false);
    }
    // The smart tuning the runtime holds, its session revision and the safety mute's flags.
    static Tuning &tuning(Runtime &runtime) { return *runtime.m_seams.tuning; }
    static std::uint64_t &sessionRevision(Runtime &runtime) { return runtime.m_routing.sessionRevision; }
    static bool &micMuted(Runtime &runtime) { return runtime.m_mixState.settings.micMuted; }
    static bool &emergencyMuted(Runtime &runtime) { return runtime.m_mixState.settings.emergency; }
    static bool &emergencyLatched(Runtime &runtime) { return runtime.m_audioState.userEmergency; }
    static void stopAudio(Runtime &runtime) { runtime.stopAudio(); }
    static bool holdsAudioEngine(const Runtime &runtime) { return runtime.m_audioState.engine != nullptr; }

    // The in-memory preview-live flag (the legacy setting; a new runtime starts with it off).
    static bool &previewLive(Runtime &runtime) { return runtime.m_mixState.settings.previewLive; }
    // The system sound source's selection as a capture would hold it, without starting one: its
    // selected flag and descriptor ("mode", "deviceId", ...).
    // False when the runtime's external sources hold no system source.
    static bool selectSystemCapture(Runtime &runtime, bool selected, const QJsonObject &descriptor)
    {
        const auto *host = dynamic_cast<const ApplicationCaptureHost *>(runtime.m_seams.externalSources.get());
        ExternalMusic *source = host ? host->systemSource() : nullptr;
        if (!source)
            return false;
        source->m_selected = selected;
        source->m_descriptor = descriptor;
        return true;
    }

    // The sound-effect slots' chain records; a slot held by a play is active with its play serial.
    static SoundEffectSlots &soundEffectSlots(Runtime &runtime) { return runtime.effectSlotRecords(); }
    // Whether a capture runs for each source that has one, by source id.
    static std::map<QString, bool> applicationCaptures(const Runtime &runtime)
    {
        return runtime.m_seams.externalSources->applicationCaptures();
    }
    // The process-tree refresh of every selected application, as the captures' own pass runs it.
    static void refreshProcessTreeCaptures(Runtime &runtime)
    {
        for (const QString &sourceId : runtime.m_applicationSources.selections.keys())
            runtime.m_seams.externalSources->refreshProcessTreeCapture(sourceId);
    }
    // The plug-in hosting: its instance build over a document and a graph description, and its jobs.
    static PluginHosting &plugins(Runtime &runtime) { return *runtime.m_seams.plugins; }
    // The pending workspace import (a test stages a record of its own).
    static std::shared_ptr<Runtime::WorkspaceImport> &workspaceImport(Runtime &runtime) { return runtime.m_workspaceImport; }
    // Completes a plug-in job whose results were taken over, as the runtime completes its own.
    static void finishPluginJob(Runtime &runtime, const std::shared_ptr<PluginJob> &job, bool succeeded,
                                const QString &message)
    {
        runtime.finishPluginJob(job, succeeded, message);
    }

    // The Qt Multimedia fallback path: its devices, format and the outputs' stop flag.
    static QtAudioPath &qtAudioPath(Runtime &runtime) { return *runtime.m_audioState.qtPath; }
    // The inline application (slot 0) or system (slot 1) source.
    static ExternalMusic *inlineSource(Runtime &runtime, int slot)
    {
        return runtime.m_seams.externalSources->inlineRenderSource(slot);
    }
    static bool playSoundEffect(Runtime &runtime, const LoadedEffect &clip, const QJsonObject &options, QString &error)
    {
        return runtime.playSoundEffect(clip, options, error);
    }

    // The sound board's clip loading: the 32 cue records and the preparations in progress.
    static SoundEffects &soundEffects(Runtime &runtime) { return *runtime.m_seams.soundEffects; }
    // Room for a clip of `bytes` in the loaded clips' memory budget; false without the engine's loader.
    static bool reserveSoundEffectMemory(Runtime &runtime, std::int64_t bytes)
    {
        auto *loader = dynamic_cast<SoundEffectLoader *>(runtime.m_seams.soundEffects.get());
        return loader && loader->reserveSoundEffectMemory(bytes);
    }
    // The request id the control channel last admitted from its client; null while none is connected.
    static double *admittedRequestId(Runtime &runtime)
    {
        return runtime.m_control.connection ? &runtime.m_control.connection->lastRequestId : nullptr;
    }

    // The output bindings' check, application and commit (null preview: kept; empty mix: kept).
    static bool configureBindings(Runtime &runtime, const QJsonArray &outputs, QString &error,
                                  const QJsonObject *preview, const QString &previewMix)
    {
        return runtime.configureBindings(outputs, error, preview, previewMix);
    }
};

} // namespace zolv::engine
