/*
 * Streams a range of a raw float file through a ring buffer, filled by a writer thread and drained
 * by the caller without a lock. Opening hands the writer a request under the mutex, with a fresh
 * buffer; the writer seeks and then tops up the ring in chunks. Each side advances just its own
 * counter, with a release store that the other side loads with acquire. The end of the range and
 * failures are flags on the buffer, which stop further filling.
 */
#include "apps/engine/sound_effects/pcm_stream.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace zolv::engine {

namespace {

constexpr std::int64_t kFrameBytes = 8;
// The writer tops up once a chunk fits.
constexpr std::uint64_t kTopUpLevel = PcmStream::kRingBytes - PcmStream::kChunkBytes;

// Both counters only grow and are reduced modulo the ring size at the copy, so their difference is
// the fill even after wrapping.
std::uint64_t available(const PcmStream::Buffer &buffer)
{
    return buffer.written.load(std::memory_order_acquire) - buffer.read.load(std::memory_order_acquire);
}

void fail(PcmStream::Buffer &buffer, const QString &error)
{
    // Set before the flag, so that whoever sees failed also sees the finished text.
    buffer.error = error;
    buffer.failed.exchange(true, std::memory_order_acq_rel);
}

bool wantsData(const std::shared_ptr<PcmStream::Buffer> &buffer)
{
    return buffer && !buffer->ended.load(std::memory_order_acquire) && !buffer->failed.load(std::memory_order_acquire)
        && available(*buffer) <= kTopUpLevel;
}

} // namespace

PcmStream::PcmStream()
    : m_writer([this] { writerLoop(); })
{
}

PcmStream::~PcmStream()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_writer.join();
}

// A new buffer for each request lets the writer finish an old chunk without touching the new
// stream. m_current changes outside the mutex, so open must not overlap canRead or read.
void PcmStream::open(const QString &path, std::int64_t startFrame, std::int64_t endFrame, bool loop)
{
    auto buffer = std::make_shared<Buffer>();
    {
        std::lock_guard lock(m_mutex);
        m_requestPath = path;
        m_requestSeekFrame = startFrame;
        m_requestBuffer = buffer;
        m_requestLoopStart = startFrame;
        m_requestEndFrame = endFrame;
        m_requestLoop = loop;
        m_requestPending = true;
    }
    m_current = buffer;
    m_wake.notify_all();
}

bool PcmStream::canRead(std::uint32_t frames) const
{
    const Buffer *buffer = m_current.get();
    if (!buffer || buffer->failed.load(std::memory_order_acquire))
        return false;
    // After the end any count is readable, since read fills the rest with silence.
    if (available(*buffer) < std::uint64_t(frames) * kFrameBytes)
        return buffer->ended.load(std::memory_order_acquire);
    return true;
}

// Too little data before the end takes nothing and returns false. After the end the rest is
// zeroed: 512 frames want 4096 bytes, so with 1600 left, 1600 are copied and 2496 cleared.
bool PcmStream::read(float *destination, std::uint32_t frames)
{
    Buffer *buffer = m_current.get();
    if (!buffer || buffer->failed.load(std::memory_order_acquire))
        return false;
    const std::uint64_t wanted = std::uint64_t(frames) * kFrameBytes;
    // ended is read before the count, so that bytes written before the end are all seen.
    const bool ended = buffer->ended.load(std::memory_order_acquire);
    const std::uint64_t have = available(*buffer);
    if (have < wanted && !ended)
        return false;
    const std::uint64_t taken = std::min(have, wanted);
    const std::uint64_t readPosition = buffer->read.load(std::memory_order_relaxed);
    const std::uint64_t offset = readPosition % kRingBytes;
    // Data running past the ring's end continues at its start; without a wrap the second copy has
    // length 0.
    const std::uint64_t first = std::min(taken, kRingBytes - offset);
    char *target = reinterpret_cast<char *>(destination);
    std::memcpy(target, buffer->ring.data() + offset, first);
    std::memcpy(target + first, buffer->ring.data(), taken - first);
    // Stored after the copies, as it lets the writer overwrite these bytes.
    buffer->read.store(readPosition + taken, std::memory_order_release);
    std::memset(target + taken, 0, wanted - taken);
    return true;
}

void PcmStream::writerLoop()
{
    QFile file;
    std::shared_ptr<Buffer> buffer;
    std::int64_t loopStart = 0;
    std::int64_t endFrame = -1;
    bool loop = false;
    std::vector<char> scratch(kChunkBytes);
    for (;;) {
        std::unique_lock lock(m_mutex);
        // Reading does not wake the writer, so this timeout is what makes it notice freed space.
        if (!m_requestPending && !m_stop && !wantsData(buffer))
            m_wake.wait_for(lock, std::chrono::milliseconds(10));
        if (m_stop)
            return;
        if (m_requestPending) {
            const QString path = m_requestPath;
            const std::int64_t seekFrame = m_requestSeekFrame;
            buffer = m_requestBuffer;
            loopStart = m_requestLoopStart;
            endFrame = m_requestEndFrame;
            loop = m_requestLoop;
            m_requestPending = false;
            // File work runs without the mutex, so that open does not wait for the disk.
            lock.unlock();
            file.close();
            if (buffer) {
                file.setFileName(path);
                if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !file.seek(seekFrame * kFrameBytes))
                    fail(*buffer, file.errorString());
            }
        } else {
            lock.unlock();
        }
        if (!wantsData(buffer))
            continue;

        std::int64_t chunk = std::int64_t(kChunkBytes);
        if (endFrame >= 0) {
            const std::int64_t endByte = endFrame * kFrameBytes;
            if (file.pos() >= endByte) {
                if (!loop) {
                    buffer->ended.exchange(true, std::memory_order_acq_rel);
                    continue;
                }
                if (!file.seek(loopStart * kFrameBytes)) {
                    fail(*buffer, file.errorString());
                    continue;
                }
            }
            // Chunks stop at the range's end: looping frames 100 to 300 reads bytes 800 up to
            // 2400, then seeks back to 800.
            chunk = std::min(chunk, endByte - std::int64_t(file.pos()));
        }
        const qint64 got = file.read(scratch.data(), chunk);
        if (got < 0) {
            fail(*buffer, file.errorString());
        } else if (got == 0) {
            // A file that ends before the requested range does is a failure, not an early end.
            if (endFrame >= 0 && file.pos() < endFrame * kFrameBytes)
                fail(*buffer, QStringLiteral("音效缓存未到预期末尾便结束"));
            else
                buffer->ended.exchange(true, std::memory_order_acq_rel);
        } else {
            const std::uint64_t writePosition = buffer->written.load(std::memory_order_relaxed);
            const std::uint64_t offset = writePosition % kRingBytes;
            const std::uint64_t first = std::min(std::uint64_t(got), kRingBytes - offset);
            std::memcpy(buffer->ring.data() + offset, scratch.data(), first);
            std::memcpy(buffer->ring.data(), scratch.data() + first, std::uint64_t(got) - first);
            buffer->written.store(writePosition + std::uint64_t(got), std::memory_order_release);
        }
    }
}

} // namespace zolv::engine
