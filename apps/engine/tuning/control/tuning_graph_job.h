#pragma once

#include "core/session/graph/graph_spec.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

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

// What the poll reads of the audio engine's newest comparison report.
struct TuningComparisonReport
{
    quint64 token = 0;
    qint32 mode = 0; // 1 original, 2 proposed, anything else off
    double differenceLu = std::numeric_limits<double>::quiet_NaN();
    bool ready = false;
    bool failed = false;
};

// A piece of tuning work shared by the main thread and one control thread: the plug-in state
// baseline of a run, or the preparation of a comparison chain. The main thread fills it completely
// before posting; afterwards the task alone writes ready, error, detail and graph, and `finished`
// last (release); the main thread reads `finished` (acquire) before reading any of them.
struct TuningGraphJob
{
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

    bool isFinished() const { return finished.load(std::memory_order_acquire) != 0; }
    void finish() { finished.store(1, std::memory_order_release); }
    bool cancelled() const { return cancelRequested.load(std::memory_order_acquire) != 0; }
};

// The build task of a comparison chain without hosted plug-ins, on the job's control thread: the
// native modules of the description, then the graph at 48000 Hz with 256-frame blocks. A plug-in
// stage has no baseline to start from and fails the build. Ends with `finished`.
void buildComparisonChain(TuningGraphJob &job);

} // namespace zolv::engine
