// The plug-in state baseline of a tuning run: a snapshot of every hosted instance, taken on a
// control thread while the instances keep processing live audio.
#include "apps/engine/tuning/control/tuning_graph_job.h"

#include <exception>

namespace zolv::engine {

namespace {

const QString kBaselineChanged = QStringLiteral("捕获期间插件参数已改变；原分析和应用仍可用，请重新准备比较");

// The generation marks and restart flags tell whether the instance is still the one its snapshot
// describes. The plug-in pointer is dereferenced unchecked, so a caller must already know that it
// is set.
bool baselineMarksHold(const TuningPluginEntry &entry)
{
    const plugins::IsolatedPlugin::Statistics now = entry.plugin->statistics();
    return now.streamGeneration == entry.snapshot.streamGeneration
        && now.stateGeneration == entry.snapshot.stateGeneration && now.restartFlags == 0;
}

} // namespace

bool captureTuningSnapshots(TuningGraphJob &job, qint64 stateQuota)
{
    qint64 total = 0;
    for (TuningPluginEntry &entry : job.plugins) {
        if (job.cancelled())
            return false;
        QString reason;
        if (!entry.plugin || !entry.plugin->captureActiveStateSnapshot(entry.snapshot, reason)) {
            job.detail = reason;
            job.error = QStringLiteral("无法取得插件完整且一致的状态快照；原分析和应用仍可用，整链比较暂不可用");
            return false;
        }
        // The quota bounds the sum over all instances: with a quota of 100 bytes, states of 60 and
        // 50 fail at the second entry, while 60 and 40 pass.
        total += entry.snapshot.state.size();
        if (total > stateQuota) {
            job.error = QStringLiteral("插件完整状态超过比较内存限额；原分析和应用仍可用");
            return false;
        }
    }
    return true;
}

bool confirmTuningSnapshots(TuningGraphJob &job)
{
    // Runs after the last capture, because an early instance may change while a later one is still
    // being read. Only marks that hold after the whole pass show that the snapshots belong
    // together.
    for (const TuningPluginEntry &entry : job.plugins) {
        if (!baselineMarksHold(entry)) {
            job.error = kBaselineChanged;
            return false;
        }
    }
    return true;
}

bool tuningEntryCurrent(const TuningPluginEntry &baseline)
{
    return baseline.plugin && baseline.plugin->controlAvailable() && baselineMarksHold(baseline)
        && baseline.plugin->readiness(-1) == 0;
}

void captureTuningBaseline(TuningGraphJob &job, qint64 stateQuota)
{
    job.ready = 0;
    try {
        job.ready = captureTuningSnapshots(job, stateQuota) && confirmTuningSnapshots(job) ? 1 : 0;
    } catch (const std::exception &) {
        job.ready = 0;
        job.error = QStringLiteral("插件快照准备失败；原分析和应用仍可用，整链比较暂不可用");
    }
    // Reached after success, refusal, cancellation and a caught exception alike, since pollTuning
    // stays in "preparing" until the job reads as finished.
    job.finish();
}

} // namespace zolv::engine
