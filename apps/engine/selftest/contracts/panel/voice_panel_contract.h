#pragma once

#include "apps/engine/selftest/contracts/contract_calls.h"

namespace zolv::engine {

// The voice chain and duck settings of the two panel targets on one runtime, in process: the limits
// "set" accepts (read back as 32-bit floats), refused values that change nothing, a preset that
// restores both targets after a scene switch, the scope and atomicity of "voicePatch", the duck
// limits, a complete chain, "copyVoice" carrying the duck settings, refused patches and an
// incomplete preset leaving the panel scene alone, and the audition mode refused under the mute
// lock. Prints nothing; true when every check held. Needs the user latches engaged in the store.
bool runVoicePanelContract();

namespace contracts {
bool runVoicePanelContract(const ContractCalls &calls);
} // namespace contracts

} // namespace zolv::engine
