/*
 * Undoes a route from the journal that an ended lease left behind. Control passes through three
 * gates: both recorded processes are judged, the mutexes and the owner lock are taken, and the
 * journal is read again under them; only then does the rollback run on the facts of the first
 * read. A failed gate returns false with the reason in the error text and leaves the rollback
 * undone, so a later call can try again.
 */
#include "platform/route_guardian/process/ownership/route_journal_recovery.h"

#include "platform/host/host_system.h"
#include "platform/host/processes/process_system.h"
#include "platform/route_guardian/journal/route_journal.h"
#include "platform/route_guardian/native/native_route_session.h"
#include "platform/route_guardian/process/ownership/process_identity.h"
#include "platform/route_guardian/process/ownership/system_route_user_mutex.h"

#include <QFile>
#include <QJsonDocument>
#include <QLockFile>

namespace zolv::platform::route_guardian {

namespace {

// True when the identity names this very process (its pid and creation stamp).
bool isThisProcess(const QJsonObject &identity)
{
    const QJsonObject self = currentProcessIdentity();
    const QString created = self.value(QStringLiteral("created")).toString();
    // An empty own stamp must not match, or an unreadable creation time here and an empty one in
    // the record would pass as the same process.
    return !created.isEmpty() && identity.value(QStringLiteral("pid")).toString() == self.value(QStringLiteral("pid")).toString()
        && identity.value(QStringLiteral("created")).toString() == created;
}

} // namespace

bool recoverSystemRouteJournal(const QString &directory, QString &error, const QString &nonce,
                               QJsonObject *ownership, const RouteIngressOpener &openIngress)
{
    QString canonical;
    if (!prepareRouteJournalDirectory(directory, canonical, error))
        return false;
    if (!QFile::exists(routeJournalPath(canonical)))
        return true;
    QJsonObject journal;
    RouteOwnershipFacts facts;
    if (!readRouteJournal(canonical, journal, facts, error))
        return false;

    const QJsonObject engineIdentity = journal.value(QStringLiteral("engine")).toObject();
    const RecordedProcessCheck engine = verifyRecordedProcess(engineIdentity);
    const RecordedProcessCheck guardian = verifyRecordedProcess(journal.value(QStringLiteral("guardian")).toObject());
    const bool thisProcessIsEngine = isThisProcess(engineIdentity);
    // Reported in the diagnostics only; the decision below rests on the two liveness checks and
    // thisProcessIsEngine.
    const bool explicitSameNonceOwner =
        !nonce.isEmpty() && nonce == journal.value(QStringLiteral("nonce")).toString() && thisProcessIsEngine;
    const QJsonObject diagnostics{{QStringLiteral("engine"), engine.details},
                                  {QStringLiteral("guardian"), guardian.details},
                                  {QStringLiteral("explicitSameNonceOwner"), explicitSameNonceOwner}};
    // Filled before the refusal below, so the caller gets the findings on false as well.
    if (ownership)
        *ownership = diagnostics;

    // An engine that recovers its own journal would find itself alive and block itself. With the
    // guardian gone and this process as the engine, recovery goes on; a live guardian stops it in
    // every case.
    const bool engineLive = engine.liveOrAmbiguous && !thisProcessIsEngine;
    if (guardian.liveOrAmbiguous || (!facts.disconnectedMute && engineLive)) {
        error = QStringLiteral("Route rollback is owned by a live or ambiguous engine/guardian: ")
            + QString::fromUtf8(QJsonDocument(diagnostics).toJson(QJsonDocument::Compact));
        return false;
    }

    // Declared in the order they are taken, so that they are released in reverse.
    std::unique_ptr<SystemRouteUserMutex> first;
    std::unique_ptr<SystemRouteUserMutex> second;
    // With muteOutput the first mutex is keyed by the ingress, otherwise it is the plain user-wide
    // one; physicalSpare adds a mutex for the ingress.
    if (!acquireSystemRouteUserMutex(first, error, facts.muteOutput ? facts.ingress : QByteArray()))
        return false;
    if (facts.physicalSpare && !acquireSystemRouteUserMutex(second, error, facts.ingress))
        return false;
    QLockFile owner(routeLockPath(canonical));
    // Zero turns off expiry by age, so a running owner does not lose the lock for holding it long.
    owner.setStaleLockTime(0);
    if (!owner.tryLock(0)) {
        error = QStringLiteral("Route rollback owner lock is held");
        return false;
    }

    QJsonObject reread;
    RouteOwnershipFacts rereadFacts;
    QString rereadError;
    // Before the locks were held, another recovery could have removed the journal or a new lease
    // replaced it. Comparing the whole object keeps the rollback from acting on outdated facts.
    if (!readRouteJournal(canonical, reread, rereadFacts, rereadError) || reread != journal) {
        error = QStringLiteral("Route ownership journal changed during recovery");
        return false;
    }
    return rollbackRoute(canonical, journal, facts, error, nullptr, openIngress);
}

RouteIngressOpener nativeIngressOpener()
{
    return [](const QByteArray &ingress) -> std::unique_ptr<RouteEndpointBackend> {
        auto session = std::make_unique<NativeRouteSession>(installedNativeEndpoints());
        // On failure the session is destroyed here and the caller gets null; on success the caller
        // owns it.
        if (!session->open(ingress, false, false))
            return nullptr;
        return session;
    };
}

bool recoverSystemRouteAtStart(const QString &directory, QString &error, const RouteIngressOpener &openIngress)
{
    return recoverSystemRouteJournal(directory, error, QString(), nullptr, openIngress);
}

} // namespace zolv::platform::route_guardian
