#pragma once

#include <QString>

namespace zolv::engine {

// The automatic audio recovery as the fault latch drives it: armed after a fault of the running
// engine that a restart of the devices may cure, cancelled after any other. Main thread only.
class AudioRecovery
{
public:
    virtual ~AudioRecovery() = default;
    // Arms the recovery for a fault without a preparation job: the engine's control wait timed out
    // and/or it confirmed a path failure. True when armed.
    virtual bool armAudioRecovery(bool controlTimedOut, bool pathFailure) = 0;
    // Disarms an armed recovery; with halt, also halts a start that it began.
    virtual void cancelAudioRecovery(const QString &reason, bool halt) = 0;
    // The running engine has been stopped for the fault: what its paths latched on their way down
    // belongs to the armed recovery.
    virtual void followStoppedEngine() = 0;
};

} // namespace zolv::engine
