#pragma once

#include "platform/route_guardian/native/native_endpoints.h"

#include <QString>

#include <cstdint>

namespace zolv::platform::route_guardian {

// Makes one physical render endpoint the default playback of the console and multimedia roles
// directly (no guardian, lease or journal): the engine process `ownPid` is first made to follow
// the system default, the present defaults are read, the move is made and verified, and when it
// does not complete the previous defaults are put back, keeping whatever someone else chose
// meanwhile. True with `error` cleared; false with the user's text in it.
//
// Thread use: the calling thread for the whole call (it waits on the endpoint system).
bool switchWindowsDefaultPlayback(const NativeEndpoints &endpoints, std::uint32_t ownPid, const QString &endpointId,
                                  QString &error);

} // namespace zolv::platform::route_guardian
