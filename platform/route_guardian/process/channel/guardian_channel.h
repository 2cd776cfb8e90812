#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace zolv::platform::route_guardian {

// The guardian and the engine talk in lines: one compact JSON object, UTF-8, then a line feed.

// Both sides keep at most this many bytes of unread input.
inline constexpr qsizetype kChannelBufferMaximumBytes = 65536;
// The guardian reads at most this many bytes at a time from its input.
inline constexpr qsizetype kChannelReadMaximumBytes = 4096;
// Ids the lease names (monitor, live renders) are at most this long, in characters.
inline constexpr qsizetype kChannelEndpointIdMaximumLength = 4096;
// The ingress the guardian takes is at most this many UTF-8 bytes.
inline constexpr qsizetype kGuardianIngressMaximumBytes = 16384;
inline constexpr int kLeaseRequestSchema = 1;

// Takes everything before the first line feed out of the buffer (the line feed too); false, with
// the buffer untouched, while no complete line is buffered.
bool takeChannelLine(QByteArray &buffer, QByteArray &line);
bool hasChannelLine(const QByteArray &buffer);
// A line that is not a JSON object reads as an empty object.
QJsonObject parseChannelLine(const QByteArray &line);
// The compact form of the message followed by its line feed.
QByteArray channelLine(const QJsonObject &message);

// A lease nonce: exactly 36 characters that parse as a non-null UUID.
bool isValidLeaseNonce(const QString &nonce);
// A value read as a string: the text of a JSON string, "" for anything else.
QString channelString(const QJsonValue &value);

// The engine's requests.
QJsonObject monitorRequest(const QString &nonce, const QString &monitor);
QJsonObject releaseRequest(const QString &nonce);

// The guardian's replies.
QJsonObject readyReply(const QString &nonce, const QString &guardianPid, const QString &journal,
                       const QJsonObject &facts, const QJsonObject &diagnostics);
QJsonObject errorReply(const QString &nonce, const QString &error, const QJsonObject &diagnostics = {});
QJsonObject updatedReply(const QString &nonce, const QJsonValue &monitor, bool updated, const QJsonObject &facts);
QJsonObject releasedReply(const QString &nonce, bool released, const QString &error);

// What the guardian makes of one line while it holds a lease.
enum class HeldLine { Ignored, Release, MonitorRequest };
HeldLine classifyHeldLine(const QJsonObject &line, const QString &nonce, bool physicalMonitor);
// A monitor id the guardian may take: at most 4,096 characters, no NUL character.
bool isAcceptableMonitorId(const QString &monitor);

} // namespace zolv::platform::route_guardian
