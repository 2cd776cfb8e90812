#pragma once

#include "core/audio/engine/stream_devices/capture_device.h"
#include "core/audio/engine/stream_devices/output_device.h"

#include <QAudioFormat>
#include <QAudioSink>
#include <QAudioSource>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zolv::engine {

// The Runtime's Qt Multimedia fallback path, for audio that runs without the native engine: the
// capture slot and the two playback slots (monitor, live) holding the Qt stream devices, the stop
// flag the outputs watch (set: they play silence and drop what they hold), the Qt streams on them,
// and the 3 ms precise timer whose pass (`Runtime::processQtAudioPath`) moves one tick of audio.
// The pass's scratch blocks are made here once, so a pass allocates nothing.
//
// Thread use: the Runtime's main thread; Qt's streams read and write the devices on theirs.
class QtAudioPath
{
public:
    static constexpr int kPassIntervalMs = 3;
    static constexpr std::uint64_t kChunkFrames = 1024;
    static constexpr int kChunksPerPass = 16;
    // Without a capture the pass keeps the monitor output at least this many frames ahead of its
    // reader, and a whole buffer of the sink that reads it more.
    static constexpr std::uint64_t kPlaybackLeadFrames = 2048;

    // The pass the timer runs; set once by the Runtime.
    explicit QtAudioPath(std::function<void()> pass = {});
    ~QtAudioPath();
    QtAudioPath(const QtAudioPath &) = delete;
    QtAudioPath &operator=(const QtAudioPath &) = delete;

    // Stereo, 32-bit float samples, 48000 Hz: the path's format unless changed.
    static QAudioFormat standardFormat();

    Capture *capture() const { return m_capture.get(); }
    Output *monitorOutput() const { return m_monitor.get(); }
    Output *liveOutput() const { return m_live.get(); }
    // Each deletes the device that held the slot; a device in a slot starts the pass timer.
    void moveCapture(std::unique_ptr<Capture> device);
    void moveMonitorOutput(std::unique_ptr<Output> device);
    void moveLiveOutput(std::unique_ptr<Output> device);
    // Qt's streams on the devices (any may be null), stopped and deleted by release.
    void holdStreams(std::unique_ptr<QAudioSource> source, std::unique_ptr<QAudioSink> monitor,
                     std::unique_ptr<QAudioSink> live);
    bool holdsDevices() const { return m_capture || m_monitor || m_live; }
    // The frames the pass keeps queued in the output that paces it (the monitor's, else the live's).
    std::uint64_t playbackLeadFrames() const;

    // The chosen outputs drop what they hold at their next read (the emergency mute's flush).
    void requestFlush(bool monitor, bool live);
    // Stops the streams and the timer, then deletes the streams and the devices.
    void release();

    QAudioFormat format = standardFormat();
    std::atomic<bool> outputStop{true};

    // One chunk's blocks (interleaved stereo), used by the pass only.
    struct Blocks {
        std::vector<float> mic, music, system, effectsMonitor, effectsLive, effectsReturn;
        std::vector<float> monitor, live, derived, dry;
    };
    Blocks &blocks() { return m_blocks; }
    const QTimer &timer() const { return m_timer; }

private:
    void startTimer();

    std::unique_ptr<Capture> m_capture;
    std::unique_ptr<Output> m_monitor;
    std::unique_ptr<Output> m_live;
    std::unique_ptr<QAudioSource> m_source;
    std::unique_ptr<QAudioSink> m_monitorSink;
    std::unique_ptr<QAudioSink> m_liveSink;
    QTimer m_timer;
    Blocks m_blocks;
};

} // namespace zolv::engine
