#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

// The sound board's own clip files: a WAV header and a 48 kHz stereo float WAV written from a model
// of its samples (the engine's self-tests prepare such a clip; the tests write theirs the same way).
namespace zolv::engine {

// The 44-byte header of a canonical WAV of the given format (1: integer PCM, 3: IEEE float) that
// claims dataSize bytes of samples; the RIFF size saturates at 2^32-1.
QByteArray wavHeader(quint16 format, quint32 rate, quint16 channels, quint16 bits, quint32 dataSize);

// A 48 kHz stereo 32-bit float WAV of `frames` frames whose interleaved sample k is sample(k):
// 44 + 8 x frames bytes. False when the file does not open or a write falls short.
bool writeFloatWav(const QString &path, std::int64_t frames, const std::function<float(std::int64_t)> &sample);

} // namespace zolv::engine
