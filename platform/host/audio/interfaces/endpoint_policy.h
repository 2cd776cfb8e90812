#pragma once

#include "platform/host/vocabulary/hresult.h"

#include <QUuid>

#include <cstdint>
#include <string_view>

namespace zolv::platform::host {

// A property key of an endpoint's property store: its format id and property id.
struct EndpointPropertyKey {
    QUuid formatId;
    std::uint32_t id = 0;
};

// The names an endpoint is shown by.
inline const EndpointPropertyKey kDeviceFriendlyNameKey{QUuid(0xa45c254e, 0xdf1c, 0x4efd, 0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0), 14};
inline const EndpointPropertyKey kDeviceDescriptionKey{QUuid(0xa45c254e, 0xdf1c, 0x4efd, 0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0), 2};
inline const EndpointPropertyKey kInterfaceFriendlyNameKey{QUuid(0x026e516e, 0xb814, 0x414b, 0x83, 0xcd, 0x85, 0x6d, 0x6f, 0xef, 0x48, 0x22), 2};

// The system's endpoint policy configuration: an endpoint's stored properties, the default endpoint
// of a role and an endpoint's visibility. Answers with an HRESULT.
//
// Thread use: the thread that asked for it.
class EndpointPolicy
{
public:
    virtual ~EndpointPolicy() = default;
    virtual HRESULT setProperty(std::u16string_view endpointId, const EndpointPropertyKey &key, std::u16string_view text) = 0;
    virtual HRESULT setDefault(std::u16string_view endpointId, std::uint32_t role) = 0;
    virtual HRESULT setVisibility(std::u16string_view endpointId, bool visible) = 0;
};

} // namespace zolv::platform::host
