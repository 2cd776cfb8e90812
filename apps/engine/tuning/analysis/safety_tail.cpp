/*
 * Decides how long a compressor has to be fed silence after a capture and then checks how hard it
 * works during that time. safetyTailEvidence reads the graph's chain and timing, planSafetyTail
 * turns them into a window, and measureSafetyTail renders that window through the graph, passing
 * each block to takeFlushBlock for the tally and the limit. The window object links the steps: the
 * plan adds into its sums, so it has to start out zeroed, and the flush counts against its length.
 */
#include "apps/engine/tuning/analysis/safety_tail.h"

#include "core/audio/graph/process/analysis_probe.h"
#include "core/session/common/string_hash.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace zolv::engine {

namespace {

bool addWithoutOverflow(std::uint64_t &sum, std::uint64_t value)
{
    // Compared before adding, because an unsigned sum would wrap silently; UINT64_MAX - value
    // itself cannot wrap.
    if (sum > UINT64_MAX - value)
        return false;
    sum += value;
    return true;
}

bool refuse(QString &error, const char *text)
{
    error = QString::fromUtf8(text);
    return false;
}

} // namespace

SafetyTailEvidence safetyTailEvidence(const session::SessionGraph &graph)
{
    SafetyTailEvidence evidence;
    const session::GraphSpec &spec = graph.spec();
    evidence.channelCount = spec.channels.size();
    evidence.declaredLatencies = graph.channelLatencies();
    if (!spec.channels.empty()) {
        evidence.channelId = spec.channels.front().id;
        for (const session::EffectNodeSpec &effect : spec.channels.front().effects)
            evidence.effects.push_back({effect.idHash, effect.kind});
    }
    // The function holds a reference to the graph, so the evidence must not outlive it.
    evidence.statistics = [&graph](std::uint64_t identity) { return graph.stageStatistics(identity); };
    return evidence;
}

bool planSafetyTail(const SafetyTailEvidence &evidence, std::uint64_t candidateIdentity, SafetyTailWindow &window,
                    const TuningCancelFlag &cancel, QString &error)
{
    if (tuningCancelled(cancel))
        return refuse(error, "分析已取消");
    const bool oneChannel = evidence.channelCount == 1 && evidence.declaredLatencies.size() == 1
        && evidence.declaredLatencies.front().channelId == evidence.channelId
        && evidence.declaredLatencies.front().latencyFrames >= 0;
    if (!oneChannel || evidence.effects.empty() || evidence.effects.back().identity != candidateIdentity
        || evidence.effects.back().kind != session::EffectKind::Compressor)
        return refuse(error, "安全尾窗无法确认实际处理链，保留原效果");
    const session::graph::StageStatistics own = evidence.statistics(candidateIdentity);
    // The loop below leaves the candidate out of the sums, so its own latency must be 0 for them
    // to match the channel's declared latency.
    if (own.id != candidateIdentity || own.latencyFrames != 0 || own.moduleState != 0)
        return refuse(error, "安全尾窗无法确认压缩器时序，保留原效果");

    // A stage may report a second id; both are noted, so an effect already covered by an earlier
    // report adds nothing.
    std::vector<std::uint64_t> counted;
    for (const SafetyTailEvidence::Effect &effect : evidence.effects) {
        if (effect.identity == candidateIdentity)
            break;
        if (std::find(counted.begin(), counted.end(), effect.identity) != counted.end())
            continue;
        if (tuningCancelled(cancel))
            return refuse(error, "分析已取消");
        const session::graph::StageStatistics statistics = evidence.statistics(effect.identity);
        // The flag is read again after the query so that a cancellation during it is reported as
        // such and not as unreadable timing.
        if (tuningCancelled(cancel))
            return refuse(error, "分析已取消");
        if (statistics.id != effect.identity || statistics.latencyFrames < 0 || statistics.tailFrames < 0
            || statistics.moduleState != 0)
            return refuse(error, "前缀时序或尾长不可验证，保留原效果");
        counted.push_back(effect.identity);
        if (statistics.otherId != 0)
            counted.push_back(statistics.otherId);
        const std::uint64_t latency = std::uint64_t(statistics.latencyFrames);
        const std::uint64_t tail = std::uint64_t(statistics.tailFrames);
        // Each stage adds the larger of its latency and tail to the window: 480 with no tail, then
        // 256 with a tail of 12000, gives latencies of 736 but a window of 12480.
        if (!addWithoutOverflow(window.latencyFrames, latency) || !addWithoutOverflow(window.tailFrames, tail)
            || !addWithoutOverflow(window.windowFrames, std::max(latency, tail)))
            return refuse(error, "安全尾窗长度溢出，保留原效果");
    }
    if (window.latencyFrames != std::uint64_t(evidence.declaredLatencies.front().latencyFrames))
        return refuse(error, "实际串联延迟与安全尾窗不一致，保留原效果");
    if (window.windowFrames > kMaximumFlushFrames)
        return refuse(error, "前缀安全尾窗超过四秒分析预算，保留原效果");
    // A chain with no delay or tail still gets one block of 256 frames, so the flush has something
    // to measure.
    window.windowFrames = std::max<std::uint64_t>(window.windowFrames, kMeasureBlockFrames);
    if (tuningCancelled(cancel))
        return refuse(error, "分析已取消");
    return true;
}

bool planSafetyTail(const session::SessionGraph &graph, std::uint64_t candidateIdentity, SafetyTailWindow &window,
                    const TuningCancelFlag &cancel, QString &error)
{
    return planSafetyTail(safetyTailEvidence(graph), candidateIdentity, window, cancel, error);
}

// The block enters the tally before the limit is tested, so after that refusal the fields include
// the block that went too far. Exactly 9 dB passes.
bool takeFlushBlock(SafetyTailWindow &window, float reductionDb, std::uint64_t frames, QString &error)
{
    if (!std::isfinite(reductionDb) || reductionDb < 0.0f)
        return refuse(error, "安全尾窗压缩测量无效，保留原效果");
    window.maximumReductionDb = std::max(reductionDb, window.maximumReductionDb);
    window.flushedFrames += frames;
    window.flushBlocks += 1;
    window.lastBlockFrames = frames;
    if (window.maximumReductionDb > kMaximumFlushReductionDb)
        return refuse(error, "已采集音频的延迟尾窗压缩超过9dB，保留原效果");
    return true;
}

bool measureSafetyTail(session::SessionGraph &graph, const QString &sourceId, SafetyTailWindow &window,
                       const TuningCancelFlag &cancel, QString &error)
{
    RenderBlock block;
    if (!block.valid())
        throw std::bad_alloc();
    static const std::array<float, 2 * kMeasureBlockFrames> silence{};
    const session::SourceInput input{session::fnv1a64(sourceId), silence.data(), 1};
    // takeFlushBlock advances flushedFrames, which ends the loop. A window of 600 frames renders
    // as 256, 256 and 88.
    while (window.flushedFrames < window.windowFrames) {
        if (tuningCancelled(cancel))
            return refuse(error, "分析已取消");
        const std::uint64_t n = std::min(kMeasureBlockFrames, window.windowFrames - window.flushedFrames);
        if (!graph.render(&input, 1, n, 0, block.tap()) || !graph.analysisProbe().matched || block.frames() != n)
            return refuse(error, "实际安全尾窗未提供完整测量，保留原效果");
        const float value = graph.analysisProbe().effectLevel;
        if (!std::isfinite(value) || value < 0.0f)
            return refuse(error, "安全尾窗压缩测量无效，保留原效果");
        for (std::uint64_t i = 0; i < 2 * n; ++i) {
            if (!std::isfinite(block.first()[i]) || !std::isfinite(block.second()[i]))
                return refuse(error, "安全尾窗产生无效音频，保留原效果");
        }
        if (!takeFlushBlock(window, value, n, error))
            return false;
    }
    if (tuningCancelled(cancel))
        return refuse(error, "分析已取消");
    return true;
}

} // namespace zolv::engine
