// The program's bindings for neighbours that are not in this engine yet. Their operations answer
// "not_available"; their queries report an idle subsystem, so the gates let operations through.

#include "apps/engine/devices/discovery_sources/product_device_discovery.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/seams/runtime_seams.h"
#include "apps/engine/session_graph/document_effects.h"
#include "apps/engine/sound_effects/sound_effect_loader.h"
#include "apps/engine/sound_effects/sound_effect_playback.h"
#include "apps/engine/streaming/streaming_services_impl.h"
#include "apps/engine/system_route/process_route_guardians.h"
#include "core/session/common/string_hash.h"
#include "core/session/graph/graph_spec.h"


namespace zolv::engine {

namespace {

// The inventory is installed by the Runtime; nothing reconciles the input bindings with it yet.
class AbsentInputRecovery : public InputRecovery
{
public:
    // Input bindings stay as they are, whatever the inventory reports.
    void recoverInputs(const QJsonObject &, const QJsonObject &) override {}
};

// Overrides just the pure virtual members. The rest keep the DeviceWork defaults:
// applyInputBindings and applyOutputEntries report success with no engine to change, while
// reserveSourceRetirement returns null with an error text.
class AbsentDeviceWork : public DeviceWork
{
public:
    bool isAudioEngaged() const override { return false; }
    bool isLifecycleBusy(bool) const override { return false; }
    bool isRecoveryArmed() const override { return false; }
    void cancelAudioRecovery(const QString &, bool) override {}
    void onDeviceWorkChanged() override {}
    void stopAudio() override {}
};

class AbsentCommits : public SessionCommits
{
public:
    // These answers have to stay false: nothing here would ever finish a store or capture that was
    // reported as running.
    bool isSceneStoreRunning() const override { return false; }
    bool isCapturePending() const override { return false; }
    bool isCaptureCommitting() const override { return false; }
    bool pluginCaptureFinished() override { return false; }
    void finishPreparedSessionChange() override {}
};

class AbsentStateSnapshot : public StateSnapshot
{
public:
    // The state document is left without any key from this source.
    void addTo(QJsonObject &) const override {}
};

// The members not overridden fall back to the interface: no captures, empty meter readings, and no
// value for the source commands.
class AbsentExternalSources : public ExternalSources
{
public:
    void syncMonitorMute() override {}
    void updateSystemSourceDevice() override {}
    void refreshProcessTreeCapture(const QString &) override {}
    // The interface lets this one run on a pool thread, so it must not touch main-thread state.
    QJsonObject listExternalSources() override { return emptyExternalSourceInventory(); }
};

class AbsentAudioRecovery : public AudioRecovery
{
public:
    // True would announce a recovery that nothing here carries out.
    bool armAudioRecovery(bool, bool) override { return false; }
    void cancelAudioRecovery(const QString &, bool) override {}
    void followStoppedEngine() override {}
};

// No live endpoint link outside an audio session yet.
class AbsentLiveEndpoint : public LiveEndpoint
{
public:
    bool isRunning() const override { return false; }
    bool resyncReturn() override { return false; }
    void stop() override {}
};

// Absent is named by the caller and Holder is deduced, as in fill<AbsentCommits>(commits). Absent
// needs a default constructor and must fit the holder's pointer type.
template <typename Absent, typename Holder>
void fill(Holder &seam)
{
    // A binding installed earlier is kept, so a second call changes nothing.
    if (!seam)
        seam = std::make_unique<Absent>();
}

} // namespace

// The code is the same for every op and can be tested without parsing the text; the op appears
// only at the end of the error.
QJsonObject notAvailableReply(const QString &op)
{
    return QJsonObject{{QStringLiteral("ok"), false},
                       {QStringLiteral("code"), QStringLiteral("not_available")},
                       {QStringLiteral("error"), QStringLiteral("此功能尚未提供：") + op}};
}

// Call this after installing any bindings of your own and before the seams are used, since only
// holders that are still empty get a default.
void RuntimeSeams::completeWithDefaults()
{
    // SettingsStore, like SoundEffectLoader and StreamingServicesImpl below, is not one of the
    // idle classes above; it merely shares the helper because it needs no constructor arguments.
    fill<SettingsStore>(settings);
    // Discovery and the guardians come from factory functions, which fill cannot call, so each
    // repeats the empty test. The factory runs only when nothing was installed.
    if (!discovery)
        discovery = ProductDeviceDiscovery::forThisProcess(false);
    fill<AbsentInputRecovery>(inputRecovery);
    fill<AbsentDeviceWork>(deviceWork);
    fill<AbsentCommits>(commits);
    fill<AbsentStateSnapshot>(state);
    fill<AbsentExternalSources>(externalSources);
    if (!guardians)
        guardians = makeProcessRouteGuardians();
    fill<AbsentAudioRecovery>(recovery);
    fill<AbsentLiveEndpoint>(liveEndpoint);
    fill<SoundEffectLoader>(soundEffects);
    fill<StreamingServicesImpl>(services);
}

} // namespace zolv::engine
