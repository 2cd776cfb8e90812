#pragma once

#include "apps/engine/selftest/contracts/contract_calls.h"
#include "apps/engine/selftest/contracts/contract_check.h"

#include <QJsonObject>

#include <cstdint>

namespace zolv::engine::contracts {

// What every phase of the routing safety contract works with: the contract's runtime, the call
// table and the contract's failure line, and the binding revision the runtime had when made.
struct RoutingPhase {
    Runtime &runtime;
    const ContractCalls &calls;
    ContractCheck &check;
    std::uint64_t initialBindingRevision = 0;
};

// The text every refusal of the route validator for a feedback loop carries.
QString loopMarker();

// Start-up feedback readiness, then the duck telemetry of the inspected mix.
bool startupFeedbackReadiness(RoutingPhase &phase);
bool duckTelemetryFollowsInspection(RoutingPhase &phase);
// The shared cable feedback validator's rules.
bool cableValidatorRules(RoutingPhase &phase);
// The session capabilities; the dormant output owner on a second runtime, gone when this returns;
// mix sources and the preview mix over `sceneDocument` (the plain "chat" scene that the dormant
// owner phase builds); the route plans of the factory scenes.
bool sessionCapabilities(RoutingPhase &phase);
bool dormantOutputOwner(RoutingPhase &phase, QJsonObject &sceneDocument);
bool mixSourcesAndPreview(RoutingPhase &phase, QJsonObject &sceneDocument);
bool factoryScenePlans(RoutingPhase &phase);

} // namespace zolv::engine::contracts
