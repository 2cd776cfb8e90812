#pragma once

#include "apps/engine/selftest/contracts/panel/panel_run.h"

namespace zolv::engine::contracts {

// The panel contract's scenarios on the Qt fallback path and the voice chain, in the order they run.
// Output flushes on a second, short-lived runtime with two fixture outputs: which commands drop what
// the monitor and live outputs hold.
bool outputFlushScenario(PanelRun &run);
// A stand-alone voice chain: each source reaches each output at its gain, the live target's mutes,
// and preview-live copying the live mix from the very next block.
bool voiceChainRoutingScenario(PanelRun &run);
// The current runtime (R, both safety latches set; a fresh one latched here when the contract has
// none) given a Qt path and fixture sources: one pass meters every source at its peak, "panic" stops
// the sources and clips, start refusals, "resume" restarting nothing, and a probe of a missing input.
bool qtPathLevelsScenario(PanelRun &run);

} // namespace zolv::engine::contracts
