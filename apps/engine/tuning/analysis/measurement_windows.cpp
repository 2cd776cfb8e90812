/*
 * Plays a capture through a candidate graph in blocks of 256 frames and records one metered value
 * per block, optionally keeping the samples that enter the metered stage. A prefix kept this way
 * can be replayed through a stand-alone compressor at a trial threshold, which fills the same kind
 * of series without rendering the graph again. RenderBlock carries the graph's output from one
 * render call to the copy loop.
 */
#include "apps/engine/tuning/analysis/measurement_windows.h"

#include "apps/engine/tuning/analysis/candidate_graph.h"
#include "core/audio/effect_kernels/voice_module/voice_module.h"
#include "core/audio/graph/process/analysis_probe.h"
#include "core/session/common/string_hash.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace zolv::engine {

using SmartTuning::allocateVoiceFloats;
using SmartTuning::releaseVoiceFloats;

namespace {

// The voice allocator counts in floats, so the tap's size is converted; the assertion makes sure
// the division drops no bytes.
constexpr std::size_t kTapFloats = sizeof(session::graph::AnalysisTap) / sizeof(float);
static_assert(sizeof(session::graph::AnalysisTap) % sizeof(float) == 0);

} // namespace

// Goes by the block's first frame, with blocks numbered from 0: 96000 is the start of block 375,
// so that one counts to the maximum, while 144000 falls inside block 562 and the first stored
// value is that of block 563, from frame 144128.
void ProbeSeries::take(std::uint64_t blockStart, float value)
{
    if (blockStart >= kSeriesMaximumFrom)
        maximum = std::max(value, maximum);
    if (blockStart >= kSeriesValuesFrom)
        values.push_back(value);
}

// A failed allocation leaves m_tap null, which valid() reports; first() and second() dereference
// it unchecked, so callers test valid() beforehand.
RenderBlock::RenderBlock()
{
    if (float *memory = allocateVoiceFloats(kTapFloats))
        m_tap = new (memory) session::graph::AnalysisTap();
}

RenderBlock::~RenderBlock()
{
    // Placement new needs the destructor called by hand, and the memory goes back with the same
    // float count it was asked for.
    if (m_tap) {
        m_tap->~AnalysisTap();
        releaseVoiceFloats(reinterpret_cast<float *>(m_tap), kTapFloats);
    }
}

std::uint64_t RenderBlock::frames() const
{
    return m_tap ? m_tap->frames : 0;
}

const float *RenderBlock::first() const
{
    return m_tap->input.data();
}

const float *RenderBlock::second() const
{
    return m_tap->output.data();
}

void RenderBlock::clear()
{
    if (m_tap)
        SmartTuning::wipeVoiceBytes(m_tap, sizeof(*m_tap));
}

float ninetiethPercentile(std::vector<float> &values)
{
    if (values.empty())
        return 0.0f;
    const std::size_t n = values.size();
    // With 10 values the position is 8, the ninth smallest; with 1 it is 0. The empty case has to
    // return earlier, as 9 * n - 9 would wrap around for n = 0.
    const std::size_t position = (9 * n - 9) / 10;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(position), values.end());
    return values[position];
}

bool renderProcessedPrefix(session::SessionGraph &graph, const QString &sourceId, const SmartTuning::Capture &capture,
                           SmartTuning::VoiceBuffer *prefix, ProbeSeries &series, const TuningCancelFlag &cancel,
                           QString &error)
{
    RenderBlock block;
    if (!block.valid())
        throw std::bad_alloc();
    const std::uint64_t total = capture.frames;
    const std::uint64_t source = session::fnv1a64(sourceId);
    for (std::uint64_t f = 0; f < total; f += kMeasureBlockFrames) {
        if (tuningCancelled(cancel)) {
            error = QStringLiteral("分析已取消");
            return false;
        }
        const std::uint64_t n = std::min(kMeasureBlockFrames, total - f);
        const session::SourceInput input{source, capture.samples() + 2 * f, 1};
        if (!graph.render(&input, 1, n, 0, prefix ? block.tap() : nullptr) || !graph.analysisProbe().matched) {
            error = QStringLiteral("真实处理前缀未提供可验证信号，保持原效果");
            return false;
        }
        const float value = graph.analysisProbe().effectLevel;
        if (!std::isfinite(value)) {
            error = QStringLiteral("检测器证据无效");
            return false;
        }
        series.take(f, value);
        if (prefix) {
            if (block.frames() != n) {
                error = QStringLiteral("处理前缀分析块不完整");
                return false;
            }
            const float *entering = block.first();
            float *destination = prefix->data() + 2 * f;
            // Each sample is checked before it is copied, so no non-finite one reaches the prefix;
            // on a failure the buffer holds the samples up to that point.
            for (std::uint64_t i = 0; i < 2 * n; ++i) {
                if (!std::isfinite(entering[i])) {
                    error = QStringLiteral("处理前缀产生无效音频");
                    return false;
                }
                destination[i] = entering[i];
            }
        }
    }
    return true;
}

bool renderCandidatePrefix(const QJsonObject &document, const QString &channelId, const QString &sourceId,
                           const QString &candidateEffectId, const SmartTuning::Capture &capture,
                           const TuningCancelFlag &cancel, session::EffectNodeSpec &candidate,
                           SmartTuning::VoiceBuffer &prefix, QString &error)
{
    std::unique_ptr<session::SessionGraph> graph =
        buildCandidatePrefixGraph(document, channelId, sourceId, candidateEffectId, candidate, error);
    if (!graph)
        return false;
    prefix = SmartTuning::VoiceBuffer(2 * SmartTuning::kCaptureFrames);
    if (!prefix.data())
        throw std::bad_alloc();
    // The series is thrown away, but a non-finite level in any block still fails the render.
    ProbeSeries ignored;
    return renderProcessedPrefix(*graph, sourceId, capture, &prefix, ignored, cancel, error);
}

// The record comes by value, so the trial threshold is set in this copy alone, and both exits
// destroy the module and the copy.
bool simulateVoiceCompressor(const float *prefix, session::EffectNodeSpec compressor, float thresholdDb,
                             ProbeSeries &series, const TuningCancelFlag &cancel)
{
    compressor.voiceChain.thresholdDb = thresholdDb;
    zolv::audio::VoiceModuleOptions options;
    options.reverbModDepthMs = compressor.reverbModDepthMs;
    options.reverbModRateHz = compressor.reverbModRateHz;
    options.compressorAutoMakeup = compressor.compressorAutoMakeup ? 1 : 0;
    options.deessRelative = compressor.deessRelative ? 1 : 0;
    zolv::audio::VoiceModuleHandle module;
    zolv::audio::createVoiceModule(module, zolv::audio::VoiceModuleCompressor, compressor.voiceChain,
                                   std::int32_t(SmartTuning::kCaptureSampleRate), options);
    for (std::uint64_t f = 0; f < SmartTuning::kCaptureFrames; f += kMeasureBlockFrames) {
        if (tuningCancelled(cancel)) {
            zolv::audio::destroyVoiceModule(module);
            session::destroyEffectNodeSpec(compressor);
            return false;
        }
        // Resetting first makes the value read after the loop the largest reduction of this block
        // and not of the replay so far.
        module->resetStatistics();
        for (std::uint64_t i = f; i < f + kMeasureBlockFrames; ++i) {
            float left = prefix[2 * i];
            float right = prefix[2 * i + 1];
            module->processFrame(left, right);
        }
        series.take(f, module->statistics().maxReductionDb);
    }
    zolv::audio::destroyVoiceModule(module);
    session::destroyEffectNodeSpec(compressor);
    return true;
}

void wipeFloatVector(SmartTuning::VoiceBuffer &buffer)
{
    buffer.wipe();
}

} // namespace zolv::engine
