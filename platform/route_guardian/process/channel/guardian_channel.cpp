/*
 * Splits a byte stream into lines, turns them into JSON objects and back, and builds and
 * classifies the messages exchanged. Readers append bytes to a buffer, take lines from it and
 * parse them; a malformed line becomes an empty object whose members all read as absent, so it
 * needs no error path of its own. The nonce in each message ties it to one lease.
 */
#include "platform/route_guardian/process/channel/guardian_channel.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QUuid>

namespace zolv::platform::route_guardian {

namespace {

// 32 hexadecimal digits and 4 hyphens; the braced form has 38 characters and is refused.
constexpr qsizetype kNonceLength = 36;

} // namespace

bool hasChannelLine(const QByteArray &buffer)
{
    return buffer.contains('\n');
}

bool takeChannelLine(QByteArray &buffer, QByteArray &line)
{
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0)
        return false;
    // Copied out before the buffer is cut: "ab\ncd" gives the line "ab" and leaves "cd".
    line = buffer.left(end);
    buffer.remove(0, end + 1);
    return true;
}

QJsonObject parseChannelLine(const QByteArray &line)
{
    const QJsonDocument document = QJsonDocument::fromJson(line);
    return document.isObject() ? document.object() : QJsonObject{};
}

QByteArray channelLine(const QJsonObject &message)
{
    // Compact JSON has no raw line breaks, and those inside strings are escaped, so the appended
    // line feed is the only one.
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

bool isValidLeaseNonce(const QString &nonce)
{
    if (nonce.size() != kNonceLength)
        return false;
    return !QUuid::fromString(nonce).isNull();
}

QString channelString(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

QJsonObject monitorRequest(const QString &nonce, const QString &monitor)
{
    return {{QStringLiteral("monitor"), monitor}, {QStringLiteral("nonce"), nonce}};
}

QJsonObject releaseRequest(const QString &nonce)
{
    return {{QStringLiteral("release"), nonce}};
}

QJsonObject readyReply(const QString &nonce, const QString &guardianPid, const QString &journal,
                       const QJsonObject &facts, const QJsonObject &diagnostics)
{
    return {{QStringLiteral("ready"), true},           {QStringLiteral("nonce"), nonce},
            {QStringLiteral("guardianPid"), guardianPid}, {QStringLiteral("journal"), journal},
            {QStringLiteral("facts"), facts},           {QStringLiteral("diagnostics"), diagnostics}};
}

QJsonObject errorReply(const QString &nonce, const QString &error, const QJsonObject &diagnostics)
{
    return {{QStringLiteral("ready"), false},
            {QStringLiteral("error"), error},
            {QStringLiteral("nonce"), nonce},
            {QStringLiteral("diagnostics"), diagnostics}};
}

QJsonObject updatedReply(const QString &nonce, const QJsonValue &monitor, bool updated, const QJsonObject &facts)
{
    // The monitor goes out as the JSON value given, without conversion to a string;
    // pollUpdatedReply accepts only a string equal to the one requested.
    return {{QStringLiteral("nonce"), nonce},
            {QStringLiteral("monitor"), monitor},
            {QStringLiteral("updated"), updated},
            {QStringLiteral("facts"), facts}};
}

QJsonObject releasedReply(const QString &nonce, bool released, const QString &error)
{
    return {{QStringLiteral("released"), released}, {QStringLiteral("nonce"), nonce}, {QStringLiteral("error"), error}};
}

// The nonce must not be empty: a missing "release" reads as "" and would equal it. Release is
// tested first, so a line that also names a monitor still releases.
HeldLine classifyHeldLine(const QJsonObject &line, const QString &nonce, bool physicalMonitor)
{
    if (channelString(line.value(QStringLiteral("release"))) == nonce)
        return HeldLine::Release;
    if (!physicalMonitor)
        return HeldLine::Ignored;
    const QJsonValue lineNonce = line.value(QStringLiteral("nonce"));
    if (lineNonce.isString() && lineNonce.toString() == nonce && line.value(QStringLiteral("monitor")).isString())
        return HeldLine::MonitorRequest;
    return HeldLine::Ignored;
}

bool isAcceptableMonitorId(const QString &monitor)
{
    // An empty id passes, and so does one of exactly 4096 characters; 4097 is refused.
    return monitor.size() <= kChannelEndpointIdMaximumLength && !monitor.contains(QChar(u'\0'));
}

} // namespace zolv::platform::route_guardian
