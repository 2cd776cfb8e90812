#include "core/audio/engine/external/source_descriptor.h"

#include <cmath>

namespace zolv::engine {

namespace {

constexpr double kLargestPid = 4294967295.0;
constexpr qsizetype kLongestInstanceId = 16;

bool isHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

} // namespace

const QStringList &sourceDescriptorKeys()
{
    static const QStringList keys{QStringLiteral("mode"),         QStringLiteral("pid"),
                                  QStringLiteral("deviceId"),     QStringLiteral("riskAccepted"),
                                  QStringLiteral("identity"),     QStringLiteral("instanceId")};
    return keys;
}

bool isSourceDescriptorKey(const QString &key)
{
    return sourceDescriptorKeys().contains(key);
}

bool readProcessId(const QJsonValue &value, std::uint32_t &pid)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number || number < kFirstCapturablePid || number > kLargestPid)
        return false;
    pid = std::uint32_t(number);
    return true;
}

bool readInstanceId(const QJsonValue &value, std::uint64_t &instance)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    if (text.isEmpty() || text.size() > kLongestInstanceId)
        return false;
    for (const QChar c : text)
        if (!isHexDigit(c))
            return false;
    bool ok = false;
    instance = text.toULongLong(&ok, 16);
    return ok && instance != 0;
}

bool decodeDeviceIdStrict(const QString &text, QByteArray &id)
{
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.contains('\0'))
        return false;
    id = decoded.decoded;
    return true;
}

std::u16string decodeDeviceIdLenient(const QString &text)
{
    return QString::fromUtf8(QByteArray::fromBase64(text.toLatin1())).toStdU16String();
}

QString encodeDeviceId(const std::u16string &endpointId)
{
    return QString::fromLatin1(QString::fromStdU16String(endpointId).toUtf8().toBase64());
}

} // namespace zolv::engine
