#pragma once

#include "apps/engine/seams/route_guardian.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace zolv::engine {

// The move of the system's default playback to the physical monitor while audio runs, held by a
// guardian lease of its own: the guardian journals the default it found before it moves anything,
// and puts it back (with the streams that follow the default) when the lease is released, when the
// engine ends or is killed, and at the next start when the guardian itself died. A default the user
// picks while the lease holds ends the lease and stays the user's; the same monitor is not taken
// again until the lease is released.
//
// One lease at a time; any other lease that moves defaults takes the user-wide system-route lock,
// so this one is released before such a lease is asked for.
//
// Thread use: the Runtime's main thread. Only `release` (and destruction) blocks, bounded.
class MonitorDefaultLease
{
public:
    struct Host {
        RouteGuardians *guardians = nullptr;
        QString dataLocation; // the writable application-local data location
    };

    // How long an audio start waits for the guardian's first answer before it goes on.
    static constexpr int kAdmissionWaitMs = 3000;
#ifdef _WIN32
    static constexpr char kSwitchFailed[] = "Windows 播放输出切换失败，已保留原选择";
#else
    static constexpr char kSwitchFailed[] = "系统播放输出切换失败，已保留原选择";
#endif

    explicit MonitorDefaultLease(Host host);
    ~MonitorDefaultLease();
    MonitorDefaultLease(const MonitorDefaultLease &) = delete;
    MonitorDefaultLease &operator=(const MonitorDefaultLease &) = delete;

    // The lease's journal directory.
    QString journalDirectory() const;
    // Rolls back a journal left by a guardian that died holding this lease; true when there was
    // none. False with `error` when the rollback cannot complete.
    bool recoverLeftover(QString &error);

    // Makes `nativeId` the default playback under the lease. True when the lease holds it, is being
    // acquired for it, or ended because the user chose another default (kept); false with the
    // user's text when the guardian cannot be asked. A lease on another endpoint is released first.
    bool hold(const QString &nativeId, QString &error);
    // Drives an acquisition in flight and notes a lease that ended by itself.
    void poll();
    // Gives the default back (blocking, bounded): the guardian restores what its journal holds
    // where the default is still the monitor. Nothing to do without a lease.
    void release();

    // A lease is held or being acquired.
    bool holds() const;
    // The endpoint of the current lease; empty without one.
    const QString &endpoint() const { return m_nativeId; }
    // A lease for the endpoint was asked for since the last `forgetMoves`.
    bool movedTo(const QString &nativeId) const { return m_movedTo.contains(nativeId); }
    // The audio run ended: what the engine moved is the user's again.
    void forgetMoves() { m_movedTo.clear(); }
    // The last failure (an acquisition the guardian refused or a rollback left incomplete).
    const QString &lastError() const { return m_error; }

private:
    Host m_host;
    std::unique_ptr<RouteGuardianClient> m_guardian;
    QString m_nativeId;
    QStringList m_movedTo;
    bool m_failed = false;
    QString m_error;
};

} // namespace zolv::engine
