#pragma once

#include "platform/host/vocabulary/hresult.h"

namespace zolv::platform::host {

// Stand-in for the "Pro Audio" multimedia scheduling class of audio threads: a real-time FIFO
// priority for the calling thread, best effort (containers and CI usually refuse it). revert()
// restores the thread's previous policy; it is harmless when the thread never joined.
//
// Thread use: the thread that joined calls revert.
class ProAudioRegistration
{
public:
    ProAudioRegistration() = default;

    bool isJoined() const { return m_joined; }
    void revert();

private:
    friend ProAudioRegistration joinProAudio();

    bool m_joined = false;
    int m_previousPolicy = 0;
    int m_previousPriority = 0;
};

ProAudioRegistration joinProAudio();

// The apartment an audio thread enters before it uses the audio client. Nothing needs initialising
// here; the result is S_FALSE ("already initialised"), which callers treat as success and must pair
// with releaseThreadApartment as they would after S_OK.
HRESULT initThreadApartment();
void releaseThreadApartment();

} // namespace zolv::platform::host
