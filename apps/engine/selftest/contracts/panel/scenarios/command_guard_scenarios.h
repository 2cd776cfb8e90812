#pragma once

namespace zolv::engine::contracts {

struct PanelRun;

// The panel contract's scenarios of hosted plug-in copies, refused commands, application selections
// and presets. Each returns false at its first failed check, whose failure line `run.check` wrote.

// The request-id rule of the control channel, then (with the test plug-in beside the program) the
// isolated plug-in instances of the effects channel and of two playing sound-effect slots on a
// runtime of their own, destroyed at the end.
bool pluginCopiesScenario(PanelRun &run);

// Makes the runtime R that the later scenarios share (kept in `run`): session commits of schema 5
// only and without safety keys, an edit that leaves the start-up routing revision, and the refused
// operations and settings paths, each leaving the whole state as it was. Ends with S in
// `run.keptState`.
bool refusedCommandsScenario(PanelRun &run);

// On R: refused input bindings, the application selection by image path (none for a kernel thread,
// no capture while stopped under the emergency latch), following the source's identity across a
// rename and dropped with the source. Takes S anew at the end.
bool applicationSelectionsScenario(PanelRun &run);

// On R: presets refused whole for their forbidden keys, an accepted one switching to "custom" with
// the latches kept, the built-in scenes, and "copyVoice" keeping the target's own mutes.
bool presetsScenesScenario(PanelRun &run);

} // namespace zolv::engine::contracts
