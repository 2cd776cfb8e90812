#pragma once

// The parts of group 41 around its thirteen invalidations (carry_invalidation_checks.cpp), on
// fixture paths from makeEnvelopeFixturePath over the reference pattern of `pattern` (1024 frames).
// Each prints the runner's failure line and returns false at its first failed check.

namespace zolv::engine::selftest {

// A carry against the flush counters: a flush drops it even under a stale clock snapshot, a new
// owner record must be armed before a packet carries on, an exclusive flush keeps the context
// invalid until its two silent buffers are out.
bool checkCarryFlushBoundaries(const float *pattern);

// Packet entry at 44100 Hz: a carry armed by an empty packet is applied across the one packet the
// lane can fill, and asking what the lane can give changes nothing.
bool checkCarryPacketEntry(const float *pattern);

// Resets and a trim after a start threshold: the envelope reset by hand, a failed restart and a
// backlog trim each leave no carry; the trim fades in on its own.
bool checkCarryResetsAndTrim(const float *pattern);

// The path's output written to a device buffer in 16, 24 and 32-bit integer and 32-bit float
// samples on swapped channels: the frames and channels it does not fill are cleared.
bool checkDeviceSampleFormats();

} // namespace zolv::engine::selftest
