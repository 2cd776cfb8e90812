/*
 * Queues selected application captures that ended or failed for the restart timer and collects the
 * process identities recorded for them. Collected identities wait in m_processTreeRecoveries until
 * a call finds audio disengaged and no source refresh running; that call takes the whole map and
 * starts at most one refresh for it. A stopped engine or an emergency drops the map.
 */
#include "apps/engine/faults/application_source_recovery.h"

#include "apps/engine/external_sources/application_capture_map.h"

#include <QJsonArray>
#include <QDebug>

namespace zolv::engine {

void ApplicationSourceRecovery::fastRecoverApplicationSources(const Conditions &conditions)
{
    if (!conditions.engineRunning || conditions.emergency) {
        m_processTreeRecoveries.reset();
        return;
    }
    const QJsonObject selections = m_captures.applicationSelections();
    for (auto it = selections.begin(); it != selections.end(); ++it) {
        const QString sourceId = it.key();
        const std::optional<int> state = m_captures.captureState(sourceId);
        if (!state || (*state != ApplicationCaptures::kStateError && *state != ApplicationCaptures::kStateEnded))
            continue;
        if (m_captures.isProcessTreeKey(it.value().toString()))
            continue;
        // An identity is handed out once per capture, so it is kept in the map at once; a return
        // further down, while audio is engaged, would otherwise lose it.
        if (const std::optional<QString> identity = m_captures.recordProcessTreeIdentity(sourceId)) {
            if (!m_processTreeRecoveries)
                m_processTreeRecoveries = std::make_shared<std::map<QString, QString>>();
            (*m_processTreeRecoveries)[sourceId] = *identity;
        }
        if (!fastRecoveryList.contains(sourceId)) {
            qWarning() << "Zolv fast recover app source" << sourceId
                       << (*state == ApplicationCaptures::kStateEnded ? "ended" : "error");
            fastRecoveryList.append(sourceId);
        }
    }
    if (!fastRecoveryList.isEmpty())
        m_captures.startFastRecoveryTimer();
    if (!m_processTreeRecoveries || m_processTreeRecoveries->empty() || conditions.audioEngaged
        || m_captures.isExternalSourceRefreshRunning())
        return;
    // Moving the map out clears the member, so an identity gets one check. It counts only while it
    // is still the selection and a channel uses the source.
    const std::shared_ptr<std::map<QString, QString>> taken = std::move(m_processTreeRecoveries);
    for (const auto &[sourceId, identity] : *taken) {
        const QString selection = selections.value(sourceId).toString();
        if (selections.contains(sourceId) && selection == identity && !m_captures.isProcessTreeKey(selection)
            && conditions.sessionDocument && channelsReferenceSource(*conditions.sessionDocument, sourceId)) {
            m_captures.refreshExternalSources();
            break;
        }
    }
}

} // namespace zolv::engine
