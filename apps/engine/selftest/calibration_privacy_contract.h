#pragma once

namespace zolv::engine {

// The engine's calibration queue without any device or thread: a block carries the armed source's
// session tag and frames; 128 slots cover 8 s of 96- and 240-frame periods taken every 100, 150 or
// 200 ms; a microphone mute, the emergency mute or the owner's privacy flag detaches the source
// (the generation rises) and lifting it does not resume; only the armed source feeds the queue; a
// discard empties it, also of a late block, and one that keeps the armed source leaves the
// generation. Prints the queue's line on standard output on success; at the first failed check
// "calibration privacy contract failed at N" on standard error, and returns false.
bool runCalibrationPrivacyContract();

} // namespace zolv::engine
