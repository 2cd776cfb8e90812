/*
 * Splits the takeover interface between two owners: questions about the monitor's mute go to the
 * monitor mute takeover, and the rest is forwarded to m_takeovers.
 */
#include "apps/engine/system_route/route_takeover_with_monitor_mute.h"

#include "apps/engine/system_route/monitor_mute_takeover.h"

#include <utility>

namespace zolv::engine {

// A null takeovers is replaced by a plain SystemRouteTakeover, so the forwarding methods need no
// null test. m_monitorMute is a reference to the owner's pointer, so a takeover installed later is
// seen here, and that pointer must outlive this object.
RouteTakeoverWithMonitorMute::RouteTakeoverWithMonitorMute(std::shared_ptr<SystemRouteTakeover> takeovers,
                                                           const std::unique_ptr<MonitorMuteTakeover> &monitorMute)
    : m_takeovers(takeovers ? std::move(takeovers) : std::make_shared<SystemRouteTakeover>())
    , m_monitorMute(monitorMute)
{
}

bool RouteTakeoverWithMonitorMute::holdsSystemRoute(std::uint64_t audioStopGeneration) const
{
    return m_takeovers->holdsSystemRoute(audioStopGeneration);
}

QString RouteTakeoverWithMonitorMute::mutedSpareOutputId() const
{
    return m_takeovers->mutedSpareOutputId();
}

bool RouteTakeoverWithMonitorMute::spareGuarded() const
{
    return m_takeovers->spareGuarded();
}

bool RouteTakeoverWithMonitorMute::ownsDefaultPlayback() const
{
    return m_takeovers->ownsDefaultPlayback();
}

bool RouteTakeoverWithMonitorMute::monitorMuteHeld(const QString &nativeId) const
{
    // The pointer is tested at each call because it can be empty.
    return m_monitorMute && m_monitorMute->holdsHealthy(nativeId);
}

void RouteTakeoverWithMonitorMute::setMonitorSelectionPending(bool pending)
{
    if (m_monitorMute)
        m_monitorMute->setSelectionPending(pending);
}

bool RouteTakeoverWithMonitorMute::releaseTakeoverSource(QString &error)
{
    return m_takeovers->releaseTakeoverSource(error);
}

} // namespace zolv::engine
