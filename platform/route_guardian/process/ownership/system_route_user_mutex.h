#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace zolv::platform::route_guardian {

// One user-wide exclusion between guardians and recoveries of this user: a lock file named
// "Zolv.SystemRoute.User.<sha256 of the uid>" (plus ".Monitor.<sha256 of an endpoint id>") in the
// user's private socket directory, held by an exclusive flock on an open descriptor. The kernel
// frees it when the holder dies; the file itself stays.
class SystemRouteUserMutex
{
public:
    explicit SystemRouteUserMutex(int descriptor) : m_descriptor(descriptor) {}
    ~SystemRouteUserMutex();
    SystemRouteUserMutex(const SystemRouteUserMutex &) = delete;
    SystemRouteUserMutex &operator=(const SystemRouteUserMutex &) = delete;

private:
    int m_descriptor;
};

// The mutex's name for this user, keyed by the endpoint id when it is not empty.
QString systemRouteUserMutexName(const QByteArray &endpointId);

// Takes the mutex without waiting. Fails with "Another system-route guardian or recovery owns this
// user/session" while anybody holds it.
bool acquireSystemRouteUserMutex(std::unique_ptr<SystemRouteUserMutex> &mutex, QString &error,
                                 const QByteArray &endpointId);

} // namespace zolv::platform::route_guardian
