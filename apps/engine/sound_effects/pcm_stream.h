#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace zolv::engine {

// Streams a range of a spool file into a 1 MiB ring on a writer thread of its own; the reading side
// only copies out of the ring, with no lock and no system call.
class PcmStream
{
public:
    static constexpr std::uint64_t kRingBytes = 1048576;
    static constexpr std::uint64_t kChunkBytes = 32768;

    // Filled by the writer, emptied by the reading side; each position has one writer.
    struct Buffer
    {
        std::array<char, kRingBytes> ring{};
        std::atomic<std::uint64_t> written{0};
        std::atomic<std::uint64_t> read{0};
        std::atomic<bool> ended{false};
        std::atomic<bool> failed{false};
        QString error; // set before failed, read only once failed is seen
    };

    // Starts the writer thread.
    PcmStream();
    PcmStream(const PcmStream &) = delete;
    PcmStream &operator=(const PcmStream &) = delete;
    // Stops and joins the writer thread.
    ~PcmStream();

    // Starts streaming frames from startFrame to endFrame (-1: the end of the file) into a new buffer.
    void open(const QString &path, std::int64_t startFrame, std::int64_t endFrame, bool loop);
    bool canRead(std::uint32_t frames) const;
    // Copies what is there up to frames, zeros past an ended range; false when the buffer failed or
    // the frames have not arrived yet.
    bool read(float *destination, std::uint32_t frames);

private:
    void writerLoop();

    std::shared_ptr<Buffer> m_current;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    QString m_requestPath;
    std::int64_t m_requestSeekFrame = 0;
    std::shared_ptr<Buffer> m_requestBuffer;
    std::int64_t m_requestLoopStart = 0;
    std::int64_t m_requestEndFrame = -1;
    bool m_requestLoop = false;
    bool m_requestPending = false;
    bool m_stop = false;
    std::thread m_writer;
};

} // namespace zolv::engine
