#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

// Byte-level helpers for the clip files the sound-effect tests write: WAV headers, ID3 sizes, and a
// 48 kHz stereo float WAV whose every sample comes from a model, and the four-tone model most of
// them play.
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

// A WAV header of the given format (1: integer PCM, 3: float) claiming dataSize bytes of samples.
inline QByteArray wavHeader(quint16 format, quint32 rate, quint16 channels, quint16 bits, quint32 dataSize)
{
    const quint32 frameBytes = quint32(channels) * bits / 8;
    QByteArray header("RIFF");
    header += littleEndian(dataSize > 0xffffffffu - 36 ? 0xffffffffu : 36 + dataSize, 4);
    header += "WAVEfmt ";
    header += littleEndian(16, 4) + littleEndian(format, 2) + littleEndian(channels, 2) + littleEndian(rate, 4)
        + littleEndian(rate * frameBytes, 4) + littleEndian(frameBytes, 2) + littleEndian(bits, 2);
    header += "data" + littleEndian(dataSize, 4);
    return header;
}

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

// A 48 kHz stereo float WAV of frames frames whose interleaved sample k is sample(k).
inline bool writeFloatWav(const QString &path, std::int64_t frames, const std::function<float(std::int64_t)> &sample)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(wavHeader(3, 48000, 2, 32, quint32(frames * 8)));
    std::vector<float> chunk;
    for (std::int64_t start = 0; start < frames * 2; start += 65536) {
        const std::int64_t count = std::min<std::int64_t>(65536, frames * 2 - start);
        chunk.resize(std::size_t(count));
        for (std::int64_t k = 0; k < count; ++k)
            chunk[std::size_t(k)] = sample(start + k);
        file.write(reinterpret_cast<const char *>(chunk.data()), qint64(count * 4));
    }
    return file.error() == QFile::NoError;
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
