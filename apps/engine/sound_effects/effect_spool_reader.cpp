/*
 * Opens a streaming reader over part of a spooled clip, with a process-wide cap on how many exist.
 * Opening checks the range and the file size, takes a slot, starts the stream and waits a bounded
 * time for the first audio. The reader holds the clip, so the clip's file is not deleted before
 * the reader is gone.
 */
#include "apps/engine/sound_effects/effect_spool_reader.h"

#include "apps/engine/sound_effects/effect_spool.h"
#include "apps/engine/sound_effects/pcm_stream.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>

namespace zolv::engine {

namespace {

std::atomic<int> g_readerCount{0};

constexpr std::int64_t kPrefillFrames = 16384;
constexpr qint64 kPrefillLimitMs = 249;

class Reader final : public EffectStreamReader
{
public:
    explicit Reader(std::shared_ptr<EffectDiskPcm> pcm)
        : m_pcm(std::move(pcm))
        , m_stream(std::make_unique<PcmStream>())
    {
    }
    ~Reader() override
    {
        // The stream goes first, so that its writer thread has ended and closed the file before
        // the clip, perhaps with its last holder here, deletes it.
        m_stream.reset();
        g_readerCount.fetch_sub(1);
        m_pcm.reset();
    }

    // One short read fails the reader for good: later reads return false even if the data arrives.
    bool read(float *block, std::uint32_t frames) override
    {
        if (!m_failed.load(std::memory_order_relaxed) && m_stream->canRead(frames) && m_stream->read(block, frames))
            return true;
        m_failed.store(true, std::memory_order_relaxed);
        return false;
    }
    bool canRead(std::uint32_t frames) const override
    {
        return !m_failed.load(std::memory_order_relaxed) && m_stream->canRead(frames);
    }
    std::int64_t totalSamples() const override { return m_pcm->frames * 2; }
    bool failed() const override { return m_failed.load(std::memory_order_relaxed); }

    PcmStream &stream() { return *m_stream; }

private:
    std::shared_ptr<EffectDiskPcm> m_pcm;
    std::unique_ptr<PcmStream> m_stream;
    std::atomic<bool> m_failed{false};
};

bool takeReaderSlot()
{
    int count = g_readerCount.load();
    while (count < kEffectStreamReaderLimit) {
        if (g_readerCount.compare_exchange_weak(count, count + 1))
            return true;
    }
    return false;
}

} // namespace

std::shared_ptr<EffectStreamReader> openEffectStreamReader(const std::shared_ptr<EffectDiskPcm> &pcm,
                                                          std::int64_t startSample, std::int64_t endSample, bool loop,
                                                          QString &error)
{
    const QString rangeError = QStringLiteral("音效磁盘缓存区间或完整性无效，请重新准备");
    // Positions count samples, two a frame, while the file holds 8 bytes a frame: a clip of 48000
    // frames allows endSample up to 96000 and must be 384000 bytes long.
    if (!pcm || startSample < 0 || startSample % 2 != 0 || endSample <= startSample || endSample % 2 != 0
        || endSample > pcm->frames * 2 || QFileInfo(pcm->path).size() != pcm->frames * 8) {
        error = rangeError;
        return nullptr;
    }
    if (!takeReaderSlot()) {
        error = QStringLiteral("8 个音效读取器正在使用，请停止音效后重试");
        return nullptr;
    }
    std::shared_ptr<Reader> reader;
    try {
        reader = std::make_shared<Reader>(pcm);
    } catch (const std::bad_alloc &) {
    } catch (const std::system_error &) {
    }
    if (!reader) {
        // A reader that was never built runs no destructor, so the slot is returned by hand.
        g_readerCount.fetch_sub(1);
        error = QStringLiteral("音效读取器无法分配，未开始播放");
        return nullptr;
    }
    reader->stream().open(pcm->path, startSample / 2, endSample / 2, loop);
    // A one-shot range of 1000 frames waits for 1000; a loop waits for all 16384, about 341 ms of
    // sound, as the writer starts over at the range's end.
    const std::int64_t target = loop ? kPrefillFrames : std::min(kPrefillFrames, (endSample - startSample) / 2);
    QElapsedTimer clock;
    clock.start();
    while (!(reader->canRead(std::uint32_t(target))) && clock.elapsed() <= kPrefillLimitMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!reader->canRead(std::uint32_t(target))) {
        reader.reset();
        error = QStringLiteral("音效磁盘缓存未能及时预读，本次未播放，请重试");
        return nullptr;
    }
    return reader;
}

int effectStreamReaderCount()
{
    return g_readerCount.load();
}

} // namespace zolv::engine
