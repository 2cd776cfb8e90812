#include "apps/engine/routing/mix_output_endpoints.h"

#include <QSet>

namespace zolv::engine {

namespace {

// The "id" of every mix of the session, as findJsonObjectById compares them.
QList<QJsonValue> sessionMixIds(const QJsonObject &session)
{
    QList<QJsonValue> ids;
    for (const QJsonValue &mix : session.value(QStringLiteral("mixes")).toArray())
        ids.append(mix.toObject().value(QStringLiteral("id")));
    return ids;
}

QStringList endpointsOf(const QJsonArray &configured, const QJsonArray &inForce, const QJsonObject &session)
{
    QStringList ids;
    QSet<QString> seen;
    // The session's mixes are looked through once, not once per binding.
    const QList<QJsonValue> mixIds = sessionMixIds(session);
    for (const QJsonArray &bindings : {configured, inForce})
        for (const QJsonValue &entry : bindings) {
            const QJsonObject binding = entry.toObject();
            const QString endpoint = binding.value(QStringLiteral("endpointId")).toString();
            if (!endpoint.isEmpty() && mixIds.contains(QJsonValue(binding.value(QStringLiteral("mixId")).toString()))
                && !seen.contains(endpoint)) {
                seen.insert(endpoint);
                ids.append(endpoint);
            }
        }
    return ids;
}

} // namespace

const QStringList &MixOutputEndpoints::ids(const QJsonArray &configured, const QJsonArray &inForce,
                                           const QJsonObject &session)
{
    // The Runtime hands its own copies over shared: unchanged ones compare at once.
    if (m_builds > 0 && configured == m_configured && inForce == m_inForce && session == m_session)
        return m_ids;
    m_ids = endpointsOf(configured, inForce, session);
    m_configured = configured;
    m_inForce = inForce;
    m_session = session;
    ++m_builds;
    return m_ids;
}

} // namespace zolv::engine
