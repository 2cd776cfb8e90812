// The whole-chain comparison of a tuning run: the preparation of the other chain, its
// installation in the audio engine, the engine's reports and the end of the comparison.
#include "apps/engine/tuning/control/tuning_control.h"

#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/graph/session_graph.h"
#include "plugins/control/control_worker.h"

#include <cmath>

namespace zolv::engine {

namespace {

const QString kPreparing = QStringLiteral("正在准备独立完整链；监听继续使用正式效果，直播保持不变。");
const QString kMatching = QStringLiteral("正在以相同实时输入匹配响度；就绪前监听继续使用正式效果，直播保持不变。");
const QString kMatched = QStringLiteral("整链响度已匹配；仅监听比较，直播与其他输出保持正式结果。");
const QString kClearing = QStringLiteral("正在安全退出比较；等待当前音频操作完成。");
const QString kEndUnconfirmed = QStringLiteral("比较清空未获确认；输出保持故障静音，等待安全清理。");
const QString kInvalidated = QStringLiteral("比较输入、完整链或监听保护已失效，已退出并恢复正式效果。");
const QString kNotInstalled = QStringLiteral("准备期间设备或完整链状态已改变，比较未安装。");
const QString kSwitchUnconfirmed = QStringLiteral("监听比较选择未获确认，已退出比较。");

QJsonObject comparisonReply(const QString &error = QString())
{
    return QJsonObject{{QStringLiteral("ok"), error.isEmpty()}, {QStringLiteral("error"), error}};
}

bool postOnOwnWorker(const std::shared_ptr<TuningGraphJob> &job, QString &error)
{
    // The job keeps the worker because bindComparisonPlugins later hands the fresh plug-ins to it
    // for their release.
    job->worker = plugins::ControlWorker::create();
    if (!job->worker) {
        error = QStringLiteral("比较控制资源不足，正式效果保持不变");
        return false;
    }
    // The lambda holds its own reference to the job, so the job outlives a preparation that the
    // control has already dropped.
    if (!job->worker->post([job] { buildComparisonChain(*job); })) {
        error = QStringLiteral("比较控制队列繁忙，正式链保持不变");
        return false;
    }
    return true;
}

} // namespace

// Replaces the whole object, so that a loudness difference or message of an earlier comparison
// does not linger. Mode and readiness fall back to off and false until an engine report raises
// them again.
void TuningControl::setComparison(const QString &status, const QString &message)
{
    m_comparison = {{QStringLiteral("status"), status}, {QStringLiteral("mode"), QStringLiteral("off")},
                    {QStringLiteral("ready"), false}};
    if (!message.isEmpty())
        m_comparison.insert(QStringLiteral("message"), message);
}

// A reply with ok means that the request was taken, not that the comparison can be heard yet. The
// progress shows in m_comparison, which pollComparison keeps up to date.
QJsonObject TuningControl::compare(const QJsonObject &args)
{
    const QString mode = args.value(QStringLiteral("mode")).toString();
    if (args.size() != 1 || !args.value(QStringLiteral("mode")).isString()
        || (mode != QLatin1String("off") && mode != QLatin1String("original") && mode != QLatin1String("proposed")))
        return comparisonReply(QStringLiteral("请选择原链、提案链或退出比较"));
    QString error;
    if (mode == QLatin1String("off")) {
        const bool ended = clearComparison(error);
        m_host.publishState(true);
        QJsonObject reply = comparisonReply(ended ? QString() : error);
        // clearComparison also returns true when it has only begun to clear because audio was
        // engaged. The pending mark tells the caller that a later poll completes the exit.
        if (ended && m_comparisonClearing) {
            reply.insert(QStringLiteral("accepted"), true);
            reply.insert(QStringLiteral("pending"), true);
        }
        return reply;
    }
    if (m_comparisonClearing)
        return comparisonReply(QStringLiteral("正在安全退出比较，请稍后重试"));
    if (m_comparisonToken != 0) {
        // Before the loudness is matched there is nothing to select, so only the wish is stored
        // and readComparisonReport carries it out once the engine is ready. The selection numbers
        // are those of the report's mode: 1 for original, 2 for proposed.
        if (m_comparison.value(QStringLiteral("ready")).toBool()) {
            if (!m_host.selectComparison(m_comparisonToken, mode == QLatin1String("original") ? 1 : 2, error))
                return comparisonReply(error);
        }
        m_requestedComparisonMode = mode;
        return comparisonReply();
    }
    // A running preparation serves both modes, since the live chain is one side and the chain
    // being built is the other. A changed wish therefore needs no second build.
    if (m_comparisonPreparation && !m_comparisonPreparation->cancelled() && !m_comparisonPreparation->isFinished()) {
        m_requestedComparisonMode = mode;
        return comparisonReply();
    }
    if (!startTuningComparison(mode, error)) {
        setComparison(QStringLiteral("unavailable"), error);
        m_host.publishState(true);
        return comparisonReply(error);
    }
    m_host.publishState(true);
    return comparisonReply();
}

bool TuningControl::startTuningComparison(const QString &mode, QString &error)
{
    const QString status = m_status.value(QStringLiteral("status")).toString();
    // The proposal can still be compared after it was applied, because apply() records the new
    // session revision and snapshotsHold() then accepts it. The baseline must come from this same
    // analysis and audio epoch.
    const bool proposalHolds = (status == QLatin1String("ready") || status == QLatin1String("applied"))
        && !m_originalDocument.isEmpty() && !m_proposedDocument.isEmpty() && snapshotsHold() && m_baseline
        && m_baseline->analysisGeneration == m_analysisGeneration && m_baseline->audioEpoch == m_host.audioEpoch()
        && isTuningBaselineCurrent();
    if (!proposalHolds) {
        // A finished baseline that recorded an error explains the refusal better than the general
        // text, so its own message goes first.
        error = m_baseline && m_baseline->isFinished() && !m_baseline->error.isEmpty()
            ? m_baseline->error
            : QStringLiteral("分析前完整状态或当前参数已失效，请重新分析后比较");
        return false;
    }
    if (!m_host.startComparison || !m_host.hasAudioEngine() || !m_host.audioStarted() || !m_host.audioEngineRunning()
        || m_host.safetyMuted() || !m_host.monitorComparable()) {
        error = QStringLiteral("请使用明确的正常监听；直播监听、静音或单效果试听期间不比较整链");
        return false;
    }
    // compare() lets a cancelled preparation through to this point even though its task may still
    // run. Waiting for its end keeps two preparations from existing at once.
    if (m_comparisonPreparation && !m_comparisonPreparation->isFinished()) {
        error = QStringLiteral("正在结束上一次比较准备，请稍后重试");
        return false;
    }
    const QJsonObject live = m_host.sessionDocument();
    bool formalIsProposed = false;
    QJsonObject other;
    // Only the chain that is not live gets built. Once a proposal is applied, the live document
    // equals the proposed one, so the original is built and formalIsProposed is set. A live
    // document that equals neither side leaves nothing meaningful to compare.
    if (live == m_originalDocument) {
        other = m_proposedDocument;
    } else if (live == m_proposedDocument) {
        other = m_originalDocument;
        formalIsProposed = true;
    } else {
        error = QStringLiteral("当前正式链与原链、提案链均不一致，请重新分析");
        return false;
    }
    ComparisonMonitorTarget target;
    if (!m_host.monitorTarget(target)) {
        error = QStringLiteral("请先绑定明确的监听设备，再比较整链效果");
        return false;
    }
    auto job = std::make_shared<TuningGraphJob>();
    job->buildDocument = zolv::session::defaultSessionDocument();
    if (!zolv::session::normalizeSessionDocument(job->buildDocument, other, error)
        || !m_host.describeGraph(job->buildDocument, job->description, error))
        return false;
    // The live document, revisions, epoch and bindings are recorded as they stand now.
    // installable() compares them with the current values when the build is done, because the
    // session may move on in the meantime.
    job->document = live;
    job->analysisGeneration = m_analysisGeneration;
    job->sessionRevision = m_host.sessionRevision();
    job->audioEpoch = m_host.audioEpoch();
    job->bindingRevision = m_host.bindingRevision();
    job->monitorBindingKey = m_host.monitorBindingKey();
    job->inputBindings = m_host.inputBindings();
    job->outputBindings = m_host.outputBindings();
    job->formalIsProposed = formalIsProposed ? 1 : 0;
    // Each preparation takes its own number, which lets readComparisonReport tell a report on this
    // comparison from one on an earlier comparison.
    job->comparisonToken = ++m_comparisonSequence;
    job->monitorTarget = target;
    job->monitorTarget.valid = 1;
    // The fresh instances start from the states captured for the baseline, not from what the live
    // instances hold by then.
    job->plugins = m_baseline->plugins;
    if (m_host.comparisonPluginRoots) {
        // The roots are read by position: worker path, run safety directory, quarantine directory.
        // An entry the list lacks becomes an empty string.
        const QStringList roots = m_host.comparisonPluginRoots();
        job->workerPath = roots.value(0);
        job->runSafetyDirectory = roots.value(1);
        job->quarantineDirectory = roots.value(2);
    }
    const bool posted =
        m_host.postComparisonBuild ? m_host.postComparisonBuild(job, error) : postOnOwnWorker(job, error);
    if (!posted)
        return false;
    // Stored only once the job was accepted, so that a refused post leaves no preparation that
    // would never finish.
    m_comparisonPreparation = job;
    m_requestedComparisonMode = mode;
    setComparison(QStringLiteral("preparing"), kPreparing);
    return true;
}

// Safe to call repeatedly, and pollComparison does so until the exit is complete. True means
// either ended or still pending, and m_comparisonClearing tells the two apart.
bool TuningControl::clearComparison(QString &error)
{
    if (m_comparisonPreparation)
        m_comparisonPreparation->cancelRequested.store(1, std::memory_order_release);
    m_requestedComparisonMode = QStringLiteral("off");
    if (m_comparisonToken != 0 && m_host.hasAudioEngine()) {
        m_comparisonClearing = true;
        setComparison(QStringLiteral("clearing"), kClearing);
        // While audio is engaged the engine is not asked to end anything. The token and the
        // clearing flag stay set, which makes the next poll try again.
        if (m_host.audioEngaged && m_host.audioEngaged())
            return true;
        // A refused end also keeps the token and the clearing flag, so the comparison still counts
        // as installed and is not forgotten before the engine confirms.
        if (!m_host.endComparison(error)) {
            m_comparison.insert(QStringLiteral("status"), QStringLiteral("failed"));
            m_comparison.insert(QStringLiteral("message"), kEndUnconfirmed);
            error = kEndUnconfirmed;
            return false;
        }
    }
    m_comparisonToken = 0;
    m_comparisonClearing = false;
    setComparison(QStringLiteral("off"));
    // A cancelled preparation that still runs is kept, so that startTuningComparison can see it
    // and refuse. pollComparison drops it when it finishes.
    if (m_comparisonPreparation && m_comparisonPreparation->isFinished())
        m_comparisonPreparation.reset();
    return true;
}

// Every condition the build rested on is tested again at the moment of installation. One
// difference, such as a rebound output, is enough to discard the finished graph.
bool TuningControl::installable(const TuningGraphJob &job) const
{
    return job.analysisGeneration == m_analysisGeneration && job.sessionRevision == m_host.sessionRevision()
        && job.document == m_host.sessionDocument() && job.audioEpoch == m_host.audioEpoch()
        && job.bindingRevision == m_host.bindingRevision() && job.inputBindings == m_host.inputBindings()
        && job.outputBindings == m_host.outputBindings() && m_host.hasAudioEngine() && m_host.audioEngineRunning()
        && m_host.monitorBindingKey() == job.monitorBindingKey && isTuningBaselineCurrent() && !m_host.safetyMuted()
        && m_host.monitorComparable() && job.ready;
}

void TuningControl::pollComparison()
{
    QString error;
    // Until the exit is complete, neither a finished preparation nor an engine report is looked
    // at.
    if (m_comparisonClearing && (!clearComparison(error) || m_comparisonClearing))
        return;
    if (const std::shared_ptr<TuningGraphJob> job = m_comparisonPreparation; job && job->isFinished()) {
        // The member is released first so that this job is handled once; the local reference keeps
        // it alive for the rest of the block.
        m_comparisonPreparation.reset();
        // A cancelled job is dropped without a status, because the code that cancelled it has
        // already set one.
        if (!job->cancelled()) {
            bool started = false;
            if (installable(*job)) {
                std::shared_ptr<session::SessionGraph> graph = std::move(job->graph);
                started = m_host.startComparison(graph, job->monitorTarget, job->comparisonToken,
                                                 job->monitorBindingKey, job->formalIsProposed != 0, error);
            }
            // The graph is never installed once anything it rests on moved.
            job->graph.reset();
            if (started) {
                // The token is set only after the engine accepted the graph. From here on it marks
                // an installed comparison, and clearComparison must go through the engine.
                m_comparisonToken = job->comparisonToken;
                setComparison(QStringLiteral("matching"), kMatching);
            } else {
                // The most specific reason wins: the build's own error, then the host's, and the
                // general text when installable() refused without giving one.
                setComparison(QStringLiteral("failed"), !job->error.isEmpty() ? job->error
                                                        : !error.isEmpty()    ? error
                                                                              : kNotInstalled);
            }
            m_host.publishState(true);
        }
    }
    if (m_comparisonToken != 0 && m_host.hasAudioEngine())
        readComparisonReport();
}

void TuningControl::readComparisonReport()
{
    const TuningComparisonReport report = m_host.takeComparisonReport();
    if (report.token != m_comparisonToken)
        return;
    QString error;
    if (report.failed || !isTuningBaselineCurrent() || !snapshotsHold()) {
        // The failed status is written only when the exit is complete. A pending or refused exit
        // keeps the status that clearComparison has just set.
        if (clearComparison(error) && !m_comparisonClearing)
            setComparison(QStringLiteral("failed"), kInvalidated);
        m_host.publishState(true);
        return;
    }
    const QJsonObject before = m_comparison;
    m_comparison.insert(QStringLiteral("ready"), report.ready);
    m_comparison.insert(QStringLiteral("status"), report.ready ? QStringLiteral("ready") : QStringLiteral("matching"));
    m_comparison.insert(QStringLiteral("mode"), report.mode == 1   ? QStringLiteral("original")
                                                : report.mode == 2 ? QStringLiteral("proposed")
                                                                   : QStringLiteral("off"));
    // A difference that is not finite is left out, and the last finite one of this comparison
    // stays in place.
    if (std::isfinite(report.differenceLu))
        m_comparison.insert(QStringLiteral("differenceLu"), report.differenceLu);
    if (report.ready) {
        // With "original" wanted and a report still in mode 0, selection 1 is sent. Once a report
        // shows mode 1, nothing more is sent.
        const qint32 wanted = m_requestedComparisonMode == QLatin1String("original") ? 1 : 2;
        if (report.mode != wanted && !m_host.selectComparison(m_comparisonToken, wanted, error)) {
            if (clearComparison(error) && !m_comparisonClearing)
                setComparison(QStringLiteral("failed"), kSwitchUnconfirmed);
            m_host.publishState(true);
            return;
        }
        m_comparison.insert(QStringLiteral("message"), kMatched);
    } else {
        m_comparison.insert(QStringLiteral("message"), kMatching);
    }
    // This runs on each poll, so the state is published only when the report changed something.
    if (m_comparison != before)
        m_host.publishState(false);
}

} // namespace zolv::engine
