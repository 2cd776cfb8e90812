/*
 * Names, writes and clears the JSON records kept for scanned modules. A module's path is cleaned
 * first and then hashed into the key that names its lock file and its quarantine record, so the
 * functions here agree on which module a record belongs to. The two directory walks are bounded by
 * file count, bytes, deadline and cancel, and pruning moves a failure record into quarantine under
 * the module's lock before deleting it from the cache.
 */
#include "plugins/scan/scan_records.h"

#include "plugins/scan/scan_checks.h"
#include "plugins/scan/scan_result.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QLockFile>
#include <QSaveFile>

#include <algorithm>
#include <vector>

namespace zolv::engine {
namespace {

QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace

// An existing path has its symbolic links resolved; canonicalFilePath is empty for a missing one,
// which therefore falls back to the absolute path.
QString cleanModulePath(const QFileInfo &info)
{
    const QString resolved = info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
    return QDir::cleanPath(QDir::fromNativeSeparators(resolved));
}

// Case is folded, so /p/A.vst3 and /p/a.vst3 share one key. scanCacheKey below keeps the case and
// also changes with either digest.
QByteArray moduleRecordKey(const QString &cleanPath) { return sha256Hex(cleanPath.toCaseFolded().toUtf8()); }

QByteArray scanCacheKey(const QString &cleanPath, const QByteArray &moduleDigest, const QByteArray &workerDigest)
{
    return sha256Hex(cleanPath.toUtf8() + moduleDigest + workerDigest);
}

// The locks lie beside the quarantine directory, not in it. cleanPath drops a trailing slash, so
// /d/q/ gives /d/q.locks and not /d/q/.locks.
QString scanLockDirectory(const QString &quarantineDirectory)
{
    const QFileInfo info(quarantineDirectory);
    const QString base = info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
    return QDir::cleanPath(base) + QStringLiteral(".locks");
}

QString moduleLockPath(const QString &quarantineDirectory, const QByteArray &moduleKey)
{
    const QString directory = scanLockDirectory(quarantineDirectory);
    // An empty path means that no lock can be taken, and callers have to check for it.
    if (!QDir().mkpath(directory))
        return {};
    return directory + QLatin1Char('/') + QString::fromLatin1(moduleKey) + QStringLiteral(".lock");
}

// Fields not named here, such as the failure's reason, are carried over from the record passed in.
QJsonObject quarantineRecord(QJsonObject record, const QString &cleanPath)
{
    record.insert(QStringLiteral("ok"), false);
    record.insert(QStringLiteral("protocol"), 1);
    record.insert(QStringLiteral("path"), cleanPath);
    record.insert(QStringLiteral("disabled"), true);
    record.insert(QStringLiteral("quarantined"), true);
    record.insert(QStringLiteral("cached"), false);
    record.remove(QLatin1String("classes"));
    return record;
}

QJsonObject stampScanIdentity(const ScanIdentity &identity, QJsonObject record)
{
    record.insert(QStringLiteral("protocol"), 1);
    record.insert(QStringLiteral("path"), identity.path);
    record.insert(QStringLiteral("fingerprint"), QString::fromLatin1(identity.module.digest));
    record.insert(QStringLiteral("workerHash"), QString::fromLatin1(identity.worker.digest));
    record.insert(QStringLiteral("cached"), false);
    return record;
}

bool writeRawRecord(const QString &path, const QByteArray &bytes)
{
    // Refused before the file is opened, so an earlier record stays as it was. QSaveFile likewise
    // replaces the target only on commit.
    if (bytes.size() > kScanRecordLimit)
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool writeJsonRecord(const QString &path, const QJsonObject &record)
{
    return writeRawRecord(path, QJsonDocument(record).toJson(QJsonDocument::Compact));
}

// Compares with a JSON false, so a record whose ok is missing or of another type does not count as
// a failure.
bool isLegacyFailureRecord(const QJsonObject &record)
{
    return record.value(QLatin1String("ok")) == QJsonValue(false) && record.value(QLatin1String("path")).isString();
}

// True means the whole directory was walked and no matching record resisted removal. On false,
// some matching records may already be gone, and a repeated call carries on with the rest.
bool removeLegacyFailureRecords(const QString &cacheDirectory, const QString &cleanPath, QDeadlineTimer deadline,
                                const std::atomic<bool> *cancel)
{
    const QByteArray ownKey = moduleRecordKey(cleanPath);
    QDirIterator files(cacheDirectory, {QStringLiteral("*.json")}, QDir::Files);
    int taken = 0;
    qint64 bytes = 0;
    for (;;) {
        if (scanStopped(deadline, cancel))
            return false;
        if (!files.hasNext())
            return true;
        if (++taken > kRecordWalkFiles)
            return false;
        const QString file = files.next();
        const qint64 size = files.fileInfo().size();
        if (size < 0 || bytes + size > kRecordWalkBytes)
            return false;
        const QJsonObject record = readJsonObjectFile(file, deadline, cancel);
        // A read cut short could look like a record that does not match, so the stop is tested
        // before the record is judged.
        if (scanStopped(deadline, cancel))
            return false;
        if (isLegacyFailureRecord(record)
            && moduleRecordKey(cleanModulePath(QFileInfo(record.value(QLatin1String("path")).toString()))) == ownKey
            && !QFile::remove(file))
            return false;
        bytes += size;
    }
}

void pruneScanCache(const QString &cacheDirectory, const QString &quarantineDirectory, int keep,
                    QDeadlineTimer deadline, const std::atomic<bool> *cancel)
{
    std::vector<QFileInfo> listed;
    QDirIterator files(cacheDirectory, {QStringLiteral("*.json")}, QDir::Files);
    while (files.hasNext() && int(listed.size()) < kRecordWalkFiles) {
        if (cancel && cancel->load(std::memory_order_acquire))
            return;
        if (deadline.hasExpired())
            break;
        files.next();
        listed.push_back(files.fileInfo());
    }
    if (scanStopped(deadline, cancel))
        return;
    std::stable_sort(listed.begin(), listed.end(),
                     [](const QFileInfo &a, const QFileInfo &b) { return a.lastModified() > b.lastModified(); });
    qint64 bytes = 0;
    // The list runs from newest to oldest, so the first keep files are passed over: with keep 100
    // and 103 files, indexes 100 to 102 are examined. A negative keep counts as 0.
    for (std::size_t index = std::size_t(std::max(keep, 0)); index < listed.size(); ++index) {
        if (scanStopped(deadline, cancel))
            return;
        const QFileInfo &file = listed[index];
        const qint64 size = file.size();
        if (size < 0 || bytes + size > kRecordWalkBytes)
            return;
        bytes += size;
        const QString path = file.absoluteFilePath();
        const QJsonObject record = readJsonObjectFile(path, deadline, cancel);
        if (scanStopped(deadline, cancel))
            return;
        // Anything but an explicit failure can be scanned again, so it is deleted without a lock.
        // A failure record disables its module and must be moved instead.
        if (record.value(QLatin1String("ok")) != QJsonValue(false)) {
            QFile::remove(path);
            continue;
        }
        if (!isLegacyFailureRecord(record))
            continue;
        const QString recordPath = record.value(QLatin1String("path")).toString();
        if (!QDir::isAbsolutePath(recordPath) || !hasVst3Suffix(recordPath))
            continue;
        const QString clean = cleanModulePath(QFileInfo(recordPath));
        const QByteArray key = moduleRecordKey(clean);
        const QString lockPath = moduleLockPath(quarantineDirectory, key);
        if (lockPath.isEmpty())
            continue;
        QLockFile lock(lockPath);
        // With 0, a lock is not taken over because of its age. tryLock(0) does not wait either, so
        // a module in use is left for a later prune.
        lock.setStaleLockTime(0);
        if (!lock.tryLock(0))
            continue;
        // The first read was made without the lock, so size and content are checked again. With
        // 900 bytes counted, 100 of them for this file, growth to 150 tests 950 against the limit.
        const qint64 currentSize = QFileInfo(path).size();
        if (currentSize < 0 || bytes - size + currentSize > kRecordWalkBytes)
            return;
        const QJsonObject again = readJsonObjectFile(path, deadline, cancel);
        if (scanStopped(deadline, cancel))
            return;
        if (again != record)
            continue;
        const QString quarantine = quarantineDirectory + QLatin1Char('/') + QString::fromLatin1(key) + QStringLiteral(".json");
        // An existing quarantine record is kept as it is. The cache file goes last, so a failed
        // write or a stop leaves the failure on disk and the next prune can finish the move.
        if (!QFileInfo::exists(quarantine)
            && (!QDir().mkpath(quarantineDirectory) || !writeJsonRecord(quarantine, quarantineRecord(record, clean))))
            continue;
        if (scanStopped(deadline, cancel))
            return;
        QFile::remove(path);
    }
}

} // namespace zolv::engine
