/*
 * Undoes a start commit through scope exit: the constructor copies the routing state, and the
 * destructor writes it back unless markCommitted() was called. The stored settings take a separate
 * path, since they are restored only after both takeSettingsSnapshot() and markPersisted(). The
 * guard holds references to the routing, store, services and error text, so these must outlive it.
 */
#include "apps/engine/faults/routing_commit_guard.h"

#include "apps/engine/faults/audio_routing_state.h"
#include "apps/engine/faults/fault_services.h"
#include "apps/engine/seams/settings_store.h"

namespace zolv::engine {

namespace {
const QString kRestartAdvice = QStringLiteral("已保持静音，请重新启动程序");
}

// The copies are taken here, so the guard has to exist before the commit touches the routing.
RoutingCommitGuard::RoutingCommitGuard(AudioRoutingState &routing, LiveRoutingSlots live, SettingsStore &settings,
                                       FaultServices &services, std::shared_ptr<AudioOwnershipWord> word,
                                       QString &errorText)
    : m_routing(routing),
      m_live(live),
      m_settings(settings),
      m_services(services),
      m_word(std::move(word)),
      m_errorText(errorText),
      m_inputs(routing.activeInputBindings),
      m_outputs(routing.activeOutputBindings),
      m_preview(routing.activePreviewOutput),
      m_savedInputs(routing.savedInputBindings),
      m_savedOutputs(routing.savedOutputBindings),
      m_savedPreview(routing.savedPreviewOutput),
      m_monitorMixId(routing.monitorMixId),
      m_inputId(routing.inputId),
      m_monitorEndpointId(routing.monitorEndpointId),
      m_outputEndpointId(routing.outputEndpointId),
      m_audioMode(routing.audioMode),
      m_monitorSelection(routing.monitorSelection),
      m_routingInitialized(routing.routingInitialized)
{
    // Either slot pointer may be null; the destructor then skips that part as well.
    if (m_live.endpointSlots)
        m_slots = *m_live.endpointSlots;
    if (m_live.liveEndpointActive)
        m_liveEndpointActive = *m_live.liveEndpointActive;
}

void RoutingCommitGuard::takeSettingsSnapshot()
{
    // The device keys of the current scene come first, then the service's further keys without
    // duplicates. It has to run before the new settings are written, or the snapshot would hold
    // the new values.
    QStringList keys = routingSaveKeys(m_routing.sceneName);
    for (const QString &key : m_services.routingSettingsKeys())
        if (!keys.contains(key))
            keys.append(key);
    m_snapshot.clear();
    for (const QString &key : keys)
        m_snapshot.insert(key, m_settings.contains(key) ? m_settings.value(key) : QVariant());
    m_snapshotTaken = true;
}

RoutingCommitGuard::~RoutingCommitGuard()
{
    if (m_committed)
        return;
    m_routing.activeInputBindings = m_inputs;
    m_routing.activeOutputBindings = m_outputs;
    m_routing.activePreviewOutput = m_preview;
    m_routing.savedInputBindings = m_savedInputs;
    m_routing.savedOutputBindings = m_savedOutputs;
    m_routing.savedPreviewOutput = m_savedPreview;
    m_routing.monitorMixId = m_monitorMixId;
    m_routing.inputId = m_inputId;
    m_routing.monitorEndpointId = m_monitorEndpointId;
    m_routing.outputEndpointId = m_outputEndpointId;
    m_routing.audioMode = m_audioMode;
    m_routing.monitorSelection = m_monitorSelection;
    m_routing.routingInitialized = m_routingInitialized;
    if (m_live.endpointSlots)
        *m_live.endpointSlots = m_slots;
    if (m_live.liveEndpointActive)
        *m_live.liveEndpointActive = m_liveEndpointActive;
    // Runs on every uncommitted exit, even when no setting was written, and before the settings go
    // back.
    m_services.revertWorkspaceImport();
    if (!m_persisted || !m_snapshotTaken)
        return;
    QString error;
    if (!m_services.writeRoutingSettings(m_snapshot, error)) {
        // The store may hold neither routing now: only a restart can start from a known state.
        poisonAudioOwnership(*m_word);
        // The advice is appended only when the error does not already end with it.
        m_errorText = error.endsWith(kRestartAdvice) ? error : error + QStringLiteral("；") + kRestartAdvice;
    }
}

} // namespace zolv::engine
