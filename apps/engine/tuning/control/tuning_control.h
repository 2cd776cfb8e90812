#pragma once

#include "apps/engine/seams/tuning.h"
#include "apps/engine/tuning/analysis/tuning_analysis.h"
#include "apps/engine/tuning/capture/capture_state.h"
#include "apps/engine/tuning/control/tuning_graph_job.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QFuture>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace zolv::engine {

// What the tuning commands ask of the Runtime that holds them. Main thread only.
struct TuningHost
{
    std::function<QJsonObject()> sessionDocument;
    std::function<quint64()> sessionRevision;
    // The input bindings as saved (devices/inputBindingsV1).
    std::function<QJsonArray()> inputBindings;
    // Raised by every stop of the audio devices.
    std::function<quint64()> audioEpoch;
    // The user's microphone mute, the emergency mute or its latch.
    std::function<bool()> safetyMuted;
    std::function<bool()> audioStarted;
    std::function<bool()> hasAudioEngine;
    std::function<bool()> audioEngineRunning;
    std::function<quint64()> calibrationGeneration;
    // Empties the audio engine's calibration queue; with the flag the capture stops too.
    std::function<void(bool forgetSource)> discardCalibrationBlocks;
    // Arms the calibration queue for the source (its fnv1a64 key) with the analysis generation as
    // the blocks' tag; false with the engine's message.
    std::function<bool(quint64 sourceKey, quint64 generation, QString &error)> beginCalibrationCapture;
    // Hands every queued calibration block to the sink (its tag, frames and frame count), oldest first.
    std::function<void(const std::function<void(quint64 tag, const float *frames, quint64 count)> &sink)>
        takeCalibrationBlocks;
    // True while the audio side is busy (a start, stop or recovery under way).
    std::function<bool()> audioEngaged;
    // Whether the installed plug-ins offer a reference matcher.
    std::function<bool()> referenceMatcherAvailable;
    // Normalises the document and applies it as the session (an ordinary committed edit); false
    // with the text when it is not in force.
    std::function<bool(const QJsonObject &document, QString &error)> applySessionDocument;
    // Puts the document on the undo history and schedules the deferred scene save.
    std::function<void(const QJsonObject &previous)> pushSessionUndo;
    // Re-applies the panel settings over the new session; false with the text.
    std::function<bool(QString &error)> applyPanelSettings;
    // The panel settings a document implies over the panel scene in force (a reset may change
    // smart parameters only, never levels, mutes, limiter or ducking).
    std::function<QJsonObject(const QJsonObject &document)> panelSettingsOf;
    std::function<void(bool force)> publishState;
    std::function<qint64()> nowMs;

    // The whole-chain comparison; without these no comparison is offered.
    // Hosted plug-in instances in key order (their state baseline needs them all snapshotted).
    std::function<std::vector<TuningPluginEntry>()> tuningPluginEntries;
    // The monitor plays its own chain: it does not follow the live mix, is not muted and no
    // single-effect audition is on.
    std::function<bool()> monitorComparable;
    // The monitor binding's target; false when it has no mix or endpoint.
    std::function<bool(ComparisonMonitorTarget &target)> monitorTarget;
    // The graph description of a normalised document over the runtime's sound-effect slots and
    // live inputs; false with the text.
    std::function<bool(const QJsonObject &document, session::GraphSpec &description, QString &error)> describeGraph;
    std::function<quint64()> bindingRevision;
    std::function<QJsonArray()> outputBindings;
    // The key of the graph the audio engine installed last.
    std::function<quint64()> monitorBindingKey;
    // The audio engine's comparison commands: start takes the graph in every case.
    std::function<bool(std::shared_ptr<session::SessionGraph> &graph, const ComparisonMonitorTarget &target,
                       quint64 token, quint64 graphKey, bool formalIsProposed, QString &error)>
        startComparison;
    std::function<bool(quint64 token, qint32 mode, QString &error)> selectComparison;
    std::function<bool(QString &error)> endComparison;
    std::function<TuningComparisonReport()> takeComparisonReport;
    // Runs the build of a comparison chain; the default is a new control thread of its own.
    // False when no worker can be had or it refuses the task.
    std::function<bool(std::shared_ptr<TuningGraphJob> job, QString &error)> postComparisonBuild;
    // Where the comparison's fresh plug-ins run: the worker program, the run-safety folder and the
    // quarantine folder, in this order.
    std::function<QStringList()> comparisonPluginRoots;
    // Runs a baseline task; the default is a new control thread of its own. False with the text
    // when no worker can be had or it refuses the task.
    std::function<bool(std::shared_ptr<TuningGraphJob> job, QString &error)> postBaselineCapture;
};

// The engine's smart-tuning commands and the state of the one run at a time: argument checks,
// the status document pushed under "tuning", cancellation and failure of a run, staleness.
class TuningControl final : public Tuning
{
    friend class TuningSelfTestAccess; // the engine's tuning self-test sets a run's state directly

public:
    explicit TuningControl(TuningHost host);

    QJsonObject tuningCommand(const QString &op, const QJsonObject &args) override;
    QJsonObject tuningStatus() const override;
    void cancelTuning() override;
    void failTuning(const QString &message);
    bool isComparisonRunning() const override { return m_comparisonToken != 0; }
    // Ends or cancels the whole-chain comparison: true when it is gone or its end is pending
    // (comparisonClearing() tells which); false when the engine did not confirm the end.
    bool clearComparison(QString &error) override;
    bool isTuningBaselineCurrent() const;
    bool comparisonClearing() const { return m_comparisonClearing; }
    quint64 comparisonSequence() const { return m_comparisonSequence; }
    const std::shared_ptr<TuningGraphJob> &comparisonPreparation() const { return m_comparisonPreparation; }
    // The engine tick's step of a run: arms the capture, takes the queued blocks, checks the
    // capture and starts the analysis, takes its result.
    void pollTuning() override;
    // Takes an analysis result for `generation`; false with the refusal in `error`.
    bool acceptTuningResult(const TuningProposalResult &result, quint64 generation, quint64 calibrationGeneration,
                            QString &error);
    // Analyses the current capture on the calling thread over the run's original document (no
    // cancel, no reference file) and takes its proposal; false with the refusal in `error`.
    bool analyseTuningNow(const SmartTuning::CaptureQuality &quality, QString &error);

    // The plug-in state baseline of the run: with no hosted plug-in instance it is finished and
    // ready at once; otherwise it finishes on a control thread of its own.
    const std::shared_ptr<TuningGraphJob> &tuningBaseline() const { return m_baseline; }

    // Read by tests and by the tick's poll.
    const SmartTuning::CaptureState &captureState() const { return m_captureState; }
    quint64 analysisGeneration() const { return m_analysisGeneration; }
    const QJsonObject &statusObject() const { return m_status; }

private:
    QJsonObject reference(const QJsonObject &args);
    QJsonObject compare(const QJsonObject &args);
    QJsonObject start(const QJsonObject &args);
    QJsonObject cancel();
    QJsonObject apply();
    QJsonObject reset(const QString &channelId);
    QJsonObject undo();
    bool isStale() const;
    bool isRunning() const;
    void stopCalibration();
    void emptyRun();
    bool analysisRunning() const;
    void pollCapture();
    void finishCapture();
    bool snapshotsHold() const;
    bool startTuningComparison(const QString &mode, QString &error);
    void pollComparison();
    bool installable(const TuningGraphJob &job) const;
    void readComparisonReport();
    void setComparison(const QString &status, const QString &message = QString());

    TuningHost m_host;
    SmartTuning::CaptureState m_captureState;
    void beginTuningBaseline();
    void dropBaseline();

    std::shared_ptr<TuningGraphJob> m_baseline;
    QFuture<TuningProposalResult> m_analysisFuture;
    std::shared_ptr<std::atomic<bool>> m_analysisCancel;
    quint64 m_analysedGeneration = 0;
    quint64 m_audioEpochAtStart = 0;
    QString m_requestedComparisonMode = QStringLiteral("off");
    QJsonObject m_comparison;
    std::shared_ptr<TuningGraphJob> m_comparisonPreparation;
    quint64 m_comparisonSequence = 0;
    quint64 m_comparisonToken = 0;
    bool m_comparisonClearing = false;
    QJsonObject m_status;
    QJsonObject m_originalDocument;
    QJsonObject m_proposedDocument;
    QJsonArray m_bindingsAtStart;
    QString m_sourceId;
    QString m_channelId;
    QString m_referenceFile;
    quint64 m_analysisGeneration = 0;
    quint64 m_sessionRevisionAtStart = 0;
    quint64 m_calibrationGenerationAtStart = 0;
    qint64 m_captureStartMs = 0;
};

} // namespace zolv::engine
