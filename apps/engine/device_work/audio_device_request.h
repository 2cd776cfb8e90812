#pragma once

#include "apps/engine/base/audio_ownership_claim.h"
#include "apps/engine/routing/startup_routing_plan.h"
#include "core/audio/engine/bindings/preparation_record.h"
#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/paths/engine_plans.h"
#include "core/audio/graph/module_building/module_record.h"
#include "core/session/graph/graph_spec.h"
#include "core/session/settings/mix_settings.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::engine {

struct AudioStopContext;
class AudioSessionLease;

// One output of an audio start, checked against the graph and the device inventory.
struct OutputClaim {
    QString endpointId;       // inventory id (Base64 of the endpoint id) or a virtual slot name
    std::uint64_t mixHash = 0;
    std::int32_t left = 0;
    std::int32_t right = 1;
    bool monitor = false;             // this output carries the headphone monitor
    bool noRecordingEndpoint = false; // the monitor binding, or an output without a recording endpoint
    bool isSlotOutput = false;        // an ordinary output stream that plays a virtual slot
};

// The outputs of a routing plan as claims, with the virtual output slots they feed.
struct OutputClaimSet {
    std::vector<OutputClaim> claims;
    std::uint32_t endpointSlotMask = 0;
    std::array<std::uint64_t, kVirtualOutputSlots> endpointSlotMixHash{};
};

// The virtual output slot 0..4 ("zolv-endpoint:live", "zolv-endpoint:mix2" … "zolv-endpoint:mix5")
// named exactly by `endpointId`, or -1.
int endpointSlotIndex(const QString &endpointId);

// The claims as the engine's output bindings.
std::vector<OutputBinding> engineOutputBindings(const std::vector<OutputClaim> &claims);

// What keeps the plug-in and module instances of a start alive until its session lease retires.
struct Dependencies {
    session::ModuleRecordTable moduleInstances;
    std::vector<std::shared_ptr<void>> pluginInstances;
};

// One audio start as the preparation thread needs it. Built by the start on the control thread,
// then moved whole into the device work.
struct AudioDeviceRequest {
    static constexpr std::uint32_t kBudgetMs = 5000;
    static constexpr std::size_t kMaxInputClaims = 64;
    static constexpr std::size_t kMaxOutputClaims = 32;
    static constexpr std::uint32_t kMaxSlotMask = 31;

    AudioDeviceRequest();
    AudioDeviceRequest(AudioDeviceRequest &&) noexcept = default;
    AudioDeviceRequest &operator=(AudioDeviceRequest &&) noexcept = default;
    AudioDeviceRequest(const AudioDeviceRequest &) = default;
    AudioDeviceRequest &operator=(const AudioDeviceRequest &) = default;

    AudioOwnershipStamp stamp;
    std::uint64_t ownerGeneration = 0;
    std::uint64_t sessionRevision = 0;
    std::uint64_t bindingRevision = 0;
    std::uint32_t budgetMs = kBudgetMs;
    QJsonValue requestId;
    session::MixSettings mixSettings;
    float monitorVolume = 1.0f;
    session::GraphSpec graphSpec;
    QJsonObject sessionDocument;
    session::ModuleRecordTable moduleInstances;
    std::shared_ptr<Dependencies> dependencies;
    std::array<std::uint64_t, 4> sourceIdHashes{}; // source-mic, source-music, source-system, source-effects
    std::uint64_t monitorMixHash = 0;
    std::uint64_t liveMixHash = 0;
    // The plan, the monitor mix and the audio mode, copied for the step that makes the routing live.
    StartupRoutingPlan routing;
    QString monitorMixId;
    QString audioMode;
    std::uint32_t exclusiveLowLatency = 0;
    std::vector<InputBinding> inputClaims;
    std::vector<OutputClaim> outputClaims;
    std::uint32_t endpointSlotMask = 0;
    std::array<std::uint64_t, kVirtualOutputSlots> endpointSlotMixHash{};
    std::shared_ptr<AudioOwnershipWord> ownershipWord;
    std::shared_ptr<std::atomic<bool>> cancelFlag;
    std::shared_ptr<AudioStopContext> stopContext;

    // Cancelled while its flag or its stop context is set.
    bool isCancelled() const;
};

// A stop context with its event; the event is null when the system refused one.
std::shared_ptr<AudioStopContext> makeAudioStopContext();

// The first invalid output binding of a failed preparation, as the job reports it.
struct InitialBindingError {
    std::uint8_t kind = 0; // 0: none
    std::uint32_t bindingIndex = 0;
    std::int32_t left = 0;
    std::int32_t right = 0;
    std::uint8_t mixPresent = 0;
};

// One start through the preparation thread: the request, the session lease it fills and the result.
struct PreparationJob {
    AudioDeviceRequest request;
    std::shared_ptr<AudioSessionLease> lease;
    bool ok = false;
    bool retryable = false; // failed, and the engine's last native start failed
    QString message;
    InitialBindingError initialBindingError;
};

} // namespace zolv::engine
