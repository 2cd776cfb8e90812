#include "platform/host/owner_lock.h"

namespace zolv::platform::host {

OwnerLock::OwnerLock(const QString &filePath)
    : m_filePath(filePath)
    , m_lock(filePath)
{
    // Only a dead owner makes the lock stale, never its age.
    m_lock.setStaleLockTime(0);
}

bool OwnerLock::tryLock()
{
    return m_lock.tryLock(0);
}

bool OwnerLock::isLocked() const
{
    return m_lock.isLocked();
}

int OwnerLock::errorCode() const
{
    return int(m_lock.error());
}

QString OwnerLock::filePath() const
{
    return m_filePath;
}

} // namespace zolv::platform::host
