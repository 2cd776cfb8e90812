#pragma once

#include "platform/route_guardian/decisions/route_endpoint_backend.h"
#include "platform/route_guardian/journal/route_journal_sink.h"
#include "platform/route_guardian/journal/route_ownership_facts.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

namespace zolv::platform::route_guardian {

// At most this many restore passes per rollback run.
inline constexpr int kRollbackRestorePasses = 6;

// Opens a short-lived session on the ingress of a journal found without a lease; null when it
// cannot be opened.
using RouteIngressOpener = std::function<std::unique_ptr<RouteEndpointBackend>(const QByteArray &ingress)>;

// Puts back what the facts own, as far as the user has not changed it since: the defaults to their
// targets, then the ingress mute. Every decision is recorded before the next change, so that an
// interrupted rollback is resumed from its record. True when everything owned was restored and the
// record discarded, or when only a disconnected spare's mute is left (the record then stays).
// `error` gets this operation's messages only.
bool rollbackRoute(RouteOwnershipFacts &facts, QString &error, RouteEndpointBackend &backend, RouteJournalSink &sink);

// The same over the journal file of `directory`, written with `journal` and no error text. Without
// a session one is opened on the facts' ingress for the run.
bool rollbackRoute(const QString &directory, const QJsonObject &journal, RouteOwnershipFacts &facts, QString &error,
                   RouteEndpointBackend *session, const RouteIngressOpener &openIngress);

} // namespace zolv::platform::route_guardian
