#pragma once

#include "apps/engine/sound_effects/float_wav.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

// Byte-level helpers for the clip files the sound-effect tests write: WAV headers, ID3 sizes, and a
// 48 kHz stereo float WAV whose every sample comes from a model (both the engine's own), and the
// four-tone model most of them play.
namespace zolv::testing {

inline QByteArray littleEndian(quint32 value, int bytes)
{
    QByteArray out;
    for (int k = 0; k < bytes; ++k)
        out.append(char((value >> (8 * k)) & 0xff));
    return out;
}

// An ID3v2 size: four bytes of seven bits, most significant first.
inline QByteArray synchsafe(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int k = 3; k >= 0; --k) {
        bytes[k] = char(value & 0x7f);
        value >>= 7;
    }
    return bytes;
}

// The engine's own: a WAV header of a format (1: integer PCM, 3: float) claiming dataSize bytes of
// samples, and a 48 kHz stereo float WAV of frames frames whose interleaved sample k is sample(k).
using zolv::engine::wavHeader;
using zolv::engine::writeFloatWav;

// Interleaved sample k of four tones at 48 kHz that no lag but the right one lines up, a little
// different on the right.
inline float toneMix(std::int64_t sampleIndex)
{
    const double t = double(sampleIndex / 2) / 48000.0;
    const double right = (sampleIndex % 2) ? 0.8 : 1.0;
    double value = 0.0;
    int n = 0;
    for (double hz : {220.0, 347.0, 563.0, 911.0})
        value += std::sin(2.0 * std::numbers::pi * hz * t + n++ * (1.0 + right));
    return float(0.11 * right * value);
}

inline QByteArray readFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeFileBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace zolv::testing
