#pragma once

#include "apps/engine/seams/route_guardian.h"

#include <memory>

namespace zolv::engine {

// The engine's guardian services: each client runs a guardian process of this very program (in its
// own session, told in ZOLV_AUDIO_HOST which endpoints the engine runs on, so that a guardian of a
// simulated-world engine never touches a sound server); a left journal is recovered on the
// endpoints of this process.
std::unique_ptr<RouteGuardians> makeProcessRouteGuardians();

} // namespace zolv::engine
