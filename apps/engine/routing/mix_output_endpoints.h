#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

namespace zolv::engine {

// The endpoints the session's mixes send to: every endpoint of the configured output bindings, then
// of those in force, whose binding's mix the session holds, each once, in the order first met.
// Worked out again only when the bindings or the session changed, and handed out as the same list
// otherwise: the spare output and the system source ask on every tick.
//
// Thread use: the Runtime's main thread.
class MixOutputEndpoints
{
public:
    const QStringList &ids(const QJsonArray &configured, const QJsonArray &inForce, const QJsonObject &session);
    // How many times the list was worked out (not handed out again) so far.
    int builds() const { return m_builds; }

private:
    QJsonArray m_configured;
    QJsonArray m_inForce;
    QJsonObject m_session;
    QStringList m_ids;
    int m_builds = 0;
};

} // namespace zolv::engine
