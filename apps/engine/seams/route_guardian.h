#pragma once

#include "platform/route_guardian/process/client/system_route_guardian_client.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace zolv::engine {

// What a guardian lease is asked to hold. The guardian acts on `ingress` (the native id of a render
// endpoint) under a journal kept in `directory`, so that whatever it changed is put back even when
// the engine dies. The monitor mute asks for muteOutput only.
using SystemRouteLeaseRequest = platform::route_guardian::SystemRouteLeaseRequest;

// The answers of an acquisition exchange and of a monitor update.
enum class GuardianExchange { Pending = 0, Admitted = 1, Failed = 2 };

// The engine's side of one guardian child process, which takes over and journals a playback route
// (or an endpoint's mute) and restores it after a release or a crash of the engine. A fresh client
// has no process, holds no lease and is settled. Destroying a client releases its lease, blocking
// for a bounded time (at most about 4 s), and returns at once when the guardian has already ended.
//
// Thread use: the Runtime's main thread. Nothing here waits, except destruction and releaseBlocking.
class RouteGuardianClient
{
public:
    virtual ~RouteGuardianClient() = default;

    // The journal directory the client was made for.
    virtual QString journalPath() const = 0;

    // Starts an acquisition (the guardian process gets the request on a later exchange). An active
    // client whose lease names the same ingress answers true at once. False with `error`, the client
    // unchanged, when the request is refused.
    virtual bool acquire(const SystemRouteLeaseRequest &request, QString &error) = 0;
    // Drives an acquisition: Pending while it is in flight, Admitted once the guardian answered
    // "ready", Failed with `error`. A settled client answers its settled outcome and last error.
    virtual GuardianExchange exchange(QString &error) = 0;
    // Drives an acquisition until it is answered or `timeoutMs` passed (blocking the caller that
    // long at most); Pending when it is still in flight then.
    virtual GuardianExchange awaitAdmission(int timeoutMs, QString &error)
    {
        QElapsedTimer clock;
        clock.start();
        GuardianExchange state = exchange(error);
        while (state == GuardianExchange::Pending && clock.elapsed() < timeoutMs)
            state = exchange(error);
        return state;
    }
    // Asks a live guardian to move its physical monitor: Pending while waiting (bounded), Admitted
    // when it confirmed, Failed otherwise.
    virtual GuardianExchange updateMonitor(const QString &nativeMonitorId) = 0;
    // Non-blocking release, effective once: the lease stops being active at once and the guardian is
    // told to put everything back.
    virtual void requestRelease() = 0;
    // Finishes a requested release once the guardian has ended (its journal is then recovered); false
    // when no release was requested or the guardian still runs. A failed recovery is the last error.
    virtual bool completeRelease() = 0;
    // Blocking release: tells the guardian, waits for it (bounded), recovers its journal.
    virtual void releaseBlocking() = 0;

    // The lease is admitted and its guardian process runs.
    virtual bool isHealthy() const = 0;
    // An acquisition is in flight.
    virtual bool isAcquiring() const = 0;
    // The lease was admitted and is not released.
    virtual bool isLeaseActive() const = 0;
    // {"facts", "active", "acquiring", "healthy", "error"}; "facts" are those of the guardian's last
    // reply, with "ingress" the admitted native id.
    virtual QJsonObject status() const = 0;
};

// The guardian services of this engine: the clients, and the two operations that need no client.
class RouteGuardians
{
public:
    virtual ~RouteGuardians() = default;
    virtual std::unique_ptr<RouteGuardianClient> createClient(const QString &journalPath) = 0;
    // Rolls back a journal that a guardian left in `directory`; false with `error` when the rollback
    // cannot complete.
    virtual bool recoverSystemRouteAtStart(const QString &directory, QString &error) = 0;
    // Makes the endpoint the system's default playback for every role and reads it back; false with
    // the user's text when it cannot.
    virtual bool switchWindowsDefaultPlayback(const QString &nativeEndpointId, QString &error) = 0;
};

} // namespace zolv::engine
