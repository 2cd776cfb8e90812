#include "platform/host/devices/device_installation.h"

namespace zolv::platform::host {

std::uint32_t answerStringProperty(const QString &text, std::uint32_t capacity, std::uint32_t &type, QByteArray &bytes,
                                   std::uint32_t &required)
{
    QByteArray stored(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    stored.append(2, '\0');
    required = std::uint32_t(stored.size());
    type = kDevicePropertyString;
    if (required > capacity)
        return kDeviceBufferTooSmall;
    bytes = stored;
    return 0;
}

} // namespace zolv::platform::host
