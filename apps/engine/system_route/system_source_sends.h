#pragma once

#include <QJsonObject>

namespace zolv::engine {

// Where the session sends the system source ({"monitor", "live"}, as
// SystemRouteTakeoverFlow::systemSourceSends works it out), worked out again only when the session
// document changed and handed out as the same object otherwise: the takeover asks on every tick.
//
// Thread use: the Runtime's main thread.
class SystemSourceSends
{
public:
    const QJsonObject &of(const QJsonObject &session);
    // How many times the sends were worked out (not handed out again) so far.
    int builds() const { return m_builds; }

private:
    QJsonObject m_session;
    QJsonObject m_sends;
    int m_builds = 0;
};

} // namespace zolv::engine
