#pragma once

#include "apps/engine/selftest/contracts/contract_calls.h"

#include <QJsonObject>

#include <functional>

namespace zolv::engine {

// The engine panel contract behind the "self-test" option, on real runtimes and without any audio
// device: the default workspace and the safety latches across a restart, the live output status,
// the engine's other contracts in their fixed order, effect inspection, then the scenarios of the
// last step, ending with the exchange over the control socket. At the first failed
// check "engine panel contract failed at line N" on standard error and false. Requires the isolated
// storage root; clears the settings store first and leaves it as its last runtime persisted it.
bool runEnginePanelContract();

namespace contracts {

struct PanelRun;

// What the panel contract runs besides its own checks: the engine's call table, the precondition and
// the sub-contracts, in the order they run. An empty slot is one this build does not have yet; the
// contract leaves it out (the program's mode ends with its not-built line until every part exists).
struct PanelContractCalls {
    ContractCalls engine = ContractCalls::engineOwn();
    std::function<bool()> tuningSelfTest;
    // Whether the module library draws its own display curves.
    std::function<bool()> upstreamCurves;
    // The runtime's effect telemetry, keyed by the inspected effect's id (the state's own section).
    std::function<QJsonObject(Runtime &runtime)> effectTelemetry;
    // The state document a push would carry.
    std::function<QJsonObject(Runtime &runtime)> stateSnapshot;
    std::function<bool()> routingSafety;
    std::function<bool()> rateConversion;
    std::function<bool()> nativeAudioOwnership;
    std::function<bool()> sourceBacklog;
    std::function<bool()> voicePanel;
    std::function<bool()> sceneSettings;
    std::function<bool()> stateBroadcast;
    // The scenarios after effect inspection, in the order they run; those on the kept runtime R
    // find it in the run.
    std::function<bool()> bindingsPreview;
    std::function<bool()> soundEffectSlotWiring;
    std::function<bool()> soundEffectSlotPlayback;
    std::function<bool(PanelRun &run)> pluginCopies;
    std::function<bool(PanelRun &run)> refusedCommands;
    std::function<bool(PanelRun &run)> applicationSelections;
    std::function<bool(PanelRun &run)> presetsScenes;
    std::function<bool(PanelRun &run)> outputFlush;
    std::function<bool(PanelRun &run)> voiceChainRouting;
    std::function<bool(PanelRun &run)> qtPathLevels;
    std::function<bool(PanelRun &run)> soundEffectPlayback;
    std::function<bool(PanelRun &run)> controlSocketAdmission;

    static PanelContractCalls engineOwn();
};

bool runEnginePanelContract(const PanelContractCalls &calls);

} // namespace contracts

} // namespace zolv::engine
