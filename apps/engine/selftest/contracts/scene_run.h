#pragma once

#include "apps/engine/runtime/runtime.h"
#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/selftest/contracts/contract_calls.h"
#include "apps/engine/selftest/contracts/contract_check.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>

#include <memory>

namespace zolv::engine::contracts {

// What the scene settings contract's steps share: the call table, the failure line, the contract's
// own handle on the settings store, and the one current runtime.
struct SceneRun {
    const ContractCalls &calls;
    ContractCheck &check;
    QSettings &handle;
    std::unique_ptr<Runtime> runtime;

    Runtime &current() { return *runtime; }
    // The runtime's own store, which a live runtime reads: writes while it lives go through it.
    SettingsStore &store() { return ContractAccess::settings(*runtime); }
    // Destroys the current runtime, then makes a fresh one over the store as it stands.
    void restart()
    {
        runtime.reset();
        runtime = calls.makeRuntime();
    }
    // Destroys the current runtime and empties the store.
    void clearStore()
    {
        runtime.reset();
        handle.sync();
        handle.clear();
        handle.sync();
    }

    // A control operation's `ok`; absent counts as false.
    bool accepted(const QString &op, const QJsonObject &args)
    {
        return calls.dispatch(*runtime, op, args).value(QStringLiteral("ok")) == QJsonValue(true);
    }
    bool set(const QString &path, const QJsonValue &value)
    {
        return accepted(QStringLiteral("set"), QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("value"), value}});
    }
    bool scene(const QString &name) { return accepted(QStringLiteral("scene"), QJsonObject{{QStringLiteral("name"), name}}); }

    const QJsonObject &document() { return ContractAccess::sessionDocument(*runtime); }
    qsizetype channelCount() { return document().value(QStringLiteral("channels")).toArray().size(); }
    const session::MixSettings &settings() { return runtime->mixSettings(); }
    QString activeScene() { return runtime->sceneName(); }
};

// The live master level, stored as a 32-bit float, equals `expected` (within 1e-6).
bool liveMasterIs(SceneRun &run, float expected);

// The phases: steps 1 to 22 on the first runtime and its restarts, then the workspace steps (23 to
// 28) and the legacy scene steps (29 to 32), each from a store of its own.
bool sceneBindingsAndSwitching(SceneRun &run);
bool workspaceSessionSteps(SceneRun &run);
bool legacySceneSteps(SceneRun &run);

} // namespace zolv::engine::contracts
