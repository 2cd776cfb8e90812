#pragma once

#include "core/session/settings/mix_settings.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace zolv::engine {

class AudioDeviceControl;
class AudioRecoveryState;
class FaultServices;
struct AudioRoutingState;
struct PreparationJob;

// The device tick's audio pass: it enforces the time limits of preparation and confirmation,
// takes a finished preparation over from the device work, has the engine adopt and confirm it,
// commits the new routing (with a way back when any check fails), completes an emergency mute or
// resume, notices engine faults and hands them to the automatic recovery, and lets a stop finish.
// Every failure leaves the outputs muted: the word is latched when a recovery may follow and
// poisoned when only a restart helps.
//
// Thread use: the Runtime's main thread only; the preparation crosses from the device work through
// one atomic exchange, the engine is reached through its queries and commands.
class AudioFaultHandler
{
public:
    struct Host {
        AudioDeviceControl &control;
        AudioRecoveryState &recovery;
        AudioRoutingState &routing;
        FaultServices &services;
    };

    explicit AudioFaultHandler(Host host) : m_host(host) {}

    // One pass: time limits, finished preparation, confirmation and commit, emergency, faults,
    // retirement, in this order.
    void handleAudioFault();

private:
    void enforceTimeLimits(qint64 now);
    void takeFinishedPreparation(qint64 now);
    // False when the job was refused before its adopt command went out.
    bool adoptPreparedSession(PreparationJob &job, qint64 now);
    void failPreparation(PreparationJob &job);
    void confirmStart();
    bool startIdentityHolds() const;
    void commitStart();
    void finishCommit();
    void detectEngineFault();
    void latchWithStartStamp();
    bool followAnswer(std::uint32_t answer, std::uint32_t goOn, std::uint32_t wait);

    Host m_host;
};

} // namespace zolv::engine
