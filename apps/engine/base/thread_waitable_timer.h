#pragma once

namespace zolv::platform::host {
class WaitableTimer;
}

namespace zolv::engine {

// The calling thread's own high-resolution waitable timer, made on first use and closed when the
// thread ends. The pacing waits of the audio output path sleep on it.
platform::host::WaitableTimer &threadWaitableTimer();

} // namespace zolv::engine
