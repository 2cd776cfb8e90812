#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace zolv::platform::route_guardian {

// The engine's reading of the guardian's replies, one poll at a time, on a clock the caller keeps.

// The first reply counts while less than this many ms have passed since just before the start.
inline constexpr qint64 kFirstReplyDeadlineMs = 15000;
// An updated reply counts while less than this many ms have passed since the monitor request.
inline constexpr qint64 kUpdatedReplyDeadlineMs = 1000;
// Standard error quoted after a time-out and after the guardian ended.
inline constexpr qsizetype kQuotedErrorAfterTimeoutBytes = 4096;
inline constexpr qsizetype kQuotedErrorAfterExitBytes = 2048;

enum class ReplyPoll { Pending, Done, Failed };

struct FirstReplyPoll {
    ReplyPoll result = ReplyPoll::Pending;
    QString error;          // when failed
    QJsonObject lastReply;  // the admitting ready line, or the error line
};

// What the guardian process looked like at this poll.
struct GuardianProcessView {
    bool running = true;
    QByteArray standardError;  // everything it wrote there so far
    QString processError;      // the process error string, once it ended
};

// Appends `output` to the reply buffer and takes up its lines until one decides the acquisition.
FirstReplyPoll pollFirstReply(QByteArray &buffer, const QByteArray &output, const QString &nonce, qint64 elapsedMs,
                              const GuardianProcessView &process);

// Appends `output` and takes up at most one line as the answer to the pending monitor request. On
// Done, `facts` is the line's facts; a failed poll leaves the request pending for the next line.
ReplyPoll pollUpdatedReply(QByteArray &buffer, const QByteArray &output, const QString &nonce, const QString &monitor,
                           qint64 elapsedSinceRequestMs, QJsonObject &facts);

} // namespace zolv::platform::route_guardian
