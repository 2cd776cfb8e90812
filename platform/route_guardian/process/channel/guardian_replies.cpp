/*
 * Decides from buffered output, elapsed time and process state whether an awaited reply has come.
 * Both polls append the new output, check the size bound and then take whole lines; an unfinished
 * line stays in the caller's buffer for the next poll.
 */
#include "platform/route_guardian/process/channel/guardian_replies.h"

#include "platform/route_guardian/process/channel/guardian_channel.h"

#include <QJsonValue>

namespace zolv::platform::route_guardian {

namespace {

// A ready line is admitted at 14999 ms but no longer at 15000 ms.
constexpr qint64 kLastAdmittingMs = kFirstReplyDeadlineMs - 1;

FirstReplyPoll failed(const QString &error, const QJsonObject &lastReply = {})
{
    return {ReplyPoll::Failed, error, lastReply};
}

} // namespace

FirstReplyPoll pollFirstReply(QByteArray &buffer, const QByteArray &output, const QString &nonce, qint64 elapsedMs,
                              const GuardianProcessView &process)
{
    buffer.append(output);
    // Checked before lines are taken out, so complete lines count towards the bound too.
    if (buffer.size() > kChannelBufferMaximumBytes)
        return failed(QStringLiteral("Independent route guardian response exceeded its bound"));
    QByteArray text;
    while (takeChannelLine(buffer, text)) {
        const QJsonObject line = parseChannelLine(text);
        // Lines with another nonce, or none, are dropped without deciding anything.
        if (channelString(line.value(QStringLiteral("nonce"))) != nonce)
            continue;
        if (line.value(QStringLiteral("ready")).toBool(false) && elapsedMs <= kLastAdmittingMs) {
            // A ready line from a process that has since ended holds no lease, so it fails, with
            // the line kept for the caller.
            if (!process.running)
                return failed(QStringLiteral("Independent route guardian exited before lease admission"), line);
            return {ReplyPoll::Done, {}, line};
        }
        if (line.contains(QStringLiteral("error")))
            return failed(channelString(line.value(QStringLiteral("error"))), line);
    }
    // Tested after the buffered lines, so an error the guardian sent before it ended is reported
    // in place of this general message.
    if (!process.running) {
        return failed(QStringLiteral("Independent route guardian exited during acquisition: ") + process.processError
                      + u' ' + QString::fromUtf8(process.standardError.left(kQuotedErrorAfterExitBytes)));
    }
    if (elapsedMs >= kFirstReplyDeadlineMs) {
        return failed(QStringLiteral("Independent route guardian did not acknowledge a bounded lease: ")
                      + QString::fromUtf8(process.standardError.left(kQuotedErrorAfterTimeoutBytes)));
    }
    return {};
}

ReplyPoll pollUpdatedReply(QByteArray &buffer, const QByteArray &output, const QString &nonce, const QString &monitor,
                           qint64 elapsedSinceRequestMs, QJsonObject &facts)
{
    buffer.append(output);
    if (buffer.size() > kChannelBufferMaximumBytes)
        return ReplyPoll::Failed;
    QByteArray text;
    // Without a complete line, 999 ms is still Pending and 1000 ms is Failed.
    if (!takeChannelLine(buffer, text))
        return elapsedSinceRequestMs < kUpdatedReplyDeadlineMs ? ReplyPoll::Pending : ReplyPoll::Failed;
    const QJsonObject line = parseChannelLine(text);
    const QJsonValue lineNonce = line.value(QStringLiteral("nonce"));
    const QJsonValue lineMonitor = line.value(QStringLiteral("monitor"));
    const QJsonValue updated = line.value(QStringLiteral("updated"));
    // The line is already out of the buffer here, so a mismatch or an "updated" of false uses it
    // up.
    if (!lineNonce.isString() || lineNonce.toString() != nonce || !lineMonitor.isString()
        || lineMonitor.toString() != monitor || !updated.isBool() || !updated.toBool())
        return ReplyPoll::Failed;
    // Written on success only; facts that are not an object become an empty one.
    facts = line.value(QStringLiteral("facts")).toObject();
    return ReplyPoll::Done;
}

} // namespace zolv::platform::route_guardian
