#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zolv::engine {

// One queued or running plug-in job as the gates see it.
struct LifecycleJob {
    QString kind;
    QJsonObject arguments;
};

// The long-running work of the Runtime that the lifecycle gate reads, copied at the time of the test.
struct LifecycleFacts {
    bool pluginCapturePending = false;
    const std::uint32_t *storeTaskDone = nullptr; // bit 0: the scene-store or import task finished
    bool tuningRunning = false;
    QString tuningCaptureStatus;
    bool sceneSaveTimerActive = false;
    int effectLoadsRunning = 0;
    int effectLoadsQueued = 0;
    bool effectLoadCallbackSet = false;
    bool pluginControlRunning = false;
    bool pluginControlBusy = false;
    std::vector<LifecycleJob> pluginJobs;     // the queued jobs
    std::vector<LifecycleJob> instanceJobs;   // every instance's current, then queued job
};

// A lifecycle task is in flight. Not strict, plain plug-in preparations ("prepare" without
// "enableIntent") may run beside the caller; strict, every queued or running job counts, and so do
// the deferred scene save, sound-effect loads and the plug-in control task.
bool isLifecycleBusy(const LifecycleFacts &facts, bool strict);

// One plug-in instance as the automatic recovery's gate reads it.
struct RecoveryPluginInstance {
    QString key;               // the effect id, or "runtime:…" for a sound-effect slot instance
    QString servedEffectId;    // sound-effect instances: the effect they serve
    bool hasPlugin = false;    // an isolated plug-in exists
    std::uint32_t status = 0;  // its status code (1 ready, 2 paused, 3 late, 10 history invalidated)
    const void *plugin = nullptr;
    QJsonObject configuration;
    QString faultText;
    bool explicitRecovery = false;
    bool runSafetyHold = false;
};

// A history reset acknowledged under the microphone mute.
struct MicPrivacyAck {
    QString effectId;
    const void *plugin = nullptr; // null once the plug-in is gone
    QJsonObject configuration;
    std::uint64_t ownerGeneration = 0;
    std::uint64_t ownerToken = 0;
};

struct RecoveryPluginFacts {
    QJsonObject sessionDocument;
    std::vector<RecoveryPluginInstance> instances;
    bool userMicMuted = false;
    std::vector<MicPrivacyAck> micPrivacyAcks;
    std::uint64_t ownerGeneration = 0;
    std::uint32_t currentOwnerToken = 0;
};

// The automatic recovery may restart audio over the session's hosted plug-ins: true when every
// enabled one is ready. False with `error` at the first instance that needs the user; false with
// `needsPreparation` (error untouched) when some must be prepared first.
bool checkPluginsForAutomaticRecovery(const RecoveryPluginFacts &facts, bool &needsPreparation, QString &error);
bool isPluginReadyForRecovery(const RecoveryPluginFacts &facts, const QString &effectId,
                              const RecoveryPluginInstance &instance);

// The "deviceAutoSwitch" status and its counter.
struct DeviceSwitchStatus {
    QJsonObject status;
    std::uint64_t sequence = 0;
};

// Records that no safe start plan exists; the same message twice is one step.
void reportNoSafeDevicePlan(DeviceSwitchStatus &switchStatus, const QString &message);

} // namespace zolv::engine
