#pragma once

#include "platform/route_guardian/journal/route_ownership_facts.h"

#include <QJsonObject>
#include <QString>

class QFileDevice;

namespace zolv::platform::route_guardian {

inline constexpr char kRouteJournalFileName[] = "system-route-lease.json";
inline constexpr char kRouteLockFileName[] = "system-route-lease.lock";
// The largest journal the reader takes; the bound holds before any parsing.
inline constexpr qint64 kRouteJournalMaximumBytes = 65536;
inline constexpr int kRouteJournalSchema = 1;
// A lease nonce: a UUID in its 36-character form without braces.
inline constexpr int kRouteNonceLength = 36;

// The journal directories below the engine's application-local data location.
inline constexpr char kSystemRouteJournalFolder[] = "/windows-system-route-v1";
inline constexpr char kLocalTakeoverJournalFolder[] = "/windows-local-takeover-v1";
inline constexpr char kMonitorMuteJournalFolder[] = "/windows-monitor-mute-v1/";
// The lease under which the audio start makes the physical monitor the default playback.
inline constexpr char kMonitorDefaultJournalFolder[] = "/windows-monitor-default-v1";

QString routeJournalPath(const QString &directory);
QString routeLockPath(const QString &directory);

// Replaces the journal whole (the journal object with `facts` set to the record) and makes it
// durable: the file, then its directory, reach the disk. True only then. A failure before or at the
// replace leaves the previous journal as it was; one after it leaves the new content in place
// without the guarantee. On success a given error text is cleared, on failure it gets the reason.
bool writeRouteJournal(const QString &directory, QJsonObject journal, const RouteOwnershipFacts &facts,
                       QString *error = nullptr);
// Reads at most 65,536 bytes and validates schema, nonce and facts. The parsed object reaches
// `journal` as soon as it is an object; `facts` changes only when everything is valid. The error
// text is set on every failure and left alone on success.
bool readRouteJournal(const QString &directory, QJsonObject &journal, RouteOwnershipFacts &facts, QString &error);
// Creates the directory when missing and checks that it, the journal and the lock are no links.
bool prepareRouteJournalDirectory(const QString &directory, QString &canonicalPath, QString &error);

// "<step>: <the file's error string>", only when an error text is given.
void journalStepError(QString *error, const QFileDevice &file, const char *step);
// The long-path form of an absolute native path: kept when it already has the "\\?\" prefix,
// "\\?\UNC\" for a share path, "\\?\" in front otherwise. Opens nothing.
QString longPathForm(const QString &nativeAbsolutePath);

} // namespace zolv::platform::route_guardian
