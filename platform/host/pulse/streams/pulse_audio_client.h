#pragma once

#include "platform/host/audio/interfaces/audio_stream.h"
#include "platform/host/pulse/streams/pulse_stream.h"

#include <memory>

namespace zolv::platform::host {

// Stream times and periods of the audio client interface count 100 ns units.
inline constexpr std::int64_t k100nsPerSecond = 10000000;

// The audio client of one sound server device: its mix format is the device's own (32-bit float, or
// 16-bit integer where the device runs 16 bits) at the device's rate, in shared mode only. Its
// shared periods run from 2 ms to the default period in steps of 1 ms (the server sets its device's
// latency by what its streams ask for); a stream opened without a period runs the default one.
// Exclusive mode has no counterpart on the server and is refused so that the caller's
// own shared fallback runs (see isFormatSupportedExclusive and initialize). A stream initialized
// with AUDCLNT_STREAMFLAGS_LOOPBACK on a render endpoint records what the sink plays (its monitor
// source); with AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM any 32-bit float or 16-bit integer format is
// taken and the server converts.
//
// Thread use: the thread that activated it; the render, capture and clock services it hands out
// belong to the same thread.
class PulseAudioClient final : public AudioClient
{
public:
    PulseAudioClient(std::shared_ptr<PulseConnection> connection, PulseDevice device, std::int64_t period100ns,
                     const Clock &clock);
    ~PulseAudioClient() override;

    HRESULT mixFormat(WaveFormatPtr &format) override;
    HRESULT devicePeriod(std::int64_t &default100ns, std::int64_t &minimum100ns) override;
    HRESULT isFormatSupportedExclusive(const WAVEFORMATEX *format) override;
    HRESULT initialize(ShareMode mode, std::uint32_t streamFlags, std::int64_t buffer100ns,
                       std::int64_t period100ns, const WAVEFORMATEX *format) override;
    HRESULT queryClient3() override;
    HRESULT sharedEnginePeriod(const WAVEFORMATEX *format, std::uint32_t &defaultPeriod,
                               std::uint32_t &fundamentalPeriod, std::uint32_t &minPeriod,
                               std::uint32_t &maxPeriod) override;
    HRESULT initializeSharedStream(std::uint32_t streamFlags, std::uint32_t periodFrames,
                                   const WAVEFORMATEX *format) override;
    HRESULT currentSharedEnginePeriod(WaveFormatPtr &format, std::uint32_t &periodFrames) override;
    HRESULT setEventHandle(Event &event) override;
    HRESULT bufferSize(std::uint32_t &frames) override;
    HRESULT streamLatency(std::int64_t &latency100ns) override;
    bool runningLatency(std::int64_t &latency100ns) const override;
    std::uint64_t playbackGaps() const override;
    std::uint32_t takeLongestRequestDelay() override;
    bool positionSettling() const override;
    double playedFramesPerSecond() const override;
    WaitHandle *periodTimer() override;
    WaitHandle *serveOnCallingThread() override;
    std::uint32_t wakeSlackFrames() const override;
    std::int64_t firstPacketWait100ns() const override;
    HRESULT currentPadding(std::uint32_t &frames) override;
    HRESULT start() override;
    HRESULT stop() override;
    HRESULT reset() override;
    HRESULT renderClient(std::unique_ptr<RenderClient> &client) override;
    HRESULT captureClient(std::unique_ptr<CaptureClient> &client) override;
    HRESULT clock(std::unique_ptr<AudioClock> &clock) override;

    // The shared periods offered, in frames at the device's rate: the default (and longest), the
    // step between periods and the shortest.
    std::uint32_t defaultPeriodFrames() const;
    std::uint32_t fundamentalPeriodFrames() const;
    std::uint32_t minimumPeriodFrames() const;
    // Playback: the times released frames woke the sound library's thread (see PulseStream::queue).
    std::uint64_t releaseWakes() const { return m_stream ? m_stream->releaseWakes() : 0; }

private:
    // Whether `format` is the device's mix format (tag form aside).
    bool isMixFormat(const WAVEFORMATEX &format) const;
    HRESULT open(const WAVEFORMATEX *format, std::uint32_t periodFrames, bool convert = false);
    // Moves the client onto the sink's monitor, for a loopback stream.
    HRESULT recordMonitor();
    // S_OK once a stream is open and alive.
    HRESULT initialized() const;

    std::shared_ptr<PulseStream> m_stream;
    std::int64_t m_period100ns; // the default period
    const Clock &m_clock;
};

// What the server converts from and to: 32-bit float or 16-bit integer samples, 1 to 8 channels,
// 8 to 384 kHz.
bool isConvertibleFormat(const WAVEFORMATEX &format);

} // namespace zolv::platform::host
