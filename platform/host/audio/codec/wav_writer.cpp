/*
 * Streams float frames to disk behind a fixed-size header that is written twice. The constructor
 * writes it with a frame count of zero to reserve its place, each write appends samples and adds
 * to the count, and closing seeks back to overwrite it with the final sizes.
 */
#include "platform/host/audio/codec/wav_writer.h"

#include "platform/host/audio/codec/wav_format.h"

#include <QtEndian>

#include <cstring>

namespace zolv::platform::host {

namespace {

constexpr std::uint32_t kHeaderBytes = 44;

} // namespace

WavWriter::WavWriter(const QString &path, std::uint32_t rate, std::uint16_t channels)
    : m_file(path)
    , m_rate(rate)
    , m_channels(channels)
{
    if (m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        writeHeader();
}

WavWriter::~WavWriter()
{
    close();
}

void WavWriter::write(const float *samples, std::uint64_t frames)
{
    if (!m_file.isOpen() || frames == 0)
        return;
    const std::uint64_t bytes = frames * m_channels * sizeof(float);
    m_file.write(reinterpret_cast<const char *>(samples), qint64(bytes));
    m_frames += frames;
}

void WavWriter::close()
{
    // Makes a second call harmless, as when the destructor runs after an explicit close, and
    // covers a file that never opened.
    if (!m_file.isOpen())
        return;
    m_file.seek(0);
    writeHeader();
    m_file.close();
}

void WavWriter::writeHeader()
{
    const std::uint32_t dataBytes = std::uint32_t(m_frames * m_channels * sizeof(float));
    const std::uint16_t blockAlign = std::uint16_t(m_channels * sizeof(float));
    char header[kHeaderBytes];
    const auto put32 = [&header](int at, std::uint32_t value) { qToLittleEndian(value, header + at); };
    const auto put16 = [&header](int at, std::uint16_t value) { qToLittleEndian(value, header + at); };
    std::memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own 8-byte tag and size field: 480 stereo frames make 3840 data
    // bytes, so 3876 is stored here.
    put32(4, kHeaderBytes - 8 + dataBytes);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, wav::kFloatTag);
    put16(22, m_channels);
    put32(24, m_rate);
    put32(28, m_rate * blockAlign);
    put16(32, blockAlign);
    put16(34, 32);
    std::memcpy(header + 36, "data", 4);
    put32(40, dataBytes);
    m_file.write(header, kHeaderBytes);
}

} // namespace zolv::platform::host
