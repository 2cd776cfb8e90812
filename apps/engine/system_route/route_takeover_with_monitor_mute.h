#pragma once

#include "apps/engine/seams/system_route_takeover.h"

#include <memory>

namespace zolv::engine {

class MonitorMuteTakeover;

// The takeovers as the Runtime's external sources see them: the Runtime's own monitor mute answers
// whether a monitor endpoint's mute is held and remembers a monitor selection that waits for it;
// everything else is asked of the system route and spare-output takeovers behind `takeovers`.
//
// Thread use: the Runtime's main thread only.
class RouteTakeoverWithMonitorMute final : public SystemRouteTakeover
{
public:
    // `monitorMute` is the Runtime's member, which may still be empty while the Runtime is built:
    // until then no mute is held and a pending selection has nobody to retry it.
    RouteTakeoverWithMonitorMute(std::shared_ptr<SystemRouteTakeover> takeovers,
                                 const std::unique_ptr<MonitorMuteTakeover> &monitorMute);

    bool holdsSystemRoute(std::uint64_t audioStopGeneration) const override;
    QString mutedSpareOutputId() const override;
    bool spareGuarded() const override;
    bool ownsDefaultPlayback() const override;
    bool monitorMuteHeld(const QString &nativeId) const override;
    void setMonitorSelectionPending(bool pending) override;
    bool releaseTakeoverSource(QString &error) override;

private:
    std::shared_ptr<SystemRouteTakeover> m_takeovers;
    const std::unique_ptr<MonitorMuteTakeover> &m_monitorMute;
};

} // namespace zolv::engine
