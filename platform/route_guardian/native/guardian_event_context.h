#pragma once

#include <QUuid>

namespace zolv::platform::route_guardian {

// The context every mute set of the guardian passes, by which the volume observer knows the
// guardian's own changes. One fixed value for the program's lifetime.
inline const QUuid kGuardianEventContext{QStringLiteral("{6f1c2a7e-93d4-4b58-a0e1-5c7d2f9b8e34}")};

} // namespace zolv::platform::route_guardian
