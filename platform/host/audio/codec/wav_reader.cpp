/*
 * Reads the whole file into memory, walks its RIFF chunks to find the format and the sample bytes,
 * then converts those bytes to floats. The chunk walk only gathers values; they are checked
 * together afterwards, so "fmt " and "data" may come in either order. The result is written only
 * after every check has passed, so a failed load leaves it as it was.
 */
#include "platform/host/audio/codec/wav_reader.h"

#include "platform/host/audio/codec/sample_codec.h"
#include "platform/host/audio/codec/wav_format.h"

#include <QFile>
#include <QtEndian>

#include <cstring>

namespace zolv::platform::host {

namespace {

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

bool WavSamples::load(const QString &path, WavSamples &result, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("cannot open WAV file %1").arg(path));
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 12 || std::memcmp(bytes.constData(), "RIFF", 4) != 0
        || std::memcmp(bytes.constData() + 8, "WAVE", 4) != 0)
        return fail(error, QStringLiteral("not a WAV file: %1").arg(path));

    std::uint16_t tag = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const char *data = nullptr;
    std::uint32_t dataBytes = 0;
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const char *chunk = bytes.constData() + at;
        const std::uint32_t size = qFromLittleEndian<std::uint32_t>(chunk + 4);
        const qsizetype available = bytes.size() - at - 8;
        // A chunk may declare more bytes than the file holds; the clamp keeps later reads inside
        // the buffer, so a cut-off recording still yields the samples present.
        const std::uint32_t usable = std::uint32_t(std::min<qsizetype>(size, available));
        if (std::memcmp(chunk, "fmt ", 4) == 0 && usable >= 16) {
            tag = qFromLittleEndian<std::uint16_t>(chunk + 8);
            channels = qFromLittleEndian<std::uint16_t>(chunk + 10);
            rate = qFromLittleEndian<std::uint32_t>(chunk + 12);
            bits = qFromLittleEndian<std::uint16_t>(chunk + 22);
            // The sub-format starts 24 bytes into the chunk body, so reading its two bytes takes
            // at least 26.
            if (tag == wav::kExtensibleTag && usable >= 26)
                tag = qFromLittleEndian<std::uint16_t>(chunk + 32); // first bytes of the sub-format
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            dataBytes = usable;
        }
        // Chunks are padded to an even length: a size of 5 advances 8 + 5 + 1 = 14 bytes.
        at += 8 + qsizetype(size) + (size & 1);
    }
    const bool isFloat = tag == wav::kFloatTag && bits == 32;
    // Requiring nonzero bits and channels here also keeps the divisions below from dividing by
    // zero.
    if (!(isFloat || (tag == wav::kPcmTag && bits % 8 == 0 && bits >= 8 && bits <= 32)) || channels == 0 || rate == 0
        || !data)
        return fail(error, QStringLiteral("unsupported WAV format in %1").arg(path));

    const std::uint32_t sampleBytes = bits / 8;
    // Drops a trailing partial frame: 11 bytes of 16-bit stereo give 5 samples, then 2 frames, so
    // 4 samples.
    const std::size_t count = dataBytes / sampleBytes / channels * channels;
    result.rate = rate;
    result.channels = channels;
    result.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        result.samples[i] = sampleBytes == 1 // 8-bit WAV is unsigned
            ? float((int(std::uint8_t(data[i])) - 128) / 128.0)
            : decodeSample(reinterpret_cast<const std::uint8_t *>(data) + i * sampleBytes, sampleBytes, isFloat);
    return true;
}

} // namespace zolv::platform::host
