#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>

// The pieces of an external source descriptor ({"mode", "pid", "identity", "instanceId", "deviceId",
// "riskAccepted"}) that the source, the listings and the application captures read alike.
namespace zolv::engine {

inline constexpr std::uint32_t kFirstCapturablePid = 4;

const QStringList &sourceDescriptorKeys();
bool isSourceDescriptorKey(const QString &key);

// A JSON number that is finite, integral and within 4 to 4294967295.
bool readProcessId(const QJsonValue &value, std::uint32_t &pid);
// A JSON string of 1 to 16 hexadecimal digits (either case, no prefix) whose value is not 0.
bool readInstanceId(const QJsonValue &value, std::uint64_t &instance);
// Standard Base64 that stops at the first decoding error; false also for an empty id or one with a
// NUL byte.
bool decodeDeviceIdStrict(const QString &text, QByteArray &id);
// The lenient reading of the same text as an endpoint id (UTF-8).
std::u16string decodeDeviceIdLenient(const QString &text);
// An endpoint id as a descriptor and the listing carry it: Base64 of its UTF-8 bytes, with padding.
QString encodeDeviceId(const std::u16string &endpointId);

} // namespace zolv::engine
