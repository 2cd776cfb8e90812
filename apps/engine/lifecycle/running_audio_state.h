#pragma once

#include <QJsonObject>
#include <QString>

#include <array>
#include <functional>

namespace zolv::engine {

// What belongs to running audio in the Runtime besides the devices and the engine: the counters
// that asynchronous work compares to see that audio stopped meanwhile, the effect audition, the
// sound-effect cues and the meters. The full audio stop resets it step by step.
//
// Thread use: the main thread.
class RunningAudioState
{
public:
    static constexpr int kCueCount = 32;

    // The stop's counters and the audition: the stop counter moves on, the audition ends.
    void countStop();
    // The meters and the effect telemetry of the running audio are emptied.
    void clearMeters();
    // Queued cues become "unloaded" (others keep their status) and the sound-effect generation
    // moves on.
    void unloadQueuedCues();
    // Runs a copy of the stored lifecycle step, which stays stored.
    void runPendingLifecycleStep() const;

    quint64 stopCount = 0;
    quint64 soundEffectGeneration = 0;
    std::array<QJsonObject, kCueCount> cues;
    QString auditionEffectId;
    int auditionMode = 0;
    bool stopping = false;
    bool liveEndpointActive = false;
    QJsonObject metersStatus;
    QJsonObject effectTelemetry;
    std::function<void()> pendingLifecycleStep;
};

} // namespace zolv::engine
