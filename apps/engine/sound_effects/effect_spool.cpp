/*
 * Keeps spooled clips on disk within a process-wide byte budget and clears away what dead
 * processes left behind. Opening a session locks the whole cache folder, cleans the old session
 * folders and makes a new one, whose own lock file marks it as in use. A clip holds its
 * reservation and its session, so the folder stays while a clip in it lives. Bytes are charged to
 * an atomic total and go back once the clip's file is gone.
 */
#include "apps/engine/sound_effects/effect_spool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <utility>

namespace zolv::engine {

namespace {

std::atomic<std::int64_t> g_diskTotal{0};

const QString kOwnerLock = QStringLiteral("owner.lock");

// Matches the names that the temporary directory template below yields, so other folders under the
// root are left alone: "session-aB3xYz" passes, "session-old" does not.
bool isSessionName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^session-[A-Za-z0-9]{6}$"));
    return pattern.match(name).hasMatch();
}

bool isSpoolFileName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^zolv-effect-[A-Za-z0-9]{6}\\.pcm$"));
    return pattern.match(name).hasMatch();
}

// The session of this process: its directory goes, lock file first, with the last holder.
class SpoolSession final : public EffectSpoolSession
{
public:
    explicit SpoolSession(const QString &root)
        : m_directory(root + QStringLiteral("/session-XXXXXX"))
    {
        if (!m_directory.isValid())
            return;
        m_lock = std::make_unique<QLockFile>(m_directory.path() + QLatin1Char('/') + kOwnerLock);
        // Zero turns off staleness by age, so a lock held for hours by a live process is not
        // broken; the lock of a dead one still is.
        m_lock->setStaleLockTime(0);
        if (m_lock->tryLock(0))
            path = m_directory.path();
    }
    ~SpoolSession() override
    {
        if (m_lock)
            m_lock->unlock();
        m_lock.reset();
        m_directory.remove();
    }

private:
    QTemporaryDir m_directory;
    std::unique_ptr<QLockFile> m_lock;
};

enum class Cleaned { Removed, Skipped, Failed };

// One session directory of an earlier run: removed when its owner is gone and it holds nothing but
// its lock and spool files.
Cleaned cleanSession(const QString &directory, QString &error)
{
    const QString lockPath = directory + QLatin1Char('/') + kOwnerLock;
    if (QFileInfo(lockPath).isSymLink())
        return Cleaned::Skipped;
    // Taking the dead owner's lock rewrites its file; a directory that is left behind gets it back.
    QByteArray deadOwner;
    {
        QFile lockFile(lockPath);
        if (lockFile.open(QIODevice::ReadOnly))
            deadOwner = lockFile.readAll();
    }
    QLockFile owner(lockPath);
    owner.setStaleLockTime(0);
    if (!owner.tryLock(0)) {
        error = QStringLiteral("另一个音频实例仍在使用音效缓存，请稍后重试");
        return Cleaned::Failed;
    }
    auto leaveBehind = [&](const QString &text) {
        owner.unlock();
        QFile lockFile(lockPath);
        if (lockFile.open(QIODevice::WriteOnly))
            lockFile.write(deadOwner);
        error = text;
        return Cleaned::Failed;
    };
    const QFileInfoList entries =
        QDir(directory).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Every entry is checked before the first deletion, so one foreign file keeps all the spool
    // files in the folder.
    for (const QFileInfo &entry : entries) {
        const bool known = entry.fileName() == kOwnerLock || isSpoolFileName(entry.fileName());
        if (!known || entry.isSymLink() || !entry.isFile())
            return leaveBehind(QStringLiteral("旧音效缓存含有无法确认的条目，未删除或写入新缓存"));
    }
    for (const QFileInfo &entry : entries) {
        if (entry.fileName() == kOwnerLock)
            continue;
        if (!effectSpoolFileOperations().remove(entry.absoluteFilePath()))
            return leaveBehind(QStringLiteral("旧音效缓存无法清理，请检查缓存目录权限"));
    }
    // Unlocking deletes the lock file that the loop passed over; rmdir then removes the folder
    // only if it is empty.
    owner.unlock();
    QDir().rmdir(directory);
    return Cleaned::Removed;
}

} // namespace

EffectDiskReservation::~EffectDiskReservation()
{
    if (!retained)
        release();
}

// Charges just the difference to the shared total. A failed exchange reloads total, so the limit
// is tested again against what other threads charged meanwhile. With 228 MiB charged, growing a
// clip from 10 to 40 MiB would reach 258 MiB, so it returns false with nothing changed.
bool EffectDiskReservation::grow(std::int64_t newTotal)
{
    if (newTotal > kEffectDiskClipLimit || newTotal < bytes)
        return false;
    const std::int64_t added = newTotal - bytes;
    std::int64_t total = g_diskTotal.load();
    while (total + added <= kEffectDiskTotalLimit) {
        if (g_diskTotal.compare_exchange_weak(total, total + added)) {
            bytes = newTotal;
            return true;
        }
    }
    return false;
}

// Zeroing bytes makes a second call harmless: the destructor after an explicit release subtracts
// nothing.
void EffectDiskReservation::release()
{
    if (bytes != 0) {
        g_diskTotal.fetch_sub(bytes);
        bytes = 0;
    }
}

std::int64_t effectDiskTotal()
{
    return g_diskTotal.load();
}

EffectDiskPcm::EffectDiskPcm(QString path, std::int64_t frames, std::shared_ptr<EffectDiskReservation> reservation,
                             std::shared_ptr<EffectSpoolSession> session)
    : path(std::move(path))
    , frames(frames)
    , reservation(std::move(reservation))
    , session(std::move(session))
{
}

// The charge goes back if the file was deleted or is already gone; otherwise it is retained, so
// that the total keeps counting the space. The session is let go after the deletion, since its
// last holder removes the folder.
EffectDiskPcm::~EffectDiskPcm()
{
    if (reservation) {
        if (effectSpoolFileOperations().remove(path) || !QFileInfo::exists(path))
            reservation->release();
        else
            reservation->retained = true;
    }
    session.reset();
    reservation.reset();
}

// One table for the process, made on first use and returned by reference, so a replaced operation
// stays until the reset.
EffectSpoolFileOperations &effectSpoolFileOperations()
{
    static EffectSpoolFileOperations operations = [] {
        EffectSpoolFileOperations real;
        real.remove = [](const QString &path) { return QFile::remove(path); };
        real.write = [](QFileDevice &file, const char *data, std::int64_t bytes) { return std::int64_t(file.write(data, bytes)); };
        return real;
    }();
    return operations;
}

void resetEffectSpoolFileOperations()
{
    EffectSpoolFileOperations &operations = effectSpoolFileOperations();
    operations.remove = [](const QString &path) { return QFile::remove(path); };
    operations.write = [](QFileDevice &file, const char *data, std::int64_t bytes) { return std::int64_t(file.write(data, bytes)); };
}

std::shared_ptr<EffectSpoolSession> openEffectSpoolSession(const QString &cacheLocation, QString &error)
{
    const QString root = cacheLocation + QStringLiteral("/effect-spool-v1");
    if (!QDir().mkpath(root) || QFileInfo(root).isSymLink()) {
        error = QStringLiteral("音效磁盘缓存目录不可用");
        return nullptr;
    }
    // Held until return, so that no other process can clean between the making of a session folder
    // and the taking of its lock.
    QLockFile sessions(root + QStringLiteral("/sessions.lock"));
    sessions.setStaleLockTime(0);
    if (!sessions.tryLock(250)) {
        error = QStringLiteral("音效磁盘缓存正在清理，请稍后重试");
        return nullptr;
    }
    const QFileInfoList directories = QDir(root).entryInfoList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo &directory : directories) {
        if (!isSessionName(directory.fileName()))
            continue;
        // A session with a live owner ends the opening here, as does one with foreign entries; a
        // skipped one does not.
        if (cleanSession(directory.absoluteFilePath(), error) == Cleaned::Failed)
            return nullptr;
    }
    auto session = std::make_shared<SpoolSession>(root);
    if (session->path.isEmpty()) {
        session.reset();
        error = QStringLiteral("音效磁盘缓存会话无法创建");
        return nullptr;
    }
    return session;
}

} // namespace zolv::engine
