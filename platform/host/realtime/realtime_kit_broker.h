#pragma once

#include "platform/host/timing/realtime_broker.h"

#include <QMutex>
#include <QString>

#include <atomic>

class QDBusConnection;
class QDBusError;

namespace zolv::platform::host {

// RealtimeKit (org.freedesktop.RealtimeKit1), the desktop's broker of real-time scheduling, as the
// sound servers ask it. Its rules for a client: the priority at most its MaxRealtimePriority, the
// process's RLIMIT_RTTIME (soft and hard) at most its RTTimeUSecMax, the thread named by its kernel
// id. It grants SCHED_RR with reset-on-fork.
//
// Every call waits at most kReplyBudgetMs in all, so a missing or hung service cannot hold a start
// for long; once the service proved absent (no bus, no such name, no answer in time) it is not asked
// again, and later threads are refused at once.
//
// Thread use: makeCallingThreadRealtime from any thread, for itself; construction and destruction on
// the thread that owns the broker, with no call running.
class RealtimeKitBroker final : public RealtimeBroker
{
public:
    // The budget of one request: its property reads and the call together. A running RealtimeKit
    // answers within milliseconds; one the bus starts on demand, with its authorisation check, in
    // tens. Half a second covers that with room and is a tenth of the engine's 5 s thread start-up
    // wait.
    static constexpr int kReplyBudgetMs = 500;

    // On the system bus, connected on first use by the asking thread.
    RealtimeKitBroker();
    // On the bus at `busAddress` (a private bus).
    explicit RealtimeKitBroker(const QString &busAddress);
    ~RealtimeKitBroker() override;
    RealtimeKitBroker(const RealtimeKitBroker &) = delete;
    RealtimeKitBroker &operator=(const RealtimeKitBroker &) = delete;

    bool makeCallingThreadRealtime(int priority, QString &reason) override;

    // The service proved absent; it is asked no more.
    bool isKnownAbsent() const { return m_absent.load(); }

private:
    QDBusConnection connection() const;
    // Fails the request with the error; `absent` (or an error that means it) stops later requests.
    bool refuse(const QDBusError &error, QString &reason, bool absent = false);

    QString m_address;
    QString m_connectionName;
    std::atomic<bool> m_absent{false};
    mutable QMutex m_absenceLock;
    QString m_absence; // why the service counts as absent (under m_absenceLock)
};

} // namespace zolv::platform::host
