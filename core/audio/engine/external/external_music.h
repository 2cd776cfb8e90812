#pragma once

#include "core/audio/engine/external/external_capture_facts.h"
#include "core/audio/engine/external/arrival_line.h"
#include "core/audio/engine/rings/ring_buffer_stereo.h"
#include "core/audio/engine/rings/sinc_resampler.h"
#include "platform/adapters/loopback_capture.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zolv::platform {
class OriginalRouteWatchRegistry;
}

namespace zolv::engine {

// One capture of an application's or the system's playback turned into a source of the mix: it
// checks the descriptor the user interface sends, builds the capture target, owns the capture,
// buffers what it delivers in its capture ring (the engine's RingBufferStereo, written by
// ringCaptureSink; "accepting" is the source's admission and "epoch" its generation) and, on the
// engine thread, plays it out in blocks of up to 1024 frames with drift steering, fades, a
// crossfade across backlog trims and admission gating.
//
// Thread use: everything on the control thread except render (engine thread). The engine never
// renders a source while start or reset runs: callers detach it from its engine slot first, or start
// one that is not attached yet. The owner frees a source only once the engine no longer holds it.
class ExternalMusic
{
public:
    using CaptureRing = RingBufferStereo;
    using SincResampler = zolv::engine::SincResampler;

    enum PlaybackState : std::int32_t { Stopped = 0, Starting = 1, Buffering = 2, Playing = 3, Error = 4, Ended = 5 };

    static constexpr std::uint64_t kProcessRingFrames = 4800;   // 0.1 s
    static constexpr std::uint64_t kEndpointRingFrames = 9600;  // 0.2 s
    static constexpr std::uint32_t kBridgeFrames = 480;
    static constexpr std::uint32_t kMaximumBlockFrames = 1024;
    static constexpr std::uint64_t kSmallestTargetFrames = 960;
    static constexpr std::uint64_t kLargestPrimeFrames = 1536;
    static constexpr float kFadeStep = 1.0f / 480.0f;
    static constexpr double kLargestDrift = 0.002;
    // The largest rate of a stream against the engine's clock that its speed starts from.
    static constexpr double kLargestStreamSkew = 0.001;
    static constexpr std::uint32_t kSampleRate = 48000;

    explicit ExternalMusic(platform::host::Services &services = platform::host::realServices(),
                           platform::OriginalRouteWatchRegistry *watches = nullptr);
    ~ExternalMusic();
    ExternalMusic(const ExternalMusic &) = delete;
    ExternalMusic &operator=(const ExternalMusic &) = delete;

    // Validates the descriptor and starts its capture; a refusal changes nothing and leaves its text
    // in `error`. With `awaitAdmission` the ring starts closed and a failed capture start keeps the
    // source selected in error, so its status still names the chosen source.
    bool start(const QJsonObject &descriptor, const QStringList &mixOutputIds, QString &error, bool awaitAdmission,
               const std::u16string &routeEndpointId, bool holdRoute);
    // Stops the capture and forgets the source; the target stays.
    void reset();
    // Fills `output` (n interleaved stereo frames) with the next block; silence while it cannot play.
    void render(float *output, std::uint32_t frames);
    QJsonObject status() const;

    // Everything status() is made from, read in one pass.
    struct StatusReadings {
        std::int32_t captureState = 0;
        std::int32_t hresult = 0;
        bool needsRestart = false;
        bool targetPlaybackAbsent = false;
        std::uint64_t ingressRejectedFrames = 0;
        std::string_view lastIngressFailure;
        std::uint64_t systemSelectionRevision = 0;
        bool systemSelectionReady = false;
        bool processCapture = false;
        bool excludeProcessTree = false;
        bool routeHeld = false;
        bool selected = false;
        bool isolated = false;
        std::int32_t playbackState = Stopped;
        std::uint64_t underruns = 0;
        std::uint64_t steeringTargetFrames = 0;
        QString lastError;
        QJsonObject descriptor;
        // The ring's readings, all zero without a ring.
        bool ring = false;
        std::uint64_t received = 0;
        std::uint64_t nonZero = 0;
        bool admitted = false;
        std::uint32_t blockPeakBits = 0; // the float's bits, read while the peak is shown: equal readings give equal text
        std::uint64_t buffered = 0;
        std::uint64_t capacity = 0;
        std::uint64_t droppedFrames = 0;
        std::uint64_t largestWrite = 0;
        std::uint64_t backlogTrims = 0;
        std::uint64_t backlogDroppedFrames = 0;
        std::uint64_t settleTrims = 0;
        std::uint64_t settleDroppedFrames = 0;

        bool operator==(const StatusReadings &) const = default;
    };
    StatusReadings statusReadings() const;
    // The status object of these readings: status() is statusOf(statusReadings()).
    static QJsonObject statusOf(const StatusReadings &readings);

    // status()'s capture facts alone.
    ExternalCaptureFacts captureFacts() const;

    bool captureHealthy() const;
    float channelPeak(std::uint32_t channel) const;
    std::uint32_t processPid() const;
    // Whether this running source already covers what the candidate descriptor would capture.
    bool overlapsCapture(const QJsonObject &candidate) const;

    // Installs a new target, ring and resampler and selects the source, without starting the
    // capture: start's last step before the capture thread, also used where frames reach the ring by
    // other means (the self-tests).
    void prepareDelivery(const platform::LoopbackCapture::Target &target, const QJsonObject &descriptor,
                         bool awaitAdmission);

    // Admission of the ring by its owner (control thread); withdrawal also forgets the isolation.
    void admit();
    void withdrawAdmission();
    // Asks the renderer to drop everything buffered at its next block (any thread): the source then
    // primes again and fades in from silence, with no bridge from what was heard before.
    void requestReset() { m_resetRequested.store(true, std::memory_order_release); }
    bool resetRequested() const { return m_resetRequested.load(std::memory_order_acquire); }

    platform::LoopbackCapture &capture() { return m_capture; }
    const platform::LoopbackCapture &capture() const { return m_capture; }
    CaptureRing *ring() const { return m_ring.get(); }
    const platform::LoopbackCapture::Target &target() const { return m_target; }
    const QJsonObject &descriptor() const { return m_descriptor; }
    const QString &lastError() const { return m_lastError; }
    bool selected() const { return m_selected; }
    // status()'s "active" and its "captureState" being "capturing", without the rest of the status.
    bool active() const { return m_selected && m_capture.state() != platform::LoopbackCapture::Ended; }
    bool capturing() const { return m_selected && m_capture.state() == platform::LoopbackCapture::Capturing; }
    std::int32_t playbackState() const { return m_playbackState.load(); }
    std::uint64_t underruns() const { return m_underruns.load(); }
    // The renderer's own state: read only while nothing renders the source.
    bool primed() const { return m_primed; }
    float fadeGain() const { return m_fadeGain; }

    // Owned by the application capture and the takeover (their flags live here).
    bool migrationStarted = false;
    bool fastRecoverRecorded = false;
    std::atomic<bool> originalPlaybackIsolated{false};

private:
    // The engine's contract self-tests set the selection directly, without a capture.
    friend class ContractAccess;

    bool buildTarget(const QJsonObject &descriptor, const QStringList &mixOutputIds, QString &error,
                     const std::u16string &routeEndpointId, bool holdRoute,
                     platform::LoopbackCapture::Target &target) const;
    void resetReader();
    void fadeTail(float *output, std::uint32_t from, std::uint32_t to);
    void clearBridgeIfRing();
    static void clearBridge(CaptureRing &ring);
    // Engine thread: skips `frames` of the ring and bridges from the last frame played.
    void skipBridged(CaptureRing &ring, std::uint64_t frames);
    // Engine thread: steps back over the last `frames` played (still in the ring) and bridges.
    void replayBridged(CaptureRing &ring, std::uint64_t frames);

    std::uint64_t m_lastSelectionRevision = 0;
    platform::host::Services &m_services;
    platform::LoopbackCapture m_capture;
    platform::LoopbackCapture::Target m_target;
    std::unique_ptr<CaptureRing> m_ring;
    SincResampler m_resampler;
    QJsonObject m_descriptor;
    QString m_lastError;
    std::atomic<std::int32_t> m_playbackState{Stopped};
    bool m_selected = false;
    bool m_primed = false;
    std::atomic<bool> m_resetRequested{false}; // set by requestReset, consumed by render
    std::atomic<std::uint64_t> m_underruns{0};
    std::array<float, 2> m_lastOutput{0.0f, 0.0f};
    float m_fadeGain = 0.0f;
    // The fill over the time since the last block, from the frames stored since then and when (engine
    // thread; ring.buffered() where the clock has not moved since).
    double averagedFill(const CaptureRing &ring, std::int64_t now, std::uint64_t written) const;
    // The frames captured by `now` less those read, where the device tells when the last stored
    // ones were captured (false where it does not, or a store came while it was read). Frames
    // stored late by a lateness that slides (packets completed from deliveries of another size)
    // swing the ring's fill by milliseconds over seconds, and the speed with it by 100-200 ppm; by
    // when they were captured the fill is the stream's own (engine thread).
    bool capturedFill(const CaptureRing &ring, std::int64_t now, double &fill) const;

    // The ring fill the speed follows, through two smoothing stages (engine thread).
    std::array<double, 2> m_smoothedFill{0.0, 0.0};
    // The fill summed over the blocks since the last prime, until half a second of them (engine
    // thread).
    double m_settleFillSum = 0.0;
    std::uint64_t m_settleFrames = 0;
    std::uint64_t m_settleLowestFill = 0;
    // Over the settle: how far the captured fill stood above the ring's, and over how many of its
    // frames it was known; from the settle on, the speed follows the captured fill less that mean
    // lead where every block of the settle had it (engine thread).
    double m_settleLeadSum = 0.0;
    std::uint64_t m_settleLeadFrames = 0;
    bool m_followsCapturedFill = false;
    double m_capturedFillLead = 0.0;
    // The last steered block: when it was made (0: none since the prime), the frames stored by then
    // and the fill its read left (engine thread).
    std::int64_t m_steeredTicks = 0;
    std::uint64_t m_writtenWhenSteered = 0;
    double m_fillAfterSteered = 0.0;
    std::uint64_t m_steeringTarget = 0; // the fill the speed steers to, learnt since the ring was attached
    std::atomic<std::uint64_t> m_steeringTargetFrames{0}; // the same, for the status
    // The stream's rate against the engine's clock, less 1, from when its frames were captured
    // since the ring was attached (the first settle left out), and the ring's dropped frames when
    // the estimate began (engine thread): the speed starts there instead of finding it through the
    // fill.
    ArrivalLine m_streamClock;
    double m_streamSkew = 0.0;
    std::uint64_t m_droppedWhenEstimated = 0;
    // Until the verdict the speed follows the fill alone and the stream runs at its skew: the fill
    // gains the skew's frames less what the speed took of them. Steered back at the fill's pace,
    // that gain would hold the pitch off by tens of ppm for some twenty seconds (60-90 ppm sharp
    // for a stream 270-600 ppm fast); at the verdict it is allowed for instead (the fill the speed
    // follows is taken that much lower, its smoothing stages too) and let go over a minute. Counted
    // from the settle on while the estimate runs: the frames rendered and the frames the speed took
    // beyond them, and both through the fill's two smoothing stages (engine thread).
    struct VerdictRamp {
        double rendered = 0.0;
        double taken = 0.0;
        std::array<double, 2> renderedSmoothed{0.0, 0.0};
        std::array<double, 2> takenSmoothed{0.0, 0.0};
    } m_verdictRamp;
    double m_fillAllowance = 0.0;
    // Engine thread: the stream's arrivals into m_streamClock and its verdict into m_streamSkew.
    void estimateStreamRate(const CaptureRing &ring);
    // When the ring last ran dry, if it did since it was attached (engine thread).
    bool m_underranBefore = false;
    std::int64_t m_lastUnderrunTicks = 0;
    // The last status made and its readings: taken again while no reading changed.
    struct LastStatus {
        StatusReadings readings;
        QJsonObject object;
    };
    mutable std::optional<LastStatus> m_lastStatus;
};

// Refuses a system descriptor whose device id is not strict Base64 of a usable id, or, unless the
// feedback risk was accepted, one whose device is also an output of the mixes. True for any other
// mode.
bool checkSystemSourceSelection(const QJsonObject &descriptor, const QStringList &mixOutputIds, QString &error);

} // namespace zolv::engine
