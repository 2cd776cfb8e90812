#pragma once

#include "platform/route_guardian/decisions/route_endpoint_backend.h"
#include "platform/route_guardian/journal/route_journal_sink.h"
#include "platform/route_guardian/journal/route_ownership_facts.h"

#include <QJsonArray>

namespace zolv::platform::route_guardian {

// Checks an applied physical-spare route and repairs it within limits: mutes the spare again when
// someone unmuted it, and, while `repairAllowed` (the caller's repair budget), moves the console and
// multimedia defaults back to the spare after the user moved them to the monitor or to one of the
// engine's live renders (ids as JSON strings). True: the route is still held, with `changed` telling
// whether a default repair was made and journaled. False: the route is lost.
bool holdPhysicalSpareRoute(RouteOwnershipFacts &facts, RouteEndpointBackend &backend, const QJsonArray &liveRenders,
                            RouteJournalSink &sink, bool repairAllowed, bool &changed);

// Follows the user's new physical monitor: roles that return to the old monitor return to the new
// one. True when the facts name the new monitor and were recorded; on false they are unchanged.
bool movePhysicalMonitor(RouteOwnershipFacts &facts, RouteEndpointBackend &backend, const QByteArray &newMonitor,
                         RouteJournalSink &sink);

} // namespace zolv::platform::route_guardian
