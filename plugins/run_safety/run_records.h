#pragma once

// The run-safety record files: bounded reading, validity, atomic writing, AppleDouble companions
// (the "._" files macOS leaves beside files on foreign file systems) and the record locks.
#include <QByteArray>
#include <QJsonObject>
#include <QLockFile>
#include <QString>

namespace zolv::engine::run_records {

inline constexpr qint64 kMaxRecordBytes = 65536;

// A record file's bytes: at most one byte beyond the limit. `whole` when it is a regular file, not a
// link, and within the limit.
struct RecordBytes {
    QByteArray bytes;
    bool whole = false;
};
RecordBytes readRecordBytes(const QString &path);

// The bytes as a JSON object (empty when they are not one).
QJsonObject parseRecord(const QByteArray &bytes);
// The record rules that do not depend on the file: version, identity, flags, token, phase, fingerprint.
bool validForIdentity(const QJsonObject &record, const QJsonObject &identity);
// Valid as a scanned record: whole, valid for the identity, carrying the fingerprint and named by its token.
bool validRecordFile(const RecordBytes &file, const QJsonObject &record, const QString &path,
                     const QJsonObject &identity, const QString &fingerprint);
// The record's name without ".json".
QString recordBaseName(const QString &path);

// Compact JSON through an atomic save file; false when too long or not committed.
bool writeRecord(const QString &path, const QJsonObject &record);

bool isLowerHex(const QString &text, int length);
QByteArray sha256Hex(const QByteArray &bytes);

// "._" + the file's name, in the same folder.
QString companionPath(const QString &path);
bool isWellFormedAppleDouble(const QString &path);
// The companion of a record valid for the identity and fingerprint.
bool isRecordCompanion(const QString &path, const QJsonObject &identity, const QString &fingerprint);
// Removes the record, and its companion when it is one.
bool removeRecordWithCompanion(const QString &path, const QJsonObject &identity, const QString &fingerprint);
// Releases a held lock (deleting its file) and the lock's well-formed companion.
void releaseRecordLock(QLockFile &lock);

} // namespace zolv::engine::run_records
