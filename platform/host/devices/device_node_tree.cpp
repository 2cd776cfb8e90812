#include "platform/host/devices/device_node_tree.h"

#include <QtEndian>

namespace zolv::platform::host {

QByteArray guidBytes(const QUuid &guid)
{
    QByteArray bytes(16, '\0');
    qToLittleEndian<quint32>(guid.data1, bytes.data());
    qToLittleEndian<quint16>(guid.data2, bytes.data() + 4);
    qToLittleEndian<quint16>(guid.data3, bytes.data() + 6);
    for (int index = 0; index < 8; ++index)
        bytes[8 + index] = char(guid.data4[index]);
    return bytes;
}

bool guidFromBytes(const QByteArray &bytes, QUuid &guid)
{
    if (bytes.size() != 16)
        return false;
    guid = QUuid(qFromLittleEndian<quint32>(bytes.constData()), qFromLittleEndian<quint16>(bytes.constData() + 4),
                 qFromLittleEndian<quint16>(bytes.constData() + 6), uchar(bytes[8]), uchar(bytes[9]), uchar(bytes[10]),
                 uchar(bytes[11]), uchar(bytes[12]), uchar(bytes[13]), uchar(bytes[14]), uchar(bytes[15]));
    return true;
}

QByteArray stringListBytes(const QStringList &strings)
{
    QByteArray bytes;
    for (const QString &text : strings) {
        bytes.append(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
        bytes.append(2, '\0');
    }
    bytes.append(2, '\0');
    return bytes;
}

} // namespace zolv::platform::host
