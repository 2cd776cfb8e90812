/*
 * Saves a preset to a single file and reads it back together with the plugin states it refers to.
 * A preset without references is just its manifest; one with references has a header, the manifest
 * and then one record per state. Both directions take a large-state slot first and hold it until
 * they return, poll the cancel callback between pieces, and report failure through `error` and a
 * false result. Reading puts the states into the plugin state store and hands out the manifest
 * only after the last check.
 */
#include "apps/desktop/presets/portable_preset_file.h"

#include "apps/desktop/presets/preset_manifest.h"
#include "plugins/state/large_state_slots.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>
#include <QtEndian>

#include <optional>
#include <sys/stat.h>

namespace zolv::desktop {

namespace {

constexpr qsizetype kMagicBytes = 12;
// 12 bytes of magic, 8 of manifest length and 4 of blob count.
constexpr qsizetype kHeaderBytes = 24;
// 64 bytes of name and 8 of blob length.
constexpr qsizetype kRecordHeadBytes = 72;
constexpr qsizetype kRecordNameBytes = 64;

// The byte order is fixed so that a file reads the same on any machine; the readers below use the
// matching qFromBigEndian.
QByteArray bigEndian64(quint64 value)
{
    QByteArray bytes(8, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

std::optional<plugins::LargeStateSlot> takeSlot(QString &error, const PresetCancel &cancel)
{
    return plugins::acquireLargeStateSlot(error, cancel, plugins::kLargeStateSlotWaitMs);
}

// The file is still exactly as long as it was and nothing follows what was read.
bool endChecks(QFile &file, qint64 size, QString &error)
{
    struct stat status {};
    // fstat asks about the open file itself, so the answer holds even if the path now names
    // another file.
    const bool sizeKept = ::fstat(file.handle(), &status) == 0 && qint64(status.st_size) == size;
    // The position test finds bytes left unread within the old size; the extra read finds bytes
    // added behind it.
    if (file.pos() != size || !sizeKept || !file.read(1).isEmpty()) {
        error = QStringLiteral("Trailing or changing portable preset data");
        return false;
    }
    return true;
}

// Each record must name a state the manifest refers to, and no state may come twice; the order of
// the records is not checked. The slot the caller holds is passed on to the store.
bool readRecords(QFile &file, quint32 count, const PresetStateReferences &references,
                 const plugins::PluginStateStoreOptions &store, const plugins::LargeStateSlot &slot, QString &error,
                 const PresetCancel &cancel)
{
    QSet<QString> seen;
    for (quint32 index = 0; index < count; ++index) {
        QByteArray head;
        if (!readPresetRecord(file, kRecordHeadBytes, head, error, cancel))
            return false;
        // Latin-1 turns each byte into exactly one character, so a malformed name simply fails the
        // lookup instead of failing to decode.
        const QString name = QString::fromLatin1(head.constData(), kRecordNameBytes);
        const quint64 length = qFromBigEndian<quint64>(head.constData() + kRecordNameBytes);
        const auto reference = references.constFind(name);
        if (reference == references.cend() || seen.contains(name)) {
            error = QStringLiteral("Unexpected or duplicate portable preset blob");
            return false;
        }
        // The manifest's length is a JSON number, hence the double. Comparing before the read
        // means that a record with the wrong length is never loaded.
        if (length != quint64(reference->value(QStringLiteral("byteLength")).toDouble())) {
            error = QStringLiteral("Portable preset blob length mismatch");
            return false;
        }
        QByteArray bytes;
        if (!readPresetRecord(file, qint64(length), bytes, error, cancel))
            return false;
        if (!plugins::writePluginStateFile(store, *reference, reference->value(QStringLiteral("classId")).toString(), bytes,
                                           error, cancel, &slot))
            return false;
        seen.insert(name);
    }
    // Names in `seen` are distinct and all referenced, so a smaller set means that some state had
    // no record.
    if (seen.size() < references.size()) {
        error = QStringLiteral("Portable preset is missing state blobs");
        return false;
    }
    return true;
}

} // namespace

const QByteArray &portablePresetMagic()
{
    // The length is given because the text contains a null byte, at which the constructor would
    // otherwise stop: 10 letters and 2 more bytes make 12.
    static const QByteArray magic("ZOLVPRESET\x00\x01", kMagicBytes);
    return magic;
}

// An empty callback means the operation cannot be cancelled. `error` is touched only when the
// answer is true.
bool presetOperationCancelled(const PresetCancel &cancel, QString &error)
{
    if (!cancel || !cancel())
        return false;
    error = QStringLiteral("Preset operation cancelled");
    return true;
}

// Writing in pieces gives cancellation a chance between them. Empty input succeeds without asking
// the callback, and a short write counts as a failure.
bool writePresetChunks(QIODevice &device, const QByteArray &bytes, QString &error, const PresetCancel &cancel)
{
    for (qsizetype offset = 0; offset < bytes.size(); offset += kPresetPieceBytes) {
        if (presetOperationCancelled(cancel, error))
            return false;
        const qsizetype piece = std::min<qsizetype>(kPresetPieceBytes, bytes.size() - offset);
        if (device.write(bytes.constData() + offset, piece) != piece) {
            error = QStringLiteral("Preset write failed: ") + device.errorString();
            return false;
        }
    }
    return true;
}

bool readPresetRecord(QIODevice &device, qint64 count, QByteArray &bytes, QString &error, const PresetCancel &cancel)
{
    // The count is compared with what the device still holds before any memory is reserved, so a
    // wrong length in a file cannot cause a huge allocation.
    if (count < 0 || count > kMaxPortablePresetBytes || count > device.size() - device.pos()) {
        error = QStringLiteral("Truncated or oversized portable preset record");
        return false;
    }
    bytes.clear();
    if (count == 0)
        return true;
    bytes.reserve(qsizetype(count));
    while (bytes.size() < count) {
        if (presetOperationCancelled(cancel, error))
            return false;
        const QByteArray piece = device.read(std::min<qint64>(kPresetPieceBytes, count - bytes.size()));
        // No data before the count is reached means an end or an error; without this exit the loop
        // would not finish.
        if (piece.isEmpty()) {
            error = QStringLiteral("Truncated portable preset: ") + device.errorString();
            return false;
        }
        bytes.append(piece);
    }
    return true;
}

// Opens the folder first and then the file relative to it, so the last name is looked up in the
// folder that was actually opened. For /data/a.json the last slash is at 5, giving the folder
// /data and the name a.json. A path ending in a slash, "/" included, names no file and is refused.
plugins::FileDescriptor openPresetFileForReading(const QString &absolutePath, QString &error, const PresetCancel &cancel)
{
    const qsizetype slash = absolutePath.lastIndexOf(QLatin1Char('/'));
    if (!absolutePath.startsWith(QLatin1Char('/')) || slash == absolutePath.size() - 1) {
        error = QStringLiteral("Expected an absolute regular-file path");
        return {};
    }
    // A file right below "/" lies in the root folder itself.
    const QString folder = slash == 0 ? QStringLiteral("/") : absolutePath.left(slash);
    const plugins::FileDescriptor directory =
        plugins::openDirectoryPath(folder, false, error, cancel, nullptr, plugins::ComponentRule::Posix);
    if (!directory.isValid())
        return {};
    // Asked again because opening the folder may have taken a while.
    if (cancel && cancel()) {
        error = QStringLiteral("Filesystem operation cancelled");
        return {};
    }
    return plugins::openRelative(directory.get(), absolutePath.mid(slash + 1), plugins::FileAccess::Read,
                                 plugins::CreateDisposition::Open, plugins::EntryKind::File, error, nullptr,
                                 plugins::ComponentRule::Posix);
}

bool writePortablePresetFile(const QString &target, const QByteArray &manifest, const plugins::PluginStateStoreOptions &store,
                             QString &error, const PresetCancel &cancel)
{
    error.clear();
    if (presetOperationCancelled(cancel, error))
        return false;
    const std::optional<plugins::LargeStateSlot> slot = takeSlot(error, cancel);
    if (!slot)
        return false;
    // Parsed before the target is opened, so a bad manifest fails without creating a temporary
    // file.
    PresetStateReferences references;
    if (!parsePresetManifest(manifest, references, error))
        return false;

    // Never written in place: without a temporary file beside the target the save fails.
    QSaveFile file(target);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("Cannot create preset: ") + file.errorString();
        return false;
    }
    // Without references no header is written; the reader tells the two forms apart by the first
    // 12 bytes.
    if (!references.isEmpty()) {
        const QByteArray header = portablePresetMagic() + bigEndian64(quint64(manifest.size()))
                                  + bigEndian32(quint32(references.size()));
        if (!writePresetChunks(file, header, error, cancel))
            return false;
    }
    if (!writePresetChunks(file, manifest, error, cancel))
        return false;
    // A QMap iterates its sha256 keys in ascending code-unit order.
    for (auto reference = references.cbegin(); reference != references.cend(); ++reference) {
        // Declared inside the loop, so only one restored state is held here at a time.
        QByteArray bytes;
        if (!plugins::restorePluginState(store, *reference, reference->value(QStringLiteral("classId")).toString(), bytes,
                                         error, cancel, &*slot))
            return false;
        // The reader compares this length with the manifest's byteLength and refuses the file if
        // they differ.
        const QByteArray head = reference.key().toLatin1() + bigEndian64(quint64(bytes.size()));
        if (!writePresetChunks(file, head, error, cancel) || !writePresetChunks(file, bytes, error, cancel))
            return false;
    }
    // The last point at which cancelling leaves the target as it was. Any return before commit()
    // drops the temporary file when `file` is destroyed.
    if (presetOperationCancelled(cancel, error))
        return false;
    if (!file.commit()) {
        error = QStringLiteral("Preset atomic commit failed: ") + file.errorString();
        return false;
    }
    return true;
}

bool readPortablePresetFile(const QString &path, const plugins::PluginStateStoreOptions &store, QByteArray &manifest,
                            QString &error, const PresetCancel &cancel)
{
    error.clear();
    if (presetOperationCancelled(cancel, error))
        return false;
    const std::optional<plugins::LargeStateSlot> slot = takeSlot(error, cancel);
    if (!slot)
        return false;
    if (path.isEmpty() || path.contains(QChar(0))) {
        error = QStringLiteral("Preset path is empty or contains a null character");
        return false;
    }
    // A relative path is taken from the current folder; "." and ".." are then removed in the text
    // alone, before anything is opened.
    const QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    plugins::FileDescriptor descriptor = openPresetFileForReading(absolute, error, cancel);
    if (!descriptor.isValid())
        return false;
    QFile file;
    if (!file.open(descriptor.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        error = QStringLiteral("Cannot read preset file handle");
        return false;
    }
    // QFile closes the handle from here on, so the descriptor must give it up or it would be
    // closed twice. After a failed open the descriptor still owns it.
    descriptor.release();

    // Taken once and kept: endChecks compares the file with this size at the end.
    const qint64 size = file.size();
    if (size == 0 || size > kMaxPortablePresetBytes) {
        error = QStringLiteral("Preset file exceeds the 256 MiB limit or is empty");
        return false;
    }
    QByteArray bytes;
    // The minimum lets a file shorter than the magic through: 5 bytes are read, do not match, and
    // are parsed as a plain manifest.
    if (!readPresetRecord(file, std::min<qint64>(size, kMagicBytes), bytes, error, cancel))
        return false;
    PresetStateReferences references;
    if (bytes != portablePresetMagic()) {
        if (size > kMaxPresetManifestBytes) {
            error = QStringLiteral("Legacy preset exceeds the 1 MiB limit");
            return false;
        }
        QByteArray rest;
        if (!readPresetRecord(file, size - bytes.size(), rest, error, cancel))
            return false;
        // The bytes read to look for the magic are the start of the manifest here, so the rest is
        // joined to them.
        bytes += rest;
        if (!parsePresetManifest(bytes, references, error))
            return false;
        // A plain manifest has no records that could supply the states.
        if (!references.isEmpty()) {
            error = QStringLiteral("Referenced plugin state requires a self-contained .zolvpreset file");
            return false;
        }
    } else {
        QByteArray limits;
        // The remaining 24 - 12 = 12 bytes: the manifest length at offset 0 and the blob count at
        // offset 8.
        if (!readPresetRecord(file, kHeaderBytes - kMagicBytes, limits, error, cancel))
            return false;
        const quint64 manifestBytes = qFromBigEndian<quint64>(limits.constData());
        const quint32 blobCount = qFromBigEndian<quint32>(limits.constData() + 8);
        if (manifestBytes == 0 || manifestBytes > quint64(kMaxPresetManifestBytes) || blobCount > quint32(kMaxPresetStateBlobs)) {
            error = QStringLiteral("Invalid portable preset header limits");
            return false;
        }
        if (!readPresetRecord(file, qint64(manifestBytes), bytes, error, cancel)
            || !parsePresetManifest(bytes, references, error))
            return false;
        // The writer adds a header only when there are references, so a header with none is
        // refused even if both counts are zero.
        if (references.isEmpty() || qsizetype(blobCount) != references.size()) {
            error = QStringLiteral("Portable preset blob count does not match manifest");
            return false;
        }
        if (!readRecords(file, blobCount, references, store, *slot, error, cancel))
            return false;
    }
    if (!endChecks(file, size, error) || presetOperationCancelled(cancel, error))
        return false;
    // Assigned last, so the caller's manifest is unchanged after any failure.
    manifest = bytes;
    return true;
}

} // namespace zolv::desktop
