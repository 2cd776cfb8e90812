/*
 * Reads, checks, writes and removes the record files, along with the "._" companions that may sit
 * beside them. A record goes from readRecordBytes() through parseRecord() to a validity check, and
 * a caller must test `whole` as well, because truncated bytes can also reach the parser. Failures
 * come back as false or empty values, with no error text. Companions are judged before the file
 * they belong to is deleted, since that file is part of the evidence.
 */
#include "plugins/run_safety/run_records.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zolv::engine::run_records {
namespace {

constexpr int kTokenLength = 32;
// The length of the text sha256Hex() returns.
constexpr int kFingerprintLength = 64;

// The caller must ensure that four bytes exist from `at`. Each goes through quint8 first, because
// a signed char of 0x80 or more would otherwise spread its sign into the higher bits.
quint32 bigEndian32(const QByteArray &bytes, qsizetype at)
{
    return (quint32(quint8(bytes[at])) << 24) | (quint32(quint8(bytes[at + 1])) << 16)
        | (quint32(quint8(bytes[at + 2])) << 8) | quint32(quint8(bytes[at + 3]));
}

} // namespace

RecordBytes readRecordBytes(const QString &path)
{
    RecordBytes result;
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW makes a link at the end of the path fail to open, and O_NONBLOCK keeps a FIFO
    // with no writer from hanging the call before the type check below.
    const int descriptor = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return result;
    struct stat info{};
    // Checked on the descriptor, not the path, so the file examined is the file read even if the
    // path is replaced meanwhile.
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return result;
    }
    // The extra byte tells a full file from an overlong one: 65536 bytes are whole, a 65537th
    // makes the file too long.
    result.bytes.resize(kMaxRecordBytes + 1);
    qint64 total = 0;
    while (total < kMaxRecordBytes + 1) {
        // A read may return fewer bytes than asked for, so the loop goes on until end of file, an
        // error or a full buffer.
        const ssize_t count = ::read(descriptor, result.bytes.data() + total, size_t(kMaxRecordBytes + 1 - total));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            if (count < 0)
                total = -1;
            break;
        }
        total += count;
    }
    ::close(descriptor);
    if (total < 0) {
        result.bytes.clear();
        return result;
    }
    result.bytes.resize(total);
    // The size from fstat() can be outdated by the time of reading; the second test catches a file
    // that has grown since.
    result.whole = info.st_size <= kMaxRecordBytes && total <= kMaxRecordBytes;
    return result;
}

QJsonObject parseRecord(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    return error.error == QJsonParseError::NoError && document.isObject() ? document.object() : QJsonObject();
}

// Upper-case digits are refused, which gives each value a single spelling and lets tokens and
// fingerprints be compared as plain strings.
bool isLowerHex(const QString &text, int length)
{
    if (text.size() != length)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

bool validForIdentity(const QJsonObject &record, const QJsonObject &identity)
{
    // The optional keys may be absent, but a malformed one invalidates the whole record.
    if (record.contains(QLatin1String("automaticRecoveryAttempts"))) {
        const QJsonValue attempts = record.value(QLatin1String("automaticRecoveryAttempts"));
        if (!attempts.isDouble() || attempts.toDouble() != 1.0)
            return false;
    }
    if (record.contains(QLatin1String("startupRecoveryToken"))) {
        const QJsonValue token = record.value(QLatin1String("startupRecoveryToken"));
        if (!token.isString() || !isLowerHex(token.toString(), kTokenLength))
            return false;
    }
    const QJsonValue version = record.value(QLatin1String("version"));
    const QJsonValue recordIdentity = record.value(QLatin1String("identity"));
    const QJsonValue token = record.value(QLatin1String("token"));
    const QJsonValue phase = record.value(QLatin1String("phase"));
    const QJsonValue fingerprint = record.value(QLatin1String("fingerprint"));
    // Missing keys give undefined values and fail here, so an empty object from parseRecord() is
    // never valid. The identity must match as a whole; one extra member is enough to refuse it.
    return version.isDouble() && version.toDouble() == 1.0 && recordIdentity.isObject()
        && recordIdentity.toObject() == identity && record.value(QLatin1String("priorFailure")).isBool()
        && token.isString() && isLowerHex(token.toString(), kTokenLength)
        && (phase == QLatin1String("active") || phase == QLatin1String("failed")) && fingerprint.isString()
        && isLowerHex(fingerprint.toString(), kFingerprintLength);
}

QString recordBaseName(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    return name.endsWith(QLatin1String(".json")) ? name.chopped(5) : name;
}

bool validRecordFile(const RecordBytes &file, const QJsonObject &record, const QString &path,
                     const QJsonObject &identity, const QString &fingerprint)
{
    // The name check refuses a valid record that was copied or renamed to another file name.
    return file.whole && validForIdentity(record, identity)
        && record.value(QLatin1String("fingerprint")).toString() == fingerprint
        && record.value(QLatin1String("token")).toString() == recordBaseName(path);
}

bool writeRecord(const QString &path, const QJsonObject &record)
{
    const QByteArray text = QJsonDocument(record).toJson(QJsonDocument::Compact);
    // The same limit as in readRecordBytes(), so a record that was written can be read back whole.
    if (text.size() > kMaxRecordBytes)
        return false;
    // The target is replaced at commit(); an earlier failure leaves the previous record intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    return file.commit();
}

QString companionPath(const QString &path)
{
    const QFileInfo info(path);
    return info.path() + QLatin1String("/._") + info.fileName();
}

bool isWellFormedAppleDouble(const QString &path)
{
    const RecordBytes file = readRecordBytes(path);
    const QByteArray &bytes = file.bytes;
    // The header takes 26 bytes, the last two of which hold the entry count, so the reads below
    // stay in bounds.
    if (!file.whole || bytes.size() <= 25)
        return false;
    if (bigEndian32(bytes, 0) != 0x00051607u || bigEndian32(bytes, 4) != 0x00020000u)
        return false;
    const quint32 count = (quint32(quint8(bytes[24])) << 8) | quint32(quint8(bytes[25]));
    if (count < 1 || count > 64)
        return false;
    // Each entry takes 12 bytes: with two entries the table ends at 50, and no entry's data may
    // start before that.
    const qint64 table = 26 + 12 * qint64(count);
    if (bytes.size() < table)
        return false;
    for (quint32 i = 0; i < count; ++i) {
        const qint64 entry = 26 + 12 * qint64(i);
        const qint64 offset = bigEndian32(bytes, entry + 4);
        const qint64 length = bigEndian32(bytes, entry + 8);
        // The sum is taken in 64 bits, so two large 32-bit values cannot wrap round and pass.
        if (offset < table || offset + length > bytes.size())
            return false;
    }
    return true;
}

bool isRecordCompanion(const QString &path, const QJsonObject &identity, const QString &fingerprint)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    // 39 is "._" (2), a 32-digit token and ".json" (5).
    if (name.size() != 39 || !name.startsWith(QLatin1String("._")) || !name.endsWith(QLatin1String(".json")))
        return false;
    if (!isWellFormedAppleDouble(path))
        return false;
    const QString record = info.path() + QLatin1Char('/') + name.mid(2);
    const RecordBytes file = readRecordBytes(record);
    return validRecordFile(file, parseRecord(file.bytes), record, identity, fingerprint);
}

bool removeRecordWithCompanion(const QString &path, const QJsonObject &identity, const QString &fingerprint)
{
    const QString companion = companionPath(path);
    // Must run before the removal, because it reads the record itself to confirm the match.
    const bool hasCompanion = isRecordCompanion(companion, identity, fingerprint);
    const bool removed = QFile::remove(path);
    if (hasCompanion && removed) {
        QFileInfo companionInfo(companion);
        // The companion may vanish together with its record, which counts as success; one that
        // remains and cannot be removed makes the result false.
        return !companionInfo.exists() && !companionInfo.isSymLink() ? true : QFile::remove(companion);
    }
    return removed;
}

void releaseRecordLock(QLockFile &lock)
{
    // Makes a second release harmless, as when the destructor follows a settled finish().
    if (!lock.isLocked())
        return;
    const QString path = lock.fileName();
    const QFileInfo info(path);
    // If the path no longer names a plain file, the companion beside it is left alone.
    if (!info.isFile() || info.isSymLink()) {
        lock.unlock();
        return;
    }
    const QString companion = companionPath(path);
    // Judged while the lock is still held. Being well formed is enough here, as a lock file has no
    // identity or fingerprint to match.
    const bool hasCompanion = isWellFormedAppleDouble(companion);
    lock.unlock();
    if (hasCompanion)
        QFile::remove(companion);
}

} // namespace zolv::engine::run_records
