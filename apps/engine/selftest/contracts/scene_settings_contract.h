#pragma once

#include "apps/engine/selftest/contracts/contract_calls.h"

namespace zolv::engine {

// The scene settings contract on real runtimes, without any socket or audio device: the one-time
// mono migration of a microphone binding, device settings against scene contents, scene switching
// and its persistence across restarts, a refused invalid scene and a reset, the workspace scene's
// own session, bindings and application selections, and the legacy scene migration with the
// restored safety latches. At the first failed check "scene settings contract failed at line N" on
// standard error and false. Requires the isolated storage root, and leaves the settings store key
// for key as it found it.
bool runSceneSettingsContract();

namespace contracts {
// The same over `calls`.
bool runSceneSettingsContract(const ContractCalls &calls);
} // namespace contracts

} // namespace zolv::engine
