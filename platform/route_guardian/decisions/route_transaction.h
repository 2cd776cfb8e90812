#pragma once

#include "platform/route_guardian/decisions/route_endpoint_backend.h"
#include "platform/route_guardian/journal/route_journal_sink.h"
#include "platform/route_guardian/journal/route_ownership_facts.h"

#include <QString>

#include <functional>

namespace zolv::platform::route_guardian {

// How far the transaction came: the last stage set and its role (-1 for none).
struct RouteApplyStage {
    QString stage;
    int role = -1;
};

// Holds the ingress mute and moves the console and multimedia defaults to the ingress, recording
// each intent in the journal before the change it announces; in physical-spare mode the
// communications role stays where it was. `calibration` is the muted-loopback check of the spare
// (physical-spare mode only). True when the route is in place. On false nothing is undone here:
// the facts say what is owned, and the rollback puts it back.
bool applyRouteTransaction(RouteOwnershipFacts &facts, RouteEndpointBackend &backend, RouteJournalSink &sink,
                           RouteApplyStage &stage, const std::function<bool()> &calibration = {});

} // namespace zolv::platform::route_guardian
