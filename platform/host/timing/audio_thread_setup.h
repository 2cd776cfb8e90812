#pragma once

#include "platform/host/vocabulary/hresult.h"

namespace zolv::platform::host {

class RealtimeBroker;

// The calling thread's own request for a real-time FIFO priority: 0 when granted, else the system's
// error number (as pthread_setschedparam returns it).
using DirectRealtimeRequest = int (*)(int priority);

// The ways to the real-time class, chosen once by the program at start: first the thread's own
// request (null: the system's), then, when the system refuses it, the broker (null: none).
struct ProAudioScheduling {
    DirectRealtimeRequest directRequest = nullptr;
    RealtimeBroker *broker = nullptr;
};

// Installs the ways every later joinProAudio takes. A thread that then stays at normal priority is
// said in the log once more (once per installation, so once per process for a program).
//
// Thread use: the program's start (or a test) before the threads that join run.
void installProAudioScheduling(const ProAudioScheduling &scheduling);

// Stand-in for the "Pro Audio" multimedia scheduling class of audio threads: a real-time priority
// for the calling thread, best effort. The thread asks the system itself; refused (a desktop user
// without a real-time priority limit, containers, CI), it asks the installed broker. When neither
// grants it, the thread runs at normal priority and the log says so once. revert() restores the
// thread's previous policy; it is harmless when the thread never joined.
//
// Thread use: the thread that joined calls revert.
class ProAudioRegistration
{
public:
    ProAudioRegistration() = default;

    // A grant that changes nothing: the simulated world's, whose threads run on a virtual clock and
    // never wait on the wall clock.
    static ProAudioRegistration simulatedGrant();

    bool isJoined() const { return m_grant != Grant::None; }
    // The broker granted it, not the system.
    bool isBrokered() const { return m_grant == Grant::Broker; }
    void revert();

private:
    friend ProAudioRegistration joinProAudio();
    friend ProAudioRegistration joinAboveProAudio();

// For an audio thread that runs code the program does not own (a hosted plug-in's processing in its
// worker process): one real-time step below the "Pro Audio" class, so that the program's own audio
// threads take the processor from it when that code spins, and play on while the watch takes it out.
// Asked as joinProAudio asks (the thread's own request, then the broker, whose ceiling may put both
// classes at one priority: its run-time limit then ends a spinning thread).
ProAudioRegistration joinBelowProAudio();
    friend ProAudioRegistration joinBelowProAudio();

    enum class Grant { None, Direct, Broker, Simulated };

    // The calling thread at `priority`, asked for directly and then, where `broker` allows it, of
    // the real-time broker.
    static ProAudioRegistration joinAt(int priority, bool broker);

    Grant m_grant = Grant::None;
    int m_previousPolicy = 0;
    int m_previousPriority = 0;
};

// Joins at start-up, before the thread serves audio: the broker's answer may take a round trip.
ProAudioRegistration joinProAudio();

// For a thread that watches audio threads (another process's among them) and must take a runaway
// one out: one real-time step above the "Pro Audio" class, so that an audio thread spinning at that
// class cannot starve it. The thread's own request only, best effort and silent: refused, the
// thread stays at normal priority.
ProAudioRegistration joinAboveProAudio();

// For an audio thread that runs code the program does not own (a hosted plug-in's processing in its
// worker process): one real-time step below the "Pro Audio" class, so that the program's own audio
// threads take the processor from it when that code spins, and play on while the watch takes it out.
// Asked as joinProAudio asks (the thread's own request, then the broker, whose ceiling may put both
// classes at one priority: its run-time limit then ends a spinning thread).
ProAudioRegistration joinBelowProAudio();

// The apartment an audio thread enters before it uses the audio client. Nothing needs initialising
// here; the result is S_FALSE ("already initialised"), which callers treat as success and must pair
// with releaseThreadApartment as they would after S_OK.
HRESULT initThreadApartment();
void releaseThreadApartment();

} // namespace zolv::platform::host
