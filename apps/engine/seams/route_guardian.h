#pragma once

#include <QString>

#include <memory>

namespace zolv::engine {

// A client of the system route guardian process, which keeps a journal of the Windows routes it took
// over so that they can be restored after a crash.
class RouteGuardianClient
{
public:
    virtual ~RouteGuardianClient() = default;
    virtual QString journalPath() const = 0;
};

// Makes the Runtime's guardian clients.
class RouteGuardians
{
public:
    virtual ~RouteGuardians() = default;
    virtual std::unique_ptr<RouteGuardianClient> createClient(const QString &journalPath) = 0;
};

} // namespace zolv::engine
