#pragma once

#include <QByteArray>
#include <QLatin1StringView>
#include <QString>
#include <QStringList>

// The identities of the product's own live endpoint, shared by the engine (which writes them into
// its device inventory) and the desktop program (which recognises them there). Header only.

namespace zolv::session {

// Native identifiers of the own live device pair and of its VB-CABLE form.
inline constexpr QLatin1StringView kLiveDeviceIdentifier{"io.zolv.live.v1"};
inline constexpr QLatin1StringView kLiveCableDeviceIdentifier{"io.zolv.live.vbcable.v1"};
// The virtual endpoint slot of the live output.
inline constexpr QLatin1StringView kLiveSlotEndpoint{"zolv-endpoint:live"};

// The inventory id of an own live device: the Base64 text (standard alphabet, padded) of its
// native identifier.
inline QString liveEndpointInventoryId(QLatin1StringView identifier)
{
    return QString::fromLatin1(QByteArray(identifier.data(), identifier.size()).toBase64());
}

// Every id under which the inventory may list the own live endpoint.
inline QStringList liveEndpointIds()
{
    return {QString(kLiveSlotEndpoint), liveEndpointInventoryId(kLiveDeviceIdentifier),
            liveEndpointInventoryId(kLiveCableDeviceIdentifier)};
}

} // namespace zolv::session
