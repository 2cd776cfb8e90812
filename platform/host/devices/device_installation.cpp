#include "platform/host/devices/device_installation.h"

namespace zolv::platform::host {

bool stringListHolds(const QByteArray &bytes, const QString &text)
{
    const auto *units = reinterpret_cast<const char16_t *>(bytes.constData());
    const qsizetype count = bytes.size() / 2;
    for (qsizetype start = 0; start < count && units[start] != 0;) {
        qsizetype end = start;
        while (end < count && units[end] != 0)
            ++end;
        if (QString::fromUtf16(units + start, end - start).compare(text, Qt::CaseInsensitive) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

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
