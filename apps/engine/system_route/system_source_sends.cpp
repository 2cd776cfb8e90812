#include "apps/engine/system_route/system_source_sends.h"

#include "apps/engine/system_route/system_route_takeover_flow.h"

namespace zolv::engine {

const QJsonObject &SystemSourceSends::of(const QJsonObject &session)
{
    // The document kept by the Runtime is handed over shared: an unchanged one compares at once.
    if (m_builds > 0 && session == m_session)
        return m_sends;
    m_sends = SystemRouteTakeoverFlow::systemSourceSends(session);
    m_session = session;
    ++m_builds;
    return m_sends;
}

} // namespace zolv::engine
