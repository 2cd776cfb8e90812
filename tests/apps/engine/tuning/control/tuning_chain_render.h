#pragma once

// The models the server test judges its recordings against: a session document's mixes rendered
// offline in the test's own process (a graph of its own, built as the engine builds one, fed by
// the microphone's source alone), loudness read with libebur128, and clicks found against what
// the rendered chain itself can produce.

#include "apps/engine/tuning/analysis/candidate_graph.h"
#include "core/audio/graph/module_building/native_module_builder.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/common/string_hash.h"
#include "fixtures/click_detector.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace zolv::testing::tuning {

inline constexpr unsigned kChainRenderRate = 48000;

// The integrated loudness (LUFS) of the frames `from` to `to` of an interleaved stereo signal;
// -inf when it holds none.
inline double chainRenderLoudness(const std::vector<float> &stereo, std::size_t from, std::size_t to)
{
    to = std::min(to, stereo.size() / 2);
    if (from >= to)
        return -INFINITY;
    ebur128_state *meter = ebur128_init(2, kChainRenderRate, EBUR128_MODE_I);
    if (!meter)
        return -INFINITY;
    ebur128_add_frames_float(meter, stereo.data() + 2 * from, to - from);
    double loudness = -INFINITY;
    ebur128_loudness_global(meter, &loudness);
    ebur128_destroy(&meter);
    return loudness;
}

// The mix `mixId` of the whole session `document` (every channel, send and mix with its gains and
// effects, the output stage included) over `mono` given to both sides of the source `sourceId`,
// the only one that sounds, as interleaved stereo at 48000 Hz. Empty with the reason in `error`
// when the document is refused or a block fails.
inline std::vector<float> renderSessionMix(const QJsonObject &document, const QString &sourceId, const QString &mixId,
                                           const std::vector<float> &mono, QString &error)
{
    QJsonObject normalised = session::defaultSessionDocument();
    session::GraphSpec description;
    session::ModuleRecordTable previous;
    session::ModuleRecordTable created;
    const std::uint64_t block = engine::kCandidateBlockFrames;
    if (!session::normalizeSessionDocument(normalised, document, error) || !session::checkSessionDocument(normalised, description, error)
        || !session::buildNativeEffectModules(normalised, description, previous, created, error,
                                              zolv::modules::ModuleFormat{kChainRenderRate, 2, block}))
        return {};
    session::Error code = session::Error::ok;
    const std::unique_ptr<session::SessionGraph> graph = session::SessionGraph::create(description, kChainRenderRate, block, &code);
    if (!graph) {
        error = QString::fromUtf8(session::errorText(code));
        return {};
    }
    std::vector<float> stereo(2 * mono.size());
    for (std::size_t n = 0; n < mono.size(); ++n)
        stereo[2 * n] = stereo[2 * n + 1] = mono[n];
    std::vector<float> rendered(stereo.size());
    const session::SourceInput input{session::fnv1a64(sourceId), nullptr, 1};
    for (std::size_t f = 0; f < mono.size(); f += block) {
        const std::uint64_t frames = std::min<std::uint64_t>(block, mono.size() - f);
        session::SourceInput at = input;
        at.samples = stereo.data() + 2 * f;
        const float *out = graph->render(&at, 1, frames, 0) ? graph->mixOutputBuffer(session::fnv1a64(mixId)) : nullptr;
        if (!out) {
            error = QStringLiteral("the session refused block %1 of %2").arg(f / block).arg(mixId);
            return {};
        }
        std::copy_n(out, 2 * frames, rendered.data() + 2 * f);
    }
    return rendered;
}

// The largest second difference x[n+1] - 2x[n] + x[n-1] of a signal's left side from `from` on:
// what a chain's output turns by at most. A step of d between two samples adds about d to it.
inline double steepestTurn(const std::vector<float> &stereo, std::size_t from)
{
    double steepest = 0.0;
    for (std::size_t n = std::max<std::size_t>(from, 1); n + 1 < stereo.size() / 2; ++n)
        steepest = std::max(steepest, double(std::fabs(stereo[2 * n + 2] - 2.0f * stereo[2 * n] + stereo[2 * n - 2])));
    return steepest;
}

// A whole-chain comparison as the server test recorded it: the monitor ("speakers") and the live
// mix ("headset") from the request on, the frames where each chain was reported heard, and the
// difference the engine reported once matched.
struct HeardComparison {
    std::vector<float> monitor;
    std::vector<float> live;
    std::size_t monitorProposedFrom = 0, monitorProposedTo = 0, monitorOriginalFrom = 0, monitorOriginalTo = 0;
    double differenceLu = NAN;
    bool hostStalled = false; // the engine's input rebuffered or the feed ran dry meanwhile
};

// Offline renders over the programme the microphone heard: the monitor mix of the original and
// of the proposed document, and the live mix of the original (the formal chain throughout).
struct ComparisonRenders {
    std::vector<float> originalMonitor;
    std::vector<float> proposedMonitor;
    std::vector<float> originalLive;
};

// What the recordings show against the renders.
struct ComparisonJudgement {
    double offlineOriginal = NAN;  // LUFS, the monitor mix in steady state
    double offlineProposed = NAN;
    double offlineLive = NAN;
    double monitorOriginal = NAN;  // LUFS, each chain once reported heard
    double monitorProposed = NAN;
    double worstLiveDeviation = NAN; // LU, the live mix's windows against its render
    std::size_t liveWindows = 0;
    std::size_t worstLiveWindowFrom = 0; // the frame the worst window starts at
    double clickBound = NAN; // the second difference above which a sample clicks
    ClickReport monitorClicks;
    ClickReport liveClicks;
};

inline ComparisonJudgement judgeComparison(const HeardComparison &heard, const ComparisonRenders &renders, std::size_t settle)
{
    ComparisonJudgement judged;
    // The renders past their first 2 s (a compressor's attack settled): whole periods of the programme.
    const std::size_t steadyFrom = 2 * kChainRenderRate;
    const auto steady = [&](const std::vector<float> &render) { return chainRenderLoudness(render, steadyFrom, render.size() / 2); };
    judged.offlineOriginal = steady(renders.originalMonitor);
    judged.offlineProposed = steady(renders.proposedMonitor);
    judged.offlineLive = steady(renders.originalLive);
    judged.monitorProposed = chainRenderLoudness(heard.monitor, heard.monitorProposedFrom + settle, heard.monitorProposedTo);
    judged.monitorOriginal = chainRenderLoudness(heard.monitor, heard.monitorOriginalFrom + settle, heard.monitorOriginalTo);
    // The live mix in windows of 1.2 s (four periods of the programme's swing) from its first
    // second on, the last whole one included.
    const std::size_t window = kChainRenderRate * 6 / 5;
    judged.worstLiveDeviation = 0.0;
    for (std::size_t from = kChainRenderRate; from + window <= heard.live.size() / 2; from += window) {
        const double deviation = std::fabs(chainRenderLoudness(heard.live, from, from + window) - judged.offlineLive);
        if (!(deviation <= judged.worstLiveDeviation))
            judged.worstLiveWindowFrom = from;
        judged.worstLiveDeviation = std::isfinite(deviation) ? std::max(judged.worstLiveDeviation, deviation) : INFINITY;
        ++judged.liveWindows;
    }
    // The switches lie after the first second: the first ready report's, "original"'s and the
    // way back to the normal monitor at "off" (recorded past it). A switch may fade, never jump: a
    // sample turning twice as steeply as either chain's render ever does (and the heard monitor is
    // the quieter) is a click. The programme's swing and the fades change the level too slowly
    // for a bound relative to it, which near a fade's silence would find every ripple.
    const double bound = 2.0 * std::max({steepestTurn(renders.originalMonitor, steadyFrom),
                                         steepestTurn(renders.proposedMonitor, steadyFrom),
                                         steepestTurn(renders.originalLive, steadyFrom)});
    judged.clickBound = bound;
    judged.monitorClicks = findClicks(heard.monitor, 0, 1000.0, kChainRenderRate, kChainRenderRate, ~std::size_t(0), 0.0, bound);
    judged.liveClicks = findClicks(heard.live, 0, 1000.0, kChainRenderRate, kChainRenderRate, ~std::size_t(0), 0.0, bound);
    return judged;
}

} // namespace zolv::testing::tuning
