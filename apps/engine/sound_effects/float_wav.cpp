/*
 * Builds WAV headers byte by byte and writes generated stereo float clips through one reused
 * block, so that memory use stays bounded for long clips.
 */
#include "apps/engine/sound_effects/float_wav.h"

#include <QFile>

#include <algorithm>
#include <vector>

namespace zolv::engine {

namespace {

// Lowest byte first on any host: 48000 in four bytes becomes 80 BB 00 00.
void appendWavLittleEndian(QByteArray &out, quint32 value, int bytes)
{
    for (int k = 0; k < bytes; ++k)
        out.append(char((value >> (8 * k)) & 0xff));
}

constexpr std::int64_t kWavChunkSamples = 65536;

} // namespace

QByteArray wavHeader(quint16 format, quint32 rate, quint16 channels, quint16 bits, quint32 dataSize)
{
    const quint32 frameBytes = quint32(channels) * bits / 8;
    QByteArray header("RIFF");
    // The RIFF size leaves out the first 8 bytes, so the 44 header bytes count as 36; the test
    // comes before the sum, which could otherwise wrap.
    appendWavLittleEndian(header, dataSize > 0xffffffffu - 36 ? 0xffffffffu : 36 + dataSize, 4);
    header += "WAVEfmt ";
    appendWavLittleEndian(header, 16, 4);
    appendWavLittleEndian(header, format, 2);
    appendWavLittleEndian(header, channels, 2);
    appendWavLittleEndian(header, rate, 4);
    appendWavLittleEndian(header, rate * frameBytes, 4);
    appendWavLittleEndian(header, frameBytes, 2);
    appendWavLittleEndian(header, bits, 2);
    header += "data";
    appendWavLittleEndian(header, dataSize, 4);
    return header;
}

bool writeFloatWav(const QString &path, std::int64_t frames, const std::function<float(std::int64_t)> &sample)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray header = wavHeader(3, 48000, 2, 32, quint32(frames * 8));
    if (file.write(header) != header.size())
        return false;
    std::vector<float> chunk;
    // 40000 frames are 80000 samples, written as blocks of 65536 and 14464.
    for (std::int64_t start = 0; start < frames * 2; start += kWavChunkSamples) {
        const std::int64_t count = std::min<std::int64_t>(kWavChunkSamples, frames * 2 - start);
        chunk.resize(std::size_t(count));
        for (std::int64_t k = 0; k < count; ++k)
            chunk[std::size_t(k)] = sample(start + k);
        if (file.write(reinterpret_cast<const char *>(chunk.data()), qint64(count * 4)) != qint64(count * 4))
            return false;
    }
    // Buffered bytes may reach the disk only here, so a full disk can first show in the flush.
    return file.flush() && file.error() == QFile::NoError;
}

} // namespace zolv::engine
