/*
 * Holds the logic that is the same for every backend: reading the three defaults in one call, and
 * judging device ids and probe results by their values alone.
 */
#include "platform/route_guardian/decisions/route_endpoint_backend.h"

#include <QString>

namespace zolv::platform::route_guardian {

namespace {

constexpr quint32 kElementNotFound = 0x80070490u;
constexpr quint32 kDeviceNotConnected = 0x8007048Fu;
// Disabled, not present, unplugged.
constexpr quint32 kGoneStateBits = 0x2u | 0x4u | 0x8u;

} // namespace

bool RouteEndpointBackend::readAllDefaults(std::array<QByteArray, 3> &ids)
{
    // A failed read leaves the earlier slots overwritten, so ids is meaningful only after true.
    for (int role = 0; role < 3; ++role) {
        if (!readDefault(role, ids[std::size_t(role)]))
            return false;
    }
    return true;
}

bool isHardwareInstanceId(const QString &deviceInstanceId)
{
    return !deviceInstanceId.isEmpty() && !deviceInstanceId.startsWith(QLatin1String("ROOT\\"), Qt::CaseInsensitive)
        && !deviceInstanceId.startsWith(QLatin1String("SWD\\"), Qt::CaseInsensitive);
}

bool isDisconnected(const IngressPresence &presence)
{
    // Other look-up errors do not prove that the device is gone, so they count as not
    // disconnected.
    if (!presence.deviceFound)
        return presence.hresult == kElementNotFound || presence.hresult == kDeviceNotConnected;
    return (presence.state & kGoneStateBits) != 0;
}

} // namespace zolv::platform::route_guardian
