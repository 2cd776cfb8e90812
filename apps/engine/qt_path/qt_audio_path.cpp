/*
 * Owns the devices, Qt streams and pass timer of the Qt audio path. Moving a device into a slot
 * starts the timer, whose timeout runs the pass given at construction. The streams are handed over
 * separately, and release takes everything down in dependency order.
 */
#include "apps/engine/qt_path/qt_audio_path.h"

#include <algorithm>

namespace zolv::engine {

QtAudioPath::QtAudioPath(std::function<void()> pass)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kPassIntervalMs);
    if (pass)
        QObject::connect(&m_timer, &QTimer::timeout, std::move(pass));
    // Each block gets 2 * 1024 = 2048 floats, one stereo chunk, already zeroed.
    for (std::vector<float> *block : {&m_blocks.mic, &m_blocks.music, &m_blocks.system, &m_blocks.effectsMonitor,
                                      &m_blocks.effectsLive, &m_blocks.effectsReturn, &m_blocks.monitor, &m_blocks.live,
                                      &m_blocks.derived, &m_blocks.dry})
        block->assign(2 * kChunkFrames, 0.0f);
}

QtAudioPath::~QtAudioPath()
{
    release();
}

QAudioFormat QtAudioPath::standardFormat()
{
    QAudioFormat format;
    format.setSampleRate(48000);
    format.setChannelCount(2);
    format.setSampleFormat(QAudioFormat::Float);
    return format;
}

void QtAudioPath::startTimer()
{
    if (!m_timer.isActive())
        m_timer.start();
}

void QtAudioPath::moveCapture(std::unique_ptr<Capture> device)
{
    m_capture = std::move(device);
    startTimer();
}

void QtAudioPath::moveMonitorOutput(std::unique_ptr<Output> device)
{
    m_monitor = std::move(device);
    startTimer();
}

void QtAudioPath::moveLiveOutput(std::unique_ptr<Output> device)
{
    m_live = std::move(device);
    startTimer();
}

void QtAudioPath::holdStreams(std::unique_ptr<QAudioSource> source, std::unique_ptr<QAudioSink> monitor,
                              std::unique_ptr<QAudioSink> live)
{
    m_source = std::move(source);
    m_monitorSink = std::move(monitor);
    m_liveSink = std::move(live);
}

std::uint64_t QtAudioPath::playbackLeadFrames() const
{
    const QAudioSink *sink = m_monitor ? m_monitorSink.get() : m_liveSink.get();
    const int bytesPerFrame = sink ? sink->format().bytesPerFrame() : 0;
    // With 8-byte stereo float frames, a 19200-byte buffer gives 2400 + 1024 = 3424 frames. A
    // 4800-byte buffer gives 1624, so the minimum of 2048 applies. Without a usable sink the
    // minimum is returned as well.
    if (bytesPerFrame <= 0 || sink->bufferSize() <= 0)
        return kPlaybackLeadFrames;
    // The sink asks for up to its whole buffer at once: that much and a chunk stay queued.
    return std::max(kPlaybackLeadFrames, std::uint64_t(sink->bufferSize() / bytesPerFrame) + kChunkFrames);
}

void QtAudioPath::requestFlush(bool monitor, bool live)
{
    // Only sets a flag, so the queued audio is not touched from this thread.
    if (monitor && m_monitor)
        m_monitor->resetPending.store(true, std::memory_order_release);
    if (live && m_live)
        m_live->resetPending.store(true, std::memory_order_release);
}

void QtAudioPath::release()
{
    // Null pointers are skipped and reset leaves them null, so release can run again, as it does
    // in the destructor after an explicit call.
    m_timer.stop();
    // The streams stop reading and writing before the devices they use go.
    for (QAudioSink *sink : {m_monitorSink.get(), m_liveSink.get()})
        if (sink)
            sink->stop();
    if (m_source)
        m_source->stop();
    m_monitorSink.reset();
    m_liveSink.reset();
    m_source.reset();
    m_capture.reset();
    m_monitor.reset();
    m_live.reset();
}

} // namespace zolv::engine
