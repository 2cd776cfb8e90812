#pragma once

#include <QString>

#include <cstdint>

namespace zolv::session {

// The identifier text of effect `effect` in sound-effect slot `slot`'s copy of a path.
inline QString effectSlotEffectId(std::uint64_t slot, std::uint64_t effect)
{
    return QStringLiteral("runtime:effect:slot:%1:effect:%2").arg(slot).arg(effect);
}

} // namespace zolv::session
