/*
 * Runs the engine panel contract as a fixed sequence in which each stage starts only if the one
 * before it passed. It confirms isolated storage, prepares the settings store, runs the first two
 * phases, then the sub-contracts, effect inspection and the scenarios. A table of callables
 * supplies the parts that are not phases, and engineOwn fills it with the engine's own functions.
 * One PanelRun carries the current runtime and the failure check through the phases and scenarios.
 */
#include "apps/engine/selftest/contracts/panel/panel_contract.h"

#include "apps/engine/selftest/contracts/isolation_check.h"
#include "apps/engine/selftest/contracts/panel/panel_run.h"
#include "apps/engine/selftest/contracts/panel/scenarios/bindings_preview_scenario.h"
#include "apps/engine/selftest/contracts/panel/scenarios/sound_effect_slot_scenarios.h"
#include "apps/engine/selftest/contracts/panel/scenarios/command_guard_scenarios.h"
#include "apps/engine/selftest/contracts/panel/scenarios/qt_path_scenarios.h"
#include "apps/engine/selftest/contracts/panel/scenarios/sound_socket_scenarios.h"
#include "apps/engine/selftest/contracts/panel/state_broadcast_contract.h"
#include "apps/engine/selftest/contracts/panel/voice_panel_contract.h"
#include "apps/engine/selftest/contracts/routing_safety_contract.h"
#include "apps/engine/selftest/contracts/scene_settings_contract.h"
#include "apps/engine/selftest/contracts/tuning_self_test.h"
#include "apps/engine/selftest/input/source_backlog_contract.h"
#include "apps/engine/selftest/ownership_contract.h"
#include "core/audio/engine/stream_devices/rate_conversion_self_test.h"
#include "core/audio/modules/effect_display_curves.h"

#include <QSettings>

#include <memory>

namespace zolv::engine {

namespace contracts {

namespace {

// A sub-contract this build has: true when it passed. One it does not have yet is left out.
bool subContractPasses(const std::function<bool()> &contract)
{
    // An empty slot counts as passed. The test must come first, because calling an empty
    // std::function throws.
    return !contract || contract();
}

bool subContractsPass(const PanelContractCalls &calls, ContractCheck &check)
{
    // Every contract has a check of its own, so the reported line tells which one failed, and the
    // later ones are not run.
    if (!check(subContractPasses(calls.routingSafety)))
        return false;
    if (!check(subContractPasses(calls.rateConversion)))
        return false;
    if (!check(subContractPasses(calls.nativeAudioOwnership)))
        return false;
    if (!check(subContractPasses(calls.sourceBacklog)))
        return false;
    if (!check(subContractPasses(calls.voicePanel)))
        return false;
    if (!check(subContractPasses(calls.sceneSettings)))
        return false;
    return check(subContractPasses(calls.stateBroadcast));
}

// A scenario this build has, on the contract's run: true when it passed.
bool scenarioPasses(const std::function<bool(PanelRun &run)> &scenario, PanelRun &run)
{
    return !scenario || scenario(run);
}

// The scenarios after effect inspection in their fixed order, each naming its own failed check. R,
// the runtime of the later ones, is the one the refused commands made (or made here over the store
// the phases left, both user latches engaged) and is kept to the end.
bool scenariosPass(const PanelContractCalls &calls, PanelRun &run)
{
    // The && chain stops at the first failure but does not leave the function, so the clean-up
    // below still happens.
    bool passed = subContractPasses(calls.bindingsPreview) && subContractPasses(calls.soundEffectSlotWiring)
        && subContractPasses(calls.soundEffectSlotPlayback) && scenarioPasses(calls.pluginCopies, run)
        && scenarioPasses(calls.refusedCommands, run) && scenarioPasses(calls.applicationSelections, run)
        && scenarioPasses(calls.presetsScenes, run) && scenarioPasses(calls.outputFlush, run)
        && scenarioPasses(calls.voiceChainRouting, run) && scenarioPasses(calls.qtPathLevels, run);
    // An empty refusedCommands slot can leave the run without a runtime, and the last two
    // scenarios need one. After a failure none is made.
    if (passed && !run.runtime)
        run.fresh();
    passed = passed && scenarioPasses(calls.soundEffectPlayback, run) && scenarioPasses(calls.controlSocketAdmission, run);
    // The client went with its scenario; then the clip files, then R.
    run.waveDirectory.reset();
    run.end();
    // Checked last, when the clip files and the runtime are already gone.
    return run.check(passed);
}

} // namespace

PanelContractCalls PanelContractCalls::engineOwn()
{
    PanelContractCalls calls;
    calls.stateSnapshot = [](Runtime &runtime) { return runtime.buildStateSnapshot(); };
    calls.effectTelemetry = [](Runtime &runtime) {
        return runtime.buildStateSnapshot().value(QStringLiteral("effectTelemetry")).toObject();
    };
    // Probes the library with the equaliser and empty settings: a result that is not empty means
    // it draws its own curves.
    calls.upstreamCurves = [] { return !opensource::effectDisplayCurves(QStringLiteral("oss.equalizer"), {}).isEmpty(); };
    calls.routingSafety = [] { return engine::runRoutingSafetyContract(); };
    calls.tuningSelfTest = [] { return engine::runTuningSelfTest(); };
    calls.rateConversion = [] { return rateConversionSelfTest(); };
    calls.nativeAudioOwnership = [] { return runNativeAudioOwnershipContract(); };
    calls.sourceBacklog = [] { return runSourceBacklogContract(); };
    calls.voicePanel = [] { return engine::runVoicePanelContract(); };
    calls.sceneSettings = [] { return engine::runSceneSettingsContract(); };
    calls.stateBroadcast = [] { return engine::runStateBroadcastContract(); };
    calls.bindingsPreview = [] { return bindingsPreviewScenario(ContractCalls::engineOwn()); };
    // The slot playback continues with what the slot wiring left.
    auto slotScenario = std::make_shared<SoundEffectSlotScenario>();
    // Both lambdas hold the same scenario object, which lives as long as either of them. Copies of
    // the table share it too, while each engineOwn call makes a new one.
    calls.soundEffectSlotWiring = [slotScenario] { return soundEffectSlotWiringScenario(*slotScenario); };
    calls.soundEffectSlotPlayback = [slotScenario] { return soundEffectSlotPlaybackScenario(*slotScenario); };
    calls.pluginCopies = &pluginCopiesScenario;
    calls.refusedCommands = &refusedCommandsScenario;
    calls.applicationSelections = &applicationSelectionsScenario;
    calls.presetsScenes = &presetsScenesScenario;
    calls.outputFlush = [](PanelRun &run) { return outputFlushScenario(run); };
    calls.voiceChainRouting = [](PanelRun &run) { return voiceChainRoutingScenario(run); };
    calls.qtPathLevels = [](PanelRun &run) { return qtPathLevelsScenario(run); };
    calls.soundEffectPlayback = [](PanelRun &run) { return soundEffectScenario(run, SoundEffectScenarioCalls::engineOwn()); };
    calls.controlSocketAdmission = [](PanelRun &run) {
        return controlSocketScenario(run, ControlSocketScenarioCalls::engineOwn());
    };
    return calls;
}

bool runEnginePanelContract(const PanelContractCalls &calls)
{
    ContractCheck check("engine panel");
    // Has to come before anything touches the settings: the store is cleared below, and without
    // isolation that would be the user's own.
    if (!check(isolatedStorageInstalled()))
        return false;
    if (!check(subContractPasses(calls.tuningSelfTest)))
        return false;
    {
        QSettings handle(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
        // Confirms the format on the handle itself before clear() removes its contents.
        if (!check(handle.format() == QSettings::IniFormat))
            return false;
        handle.clear();
        // The keys older engines kept the latches under: a fresh runtime must not take them.
        handle.setValue(QStringLiteral("safety/emergency"), true);
        handle.setValue(QStringLiteral("safety/micMuted"), true);
        // Writes the keys out now, so that a write error shows in status() and the runtimes made
        // later start over a store that holds them.
        handle.sync();
        if (!check(handle.status() == QSettings::NoError))
            return false;
    }
    // The initialisers follow the member order of PanelRun; the two nullptr are the runtime and
    // the clip directory. The run keeps references to `calls.engine` and `check`, so both must
    // outlive it. An empty upstreamCurves slot counts as false, which leaves out the checks that
    // need the library's own curves.
    PanelRun run{calls.engine, check, nullptr, calls.upstreamCurves && calls.upstreamCurves(), calls.effectTelemetry, calls.stateSnapshot, nullptr};
    if (!safetyLatchesPhase(run) || !liveOutputPhase(run))
        return false;
    // The sub-contracts do not receive this run, so no runtime of it may still be alive while they
    // work.
    run.end();
    return subContractsPass(calls, check) && effectInspectionPhase(run) && scenariosPass(calls, run);
}

} // namespace contracts

bool runEnginePanelContract()
{
    // The temporary table lives until the call returns, which keeps the references inside the run
    // valid.
    return contracts::runEnginePanelContract(contracts::PanelContractCalls::engineOwn());
}

} // namespace zolv::engine
