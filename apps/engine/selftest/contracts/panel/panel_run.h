#pragma once

#include "apps/engine/runtime/runtime.h"
#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/selftest/contracts/contract_calls.h"
#include "apps/engine/selftest/contracts/contract_check.h"

#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace zolv::engine::contracts {

// What the panel contract's phases share: the call table, the failure line and the one current
// runtime (at most one lives at a time).
struct PanelRun {
    const ContractCalls &calls;
    ContractCheck &check;
    std::unique_ptr<Runtime> runtime;
    // The module library draws its own display curves ("upstream-settings", a curve per equaliser
    // band); without them the telemetry measures the modules, and only the curves' timing and
    // their change with the settings are checked.
    bool upstreamCurves = false;
    // The runtime's effect telemetry, keyed by the inspected effect's id.
    std::function<QJsonObject(Runtime &runtime)> effectTelemetry;
    // The state document a push would carry.
    std::function<QJsonObject(Runtime &runtime)> stateSnapshot;
    // The sound-effect scenario's clip files ("engine-wave-XXXXXX"), kept to the end of the contract
    // and removed before R goes.
    std::unique_ptr<QTemporaryDir> waveDirectory;

    // S of the scenarios on the kept runtime R: the state a refused command must leave unchanged.
    QJsonObject keptState;

    Runtime &current() { return *runtime; }
    // The state document of the current runtime.
    QJsonObject snapshot() { return stateSnapshot ? stateSnapshot(*runtime) : runtime->buildStateSnapshot(); }
    // Destroys the current runtime, if any, then makes a fresh one over the store as it stands.
    void fresh()
    {
        runtime.reset();
        runtime = calls.makeRuntime();
    }
    void end() { runtime.reset(); }

    QJsonObject reply(const QString &op, const QJsonObject &args = {}) { return calls.dispatch(*runtime, op, args); }
    // A control operation's `ok`; absent or not a boolean counts as a refusal.
    bool accepted(const QString &op, const QJsonObject &args = {})
    {
        return reply(op, args).value(QStringLiteral("ok")) == QJsonValue(true);
    }
    bool micMuted() { return ContractAccess::micMuted(*runtime); }
    bool emergency() { return ContractAccess::emergencyMuted(*runtime); }
    const QJsonObject &document() { return ContractAccess::sessionDocument(*runtime); }
};

// The phases, each on runtimes of its own, destroyed on every way out.
bool safetyLatchesPhase(PanelRun &run);
bool liveOutputPhase(PanelRun &run);
// Effect inspection on the fourth runtime: the curves, the A/B slots with undo, the spectrum cache.
bool effectInspectionPhase(PanelRun &run);


} // namespace zolv::engine::contracts
