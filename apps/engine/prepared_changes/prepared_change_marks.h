#pragma once

#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/session_graph/sound_effect_slot_route.h"

namespace zolv::engine {

// The eight sound-effect slots as a prepared change records and re-checks them.
SoundEffectSlotMarks soundEffectSlotMarks(const SoundEffectSlotRoutes &routes);

// Status 1, 2 or 3: ready, paused or late.
bool isRunningStatus(int status);

// A crashed, protocol, processing or deadline fault.
bool isFaultReason(int reason);

// Whether a prepared instance may be installed now: a running plug-in with its control pipe, a
// control with nothing to do, no fault text, neither disabled nor held.
bool isPreparedInstanceReady(const PluginInstance &instance);

} // namespace zolv::engine
