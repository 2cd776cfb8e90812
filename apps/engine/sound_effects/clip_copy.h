#pragma once

#include <QString>
#include <QTemporaryFile>

#include <functional>
#include <memory>

class QFile;
class QIODevice;

namespace zolv::engine {

// The temporary copy that a clip load decodes in place of the user's file, so that the file can be
// changed while it is decoded and an MP3's cover pictures never reach the decoder.
struct ClipCopy
{
    QString decodePath;                  // the copy, or the user's file when no copy could be made
    std::unique_ptr<QTemporaryFile> copy; // deleted when released; null when the user's file is decoded
};

// Copies path to "zolv-sfx-XXXXXX.<suffix>" in the temporary directory; for MP3 and MP2 without the
// pictures of a leading ID3v2 tag.
ClipCopy makeClipCopy(const QString &path);

// The copy step a clip load runs on a pool thread: makeClipCopy, replaceable so that a test can hold
// a copy in flight. Set only while no load runs.
std::function<ClipCopy(const QString &path)> &clipCopyStep();

// Writes source to target without the "APIC"/"PIC" frames of its leading ID3v2 tag. False, with
// target untouched, when there is no such tag, it is damaged, or it holds no picture; false after a
// partial write when reading or writing fails.
bool writeWithoutId3Pictures(QFile &source, QIODevice &target);

} // namespace zolv::engine
