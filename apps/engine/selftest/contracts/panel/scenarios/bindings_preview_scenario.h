#pragma once

#include "apps/engine/selftest/contracts/contract_calls.h"

namespace zolv::engine::contracts {

// The output bindings, the preview output and the preview mix on two fresh runtimes in turn, made
// and driven through `calls`: accepted and refused preview settings (a refusal leaves the whole
// state as it was), the preview following the monitor, "audioMode", the preview outside the panel
// scene and the document, the preview mix after its mix goes, the legacy preview-live mix. Where
// the audio host lists a playback device: outputs refused on a device whose playback the system
// source captures, and "monitorSelect" reporting "bindingConflict" with a live binding on it unless
// told to replace it (only on a device of at least two channels; the store's binding keys are put
// back after). At the first failed check "engine panel contract failed at line N" on standard
// error and false; the runtime is destroyed on every way out.
bool bindingsPreviewScenario(const ContractCalls &calls);

} // namespace zolv::engine::contracts
