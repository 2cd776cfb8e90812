#pragma once

#include "apps/engine/bindings/routing_settings_write.h"
#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/ownership/ownership_word.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <memory>
#include <cstdint>
#include <optional>

namespace zolv::engine {

class FaultServices;
class SettingsStore;
struct AudioRoutingState;

// The live routing a start commit replaces, where it keeps its own copy.
struct LiveRoutingSlots {
    std::array<std::uint8_t, kVirtualOutputSlots> *endpointSlots = nullptr;
    bool *liveEndpointActive = nullptr;
};

// One start commit's way back: it saves the live and saved routing state and the stored device keys before
// the commit changes them, and unless the commit is marked done it puts the live state back, reverts
// the staged import's application and, when the commit had written the settings, writes the saved
// keys back. A write-back that fails leaves the store in an unknown state: the word is poisoned.
//
// Thread use: the Runtime's main thread; a scope object.
class RoutingCommitGuard
{
public:
    RoutingCommitGuard(AudioRoutingState &routing, LiveRoutingSlots live, SettingsStore &settings,
                       FaultServices &services, std::shared_ptr<AudioOwnershipWord> word, QString &errorText);
    ~RoutingCommitGuard();
    RoutingCommitGuard(const RoutingCommitGuard &) = delete;
    RoutingCommitGuard &operator=(const RoutingCommitGuard &) = delete;

    // The device keys as stored now; an absent key is held as an invalid value.
    void takeSettingsSnapshot();
    // The new routing reached the settings store.
    void markPersisted() { m_persisted = true; }
    void markCommitted() { m_committed = true; }
    // What the live bindings were before the commit.
    const QJsonArray &previousInputs() const { return m_inputs; }
    const QJsonArray &previousOutputs() const { return m_outputs; }
    const QJsonObject &previousPreview() const { return m_preview; }

private:
    AudioRoutingState &m_routing;
    LiveRoutingSlots m_live;
    SettingsStore &m_settings;
    FaultServices &m_services;
    std::shared_ptr<AudioOwnershipWord> m_word;
    QString &m_errorText;

    QJsonArray m_inputs;
    QJsonArray m_outputs;
    QJsonObject m_preview;
    QJsonArray m_savedInputs;
    QJsonArray m_savedOutputs;
    QJsonObject m_savedPreview;
    QString m_monitorMixId;
    QString m_inputId;
    QString m_monitorEndpointId;
    QString m_outputEndpointId;
    QString m_audioMode;
    std::optional<QString> m_monitorSelection;
    bool m_routingInitialized = false;
    std::array<std::uint8_t, kVirtualOutputSlots> m_slots{};
    bool m_liveEndpointActive = false;
    SettingsBatch m_snapshot;
    bool m_snapshotTaken = false;
    bool m_persisted = false;
    bool m_committed = false;
};

} // namespace zolv::engine
