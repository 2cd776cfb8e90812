// The tuning run's plug-in state baseline on the main thread: made at every start, current while
// every hosted instance is the one snapshotted and still holds its snapshot's state.
#include "apps/engine/tuning/control/tuning_control.h"

#include "plugins/control/control_worker.h"

namespace zolv::engine {

namespace {

bool tuningBaselinePost(const std::shared_ptr<TuningGraphJob> &job, QString &error)
{
    job->worker = plugins::ControlWorker::create();
    if (!job->worker) {
        error = QStringLiteral("插件控制资源不足；分析和应用仍可用，整链比较暂不可用");
        return false;
    }
    if (!job->worker->post([job] { captureTuningBaseline(*job); })) {
        error = QStringLiteral("插件快照控制繁忙；原分析和应用仍可用");
        return false;
    }
    return true;
}

} // namespace

void TuningControl::beginTuningBaseline()
{
    auto job = std::make_shared<TuningGraphJob>();
    job->document = m_originalDocument;
    job->analysisGeneration = m_analysisGeneration;
    job->audioEpoch = m_host.audioEpoch();
    job->sessionRevision = m_host.sessionRevision();
    job->monitorBindingKey = m_host.hasAudioEngine() && m_host.monitorBindingKey ? m_host.monitorBindingKey() : 0;
    job->inputBindings = m_host.inputBindings();
    if (m_host.tuningPluginEntries)
        job->plugins = m_host.tuningPluginEntries();
    // The previous baseline goes; a task still working on it keeps its own reference.
    m_baseline = job;
    for (const TuningPluginEntry &entry : job->plugins) {
        if (!entry.plugin || !entry.snapshotCapable || !entry.plugin->supportsActiveStateSnapshot()
            || !entry.plugin->controlAvailable()) {
            job->plugins.clear();
            job->error = QStringLiteral("插件尚不支持健康音频中的完整状态快照；分析和应用仍可用，整链比较暂不可用");
            job->finish();
            return;
        }
    }
    // Without a hosted instance the baseline is ready at once, no thread made.
    if (job->plugins.empty()) {
        job->ready = 1;
        job->finish();
        return;
    }
    QString error;
    const bool posted = m_host.postBaselineCapture ? m_host.postBaselineCapture(job, error) : tuningBaselinePost(job, error);
    if (!posted) {
        job->error = error;
        job->finish();
    }
}

void TuningControl::dropBaseline()
{
    if (!m_baseline)
        return;
    m_baseline->cancelRequested.store(1, std::memory_order_release);
    if (m_baseline->isFinished())
        m_baseline.reset();
}

bool TuningControl::isTuningBaselineCurrent() const
{
    if (!m_baseline || !m_baseline->isFinished() || !m_baseline->ready || m_baseline->cancelled())
        return false;
    const std::vector<TuningPluginEntry> now =
        m_host.tuningPluginEntries ? m_host.tuningPluginEntries() : std::vector<TuningPluginEntry>{};
    if (now.size() != m_baseline->plugins.size())
        return false;
    for (std::size_t i = 0; i < now.size(); ++i) {
        const TuningPluginEntry &taken = m_baseline->plugins[i];
        if (now[i].key != taken.key || now[i].plugin != taken.plugin || now[i].description != taken.description
            || !now[i].snapshotCapable || !tuningEntryCurrent(taken))
            return false;
    }
    return true;
}

} // namespace zolv::engine
