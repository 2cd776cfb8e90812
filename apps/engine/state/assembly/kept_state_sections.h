#pragma once

#include "apps/engine/base/audio_host_choice.h"
#include "apps/engine/faults/audio_recovery_state.h"
#include "apps/engine/state/sections/capabilities_state.h"
#include "apps/engine/state/writing/kept_section.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace zolv::engine {

class SettingsStore;

struct HistoryReadings {
    bool canUndo = false;
    bool canRedo = false;

    bool operator==(const HistoryReadings &) const = default;
};

struct AuditionReadings {
    QString effectId;
    int mode = 0;

    bool operator==(const AuditionReadings &) const = default;
};

struct DiscoveryReadings {
    bool ready = false;
    bool pending = false;
    QString error;
    QString warning;

    bool operator==(const DiscoveryReadings &) const = default;
};

struct ProcessingLatencyReadings {
    std::int64_t monitorBusFrames = 0;
    std::int64_t liveFrames = 0;

    bool operator==(const ProcessingLatencyReadings &) const = default;
};

// The store's answers change only with its generation.
struct LegacyScenesReadings {
    const SettingsStore *store = nullptr;
    std::uint64_t generation = 0;

    bool operator==(const LegacyScenesReadings &) const = default;
};

// The parts of the state document that a tick while audio runs makes the same as the tick before,
// each kept with the readings it was made from (see KeptSection).
//
// Thread use: the Runtime's main thread.
struct KeptStateSections {
    KeptSection<HistoryReadings> sessionHistory{&sessionHistorySection};
    KeptSection<AuditionReadings> effectAudition{&effectAuditionSection};
    KeptSection<DiscoveryReadings> deviceDiscovery{&deviceDiscoverySection};
    KeptSection<ProcessingLatencyReadings> busProcessingLatency{&busProcessingLatencySection};
    KeptSection<CapabilityFacts> sessionCapabilities{&capabilitiesSection};
    KeptSection<LegacyScenesReadings, QJsonArray> savedLegacyScenes{&legacyScenesSection};
    KeptSection<AudioRecoveryState::StatusReadings> autoRecovery{&autoRecoverySection};
    KeptSection<AudioHostChoice::StateReadings> audioHost{&AudioHostChoice::stateFieldOf};

    static QJsonObject sessionHistorySection(const HistoryReadings &readings);
    static QJsonObject effectAuditionSection(const AuditionReadings &readings);
    static QJsonObject deviceDiscoverySection(const DiscoveryReadings &readings);
    static QJsonObject busProcessingLatencySection(const ProcessingLatencyReadings &readings);
    static QJsonObject capabilitiesSection(const CapabilityFacts &facts);
    static QJsonArray legacyScenesSection(const LegacyScenesReadings &readings);
    // The recovery's status with "armed".
    static QJsonObject autoRecoverySection(const AudioRecoveryState::StatusReadings &readings);
};

} // namespace zolv::engine
