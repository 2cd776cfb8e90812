#pragma once

#include "core/audio/engine/engine_data.h"

// The handlers that applyControlCommands runs for each command kind, one group per file. A handler
// that returns false has latched an engine failure: the command stays unacknowledged and command
// application ends at once.
//
// Thread use: the engine thread (or the thread applying commands while no engine thread runs).
namespace zolv::engine::commands {

using Data = WasapiAudio::Data;

// Before the handlers of any command but the copy policy, the comparison kinds and kind 0 that
// keeps it: ends a running comparison as interrupted.
void endComparisonForCommand(Data &data, const ControlCommand &command);
// Kinds 22, 20 and 21: ends, starts or switches a comparison.
void applyComparisonCommand(Data &data, const ControlCommand &command);
// Kinds 0, 18 and 19: installs the mix settings and clears what the change makes stale.
void applyMixSettings(Data &data, ControlCommand &command, ControlOutcome &outcome);
// Kind 1: the emergency mute's optional processing reset (the tail restarts the lanes).
void applyEmergencyMute(Data &data, const ControlCommand &command);
// Kinds 6 and 18: swaps the graph and clears the histories of the mixes the command names.
bool installGraph(Data &data, ControlCommand &command);
// Kinds 7, 10, 9, 8 and 11, in that order: levels, denoise, parameters, bypass, limiter toggles.
bool updateInstalledGraph(Data &data, const ControlCommand &command);
// Kind 15: the requested effect audition.
void requestEffectAudition(Data &data, const ControlCommand &command);
// Kind 17: the monitor copy policy.
void applyMonitorCopyPolicy(Data &data, const ControlCommand &command);
// Kind 16: the virtual endpoint transport and the mixes of its slots.
void attachEndpointTransport(Data &data, const ControlCommand &command);
// Kinds 13 and 18: installs the command's output plan; paths in both plans keep running, changed
// entries restart their lanes, a main lane whose mix alone changed is handed over when it can be.
// False when the retirement ring was full or the direct session's render streams did not stop
// (the failure is latched).
bool applyOutputPlan(Data &data, ControlCommand &command, ControlOutcome &outcome);
// Kind 2: the application music (slot 0) or system (slot 1) capture; kind 12: an application
// source's capture in its external source slot. A replaced capture's source is forgotten first.
void attachExternalCapture(Data &data, ControlCommand &command);
void attachApplicationSource(Data &data, ControlCommand &command);
// Kinds 14 and 18: installs the command's input plan: paths it drops stop capturing, changed
// bindings restart their sources, captures that keep path and lanes keep running. False when the
// retirement ring was full (the failure is latched).
bool installInputPlan(Data &data, ControlCommand &command);
// Kinds 3, 5 and 4: play, stop all, stop one cue.
void applyEffectSlotCommand(Data &data, const ControlCommand &command);

// Shared by the handlers: the full runtime reset (graph runtime state, monitor stage, every output
// lane of the installed plan) and the monitor stage reset alone.
void resetMonitorStage(Data &data);
void resetRuntime(Data &data);
// The mix the main monitor plays: the live mix while previewing it, else the mix of the last main
// monitor lane of the installed plan (the monitor mix when there is none).
std::uint64_t monitoredMix(const Data &data, bool previewLive);
// Zeroes a direct-session render stream's render-step record, so that its render starts over.
void clearDirectStreamRecord(StreamClient *stream);

} // namespace zolv::engine::commands
