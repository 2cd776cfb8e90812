#pragma once

#include "core/audio/engine/block/analyzer_records.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/session/graph/graph_spec.h"

#include <QJsonObject>

#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::session {
class SessionGraph;
}

namespace zolv::engine::selftest {

// The keys of the analyzer probe graph: the tone enters at source 1 into channel 4, whose
// equaliser (node key 8) names the session effect 7; channel 2 holds an equaliser whose own node key
// is 7 and is fed by source 3, which never plays.
inline constexpr std::uint64_t kProbeToneSource = 1;
inline constexpr std::uint64_t kProbeSilentSource = 3;
inline constexpr std::uint64_t kProbeInspectedKey = 7;
inline constexpr std::uint64_t kProbeOtherKey = 8;
inline constexpr std::uint64_t kProbeMixKey = 20;
inline constexpr std::uint32_t kProbeBlockFrames = 1024;

// The probe graph: both equalisers from the effect defaults with their third band moved to 1 kHz at
// +6 dB; with `withMix`, mix 20 (gain 1, no effects) and no sends.
session::GraphSpec analyzerProbeGraph(bool withMix);

// 2048 interleaved stereo frames of a 1 kHz sine of amplitude 0.05 at 48 kHz; the right channel is
// the left negated when `opposite`, else the same.
std::vector<float> probeTone(bool opposite);

// What a spectrum check found in an analyzer snapshot.
struct ProbeSpectrum {
    bool available = false;
    bool identified = false; // "effectId" is "7"
    bool sized = false;      // 96 frequencies, as many input and output levels
    bool peakAtTone = false; // the loudest input bin within 100 Hz of 1 kHz
    bool loudEnough = false; // its input level above -35 dB
    bool boosted = false;    // its output level more than 5 dB above its input
    bool passed() const { return available && identified && sized && peakAtTone && loudEnough && boosted; }
};
ProbeSpectrum readProbeSpectrum(const QJsonObject &snapshot);

// Fresh engine data with the probe graph in its graph table (key 1) and its analyzer thread
// started on an auto-reset wake event; the suite renders and publishes as the engine thread would.
// The analyzer is stopped (flag, signal, join) and the data stopped and freed on every exit.
class AnalyzerProbeRun {
public:
    AnalyzerProbeRun();
    ~AnalyzerProbeRun();
    AnalyzerProbeRun(const AnalyzerProbeRun &) = delete;
    AnalyzerProbeRun &operator=(const AnalyzerProbeRun &) = delete;

    // Builds the graph (false when it cannot be created) and starts the analyzer (false when the
    // event or the thread cannot be made); inspects key 7 first.
    bool createGraph();
    bool startAnalyzer();

    // Renders block `sequence` (1 or 2) of `tone` as source 1 and publishes its capture when it
    // holds 1024 frames and the ring has room; wakes the analyzer in any case. True when published.
    bool publishBlock(const std::vector<float> &tone, std::uint64_t sequence);
    // Polls the snapshot up to 100 times, 5 ms apart, until it is available; the last snapshot.
    QJsonObject pollSnapshot();
    void stopAnalyzer();

    // One render of the tone's first block with the activity byte and flags given; the frames the
    // capture holds, or -1 when the render failed.
    std::int64_t capturedFrames(const std::vector<float> &tone, std::uint8_t activity, std::uint32_t flags);

    bool availableNow() { return audio.analyzerSnapshot().value(QStringLiteral("available")).toBool(); }
    void inspect(std::uint64_t key) { audio.setInspectedEffect(key); }

    std::uint8_t privacy = 0;
    EngineDataPtr data;
    WasapiAudio audio;
    session::SessionGraph *graph = nullptr;
    std::unique_ptr<AnalyzerBlock> capture;
};

} // namespace zolv::engine::selftest
