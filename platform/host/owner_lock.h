#pragma once

#include <QLockFile>
#include <QString>

namespace zolv::platform::host {

// A per-user owner lock on a file. Its age never makes it stale; a lock left behind by a process that
// no longer runs (killed, crashed) is taken over at the next attempt, so a hard end never blocks the
// next start. Released when the object is destroyed.
//
// Thread use: the owning thread only.
class OwnerLock
{
public:
    // Error codes, as the lock file facility reports them.
    enum Error { NoError = 0, HeldByAnotherProcess = 1, PermissionDenied = 2, OtherError = 3 };

    explicit OwnerLock(const QString &filePath);

    // One attempt, no waiting.
    bool tryLock();
    bool isLocked() const;
    int errorCode() const;
    QString filePath() const;

private:
    QString m_filePath;
    QLockFile m_lock;
};

} // namespace zolv::platform::host
