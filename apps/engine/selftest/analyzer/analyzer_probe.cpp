/*
 * Builds a two-channel graph, renders a test tone through it into capture blocks and reads the
 * resulting spectrum back as yes/no findings. A run goes through createGraph, startAnalyzer,
 * publishBlock for sequences 1 and 2 and pollSnapshot, whose result goes to readProbeSpectrum. The
 * calling thread renders and fills the analysis ring; the wake event then hands over to the
 * analyzer thread. publishBlock and capturedFrames reuse one capture block and dereference the
 * graph, so they belong on one thread, after createGraph has succeeded.
 */
#include "apps/engine/selftest/analyzer/analyzer_probe.h"

#include "core/audio/engine/block/graph_block_operations.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/session/effects/effect_node_spec.h"
#include "core/session/graph/session_graph.h"
#include "platform/host/timing/event.h"

#include <QJsonArray>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

namespace zolv::engine::selftest {

namespace {

constexpr std::uint64_t kProbeGraphKey = 1;
// 100 polls with 5 ms pauses give the analyzer about half a second to produce a result.
constexpr int kSnapshotPolls = 100;
constexpr auto kPollPause = std::chrono::milliseconds(5);

session::EffectNodeSpec probeEqualizer(std::uint64_t nodeKey, std::uint64_t effectKey)
{
    // The defaults go in first so that they cannot overwrite the kind, keys and band set below.
    session::EffectNodeSpec node;
    session::initProcessingParameters(node);
    node.kind = session::EffectKind::Equalizer;
    node.idHash = nodeKey;
    node.sourceEffectId = effectKey;
    node.voiceChain.eqHz[2] = 1000.0f;
    node.voiceChain.eqDb[2] = 6.0f;
    return node;
}

} // namespace

session::GraphSpec analyzerProbeGraph(bool withMix)
{
    session::GraphSpec spec;
    spec.sources.push_back({.id = kProbeToneSource});
    spec.sources.push_back({.id = kProbeSilentSource});
    // The decoy: matching on the node's own key 7 would select this silent channel, and the
    // spectrum would then fail the loudness check.
    session::GraphChannel silent;
    silent.id = 2;
    silent.sourceIds = {kProbeSilentSource};
    silent.effects.push_back(probeEqualizer(kProbeInspectedKey, 0));
    spec.channels.push_back(silent);
    session::GraphChannel tone;
    tone.id = 4;
    tone.sourceIds = {kProbeToneSource};
    tone.effects.push_back(probeEqualizer(kProbeOtherKey, kProbeInspectedKey));
    spec.channels.push_back(tone);
    if (withMix) {
        session::GraphMix mix;
        mix.id = kProbeMixKey;
        spec.mixes.push_back(mix);
    }
    return spec;
}

std::vector<float> probeTone(bool opposite)
{
    // Two blocks of 1024 stereo frames, 4096 floats. The sine runs on across the block boundary;
    // restarting it there would jump in phase, as 1024 frames hold 21.33 cycles.
    std::vector<float> tone(2 * 2 * std::size_t(kProbeBlockFrames));
    for (std::size_t n = 0; n < tone.size() / 2; ++n) {
        const auto left = float(0.05 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(n) / 48000.0));
        tone[2 * n] = left;
        tone[2 * n + 1] = opposite ? -left : left;
    }
    return tone;
}

ProbeSpectrum readProbeSpectrum(const QJsonObject &snapshot)
{
    ProbeSpectrum found;
    found.available = snapshot.value(QStringLiteral("available")).toBool();
    found.identified = snapshot.value(QStringLiteral("effectId")).toString() == QStringLiteral("7");
    const QJsonArray frequencies = snapshot.value(QStringLiteral("frequencies")).toArray();
    const QJsonArray input = snapshot.value(QStringLiteral("inputDb")).toArray();
    const QJsonArray output = snapshot.value(QStringLiteral("outputDb")).toArray();
    found.sized = frequencies.size() == 96 && input.size() == frequencies.size() && output.size() == frequencies.size();
    // Returning here leaves the level findings false and keeps the peak search off empty or
    // unequal arrays.
    if (!found.sized)
        return found;
    qsizetype peak = 0;
    for (qsizetype i = 1; i < input.size(); ++i)
        if (input.at(i).toDouble() > input.at(peak).toDouble())
            peak = i;
    found.peakAtTone = std::abs(frequencies.at(peak).toDouble() - 1000.0) < 100.0;
    // 20 log10(0.05) is about -26 dB, so the limit leaves some 9 dB of margin.
    found.loudEnough = input.at(peak).toDouble() > -35.0;
    found.boosted = output.at(peak).toDouble() - input.at(peak).toDouble() > 5.0;
    return found;
}

AnalyzerProbeRun::AnalyzerProbeRun()
    : data(makeEngineData(&privacy))
    , audio(WasapiAudio::borrow(*data))
    , capture(std::make_unique<AnalyzerBlock>())
{
}

AnalyzerProbeRun::~AnalyzerProbeRun()
{
    stopAnalyzer();
}

bool AnalyzerProbeRun::createGraph()
{
    std::shared_ptr<session::SessionGraph> created =
        session::SessionGraph::create(analyzerProbeGraph(false), 48000, kProbeBlockFrames);
    if (!created)
        return false;
    sessionGraphBlockOperations().setMeterSink(*created, kProbeInspectedKey);
    // The graph table takes ownership on the next line, so the plain pointer is taken before the
    // move and lasts only as long as that table entry.
    graph = created.get();
    data->graphs[kProbeGraphKey] = std::move(created);
    inspect(kProbeInspectedKey);
    return true;
}

bool AnalyzerProbeRun::startAnalyzer()
{
    data->analyzerWakeEvent = std::make_unique<platform::host::Event>(platform::host::EventReset::Automatic);
    if (!data->analyzerWakeEvent->isOpen())
        return false;
    // stopAnalyzer leaves the flag at 1, so it is cleared before a new thread can read it.
    data->analyzerStop.store(0);
    return audio.startAnalyzerThread();
}

bool AnalyzerProbeRun::publishBlock(const std::vector<float> &tone, std::uint64_t sequence)
{
    *capture = AnalyzerBlock{};
    capture->sequence = sequence;
    capture->inspectionGeneration = data->inspectedEffectChanges.load();
    capture->inspectedEffect = kProbeInspectedKey;
    // Sequences count from 1: block 1 starts at float 0, block 2 at float 2048. Any other number
    // would point outside the tone.
    const GraphBlockSource source{kProbeToneSource, tone.data() + 2 * std::size_t(kProbeBlockFrames) * (sequence - 1),
                                  0};
    const bool rendered = sessionGraphBlockOperations().render(*graph, &source, 1, kProbeBlockFrames, 0, capture.get());
    // A failed render or a partly filled capture stops the chain before the push, so the ring
    // receives complete blocks only.
    const bool published = rendered && capture->monitorFrames == kProbeBlockFrames && data->analysisRing.push(*capture);
    data->analyzerWakeEvent->set();
    return published;
}

QJsonObject AnalyzerProbeRun::pollSnapshot()
{
    QJsonObject snapshot;
    for (int poll = 0; poll < kSnapshotPolls; ++poll) {
        snapshot = audio.analyzerSnapshot();
        if (snapshot.value(QStringLiteral("available")).toBool())
            break;
        std::this_thread::sleep_for(kPollPause);
    }
    return snapshot;
}

void AnalyzerProbeRun::stopAnalyzer()
{
    // Nothing to join when the thread never started or was already stopped, so the destructor can
    // follow an explicit stop.
    if (!data->analyzerThread.joinable())
        return;
    // The flag is set before the signal. In the other order the thread could use up the auto-reset
    // signal, still read 0 and wait again, and the join would hang.
    data->analyzerStop.exchange(1);
    data->analyzerWakeEvent->set();
    data->analyzerThread.join();
}

std::int64_t AnalyzerProbeRun::capturedFrames(const std::vector<float> &tone, std::uint8_t activity,
                                              std::uint32_t flags)
{
    *capture = AnalyzerBlock{};
    capture->inspectedEffect = kProbeInspectedKey;
    const GraphBlockSource source{kProbeToneSource, tone.data(), activity};
    // -1 keeps a failed render apart from 0, the count expected of a silenced one.
    if (!sessionGraphBlockOperations().render(*graph, &source, 1, kProbeBlockFrames, flags, capture.get()))
        return -1;
    return std::int64_t(capture->monitorFrames);
}

} // namespace zolv::engine::selftest
