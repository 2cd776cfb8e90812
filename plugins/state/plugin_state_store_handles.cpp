/*
 * Opens the store's root directory, takes an exclusive lock on a file inside it, and reads, counts
 * or adds state files through the root's descriptor. open comes first because the other methods
 * resolve their names against m_root, and lock follows it; the later methods do not test whether
 * the lock is held, so the caller keeps this order. Opened entries are checked by descriptor for
 * owner, write bits, type and link count before their content is used. A new file is written and
 * synced before it gets its final name, then linked or renamed into place without replacing
 * anything.
 */
#include "plugins/state/plugin_state_store_handles.h"

#include "plugins/state/large_state_slots.h"

#include "core/session/common/field_checks.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zolv::plugins {

using session::refuse;

namespace {

constexpr QLatin1StringView kLockFileName(".lock");
constexpr QLatin1StringView kTemporaryPrefix(".tmp-");
constexpr qsizetype kStateNameLength = 64;
constexpr qsizetype kChunkBytes = 65536;
constexpr std::int64_t kLargestCapacityBytes = 1073741824;
constexpr std::int32_t kMostFiles = 4096;
constexpr std::int64_t kLargestStateFile = 44739280;
constexpr std::chrono::milliseconds kLockRetryInterval(10);
constexpr int kLongestLockWaitMs = 60000;

// The store's path rules, stricter than the file layer's: one text per kind of fault.
bool checkRootPath(const QString &root, QString &error)
{
    const QString notClean = QStringLiteral("插件状态目录必须是规范的本机绝对路径");
    const QString notLocal = QStringLiteral("插件状态目录必须位于本机磁盘");
    if (root.isEmpty() || root.contains(QChar(0)) || !root.startsWith(QLatin1Char('/')))
        return refuse(error, notClean);
    // Two leading slashes name a network location, which cleaning would turn into a local path.
    if (root.startsWith(QLatin1String("//")))
        return refuse(error, notLocal);
    // Cleaning changes paths such as "/a/../b", "/a//b" or "/a/", so any difference means that the
    // path was not in canonical form; it is refused, not rewritten.
    if (QDir::cleanPath(root) != root)
        return refuse(error, notClean);
    // A backslash is no separator here.
    if (root.contains(QLatin1Char('\\')))
        return refuse(error, notLocal);
    if (root == QLatin1String("/"))
        return refuse(error, QStringLiteral("插件状态目录不能使用磁盘根目录"));
    return true;
}

bool isStateFileName(const QString &name)
{
    return name.size() == kStateNameLength && std::all_of(name.begin(), name.end(), [](QChar character) {
               return (character >= QLatin1Char('0') && character <= QLatin1Char('9'))
                      || (character >= QLatin1Char('a') && character <= QLatin1Char('f'));
           });
}

QString temporaryFileName()
{
    // Id128 prints 32 hex digits without braces or dashes, which makes a name of 37 characters
    // that cannot be taken for a state file.
    return kTemporaryPrefix + QUuid::createUuid().toString(QUuid::Id128);
}

bool syncDescriptor(int descriptor)
{
    return ::fsync(descriptor) == 0;
}

} // namespace

// Asks the open descriptor and not a path, so the answer is about the object that later calls use,
// even if its name has moved meanwhile. Mode 0644 passes, 0664 is refused for the group's write
// bit.
bool checkOwnerOnlyAccess(int descriptor, QString &error)
{
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        return refuse(error, QStringLiteral("无法检查插件状态存储的访问权限"));
    // With an access list on the entry, the group bits are its mask: clear write bits there keep
    // every named entry from writing too.
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse(error, QStringLiteral("插件状态存储必须由当前用户拥有且仅供本人访问"));
    return true;
}

bool isPlainFileWithLinks(int descriptor, std::uint64_t links)
{
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == links;
}

bool PluginStateStoreHandles::open(const QString &root, bool create, QString &error)
{
    if (!checkRootPath(root, error))
        return false;
    m_root = openDirectoryPath(root, create, error);
    if (!m_root.isValid())
        return false;
    return checkOwnerOnlyAccess(m_root.get(), error);
}

bool PluginStateStoreHandles::lock(int waitMs, const CancelCallback &cancel, QString &error)
{
    QString openError;
    m_lock = openRelative(m_root.get(), kLockFileName, FileAccess::ReadWrite, CreateDisposition::OpenIf,
                          EntryKind::File, openError);
    if (!m_lock.isValid() || !isPlainFileWithLinks(m_lock.get(), 1) || !checkOwnerOnlyAccess(m_lock.get(), openError)) {
        m_lock.reset();
        return refuse(error, QStringLiteral("无法安全打开插件状态存储锁"));
    }
    using Clock = std::chrono::steady_clock;
    // Waits outside the range are clamped: -5 becomes 0, which still gives one attempt, and 90000
    // becomes 60000. The steady clock keeps a change of the system time from stretching or cutting
    // the wait.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::clamp(waitMs, 0, kLongestLockWaitMs));
    for (;;) {
        // An open-file-description lock belongs to this descriptor, not to the process, so a
        // second thread of this process is refused as another process is.
        struct flock range {};
        // The structure starts zeroed, which also gives l_pid the 0 that open-file-description
        // locks require.
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = 0;
        range.l_len = 1;
        // A cancel seen here returns false with the lock already taken; it is released when m_lock
        // closes.
        if (::fcntl(m_lock.get(), F_OFD_SETLK, &range) == 0)
            return !pluginStateCancelled(cancel, error);
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
            return refuse(error, QStringLiteral("无法锁定插件状态存储，请稍后重试"));
        if (pluginStateCancelled(cancel, error))
            return false;
        // Tested after an attempt, so the last try may fall just past the deadline: with waitMs 25
        // the tries come at about 0, 10, 20 and 30 ms.
        if (Clock::now() >= deadline)
            return refuse(error, QStringLiteral("插件状态存储繁忙，等待锁超时，请稍后重试"));
        std::this_thread::sleep_for(kLockRetryInterval);
    }
}

// Checks the entry and its length, then reads it into a buffer of its own. Whether the content
// matches the hash in its name is not checked here, which leaves that to the caller.
bool PluginStateStoreHandles::readFile(const QString &name, std::int64_t expectedSize, QByteArray &bytes,
                                       const CancelCallback &cancel, bool *missing, bool flush, QString &error)
{
    if (missing)
        *missing = false;
    QString openError;
    int openErrno = 0;
    const FileDescriptor file = openRelative(m_root.get(), name, flush ? FileAccess::ReadWrite : FileAccess::Read,
                                             CreateDisposition::Open, EntryKind::File, openError, &openErrno);
    if (!file.isValid()) {
        // Only ENOENT counts as missing; a file that exists but cannot be opened must not look
        // absent to the caller. The call still fails with a text either way.
        if (missing && openErrno == ENOENT)
            *missing = true;
        return refuse(error, QStringLiteral("插件状态文件缺失或无法安全打开，未恢复默认状态"));
    }
    if (!isPlainFileWithLinks(file.get(), 1))
        return refuse(error, QStringLiteral("插件状态文件句柄的重解析点、类型或硬链接不安全，已拒绝访问"));
    if (!checkOwnerOnlyAccess(file.get(), error))
        return false;
    struct stat status {};
    // The range is tested before the buffer is allocated, so a wrong size in a record cannot ask
    // for a huge or negative allocation.
    if (expectedSize < 1 || expectedSize > kLargestStateFile || ::fstat(file.get(), &status) != 0
        || status.st_size != expectedSize)
        return refuse(error, QStringLiteral("插件状态文件长度与记录不一致，已拒绝恢复"));

    QByteArray buffer(qsizetype(expectedSize), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < buffer.size()) {
        if (pluginStateCancelled(cancel, error))
            return false;
        // A read may return less than asked, so done advances by the real count. A file of 150000
        // bytes takes at least three reads, of 65536, 65536 and 18928, with a cancel check before
        // each.
        const ssize_t count = ::read(file.get(), buffer.data() + done, std::min(kChunkBytes, buffer.size() - done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return refuse(error, QStringLiteral("插件状态文件不完整或无法读取，已拒绝恢复"));
        done += count;
    }
    if (flush) {
        if (pluginStateCancelled(cancel, error))
            return false;
        if (!syncDescriptor(file.get()))
            return refuse(error, QStringLiteral("已有插件状态文件未能可靠写入磁盘，未确认保存成功"));
    }
    // Handed over as the last step, so bytes keeps its old value on every failure.
    bytes = std::move(buffer);
    return true;
}

bool PluginStateStoreHandles::checkLimits(std::int64_t incomingSize, std::int64_t capacityBytes,
                                          std::int32_t maxFiles, const CancelCallback &cancel, QString &error)
{
    if (capacityBytes > kLargestCapacityBytes || maxFiles < 1 || maxFiles > kMostFiles)
        return refuse(error, QStringLiteral("插件状态存储限制无效，已拒绝操作"));
    const QString full = QStringLiteral("插件状态存储容量已达上限，保留已有数据");
    // The new file is counted from the start. With capacity 1500 and 1000 incoming bytes, a stored
    // file of 400 raises total to 1400, and a further one of 200 is refused because 100 are left.
    std::int64_t total = incomingSize;
    std::int32_t files = 1;

    if (pluginStateCancelled(cancel, error))
        return false;
    // The listing gets a descriptor of its own: closing the stream closes it, not the root.
    const int listed = ::fcntl(m_root.get(), F_DUPFD_CLOEXEC, 0);
    // The duplicate shares its read position with m_root, so the stream is rewound before use; a
    // listing would otherwise begin where an earlier one stopped.
    DIR *directory = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!directory) {
        if (listed >= 0)
            ::close(listed);
        return refuse(error, QStringLiteral("无法通过目录句柄读取插件状态存储"));
    }
    ::rewinddir(directory);
    const auto closeListing = qScopeGuard([directory] { ::closedir(directory); });
    for (;;) {
        // readdir returns null both at the end and on an error, and errno alone tells them apart;
        // the calls in the loop body can set it, so it is cleared on each pass.
        errno = 0;
        const dirent *entry = ::readdir(directory);
        if (!entry)
            break;
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String("..") || name == kLockFileName)
            continue;
        if (pluginStateCancelled(cancel, error))
            return false;
        if (!isStateFileName(name) && !name.startsWith(kTemporaryPrefix))
            return refuse(error, QStringLiteral("插件状态存储存在未知条目或文件数量超限，已拒绝操作"));
        QString entryError;
        const FileDescriptor file =
            openRelative(m_root.get(), name, FileAccess::Read, CreateDisposition::Open, EntryKind::File, entryError);
        struct stat status {};
        if (!file.isValid() || !isPlainFileWithLinks(file.get(), 1) || !checkOwnerOnlyAccess(file.get(), entryError)
            || ::fstat(file.get(), &status) != 0)
            return refuse(error, QStringLiteral("插件状态存储中存在不安全条目，已拒绝操作"));
        const std::int64_t size = status.st_size;
        // Comparing size with the remaining room avoids the sum total + size, which could
        // overflow; the first test keeps that room from being negative.
        if (total > capacityBytes || size > capacityBytes - total || files >= maxFiles)
            return refuse(error, full);
        total += size;
        ++files;
    }
    if (errno != 0)
        return refuse(error, QStringLiteral("无法通过目录句柄读取插件状态存储"));
    // An empty store never reaches the tests in the loop, so an incoming file larger than the
    // capacity is caught here.
    if (total > capacityBytes || files > maxFiles)
        return refuse(error, full);
    return true;
}

bool PluginStateStoreHandles::writeAndSync(int descriptor, const QByteArray &payload, const CancelCallback &cancel,
                                           QString &error)
{
    qsizetype done = 0;
    while (done < payload.size()) {
        if (pluginStateCancelled(cancel, error))
            return false;
        const ssize_t count = ::write(descriptor, payload.constData() + done, std::min(kChunkBytes, payload.size() - done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return refuse(error, QStringLiteral("无法写入插件状态文件，保留上次成功状态"));
        done += count;
    }
    if (!syncDescriptor(descriptor))
        return refuse(error, QStringLiteral("插件状态文件未能写入磁盘，未确认保存成功"));
    // The last point at which a cancel is honoured; the naming and syncing that follow do not ask
    // again.
    return !pluginStateCancelled(cancel, error);
}

bool PluginStateStoreHandles::linkUnnamedFile(int descriptor, const QString &name, QString &error)
{
    const QByteArray target = QFile::encodeName(name);
    // Linking a descriptor directly needs CAP_DAC_READ_SEARCH; the descriptor's entry in /proc
    // does the same for everyone else. Neither replaces an existing name.
    if (::linkat(descriptor, "", m_root.get(), target.constData(), AT_EMPTY_PATH) == 0)
        return true;
    // These two errors lead to the /proc route; others, such as EEXIST for a name already taken,
    // are reported at once.
    if (errno == ENOENT || errno == EPERM) {
        const QByteArray self = QByteArray("/proc/self/fd/") + QByteArray::number(descriptor);
        if (::linkat(AT_FDCWD, self.constData(), m_root.get(), target.constData(), AT_SYMLINK_FOLLOW) == 0)
            return true;
    }
    const int code = errno;
    return refuse(error, QStringLiteral("无法原子提交插件状态文件（errno %1）").arg(code));
}

bool PluginStateStoreHandles::commitFile(const QString &name, const QByteArray &payload, const CancelCallback &cancel,
                                         QString &error, CommitMethod method)
{
    const QString unsafe = QStringLiteral("插件状态文件句柄的重解析点、类型或硬链接不安全，已拒绝访问");
    QString openError;
    int openErrno = 0;
    if (method == CommitMethod::UnnamedFile) {
        const FileDescriptor file = openUnnamedFile(m_root.get(), openError, &openErrno);
        if (file.isValid()) {
            // An unnamed file has no link until the commit gives it its name.
            if (!isPlainFileWithLinks(file.get(), 0))
                return refuse(error, unsafe);
            if (!checkOwnerOnlyAccess(file.get(), error) || !writeAndSync(file.get(), payload, cancel, error)
                || !linkUnnamedFile(file.get(), name, error))
                return false;
            // The file's own sync does not cover the new directory entry, so the root is synced as
            // well; without that, the name could be lost in a power failure.
            if (!syncDescriptor(file.get()) || !syncDescriptor(m_root.get()))
                return refuse(error, QStringLiteral("插件状态文件未能可靠写入磁盘，未确认保存成功"));
            return true;
        }
        // Both codes mean that unnamed files are not supported here, so the named temporary below
        // takes over; any other failure ends the commit.
        if (openErrno != EOPNOTSUPP && openErrno != EISDIR)
            return refuse(error, QStringLiteral("无法创建插件状态临时文件，保留上次成功状态"));
    }

    const QString temporaryName = temporaryFileName();
    const QByteArray temporary = QFile::encodeName(temporaryName);
    const FileDescriptor file = openRelative(m_root.get(), temporaryName, FileAccess::Write, CreateDisposition::Create,
                                             EntryKind::File, openError);
    if (!file.isValid())
        return refuse(error, QStringLiteral("无法创建插件状态临时文件，保留上次成功状态"));
    auto removeTemporary = qScopeGuard([&] { ::unlinkat(m_root.get(), temporary.constData(), 0); });
    if (!isPlainFileWithLinks(file.get(), 1))
        return refuse(error, unsafe);
    if (!checkOwnerOnlyAccess(file.get(), error) || !writeAndSync(file.get(), payload, cancel, error))
        return false;
    const QByteArray target = QFile::encodeName(name);
    // RENAME_NOREPLACE makes an existing target fail with EEXIST, keeping the rule that a stored
    // file is never overwritten.
    if (::renameat2(m_root.get(), temporary.constData(), m_root.get(), target.constData(), RENAME_NOREPLACE) != 0) {
        const int code = errno;
        if (code == ENOSYS || code == EINVAL)
            return refuse(error, QStringLiteral("所需的相对句柄重命名接口不可用，未提交状态文件"));
        return refuse(error, QStringLiteral("无法原子提交插件状态文件（errno %1）").arg(code));
    }
    removeTemporary.dismiss();
    if (!syncDescriptor(file.get()) || !syncDescriptor(m_root.get()))
        return refuse(error, QStringLiteral("插件状态文件未能可靠写入磁盘，未确认保存成功"));
    return true;
}

} // namespace zolv::plugins
