/*
 * Gives the decoder a private temporary copy of a clip and falls back to the original path when
 * that fails. For MP3 and MP2 a leading ID3v2 tag is scanned frame by frame first; if it holds
 * pictures, a new tag without them is written, followed by the audio bytes unchanged. In every
 * other case the file is copied whole. The scan finishes before the first byte is written, so a
 * tag that cannot be rewritten leaves the target empty for the plain copy.
 */
#include "apps/engine/sound_effects/clip_copy.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdint>

namespace zolv::engine {

namespace {

constexpr qint64 kCopyChunk = 64 * 1024;
constexpr int kPaddingAfterTag = 256;

// The cast to an unsigned byte stops values from 0x80 up from being sign-extended. The bytes 00 01
// 02 give 258.
std::uint32_t bigEndian(const QByteArray &bytes, int offset, int count)
{
    std::uint32_t value = 0;
    for (int k = 0; k < count; ++k)
        value = (value << 8) | std::uint8_t(bytes[offset + k]);
    return value;
}

// ID3 synchsafe numbers carry seven bits per byte, so 00 00 02 01 gives 2 * 128 + 1 = 257.
std::uint32_t synchsafe(const QByteArray &bytes, int offset)
{
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k)
        value = (value << 7) | (std::uint8_t(bytes[offset + k]) & 0x7f);
    return value;
}

QByteArray synchsafeBytes(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int k = 3; k >= 0; --k) {
        bytes[k] = char(value & 0x7f);
        value >>= 7;
    }
    return bytes;
}

// A short read counts as a failure, so callers may index the whole block they asked for.
bool readAt(QFile &file, qint64 position, qint64 count, QByteArray &out)
{
    if (!file.seek(position))
        return false;
    out = file.read(count);
    return out.size() == count;
}

bool writeAll(QIODevice &target, const QByteArray &bytes)
{
    return target.write(bytes) == bytes.size();
}

} // namespace

bool writeWithoutId3Pictures(QFile &source, QIODevice &target)
{
    const qint64 total = source.size();
    QByteArray header;
    if (total < 10 || !readAt(source, 0, 10, header) || !header.startsWith("ID3"))
        return false;
    const int version = std::uint8_t(header[3]);
    if (version < 2 || version > 4)
        return false;
    // The stored size leaves out the ten header bytes, which is why the tag ends at tagSize + 10.
    const qint64 tagSize = synchsafe(header, 6);
    if (tagSize == 0 || total < tagSize + 10)
        return false;

    qint64 position = 10;
    if (std::uint8_t(header[5]) & 0x40) {
        QByteArray extended;
        if (tagSize < 4 || !readAt(source, 10, 4, extended))
            return false;
        // In version 4 the extended header's size counts its own four bytes; in version 3 it does
        // not, hence 14 in place of 10.
        position = version == 4 ? 10 + qint64(synchsafe(extended, 0)) : 14 + qint64(bigEndian(extended, 0, 4));
    }
    // Version 2 frames have a three-letter id and a three-byte size. Later ones have four of each
    // and two flag bytes.
    const qint64 frameHeaderLength = version == 2 ? 6 : 10;
    const int idLength = version == 2 ? 3 : 4;
    const qint64 tagEnd = tagSize + 10;

    // The tag is read frame by frame: a size that runs past the tag ends the scan.
    QByteArray kept;
    int removed = 0;
    while (position + frameHeaderLength <= tagEnd) {
        QByteArray frameHeader;
        if (!readAt(source, position, frameHeaderLength, frameHeader))
            return false;
        const QByteArray id = frameHeader.left(idLength);
        // An id of zero bytes is the start of the padding, so no frames follow.
        if (id.count('\0') == idLength)
            break;
        bool printable = true;
        for (char byte : id)
            printable = printable && std::uint8_t(byte) >= 0x20 && std::uint8_t(byte) <= 0x7e;
        if (!printable)
            break;
        qint64 frameSize = 0;
        if (version == 2)
            frameSize = bigEndian(frameHeader, 3, 3);
        else if (version == 3) {
            // A size with its top bit set cannot fit in a tag, whose own size has 28 bits.
            if (std::uint8_t(frameHeader[4]) & 0x80)
                break;
            frameSize = bigEndian(frameHeader, 4, 4);
        } else {
            frameSize = synchsafe(frameHeader, 4);
        }
        const qint64 next = position + frameHeaderLength + frameSize;
        if (next > tagEnd)
            break;
        if (id == "APIC" || id == "PIC") {
            ++removed;
        } else {
            QByteArray body;
            if (!readAt(source, position + frameHeaderLength, frameSize, body))
                return false;
            kept += frameHeader;
            kept += body;
        }
        position = next;
    }
    // With no picture found there is nothing to rewrite, and the caller makes a plain copy.
    if (removed == 0)
        return false;

    kept.append(kPaddingAfterTag, '\0');
    // The kept frames are copied as they were, so the tag keeps its own version.
    QByteArray newHeader("ID3");
    newHeader.append(char(version));
    newHeader.append('\0');
    // The flags are cleared because the extended header is not copied; leaving its flag set would
    // make a reader take the first frame for one.
    newHeader.append('\0');
    // The new size counts the kept frames and the padding, again without the ten header bytes.
    newHeader += synchsafeBytes(std::uint32_t(kept.size()));
    if (!writeAll(target, newHeader) || !writeAll(target, kept) || !source.seek(tagEnd))
        return false;
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(kCopyChunk);
        if (chunk.isEmpty() || !writeAll(target, chunk))
            return false;
    }
    return true;
}

ClipCopy makeClipCopy(const QString &path)
{
    ClipCopy result;
    result.decodePath = path;
    const QString suffix = QFileInfo(path).suffix().toLower();
    auto copy = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/zolv-sfx-XXXXXX.")
                                                 + (suffix.isEmpty() ? QStringLiteral("bin") : suffix));
    if (!copy->open())
        return result;
    const QString copyPath = copy->fileName();
    // Closing frees the file for the writers below, which open it by name. The QTemporaryFile
    // still owns the name and deletes the file when it is destroyed.
    copy->close();

    if (suffix == QLatin1String("mp3") || suffix == QLatin1String("mp2")) {
        QFile source(path);
        QFile target(copyPath);
        // The flush is part of the condition, so a write error still held in the buffer leads to
        // the plain copy and not to a cut-off clip.
        if (source.open(QIODevice::ReadOnly) && target.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && writeWithoutId3Pictures(source, target) && target.flush()) {
            target.close();
            result.decodePath = copyPath;
            result.copy = std::move(copy);
            return result;
        }
    }
    // QFile::copy refuses to overwrite, so the placeholder, or a partly written rewrite, has to go
    // first.
    QFile::remove(copyPath);
    if (QFile::copy(path, copyPath)) {
        result.decodePath = copyPath;
        result.copy = std::move(copy);
    }
    return result;
}

std::function<ClipCopy(const QString &path)> &clipCopyStep()
{
    static std::function<ClipCopy(const QString &path)> step = makeClipCopy;
    return step;
}

} // namespace zolv::engine
