#pragma once

#include "core/session/graph/graph_spec.h"
#include "plugins/isolation/isolated_plugin.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace zolv::session {
class SessionGraph;
}
namespace zolv::plugins {
class ControlWorker;
}

namespace zolv::engine {

// The monitor output a whole-chain comparison plays on: the monitor binding's endpoint, the hash
// of the monitored mix and the binding's channels.
struct ComparisonMonitorTarget
{
    QString endpointId;
    quint64 mixIdHash = 0;
    qint32 left = 0;
    qint32 right = 1;
    qint32 valid = 0;
};

// One hosted plug-in instance as a tuning run's baseline keeps it: its key in the instance table,
// its effect description, its live plug-in and the state captured while it kept processing.
struct TuningPluginEntry
{
    QString key;
    QJsonObject description;
    std::shared_ptr<plugins::IsolatedPlugin> plugin;
    // Its control record exists with neither a running nor a pending job, it supports snapshots
    // during processing and its control channel is usable.
    bool snapshotCapable = false;
    plugins::IsolatedPlugin::ActiveStateSnapshot snapshot;
};

// What the poll reads of the audio engine's newest comparison report.
struct TuningComparisonReport
{
    quint64 token = 0;
    qint32 mode = 0; // 1 original, 2 proposed, anything else off
    double differenceLu = std::numeric_limits<double>::quiet_NaN();
    bool ready = false;
    bool failed = false;
};

// The loudness difference of the two chains the engine's comparison measured, in LU: the original
// (path A) minus the proposal (path B), from the offsets that bring the louder one down to the
// quieter (`levelOffsetsDb`: path A, path B, each the quieter loudness minus the path's). NaN while
// the comparison has not measured yet (`comparisonState` before ramping) or failed.
double tuningChainDifferenceLu(qint32 comparisonState, const std::array<double, 2> &levelOffsetsDb);

// A piece of tuning work shared by the main thread and one control thread: the plug-in state
// baseline of a run, or the preparation of a comparison chain. The main thread fills it completely
// before posting; afterwards the task alone writes ready, error, detail and graph, and `finished`
// last (release); the main thread reads `finished` (acquire) before reading any of them.
struct TuningGraphJob
{
    // The baseline's instances in key order with their snapshots; a preparation's copy of them.
    std::vector<TuningPluginEntry> plugins;
    std::shared_ptr<plugins::ControlWorker> worker;
    std::atomic<quint8> cancelRequested{0};
    std::atomic<quint8> finished{0};
    quint8 ready = 0;
    QString error;
    QString detail;
    std::unique_ptr<session::SessionGraph> graph;
    // Preparation only: the description of the other document and that document normalised,
    // owned by the build task until it ends.
    session::GraphSpec description;
    QJsonObject buildDocument;
    QJsonObject document;
    QJsonArray inputBindings;
    QJsonArray outputBindings;
    quint64 analysisGeneration = 0;
    quint64 audioEpoch = 0;
    quint64 monitorBindingKey = 0;
    quint64 sessionRevision = 0;
    quint64 bindingRevision = 0;
    quint64 comparisonToken = 0;
    quint8 formalIsProposed = 0;
    ComparisonMonitorTarget monitorTarget;
    // Preparation only: the plug-in worker program and the run-safety and quarantine folders of the
    // fresh plug-ins the chain starts from the baseline's states.
    QString workerPath;
    QString runSafetyDirectory;
    QString quarantineDirectory;

    bool isFinished() const { return finished.load(std::memory_order_acquire) != 0; }
    void finish() { finished.store(1, std::memory_order_release); }
    bool cancelled() const { return cancelRequested.load(std::memory_order_acquire) != 0; }
};

// The state all snapshots of one baseline may hold together: 64 MiB.
inline constexpr qint64 kTuningBaselineStateQuota = 0x4000000;

// The baseline task, on the job's control thread: a snapshot of every entry while it keeps
// processing, then the check that no stream restarted, no state was restored and no restart is
// due since. Ends with `finished`.
void captureTuningBaseline(TuningGraphJob &job, qint64 stateQuota = kTuningBaselineStateQuota);
// Its two steps, for callers that act between them: false with the job's error set (none after a
// cancellation).
bool captureTuningSnapshots(TuningGraphJob &job, qint64 stateQuota = kTuningBaselineStateQuota);
bool confirmTuningSnapshots(TuningGraphJob &job);
// The live instance still holds exactly the state and marks of its baseline snapshot: no stream
// restart, no restored state, no restart due, ready to process.
bool tuningEntryCurrent(const TuningPluginEntry &baseline);

// The build task of a comparison chain, on the job's control thread: the baseline's snapshots
// checked against the live plug-ins, a fresh isolated plug-in for every plug-in stage started from
// its instance's snapshot, the native modules of the description, the snapshots checked again, then
// the graph at 48000 Hz with 256-frame blocks. Ends with `finished`.
void buildComparisonChain(TuningGraphJob &job);
// Every live plug-in of the job still holds exactly its baseline snapshot (a fresh capture, bytes
// and marks); false with the job's error and detail set (none after a cancellation).
bool recheckTuningSnapshots(TuningGraphJob &job);
// The plug-in stages of the job's description bound to fresh plug-ins restored from the baseline,
// adopted by the job's worker: they stop and their run records close on that thread when the last
// stage lets go. False with the job's error (and detail) set.
bool bindComparisonPlugins(TuningGraphJob &job);

} // namespace zolv::engine
