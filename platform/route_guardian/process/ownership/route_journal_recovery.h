#pragma once

#include "platform/route_guardian/decisions/route_rollback.h"

#include <QJsonObject>
#include <QString>

namespace zolv::platform::route_guardian {

// Rolls back the journal a lease left in `directory` once its owners are gone: the guardian must be
// neither live nor ambiguous, and so must the engine unless only a disconnected mute is left (this
// very process does not count as a live engine). Takes the mutexes of the journal's kind, then the
// owner lock, reads the journal a second time and rolls it back. Never waits for a lock; a refused
// journal stays for a later recovery. True when no journal was left or it was rolled back.
// `ownership` gets {engine, guardian, explicitSameNonceOwner} once the owners were checked.
bool recoverSystemRouteJournal(const QString &directory, QString &error, const QString &nonce,
                               QJsonObject *ownership, const RouteIngressOpener &openIngress);

// Opens the native endpoints' session on a journal's ingress, without a watch.
RouteIngressOpener nativeIngressOpener();

// The recovery of a journal directory at the engine's start, without a nonce.
bool recoverSystemRouteAtStart(const QString &directory, QString &error, const RouteIngressOpener &openIngress);

} // namespace zolv::platform::route_guardian
