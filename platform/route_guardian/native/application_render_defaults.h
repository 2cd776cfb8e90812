#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace zolv::platform::route_guardian {

// Makes a process follow the system's playback default: reads its own render preferences for the
// console and multimedia roles from the installed per-application policy, clears those that are
// set, and reads both back. True with `result` replaced by {"audioIdentityRegistered",
// "clearedRoles"}; false with `error` (systemDefaultRoutingError) and `result` untouched. A clear
// made before a later failure stays.
//
// Thread use: any thread but the main one (the policy may wait on the audio system).
bool clearApplicationRenderDefaults(std::uint32_t pid, QString &error, QJsonObject &result);

} // namespace zolv::platform::route_guardian
