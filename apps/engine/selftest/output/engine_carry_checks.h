#pragma once

namespace zolv::engine::selftest {

// Group 42's first engine, which runs no thread: the carries of the engine's own monitor and live
// outputs through a partial packet, an independent monitor packet, the emergency mute of each
// output, the audio safety command, a raised control epoch and a stop request. False after
// printing the failed check's line.
bool checkEngineOutputCarries();

} // namespace zolv::engine::selftest
