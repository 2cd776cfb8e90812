#pragma once

// The scan's two record stores: cache records of successful scans, found by the module's clean
// path and the module's and the worker's fingerprints, and one disable record per module whose last
// scan failed or never finished. Keys, record forms, atomic writes, the module lock, and the two
// bounded walks over the cache directory.
#include "plugins/bundles/plugin_fingerprint.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QString>

#include <atomic>

namespace zolv::engine {

// The module path and the two fingerprints that stamp a scanned module's records.
struct ScanIdentity {
    QString path;
    plugins::PluginFingerprint module;
    plugins::PluginFingerprint worker;
};

// Canonical when the file exists, else absolute; cleaned, forward slashes.
QString cleanModulePath(const QFileInfo &info);
// SHA-256 (lower-case hex) of the case-folded clean path: two spellings share one key.
QByteArray moduleRecordKey(const QString &cleanPath);
// SHA-256 of the clean path as it is, then the module's and the worker's digest texts.
QByteArray scanCacheKey(const QString &cleanPath, const QByteArray &moduleDigest, const QByteArray &workerDigest);
// The quarantine directory's lock directory (canonical when it exists) + ".locks".
QString scanLockDirectory(const QString &quarantineDirectory);
// lock directory / key + ".lock", creating the directory; empty when it cannot be made.
QString moduleLockPath(const QString &quarantineDirectory, const QByteArray &moduleKey);

// ok false, protocol 1, path, disabled and quarantined true, cached false, no "classes".
QJsonObject quarantineRecord(QJsonObject record, const QString &cleanPath);
// protocol 1, path, fingerprint, workerHash, cached false.
QJsonObject stampScanIdentity(const ScanIdentity &identity, QJsonObject record);

// Whole and atomic, at most 16 MiB, compact JSON; on failure the earlier file stays.
bool writeJsonRecord(const QString &path, const QJsonObject &record);
bool writeRawRecord(const QString &path, const QByteArray &bytes);

// A cache record of an earlier version: ok false with a string path.
bool isLegacyFailureRecord(const QJsonObject &record);

// The bounded listing of a cache directory: non-hidden "*.json" files, at most 4096 taken and
// 64 MiB read in all.
inline constexpr int kRecordWalkFiles = 4096;
inline constexpr qint64 kRecordWalkBytes = 67108864;

// Deletes the module's old failure records; true only when the whole directory was walked and
// every one of them was deleted.
bool removeLegacyFailureRecords(const QString &cacheDirectory, const QString &cleanPath, QDeadlineTimer deadline,
                                const std::atomic<bool> *cancel);
// Keeps the newest `keep` records; deletes older success records and moves older failure records
// of absolute ".vst3" paths into the quarantine store (under their module's lock).
void pruneScanCache(const QString &cacheDirectory, const QString &quarantineDirectory, int keep,
                    QDeadlineTimer deadline, const std::atomic<bool> *cancel);

} // namespace zolv::engine
