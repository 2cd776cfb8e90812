#pragma once

#include "apps/engine/routing/route_change_capture_check.h"
#include "apps/engine/seams/system_route_takeover.h"
#include "apps/engine/state/writing/kept_section.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace zolv::engine {

class MonitorDefaultLease;
class MonitorMuteTakeover;
class SpareOutputTakeover;
class SystemRouteTakeoverFlow;

// Whether a session document holds the spare output's system source (runtime_spare_output.cpp).
bool sessionHoldsSpareSystemSource(const QJsonObject &sessionDocument);

// The Runtime's takeovers of the system's outputs (runtime_monitor_mute.cpp, runtime_system_route.cpp,
// runtime_spare_output.cpp): the monitor mute, the system route and the spare output. Main thread only.
struct RuntimeTakeovers {
    QString systemSoundTakeover = QStringLiteral("off");
    std::unique_ptr<MonitorMuteTakeover> monitorMute;
    // The physical monitor as the default playback while audio runs.
    std::unique_ptr<MonitorDefaultLease> monitorDefault;
    std::unique_ptr<SystemRouteTakeoverFlow> systemRoute;
    // The takeover as the automatic system source sees it.
    std::shared_ptr<SystemRouteTakeover> systemRouteSeam;
    std::unique_ptr<SpareOutputTakeover> spareOutput;
    SpareRouteFlags spareRouteFlags;
    // The spare-output step asks it on every tick; the session document seldom changes.
    KeptSection<QJsonObject, bool> sessionHasSpareSystemSource{&sessionHoldsSpareSystemSource};
};

} // namespace zolv::engine
