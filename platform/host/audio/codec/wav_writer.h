#pragma once

#include <QFile>
#include <QString>

#include <cstdint>

namespace zolv::platform::host {

// Writes interleaved 32-bit float samples to a WAV file, so that a person can listen to what a
// simulated endpoint played. The header's sizes are brought up to date on close.
//
// Thread use: one thread at a time (the simulated world calls it under its lock).
class WavWriter
{
public:
    WavWriter(const QString &path, std::uint32_t rate, std::uint16_t channels);
    ~WavWriter();
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;

    bool isOpen() const { return m_file.isOpen(); }
    void write(const float *samples, std::uint64_t frames);
    void close();

private:
    void writeHeader();

    QFile m_file;
    std::uint32_t m_rate;
    std::uint16_t m_channels;
    std::uint64_t m_frames = 0;
};

} // namespace zolv::platform::host
