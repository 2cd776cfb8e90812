/*
 * Takes one microphone channel through a tuning run whose state is the "status" text in m_status:
 * preparing, environment, voice, ready, applied, or failed. Commands start and end runs, while
 * repeated pollTuning calls carry them on from the plug-in baseline through the capture to an
 * analysis on the thread pool. Starting or abandoning a run raises m_analysisGeneration, which,
 * with the revision, bindings, audio epoch and calibration generation recorded earlier, exposes
 * late results. The live document changes only in apply, undo and reset.
 */
#include "apps/engine/tuning/control/tuning_control.h"

#include "apps/engine/tuning/analysis/tuning_chain_inspection.h"
#include "apps/engine/tuning/control/smart_defaults.h"
#include "core/session/document/session_normalisation.h"

#include "core/session/common/string_hash.h"

#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <QThreadPool>
#include <QUrl>

namespace zolv::engine {

namespace {

constexpr qint64 kReferenceLimitBytes = 67108864; // 64 MiB

// An empty text is what makes ok true, so a failure must come with a message or it would read as
// success.
QJsonObject result(const QString &error = QString())
{
    return QJsonObject{{QStringLiteral("ok"), error.isEmpty()}, {QStringLiteral("error"), error}};
}

// The count is compared first, so surplus keys are refused as well: an object with "path" and "x"
// fails against the single key "path".
bool hasExactlyKeys(const QJsonObject &args, std::initializer_list<const char *> keys)
{
    if (args.size() != qsizetype(keys.size()))
        return false;
    for (const char *key : keys) {
        if (!args.contains(QLatin1String(key)))
            return false;
    }
    return true;
}

// An unknown id gives an empty object. Lookups in it yield default values, so start() refuses a
// missing source or channel through its ordinary checks.
QJsonObject firstById(const QJsonArray &array, const QString &id)
{
    for (const QJsonValue &value : array) {
        const QJsonObject object = value.toObject();
        if (object.value(QStringLiteral("id")).toString() == id && value.isObject())
            return object;
    }
    return {};
}

bool inOneOf(const QString &status, std::initializer_list<const char *> values)
{
    for (const char *value : values) {
        if (status == QLatin1String(value))
            return true;
    }
    return false;
}

} // namespace

TuningControl::TuningControl(TuningHost host)
    : m_host(std::move(host))
    , m_comparison{{QStringLiteral("status"), QStringLiteral("off")}, {QStringLiteral("mode"), QStringLiteral("off")},
                   {QStringLiteral("ready"), false}}
    , m_status{{QStringLiteral("status"), QStringLiteral("idle")}}
{
}

QJsonObject TuningControl::tuningCommand(const QString &op, const QJsonObject &args)
{
    if (op == QLatin1String("tuningReference"))
        return reference(args);
    if (op == QLatin1String("tuningCompare"))
        return compare(args);
    // Every other operation that changes the run ends a comparison first.
    if (inOneOf(op, {"tuningReference", "tuningStart", "tuningReset", "tuningApply", "tuningUndo"})) {
        QString error;
        if (!clearComparison(error))
            return result(error);
    }
    if (op == QLatin1String("tuningReset")) {
        if (!hasExactlyKeys(args, {"channelId"}) || !args.value(QStringLiteral("channelId")).isString()
            || args.value(QStringLiteral("channelId")).toString().isEmpty())
            return result(QStringLiteral("请选择需要恢复智能参数默认的麦克风通道"));
        return reset(args.value(QStringLiteral("channelId")).toString());
    }
    if (op == QLatin1String("tuningStart"))
        return start(args);
    // The remaining operations take no arguments. An unknown operation with arguments is therefore
    // refused here, before its name is looked at.
    if (!args.isEmpty())
        return result(QStringLiteral("此调音操作不接受额外参数"));
    if (op == QLatin1String("tuningCancel"))
        return cancel();
    if (op == QLatin1String("tuningApply"))
        return apply();
    if (op == QLatin1String("tuningUndo"))
        return undo();
    return result(QStringLiteral("未知智能调音操作"));
}

// The status alone is not enough: after a cancel it already reads failed while the pool task may
// still be running.
bool TuningControl::isRunning() const
{
    return analysisRunning()
        || inOneOf(m_status.value(QStringLiteral("status")).toString(), {"preparing", "environment", "voice"});
}

// An empty path is valid and removes the reference. A new reference ends the current proposal,
// which was computed without it.
QJsonObject TuningControl::reference(const QJsonObject &args)
{
    if (!hasExactlyKeys(args, {"path"}) || !args.value(QStringLiteral("path")).isString())
        return result(QStringLiteral("请选择参考音频"));
    if (isRunning())
        return result(QStringLiteral("请先结束当前分析"));
    QString path = args.value(QStringLiteral("path")).toString();
    if (path.startsWith(QLatin1String("file:")))
        path = QUrl(path).toLocalFile();
    if (!path.isEmpty()) {
        const QFileInfo file(path);
        // The limit is inclusive: a file of exactly 67108864 bytes is accepted.
        if (!file.isFile() || !file.isReadable() || file.size() > kReferenceLimitBytes)
            return result(QStringLiteral("参考音频不可读或超过64 MiB"));
        if (m_host.referenceMatcherAvailable && !m_host.referenceMatcherAvailable())
            return result(QStringLiteral("当前 LSP 版本没有参考音色匹配模块，无法使用参考音频"));
        path = file.canonicalFilePath();
    }
    // cancelTuning may leave the status failed or applied, so the idle status is written after it.
    cancelTuning();
    m_referenceFile = path;
    m_captureState.reset();
    m_proposedDocument = {};
    m_status = {{QStringLiteral("status"), QStringLiteral("idle")}};
    m_host.publishState(true);
    return result();
}

QJsonObject TuningControl::start(const QJsonObject &args)
{
    if (!hasExactlyKeys(args, {"channelId", "sourceId"}) || !args.value(QStringLiteral("channelId")).isString()
        || !args.value(QStringLiteral("sourceId")).isString())
        return result(QStringLiteral("请选择当前麦克风及所属通道"));
    // A cancelled task or baseline still blocks a new start until it has really ended, so that two
    // runs never work side by side.
    if (analysisRunning() || (m_baseline && !m_baseline->isFinished()))
        return result(QStringLiteral("正在结束上一次本地分析或比较准备，请稍后重试"));
    const QString sourceId = args.value(QStringLiteral("sourceId")).toString();
    const QString channelId = args.value(QStringLiteral("channelId")).toString();
    const QJsonObject document = m_host.sessionDocument();
    const QJsonObject source = firstById(document.value(QStringLiteral("sources")).toArray(), sourceId);
    const QJsonObject channel = firstById(document.value(QStringLiteral("channels")).toArray(), channelId);
    // The channel must list the source itself; a microphone that exists but feeds another channel
    // is refused.
    if (source.value(QStringLiteral("microphone")).toBool() != true
        || source.value(QStringLiteral("kind")).toString() != QLatin1String("device")
        || !channel.value(QStringLiteral("sourceIds")).toArray().contains(QJsonValue(sourceId)))
        return result(QStringLiteral("仅分析所选通道中的真实麦克风输入"));
    QString chainError;
    if (!inspectTuningChain(document, channelId, sourceId, chainError))
        return result(chainError);
    if (m_host.safetyMuted())
        return result(QStringLiteral("安全静音期间不采集分析音频，请先确认麦克风状态"));
    bool bound = false;
    // The same copy of the bindings is checked here and recorded below, so the run is later
    // compared with exactly what was accepted.
    const QJsonArray bindings = m_host.inputBindings();
    for (const QJsonValue &binding : bindings)
        bound = bound || binding.toObject().value(QStringLiteral("sourceId")).toString() == sourceId;
    if (!bound || !m_host.audioStarted() || !m_host.hasAudioEngine())
        return result(QStringLiteral("请先选择麦克风声道并启动音频；分析不会替你开启设备或直播发送"));
    // The capture memory is reserved after all other refusals, and the run's recorded values
    // change only once it is available.
    if (!m_captureState.begin())
        return result(QStringLiteral("无法预留本地分析内存，保持原效果"));

    // From here on, blocks, baselines and results that carry an earlier number no longer match and
    // are not used.
    ++m_analysisGeneration;
    m_originalDocument = document;
    m_proposedDocument = {};
    m_sourceId = sourceId;
    m_channelId = channelId;
    m_sessionRevisionAtStart = m_host.sessionRevision();
    m_bindingsAtStart = bindings;
    m_audioEpochAtStart = m_host.audioEpoch();
    m_captureStartMs = m_host.nowMs();
    m_calibrationGenerationAtStart = m_host.calibrationGeneration();
    m_status = {{QStringLiteral("status"), QStringLiteral("preparing")},
                {QStringLiteral("message"),
                 QStringLiteral("正在只读准备分析前完整状态；监听与直播继续使用正式效果，可随时取消。")}};
    // The capture does not begin yet: pollTuning leaves "preparing" only when this baseline has
    // finished.
    beginTuningBaseline();
    m_host.publishState(true);
    return result();
}

// Goes further than cancelTuning, which leaves an applied run in place. After this the status is
// idle, so undo() refuses, while an applied change stays in the session and on its history.
QJsonObject TuningControl::cancel()
{
    cancelTuning();
    if (m_host.hasAudioEngine())
        m_host.discardCalibrationBlocks(true);
    emptyRun();
    m_status = {{QStringLiteral("status"), QStringLiteral("idle")}};
    m_host.publishState(true);
    return result();
}

// The undo entry goes on the history as soon as the new session is in force, so that a failing
// panel step still leaves a change that can be undone; that failure is then the reply.
QJsonObject TuningControl::apply()
{
    // Without an engine the proposal may still be applied. With one, it must be running and its
    // calibration generation must be the one recorded when the capture began.
    const bool engineCurrent = !m_host.hasAudioEngine()
        || (m_host.audioEngineRunning() && m_host.calibrationGeneration() == m_calibrationGenerationAtStart);
    if (m_status.value(QStringLiteral("status")).toString() != QLatin1String("ready") || !snapshotsHold()
        || m_proposedDocument.isEmpty() || m_audioEpochAtStart != m_host.audioEpoch()
        || m_analysedGeneration != m_analysisGeneration || m_host.safetyMuted() || !engineCurrent)
        return result(QStringLiteral("分析无效或设备、设置已改变，请重新调音"));
    QString error;
    // A refused document leaves the status at ready, so the same proposal can be applied again.
    if (!m_host.applySessionDocument(m_proposedDocument, error))
        return result(error);
    m_host.pushSessionUndo(m_originalDocument);
    m_status.insert(QStringLiteral("status"), QStringLiteral("applied"));
    m_status.insert(QStringLiteral("message"), QStringLiteral("已应用；参数保持固定，可手动修改或撤销。"));
    // The run adopts the revision its own change produced. Otherwise snapshotsHold() would take
    // that change for a foreign edit, and both undo and the comparison would refuse.
    m_sessionRevisionAtStart = m_host.sessionRevision();
    const bool panelApplied = m_host.applyPanelSettings(error);
    m_host.publishState(true);
    return result(panelApplied ? QString() : error);
}

QJsonObject TuningControl::reset(const QString &channelId)
{
    const QJsonObject current = m_host.sessionDocument();
    QJsonObject candidate;
    QString error;
    // The work is done on a copy, and no run is stopped until every check has passed, so a refusal
    // leaves the session and the current tuning as they were.
    if (!restoreSmartDefaults(current, channelId, candidate, error))
        return result(error);
    QJsonObject normalised;
    if (!zolv::session::normalizeSessionDocument(normalised, candidate, error))
        return result(error);
    // Unlike apply() and undo(), this path never calls applyPanelSettings. A candidate that would
    // alter panel settings must therefore be refused, or the panel and the document would drift
    // apart.
    if (m_host.panelSettingsOf(current) != m_host.panelSettingsOf(normalised))
        return result(QStringLiteral("恢复范围超出智能参数，原设置保持不变"));

    // Every tuning activity stops; a task still running keeps its future until it ends.
    dropBaseline();
    if (m_analysisCancel)
        m_analysisCancel->store(true);
    // The raised number keeps the result of a task that is still running from being accepted
    // later.
    ++m_analysisGeneration;
    stopCalibration();
    emptyRun();
    // While the task runs, its future and cancel flag are kept, since start() and reference() use
    // them to see that it has not ended.
    if (!analysisRunning()) {
        m_analysisFuture = {};
        m_analysisCancel.reset();
    }
    m_bindingsAtStart = {};
    m_sourceId.clear();
    m_channelId.clear();
    m_analysedGeneration = 0;
    m_audioEpochAtStart = 0;
    m_sessionRevisionAtStart = 0;
    m_calibrationGenerationAtStart = 0;
    m_captureStartMs = 0;
    m_status = {{QStringLiteral("status"), QStringLiteral("idle")}};

    // When everything is already at its defaults the session is not touched and no undo entry is
    // made; the reply then says that nothing changed.
    const bool changed = normalised != current;
    if (changed) {
        if (!m_host.applySessionDocument(normalised, error)) {
            m_status = {{QStringLiteral("status"), QStringLiteral("failed")},
                        {QStringLiteral("message"), QStringLiteral("恢复智能参数默认未完成；未保存默认参数。")}};
            m_host.publishState(true);
            return result(error);
        }
        m_host.pushSessionUndo(current);
    }
    m_status.insert(QStringLiteral("message"), QStringLiteral("已恢复智能参数默认；锁定项和手工效果保持不变。"));
    m_host.publishState(true);
    QJsonObject reply = result();
    reply.insert(QStringLiteral("changed"), changed);
    return reply;
}

// The revision must still be the one recorded by apply(). After a later edit this refuses, because
// putting back the original document would silently drop that edit.
QJsonObject TuningControl::undo()
{
    if (m_status.value(QStringLiteral("status")).toString() != QLatin1String("applied")
        || m_sessionRevisionAtStart != m_host.sessionRevision())
        return result(QStringLiteral("设置已改变，请使用效果历史撤销"));
    const QJsonObject current = m_host.sessionDocument();
    QString error;
    if (!m_host.applySessionDocument(m_originalDocument, error))
        return result(error);
    // The tuned document goes on the history, so the undo can itself be undone there.
    m_host.pushSessionUndo(current);
    m_sessionRevisionAtStart = m_host.sessionRevision();
    // The proposal is kept, so the run returns to ready, and apply() can use it again as long as
    // its checks still pass.
    m_status.insert(QStringLiteral("status"), QStringLiteral("ready"));
    const bool panelApplied = m_host.applyPanelSettings(error);
    m_host.publishState(true);
    return result(panelApplied ? QString() : error);
}

void TuningControl::stopCalibration()
{
    if (m_host.hasAudioEngine())
        m_host.discardCalibrationBlocks(true);
}

// Clears data only. The status and the generation are left to the callers, which differ in what
// they set.
void TuningControl::emptyRun()
{
    m_captureState.reset();
    m_proposedDocument = {};
    m_originalDocument = {};
}

bool TuningControl::analysisRunning() const
{
    return m_analysisFuture.isRunning();
}

void TuningControl::cancelTuning()
{
    // An installed comparison ends with the run. A preparation is left to its installation check,
    // which the raised generation fails, so that it reads as not installed.
    QString comparisonError;
    if (isComparisonRunning())
        clearComparison(comparisonError);
    dropBaseline();
    // Raising the flag is only a request. The future stays in place until the task has ended, and
    // analysisRunning() reports it meanwhile.
    if (m_analysisCancel)
        m_analysisCancel->store(true);
    const QString status = m_status.value(QStringLiteral("status")).toString();
    // An applied run keeps its status and its original document, which undo() needs. A run in
    // progress or ready is emptied and marked failed, and an idle or failed one keeps its status.
    if (status == QLatin1String("applied")) {
        ++m_analysisGeneration;
        stopCalibration();
    } else if (inOneOf(status, {"preparing", "environment", "voice", "ready"})) {
        ++m_analysisGeneration;
        stopCalibration();
        emptyRun();
        m_status = {{QStringLiteral("status"), QStringLiteral("failed")},
                    {QStringLiteral("message"), QStringLiteral("分析已取消，原效果保持不变；本地分析内存正在释放。")}};
    }
}

// Unlike cancelTuning, this empties the run whatever its status. The message is written last,
// because cancelTuning may have put its own text there.
void TuningControl::failTuning(const QString &message)
{
    cancelTuning();
    stopCalibration();
    emptyRun();
    m_status = {{QStringLiteral("status"), QStringLiteral("failed")}, {QStringLiteral("message"), message}};
}

// Tells whether the session and the input bindings are still those of the run. apply() and undo()
// renew the recorded revision, so the run's own changes do not count against it.
bool TuningControl::snapshotsHold() const
{
    return m_host.sessionRevision() == m_sessionRevisionAtStart && m_host.inputBindings() == m_bindingsAtStart;
}

// Does the work of one tick and never waits. While audio is engaged the whole tick is skipped, the
// comparison included.
void TuningControl::pollTuning()
{
    if (m_host.audioEngaged && m_host.audioEngaged())
        return;
    pollComparison();
    const QString status = m_status.value(QStringLiteral("status")).toString();
    if (status == QLatin1String("preparing")) {
        if (!m_baseline || !m_baseline->isFinished())
            return;
        // A baseline whose instances moved while it was taken serves no comparison.
        if (m_baseline->ready && !isTuningBaselineCurrent()) {
            m_baseline->ready = 0;
            m_baseline->error = QStringLiteral("插件参数在准备期间已改变；分析仍可用，请重新准备比较");
        }
        // A failed baseline costs only the comparison. The analysis goes on below, unless the run
        // itself has been cancelled or its surroundings changed.
        if (!m_baseline->ready)
            setComparison(QStringLiteral("unavailable"), m_baseline->error);
        if (m_baseline->cancelled() || m_baseline->analysisGeneration != m_analysisGeneration || !snapshotsHold()
            || m_host.audioEpoch() != m_audioEpochAtStart || !m_host.hasAudioEngine() || !m_host.audioEngineRunning()
            || m_host.safetyMuted()) {
            cancelTuning();
            return;
        }
        QString error;
        // The generation handed over here is the tag that pollCapture expects on each block it
        // takes.
        if (!m_host.beginCalibrationCapture(zolv::session::fnv1a64(m_sourceId), m_analysisGeneration, error)) {
            // cancelTuning writes its general text first, and the host's actual reason then
            // replaces it.
            cancelTuning();
            m_status = {{QStringLiteral("status"), QStringLiteral("failed")}, {QStringLiteral("message"), error}};
            return;
        }
        // The clock starts again here, so the time spent on the baseline does not count towards
        // the capture's time limit.
        m_captureStartMs = m_host.nowMs();
        // Read after the capture has begun, so that a change caused by beginning it is not later
        // mistaken for lost input.
        m_calibrationGenerationAtStart = m_host.calibrationGeneration();
        m_status = {{QStringLiteral("status"), QStringLiteral("environment")},
                    {QStringLiteral("message"),
                     QStringLiteral("请安静两秒，再按平时音量说话或唱歌六秒。直播保持原有路由和效果。")}};
        return;
    }
    if (status == QLatin1String("environment") || status == QLatin1String("voice")) {
        pollCapture();
        return;
    }
    // A changed session revision is not tested here: isStale() shows it to the user and apply()
    // refuses, while the proposal itself is kept.
    if (status == QLatin1String("ready")) {
        if (m_host.audioEpoch() != m_audioEpochAtStart || m_analysedGeneration != m_analysisGeneration || m_host.safetyMuted()
            || (m_host.hasAudioEngine()
                && (!m_host.audioEngineRunning() || m_host.calibrationGeneration() != m_calibrationGenerationAtStart)))
            cancelTuning();
    }
    if (m_host.hasAudioEngine()) {
        // The status is read again because the step above may have cancelled the run: a ready run
        // that has just failed now passes true.
        const QString now = m_status.value(QStringLiteral("status")).toString();
        m_host.discardCalibrationBlocks(now != QLatin1String("ready") && now != QLatin1String("applied"));
    }
}

// The conditions are tested one by one before any block is taken, so that each failure gets its
// own message and no samples from a disturbed input are added.
void TuningControl::pollCapture()
{
    if (!m_host.hasAudioEngine() || !m_host.audioStarted() || !m_host.audioEngineRunning() || !snapshotsHold()) {
        failTuning(QStringLiteral("设备或效果设置已改变，已释放分析缓冲；原效果保持不变。"));
        return;
    }
    if (m_host.calibrationGeneration() != m_calibrationGenerationAtStart) {
        failTuning(QStringLiteral("分析输入出现丢帧或设备重缓冲，本次不生成参数；请待输入稳定后重试。"));
        return;
    }
    if (m_host.safetyMuted()) {
        failTuning(QStringLiteral("安全静音已取消本地分析，原效果保持不变。"));
        return;
    }
    // The phase exists only between finishCapture and the accepted report. During it the status
    // still reads "voice", which is what acceptTuningResult requires.
    if (m_status.value(QStringLiteral("phase")).toString() == QLatin1String("processing")) {
        if (analysisRunning())
            return;
        QString error;
        // A task that ended without storing a result has a count of zero, and the run then fails
        // instead of reading a missing value.
        if (m_analysisFuture.isValid() && m_analysisFuture.resultCount() > 0 && m_analysedGeneration == m_analysisGeneration) {
            const TuningProposalResult result = m_analysisFuture.result();
            if (acceptTuningResult(result, m_analysedGeneration, m_host.calibrationGeneration(), error)) {
                m_analysisFuture = {};
                m_analysisCancel.reset();
                m_host.discardCalibrationBlocks(false);
            } else {
                failTuning(error);
            }
            return;
        }
        failTuning(QStringLiteral("分析已失效，原效果保持不变。"));
        return;
    }
    // Exactly 15000 ms still passes. The limit covers both capture stages together, and it is not
    // tested during the analysis, which returns above.
    if (m_host.nowMs() - m_captureStartMs > 15000) {
        failTuning(QStringLiteral("输入不足或设备未送达数据；请检查设备。"));
        return;
    }
    const quint64 generation = m_analysisGeneration;
    // Blocks left over from an earlier run carry another tag and are dropped, so they cannot mix
    // into this capture.
    m_host.takeCalibrationBlocks([this, generation](quint64 tag, const float *frames, quint64 count) {
        if (tag == generation)
            m_captureState.append(frames, count);
    });
    // Both conditions can be met in one poll: if the blocks fill the capture at once, the status
    // first becomes "voice" and finishCapture follows directly.
    if (m_captureState.frames >= SmartTuning::kEnvironmentFrames
        && m_status.value(QStringLiteral("status")).toString() == QLatin1String("environment")) {
        m_status.insert(QStringLiteral("status"), QStringLiteral("voice"));
        m_status.insert(QStringLiteral("message"), QStringLiteral("请按平时音量说话或唱歌。"));
    }
    // The test for equality relies on append() stopping at the full length and never counting past
    // it.
    if (m_captureState.frames == SmartTuning::kCaptureFrames)
        finishCapture();
}

void TuningControl::finishCapture()
{
    m_host.discardCalibrationBlocks(false);
    const SmartTuning::CaptureQuality quality = m_captureState.evaluate();
    if (!quality.ok) {
        failTuning(SmartTuning::captureRefusalText(quality));
        // The measured values are inserted after failTuning, which replaces the whole status
        // object and would wipe them out.
        m_status.insert(QStringLiteral("noiseDb"), double(quality.noiseDb));
        m_status.insert(QStringLiteral("voiceDb"), double(quality.voiceDb));
        m_status.insert(QStringLiteral("activeSeconds"), double(quality.activeSeconds));
        return;
    }
    // Each task gets its own flag, so a cancel meant for an earlier task cannot stop this one.
    m_analysisCancel = std::make_shared<std::atomic<bool>>(false);
    // Records which run the task belongs to. pollCapture accepts the outcome only while the
    // current generation still equals it.
    m_analysedGeneration = m_analysisGeneration;
    m_status.insert(QStringLiteral("phase"), QStringLiteral("processing"));
    m_status.insert(QStringLiteral("message"),
                    QStringLiteral("正在本地验证候选处理链与压缩检测器；可随时取消，音频仅短时保留在内存。"));
    // The task owns its copies; the sample store is shared and goes with the last reference.
    m_analysisFuture = QtConcurrent::run(
        QThreadPool::globalInstance(),
        [document = m_originalDocument, channelId = m_channelId, sourceId = m_sourceId, generation = m_analysisGeneration,
         capture = m_captureState, cancel = TuningCancelFlag(m_analysisCancel), reference = m_referenceFile]() mutable {
            TuningProposalResult result;
            runTuningAnalysis(result, document, channelId, sourceId, generation, capture, cancel, reference);
            // Gives up the task's share of the samples as soon as the analysis is done, although
            // the future may be held longer.
            capture.reset();
            return result;
        });
}

// Runs the analysis on the calling thread and takes over its result at once. It uses no reference
// file, cannot be cancelled, and skips the checks for changed surroundings that acceptTuningResult
// makes.
bool TuningControl::analyseTuningNow(const SmartTuning::CaptureQuality &quality, QString &error)
{
    if (!quality.ok) {
        error = QStringLiteral("分析无有效人声，保持原效果");
        return false;
    }
    TuningProposalResult result;
    runTuningAnalysis(result, m_originalDocument, m_channelId, m_sourceId, m_analysisGeneration, m_captureState,
                      TuningCancelFlag(std::make_shared<std::atomic<bool>>(false)), QString());
    if (!result.ok) {
        error = result.error;
        return false;
    }
    m_analysedGeneration = m_analysisGeneration;
    m_proposedDocument = result.proposal;
    m_status = result.report;
    m_captureState.reset();
    return true;
}

// Repeats the checks of the start, because the session, device or bindings may have moved while
// the task ran. On false no member has changed, and the caller decides how the run ends.
bool TuningControl::acceptTuningResult(const TuningProposalResult &result, quint64 generation,
                                       quint64 calibrationGeneration, QString &error)
{
    const QString status = m_status.value(QStringLiteral("status")).toString();
    if ((status != QLatin1String("environment") && status != QLatin1String("voice")) || generation != m_analysisGeneration
        || m_host.audioEpoch() != m_audioEpochAtStart || !snapshotsHold()
        || calibrationGeneration != m_calibrationGenerationAtStart || (m_analysisCancel && m_analysisCancel->load())) {
        error = QStringLiteral("分析期间设备、绑定或参数已改变，保持原效果");
        return false;
    }
    if (!result.ok) {
        error = result.error;
        return false;
    }
    m_analysedGeneration = m_analysisGeneration;
    m_proposedDocument = result.proposal;
    // The report replaces the whole object, its "phase" included, which takes pollCapture out of
    // its processing branch.
    m_status = result.report;
    m_captureState.reset();
    return true;
}

// Only reports and changes nothing. A manual edit after apply() makes an applied run stale through
// the revision, whereas the audio epoch and generations matter only for a proposal that is still
// waiting.
bool TuningControl::isStale() const
{
    const QString status = m_status.value(QStringLiteral("status")).toString();
    if (!inOneOf(status, {"preparing", "environment", "voice", "ready", "applied"}))
        return false;
    if (m_sessionRevisionAtStart != m_host.sessionRevision() || m_bindingsAtStart != m_host.inputBindings())
        return true;
    if (status == QLatin1String("ready")) {
        return m_audioEpochAtStart != m_host.audioEpoch() || m_analysedGeneration != m_analysisGeneration
            || (m_host.hasAudioEngine() && m_host.calibrationGeneration() != m_calibrationGenerationAtStart);
    }
    return false;
}

QJsonObject TuningControl::tuningStatus() const
{
    QJsonObject document = m_status;
    document.insert(QStringLiteral("referenceFile"), m_referenceFile);
    document.insert(QStringLiteral("frames"), double(m_captureState.frames));
    // Both counts are converted before the division, so a capture that is half full reads 0.5 and
    // not 0.
    document.insert(QStringLiteral("progress"), double(m_captureState.frames) / double(SmartTuning::kCaptureFrames));
    const QString status = m_status.value(QStringLiteral("status")).toString();
    if (inOneOf(status, {"environment", "voice"})) {
        QJsonArray waveform;
        // Each bin becomes a pair of minimum and maximum. The bin length and sample rate that
        // follow let a reader place it in time: bin i starts at i times the bin length, divided by
        // the rate, in seconds.
        for (const SmartTuning::CaptureState::Bin &bin : m_captureState.waveformBins())
            waveform.append(QJsonArray{double(bin.minimum), double(bin.maximum)});
        document.insert(QStringLiteral("waveform"), waveform);
        document.insert(QStringLiteral("waveformBinFrames"), double(SmartTuning::CaptureState::kBinFrames));
        document.insert(QStringLiteral("waveformSampleRate"), double(SmartTuning::kCaptureSampleRate));
    }
    document.insert(QStringLiteral("channelId"), m_channelId);
    document.insert(QStringLiteral("sourceId"), m_sourceId);
    document.insert(QStringLiteral("comparison"), m_comparison);
    document.insert(QStringLiteral("stale"), isStale());
    return document;
}

} // namespace zolv::engine
