#pragma once

#include "plugins/shared/worker_channel.h"

namespace zolv::plugin {

class ServeSession;

// The audio thread's loop over the block: one pass takes at most one input block through the
// plug-in into the output ring, or parks, or finds nothing to do. A pass allocates nothing, takes
// no lock and makes no system call; the caller sleeps 1 ms after an idle or parked pass.
class WorkerAudioLoop {
public:
    enum class Pass { Processed, Sleep, Leave };

    explicit WorkerAudioLoop(ServeSession &session);

    Pass runPass();
    // The whole thread body: real-time scheduling, passes until stopRequest or a bad header, then
    // pausedAck 1.
    void run();

private:
    void fault();

    ServeSession &session_;
    quint64 expected_ = 1;
    alignas(64) unsigned char input_[plugins::kWorkerSlotSize] = {};
    alignas(64) unsigned char output_[plugins::kWorkerSlotSize] = {};
};

} // namespace zolv::plugin
