#include "platform/host/timing/audio_thread_setup.h"

#include <pthread.h>
#include <sched.h>

namespace zolv::platform::host {

namespace {

// A middle real-time priority: above ordinary threads, below the system's own watchdogs.
constexpr int kProAudioPriority = 20;

} // namespace

ProAudioRegistration joinProAudio()
{
    ProAudioRegistration registration;
    sched_param previous{};
    int policy = 0;
    if (::pthread_getschedparam(::pthread_self(), &policy, &previous) != 0)
        return registration;
    sched_param wanted{};
    wanted.sched_priority = kProAudioPriority;
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &wanted) != 0)
        return registration;
    registration.m_joined = true;
    registration.m_previousPolicy = policy;
    registration.m_previousPriority = previous.sched_priority;
    return registration;
}

void ProAudioRegistration::revert()
{
    if (!m_joined)
        return;
    sched_param previous{};
    previous.sched_priority = m_previousPriority;
    ::pthread_setschedparam(::pthread_self(), m_previousPolicy, &previous);
    m_joined = false;
}

HRESULT initThreadApartment()
{
    return S_FALSE;
}

void releaseThreadApartment()
{
}

} // namespace zolv::platform::host
