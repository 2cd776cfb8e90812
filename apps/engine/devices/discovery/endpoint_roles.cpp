/*
 * Maps role numbers to names and looks up one endpoint's role by id and direction, with 0 as the
 * answer to a failed or ambiguous lookup.
 */
#include "apps/engine/devices/discovery/endpoint_roles.h"

namespace zolv::engine {

QString endpointRoleName(std::uint32_t role)
{
    switch (role) {
    case 1:
        return QStringLiteral("microphone");
    case 2:
        return QStringLiteral("headphones");
    case 3:
        return QStringLiteral("speakers");
    case 4:
        return QStringLiteral("line-level");
    default:
        return QStringLiteral("unknown");
    }
}

std::uint32_t roleOf(const EndpointRoles &facts, std::u16string_view id, bool capture)
{
    if (id.empty() || id.find(u'\0') != std::u16string_view::npos)
        return 0;
    const EndpointRole *match = nullptr;
    for (const EndpointRole &fact : facts) {
        if (fact.id != id || (fact.capture != 0) != capture)
            continue;
        // Facts with roles 1 and 2 under one id and direction give 0, not 1.
        if (match)
            return 0;
        match = &fact;
    }
    return match ? match->role : 0;
}

} // namespace zolv::engine
