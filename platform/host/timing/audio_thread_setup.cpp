/*
 * Moves audio threads into the real-time class and back. The three join functions differ only in
 * the priority and in whether the broker may be asked; all go through joinAt, which records the
 * thread's old scheduling, tries the direct request and then the broker. The grant kept in the
 * registration tells revert how to undo it. The installed ways and the log-once flag are shared by
 * the process.
 */
#include "platform/host/timing/audio_thread_setup.h"

#include "platform/host/timing/realtime_broker.h"

#include <QDebug>

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <sched.h>

namespace zolv::platform::host {

namespace {

// A middle real-time priority: above ordinary threads, below the system's own watchdogs.
constexpr int kProAudioPriority = 20;

std::atomic<DirectRealtimeRequest> installedDirectRequest{nullptr};
std::atomic<RealtimeBroker *> installedBroker{nullptr};
std::atomic<bool> normalPrioritySaid{false};

int requestFifo(int priority)
{
    sched_param wanted{};
    wanted.sched_priority = priority;
    // The error number is the return value, not errno, and the caller passes it on to the log.
    return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &wanted);
}

void sayNormalPriorityOnce(int directError, const QString &brokerReason)
{
    // The exchange lets exactly one of several threads refused at the same moment write the
    // warning.
    if (normalPrioritySaid.exchange(true))
        return;
    qWarning().noquote() << QStringLiteral("Real-time scheduling refused (direct request: %1; %2): audio threads run at "
                                           "normal priority.")
                                .arg(QString::fromLocal8Bit(std::strerror(directError)), brokerReason);
}

} // namespace

void installProAudioScheduling(const ProAudioScheduling &scheduling)
{
    installedDirectRequest.store(scheduling.directRequest);
    installedBroker.store(scheduling.broker);
    normalPrioritySaid.store(false);
}

ProAudioRegistration ProAudioRegistration::joinAt(int priority, bool broker)
{
    ProAudioRegistration registration;
    sched_param previous{};
    int policy = 0;
    // The old policy has to be read before any request replaces it. If it cannot be read, nothing
    // is requested, since revert could not restore it.
    if (::pthread_getschedparam(::pthread_self(), &policy, &previous) != 0)
        return registration;
    registration.m_previousPolicy = policy;
    registration.m_previousPriority = previous.sched_priority;
    const DirectRealtimeRequest direct = installedDirectRequest.load();
    const int directError = direct ? direct(priority) : requestFifo(priority);
    if (directError == 0) {
        registration.m_grant = ProAudioRegistration::Grant::Direct;
        return registration;
    }
    if (!broker)
        return registration;
    // This text reaches the log only when no broker is installed; otherwise the broker is handed
    // the string to put its own reason in.
    QString brokerReason = QStringLiteral("no real-time broker");
    if (RealtimeBroker *installed = installedBroker.load()) {
        if (installed->makeCallingThreadRealtime(priority, brokerReason)) {
            registration.m_grant = ProAudioRegistration::Grant::Broker;
            return registration;
        }
    }
    sayNormalPriorityOnce(directError, brokerReason);
    return registration;
}

ProAudioRegistration joinProAudio()
{
    return ProAudioRegistration::joinAt(kProAudioPriority, true);
}

ProAudioRegistration joinAboveProAudio()
{
    // With the class at 20, the watching thread asks for 21 and a thread running foreign code for
    // 19.
    return ProAudioRegistration::joinAt(kProAudioPriority + 1, false);
}

ProAudioRegistration joinBelowProAudio()
{
    return ProAudioRegistration::joinAt(kProAudioPriority - 1, true);
}

ProAudioRegistration ProAudioRegistration::simulatedGrant()
{
    ProAudioRegistration registration;
    registration.m_grant = Grant::Simulated;
    return registration;
}

void ProAudioRegistration::revert()
{
    if (m_grant == Grant::None)
        return;
    // A simulated grant never recorded a previous policy, so the scheduler must not be touched
    // here.
    if (m_grant == Grant::Simulated) {
        m_grant = Grant::None;
        return;
    }
    sched_param previous{};
    previous.sched_priority = m_previousPriority;
    if (m_grant == Grant::Broker) {
        // A broker grants real-time with reset-on-fork, which an unprivileged thread may not clear:
        // the flag stays on the way back. (For sched_setscheduler, 0 is the calling thread.)
        ::sched_setscheduler(0, m_previousPolicy | SCHED_RESET_ON_FORK, &previous);
    } else {
        ::pthread_setschedparam(::pthread_self(), m_previousPolicy, &previous);
    }
    // Clearing the grant makes a second revert on this object do nothing.
    m_grant = Grant::None;
}

HRESULT initThreadApartment()
{
    return S_FALSE;
}

void releaseThreadApartment()
{
}

} // namespace zolv::platform::host
