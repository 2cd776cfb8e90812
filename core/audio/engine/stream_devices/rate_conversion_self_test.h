#pragma once

namespace zolv::engine {

// Checks the rate conversion of the Qt stream devices and the resampler with known signals:
// capture 44100 to 48000 Hz (frame count, channel relation, waveform error, silence after a
// discard), the resampler's alias rejection from 48000 to 44100 Hz, output at 44100 Hz (frequency,
// stop flag, silence) and output at 48000 Hz under full drift correction (gain at 18 and 20 kHz,
// no underruns, a pending reset). Stops at the first failure, which it describes on standard
// error. Runs on the calling thread; allocates its devices on the heap.
bool rateConversionSelfTest();

} // namespace zolv::engine
