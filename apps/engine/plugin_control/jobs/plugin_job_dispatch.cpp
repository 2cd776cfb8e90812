/*
 * Takes plug-in jobs from admission to their acknowledgement, with at most one running and one
 * waiting job per instance control. A dispatched job is registered by number and either posted to
 * the instance's control thread or left waiting. When a task with a promise ends, a watcher brings
 * the news back to the main thread and asks the runtime to drain its queue. Finishing a job frees
 * its place on the control, pushes the state, answers the client and drops the registration, and
 * that registration is what makes a second finish do nothing.
 */
#include "apps/engine/plugin_control/jobs/plugin_job_dispatch.h"

#include "apps/engine/plugin_control/jobs/plugin_job_rules.h"
#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"
#include "plugins/control/control_worker.h"

#include <QFutureWatcher>
#include <QJsonArray>
#include <QPromise>

#include <exception>

namespace zolv::engine {

namespace {

const QString kPrepare = QStringLiteral("prepare");
const QString kControlLost = QStringLiteral("插件快照控制未完成；健康音频继续，控制暂不可用，请明确恢复插件");
const QString kEditorChanged = QStringLiteral("插件编辑器实例已更改，旧关闭或保存操作已取消");
const QString kQueuedNotSubmitted = QStringLiteral("排队的插件控制操作未能提交，请稍后重试");
const QString kReloaded = QStringLiteral("会话已重新加载，旧插件操作已取消");
const QString kCaptureReloaded = QStringLiteral("会话已重新加载，状态保存已取消");
const QString kControlThreadFault = QStringLiteral("插件控制线程发生异常");

bool asked(const std::function<bool()> &hook)
{
    return hook && hook();
}

bool isTrue(const QJsonObject &options, const char *key)
{
    return options.value(QLatin1String(key)) == QJsonValue(true);
}

// Runs the job's body at the task boundary: nothing escapes, and the done flag comes last.
void runJobTask(PluginJob &job, const std::function<void(PluginJob &)> &body)
{
    try {
        if (body)
            body(job);
    } catch (const std::exception &fault) {
        job.succeeded = false;
        job.error = QString::fromUtf8(fault.what());
        // An exception with an empty text still leaves a message on the job.
        if (job.error.isEmpty())
            job.error = kControlThreadFault;
    } catch (...) {
        job.succeeded = false;
        job.error = kControlThreadFault;
    }
    // Release order makes the results and the error written above visible to a thread that reads
    // the flag with acquire order. A field written after this line would have no such guarantee.
    job.finished.store(true, std::memory_order_release);
}

} // namespace

PluginJobDispatch::PluginJobDispatch(PluginJobHost host, std::uint64_t &serialCounter, std::uint64_t &sessionGeneration)
    : m_host(std::move(host)), m_serialCounter(serialCounter), m_sessionGeneration(sessionGeneration),
      m_watchers(std::make_unique<QObject>())
{
}

PluginJobDispatch::~PluginJobDispatch() = default;

bool PluginJobDispatch::dispatchPluginJob(PluginInstance &instance, const QString &kind, const QJsonObject &options)
{
    if (asked(m_host.audioEngaged))
        return false;
    // A prepare is exempt, so it can still be admitted when the present plug-in has lost its
    // control.
    if (kind != kPrepare && instance.plugin && !instance.plugin->controlAvailable()) {
        instance.error = kControlLost;
        return false;
    }
    // A close that arrives during a pending state capture is registered as waiting even if nothing
    // runs, and launchQueuedPluginJob starts it later.
    const bool heldClose = isEditorClose(kind, options) && asked(m_host.capturePending);
    if (instance.control) {
        // There is one waiting place: with a job running and another queued, a third is refused,
        // not put in a list.
        if (instance.control->queuedJob)
            return false;
        if (instance.control->currentJob) {
            const QString &running = instance.control->currentJob->kind;
            // Besides the rule for refreshes, an editor close may wait behind any running job, and
            // a state save behind a reconfigure or resume. Any other combination is refused while
            // a job runs.
            const bool mayWait = isEditorClose(kind, options) || canWaitBehindRunningJob(kind, options, running)
                || (kind == QLatin1String("pluginStateSave")
                    && (running == QLatin1String("reconfigure") || running == QLatin1String("resume")));
            if (!mayWait)
                return false;
        }
    } else {
        std::shared_ptr<plugins::ControlWorker> worker = plugins::ControlWorker::create();
        if (!worker) {
            // Only a first load is remembered for a later automatic attempt: not a retry, not an
            // already automatic one, and not an instance that has a plug-in or run guard.
            if (kind == kPrepare && !isTrue(options, "retry") && !isTrue(options, "automatic") && !instance.plugin
                && !instance.runSafety)
                instance.automaticLoadQueued = true;
            return false;
        }
        // The slot is reserved before the control is stored, so a refusal leaves the instance
        // without a control. An unset hook counts as a refusal.
        if (!m_host.reserveControlSlot || !m_host.reserveControlSlot(worker))
            return false;
        auto control = std::make_shared<PluginControl>();
        control->worker = worker;
        control->closeReceipt = worker->closeReceipt();
        if (!isTrue(options, "automatic"))
            control->plugin = instance.plugin;
        instance.control = std::move(control);
    }

    auto job = std::make_shared<PluginJob>();
    job->kind = kind;
    job->arguments = options;
    // A missing or unparsable revision becomes 0.
    job->recoveryRevision = parseDecimalId(options.value(QStringLiteral("recoveryRevision"))).value_or(0);
    if (kind == kPrepare && asked(m_host.workspaceImportPreparing))
        job->arguments.insert(QStringLiteral("workspaceImport"), true);
    // The number is used up even if the launch below fails. Numbers only rise, so the ordered job
    // map also lists jobs in order of dispatch.
    job->number = ++m_serialCounter;
    job->pluginGeneration = m_sessionGeneration;
    job->control = instance.control;

    if (!instance.control->currentJob && !heldClose) {
        // Registration follows a successful launch, so a refused post leaves no entry behind. The
        // watcher reports through the event loop, which cannot run before this function returns,
        // so the job is registered by the time its end is announced.
        if (!launchPluginJob(instance, job))
            return false;
        instance.control->currentJob = job;
        instance.error.clear();
        if (kind == kPrepare)
            instance.automaticLoadQueued = false;
        m_jobs[job->number] = job;
        return true;
    }
    instance.control->queuedJob = job;
    m_jobs[job->number] = job;
    return true;
}

bool PluginJobDispatch::launchPluginJob(PluginInstance &instance, const std::shared_ptr<PluginJob> &job)
{
    const std::shared_ptr<PluginControl> control = instance.control;
    if (!control || !control->worker)
        return false;
    // The job carries what its task needs, because the body is handed only the job and the
    // instance may be erased by a reload while the task runs.
    job->instanceId = instance.key;
    job->taskParameters = instance.parameters;
    job->taskPlugin = instance.plugin;
    job->taskRunGuard = instance.runSafety;
    job->taskWorker = control->worker;
    // These two kinds get no promise and no watcher, so their end shows only in the job's finished
    // flag and does not trigger the queue pass from here.
    const bool withPromise = job->kind != QLatin1String("pluginParameter") && job->kind != QLatin1String("parameterRefresh");
    QPromise<void> promise;
    QFuture<void> future;
    if (withPromise) {
        promise.start();
        future = promise.future();
    }
    const bool posted = control->worker->post(
        [job, body = m_host.jobBody, worker = control->worker, promise = std::move(promise), withPromise]() mutable {
            runJobTask(*job, body);
            // Comes after runJobTask has set the finished flag, so the queue pass started by the
            // watcher finds the job done.
            if (withPromise)
                promise.finish();
        });
    if (!posted || !withPromise)
        return posted;
    auto *watcher = new QFutureWatcher<void>(m_watchers.get());
    const std::uint64_t number = job->number;
    QObject::connect(watcher, &QFutureWatcher<void>::finished, watcher, [this, watcher, number] {
        watcher->deleteLater();
        // A reload may have ended and forgotten the job meanwhile; then there is nothing to drain.
        // The watcher is deleted in both cases.
        if (m_jobs.count(number) && m_host.drainControlQueue)
            m_host.drainControlQueue();
    });
    // Set after the connection, since a future that is already finished could otherwise signal
    // before anyone listens.
    watcher->setFuture(future);
    return true;
}

void PluginJobDispatch::launchQueuedPluginJob(PluginInstance &instance)
{
    if (asked(m_host.audioEngaged) || !instance.control || instance.control->currentJob || !instance.control->queuedJob)
        return;
    // The place is emptied first, so the job is now held by this pointer and the registration;
    // each path below either makes it current or finishes it.
    const std::shared_ptr<PluginJob> job = std::exchange(instance.control->queuedJob, nullptr);
    const QJsonValue expected = job->arguments.value(QStringLiteral("expectedEditor"));
    if (!expected.isUndefined()) {
        // A close is checked against the session its editor was opened in, if the instance has
        // one, so it can still match after the session generation has moved on. Other jobs must
        // match the current session.
        const std::uint64_t session = isEditorClose(job->kind, job->arguments) && instance.sessionGeneration
            ? *instance.sessionGeneration
            : m_sessionGeneration;
        if (!editorIdentityMatches(expected, instance.instanceNumber, session, instance.editorState)) {
            finishPluginJob(job, false, kEditorChanged);
            return;
        }
    }
    if (launchPluginJob(instance, job)) {
        instance.control->currentJob = job;
        return;
    }
    instance.error = kQueuedNotSubmitted;
    // Whether the plug-in is cancelled too depends on kind and status: with status 2 a failed
    // reconfigure cancels it, while a failed parameter change leaves it running.
    if (instance.plugin && pluginOperationBlocked(job->kind, std::uint32_t(instance.plugin->status()), false))
        instance.plugin->cancel();
    finishPluginJob(job, false, kQueuedNotSubmitted);
}

QJsonObject PluginJobDispatch::acknowledgementBody(const PluginJob &job, bool succeeded, const QString &error) const
{
    QJsonObject body{{"ok", succeeded}};
    if (!error.isEmpty())
        body.insert(QStringLiteral("error"), error);
    // Revisions travel as JSON doubles, which hold whole numbers exactly up to 2 to the power of
    // 53.
    body.insert(QStringLiteral("committedRevision"), double(m_host.committedRevision ? m_host.committedRevision() : 0));
    if (!succeeded)
        return body;
    if (job.kind == QLatin1String("duplicateState") || job.kind == QLatin1String("duplicateStored")) {
        body.insert(QStringLiteral("sessionRevision"), double(m_host.sessionRevision ? m_host.sessionRevision() : 0));
    } else if (job.kind == QLatin1String("pluginEditor") && m_instances) {
        const auto found = m_instances->find(job.arguments.value(QStringLiteral("id")).toString());
        const std::shared_ptr<PluginControl> control = job.control.lock();
        // If the instance has since been given another control, the editor state is left out,
        // because it would describe a different life of the plug-in.
        if (found != m_instances->end() && found->second.control == control) {
            const PluginInstance &instance = found->second;
            const std::uint64_t session = instance.sessionGeneration.value_or(m_sessionGeneration);
            body.insert(QStringLiteral("nativeEditorState"),
                        QJsonObject{{"instance", QString::number(instance.instanceNumber)},
                                    {"session", QString::number(session)},
                                    {"generation", job.result.value(QStringLiteral("editorGeneration"))},
                                    {"open", job.result.value(QStringLiteral("editorOpen"))}});
            // Tells the client that the editor just closed belonged to a session from before a
            // reload.
            if (isEditorClose(job.kind, job.arguments) && instance.sessionGeneration
                && *instance.sessionGeneration != m_sessionGeneration)
                body.insert(QStringLiteral("editorSessionRetired"), true);
        }
    } else if (job.kind == QLatin1String("pluginParameter")) {
        const QJsonValue parameter = job.arguments.value(QStringLiteral("parameter"));
        // The value reported is the one in the job's result, which may differ from the requested
        // value sent beside it. If the id is not in the result, none of these fields is added.
        for (const QJsonValue &value : job.result.value(QStringLiteral("parameters")).toArray()) {
            const QJsonObject entry = value.toObject();
            if (entry.value(QStringLiteral("id")) != parameter)
                continue;
            body.insert(QStringLiteral("parameter"), entry.value(QStringLiteral("id")));
            body.insert(QStringLiteral("requestedValue"), job.arguments.value(QStringLiteral("value")));
            body.insert(QStringLiteral("value"), entry.value(QStringLiteral("value")));
            body.insert(QStringLiteral("valueSource"), QStringLiteral("controller"));
            body.insert(QStringLiteral("parameterPending"), entry.value(QStringLiteral("pending")));
            break;
        }
    }
    return body;
}

void PluginJobDispatch::finishPluginJob(const std::shared_ptr<PluginJob> &job, bool succeeded, const QString &error)
{
    // Both number and pointer must match, so finishing a job twice publishes and answers only
    // once.
    const auto registered = m_jobs.find(job->number);
    if (registered == m_jobs.end() || registered->second != job)
        return;
    if (const std::shared_ptr<PluginControl> control = job->control.lock()) {
        // Both places are released before the state is published, so the hooks below already see
        // the control without this job.
        if (control->currentJob == job)
            control->currentJob.reset();
        if (control->queuedJob == job)
            control->queuedJob.reset();
    }
    if (m_host.publishState)
        m_host.publishState(true);
    if (job->replyClient && m_host.replyClientCurrent && m_host.replyClientCurrent(*job) && m_host.sendAcknowledgement)
        m_host.sendAcknowledgement(*job, acknowledgementBody(*job, succeeded, error));
    // Erased by number, not through the iterator found above, because the hooks called in between
    // may have changed the map.
    m_jobs.erase(job->number);
}

bool PluginJobDispatch::attachPendingPluginReply(const QJsonObject &reply, QObject *client, const QJsonValue &requestId,
                                                 std::uint64_t ownerGeneration, std::uint32_t faultEpoch)
{
    const QJsonValue number = reply.value(QStringLiteral("pendingPluginJob"));
    if (!number.isDouble())
        return false;
    const auto found = m_jobs.find(std::uint64_t(number.toDouble()));
    if (found == m_jobs.end())
        return false;
    PluginJob &job = *found->second;
    job.replyClient = client;
    job.requestId = requestId;
    job.replyOwnerGeneration = ownerGeneration;
    job.replyFaultEpoch = faultEpoch;
    return true;
}

void PluginJobDispatch::cancelPluginOperationsForReload(PluginInstanceMap &instances)
{
    if (asked(m_host.capturePending) && m_host.endPendingCapture)
        m_host.endPendingCapture(kCaptureReloaded);
    // Raised before any job is finished, so hooks called from there already see the new session,
    // and jobs of the old one carry a smaller number.
    ++m_sessionGeneration;
    for (auto it = instances.begin(); it != instances.end();) {
        if (it->second.control && it->second.control->currentJob) {
            if (it->second.plugin)
                it->second.plugin->cancel();
            // Only instances with a running job leave; one with just a waiting job stays and loses
            // that job in the loop below.
            it = instances.erase(it);
        } else {
            ++it;
        }
    }
    while (!m_jobs.empty()) {
        // The local copy keeps the job alive while finishPluginJob erases its entry. That erase
        // also ends the loop: with jobs 7 and 9 registered, 7 goes first, then 9.
        const std::shared_ptr<PluginJob> job = m_jobs.begin()->second;
        job->markCancelled();
        finishPluginJob(job, false, kReloaded);
    }
}

} // namespace zolv::engine
