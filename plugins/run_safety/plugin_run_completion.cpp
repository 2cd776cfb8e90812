// How a guarded run ends: its evidence, its success mark and the settling of its record.
#include "plugins/run_safety/plugin_run_safety.h"

#include "plugins/run_safety/run_evidence.h"
#include "plugins/run_safety/run_records.h"
#include "plugins/run_safety/run_registry.h"

#include <QFileInfo>
#include <QLockFile>

namespace zolv::engine {

using namespace run_records;

// Keeps a run's evidence and success mark in memory until finish() turns them into one outcome:
// the record is deleted, or rewritten with phase "failed". The registry mutex guards m_record and
// m_finished throughout, while the fault byte and the success mark are atomics outside it.
// Evidence and markSucceeded() have to come before finish() to count. A finish() that returns
// false leaves m_finished unset, so the run still counts as unsettled.
PluginRunSafety::PluginRunSafety() = default;

// Destruction does not settle a run: an unfinished one leaves its record on disk and gives up just
// the lock. After a settled finish() the lock is already released and this call returns at once.
PluginRunSafety::~PluginRunSafety()
{
    if (m_recordLock)
        releaseRecordLock(*m_recordLock);
}

QJsonObject PluginRunSafety::record() const
{
    std::lock_guard<std::mutex> lock(run_registry::mutex());
    return m_record;
}

bool PluginRunSafety::isFinished() const
{
    std::lock_guard<std::mutex> lock(run_registry::mutex());
    return m_finished;
}

void PluginRunSafety::recordEvidence(const QJsonObject &evidence)
{
    const QJsonObject sanitized = sanitizeRunEvidence(evidence);
    std::lock_guard<std::mutex> lock(run_registry::mutex());
    // Evidence that fails the sanitiser comes back empty and leaves the last good evidence in
    // place.
    if (!m_finished && !sanitized.isEmpty())
        m_record.insert(QStringLiteral("evidence"), sanitized);
}

bool PluginRunSafety::markSucceeded(QString &error)
{
    error.clear();
    if (held()) {
        error = QStringLiteral("插件已发生故障，未解除禁用");
        return false;
    }
    succeeded.store(true, std::memory_order_release);
    return true;
}

bool PluginRunSafety::finish(FinishOutcome outcome, QString &error)
{
    error.clear();
    std::lock_guard<std::mutex> registryLock(run_registry::mutex());
    if (m_finished)
        return true;
    if (m_recordPath.isEmpty()) {
        m_finished = true;
        return true;
    }
    // Taken without waiting, and held until this function returns. On failure nothing has changed
    // yet, so finish() can be called again.
    QLockFile owner(m_directory + QStringLiteral("/owner.lock"));
    if (!owner.tryLock(0)) {
        error = QStringLiteral("无法更新插件安全记录；保留禁用保护");
        return false;
    }
    const QJsonObject identity = m_record.value(QLatin1String("identity")).toObject();
    const QString fingerprint = m_record.value(QLatin1String("fingerprint")).toString();
    // Needs the registry mutex held. Each path calls it after its file work, so the record lock
    // still covers that work.
    const auto settle = [this] {
        m_finished = true;
        releaseRecordLock(*m_recordLock);
        run_registry::erase(m_recordPath, this);
        return true;
    };

    // exists() follows links, so a dangling link looks absent; the isSymLink() test sends it on to
    // the ordinary path, where readRecordBytes() refuses it.
    if (!QFileInfo(m_recordPath).exists() && !QFileInfo(m_recordPath).isSymLink()) {
        // A newer run took the record over: it gets this run's final evidence if it has none.
        const QJsonObject evidence = sanitizeRunEvidence(m_record.value(QLatin1String("evidence")).toObject());
        if (evidence.isEmpty() || m_handoverPath.isEmpty() || !QFileInfo::exists(m_handoverPath))
            return settle();
        const RecordBytes file = readRecordBytes(m_handoverPath);
        QJsonObject newer = parseRecord(file.bytes);
        // The token ties the file to the very run that took over; evidence must not land in the
        // record of some other run.
        if (!file.whole || !validForIdentity(newer, identity)
            || newer.value(QLatin1String("fingerprint")).toString() != fingerprint
            || newer.value(QLatin1String("token")).toString() != m_handoverToken) {
            error = QStringLiteral("插件恢复记录已改变；未转移旧诊断");
            run_registry::erase(m_recordPath, this);
            return false;
        }
        if (newer.value(QLatin1String("priorEvidence")).toObject().isEmpty()) {
            newer.insert(QStringLiteral("priorEvidence"), evidence);
            newer.insert(QStringLiteral("priorEvidenceToken"), m_token);
            // The registry entry stays on this path, so a repeated finish() can try the transfer
            // again.
            if (!writeRecord(m_handoverPath, newer)) {
                error = QStringLiteral("插件旧诊断保存失败；未改变恢复权限");
                return false;
            }
            // The newer run may still be live with its own m_record, and its failure path writes
            // that copy to disk. Without this update that write would drop the evidence just
            // stored.
            const auto entry = run_registry::entries().find(m_handoverPath);
            if (entry != run_registry::entries().end()) {
                if (const std::shared_ptr<PluginRunSafety> live = entry->second.lock();
                    live && live->m_token == m_handoverToken) {
                    live->m_record.insert(QStringLiteral("priorEvidence"), evidence);
                    live->m_record.insert(QStringLiteral("priorEvidenceToken"), m_token);
                }
            }
        }
        return settle();
    }

    const RecordBytes file = readRecordBytes(m_recordPath);
    const QJsonObject onDisk = parseRecord(file.bytes);
    if (!file.whole || !validForIdentity(onDisk, identity)
        || onDisk.value(QLatin1String("token")).toString() != m_token
        || onDisk.value(QLatin1String("fingerprint")).toString() != fingerprint) {
        error = QStringLiteral("插件安全记录已改变；保留禁用保护");
        run_registry::erase(m_recordPath, this);
        return false;
    }

    const bool priorFailure = m_record.value(QLatin1String("priorFailure")).toBool();
    // Read before markFaulted() below, after which held() is true for every failing run.
    const bool wasFaulted = held();
    // With priorFailure set, a completed run still fails unless markSucceeded() was called;
    // without it, even an abandoned run passes if no fault occurred.
    const bool failing = outcome == FinishOutcome::fault || wasFaulted
        || (priorFailure && (outcome == FinishOutcome::abandoned || !succeeded.load(std::memory_order_acquire)));
    if (!failing) {
        if (removeRecordWithCompanion(m_recordPath, identity, fingerprint))
            return settle();
        run_registry::erase(m_recordPath, this);
        error = QStringLiteral("插件退出记录清理失败；下次需明确恢复");
        return false;
    }

    markFaulted();
    // Built from memory, not from onDisk, because recordEvidence() updates m_record alone.
    QJsonObject failed = m_record;
    failed.insert(QStringLiteral("phase"), QStringLiteral("failed"));
    if (outcome == FinishOutcome::fault || wasFaulted) {
        QJsonObject evidence = failed.value(QLatin1String("evidence")).toObject();
        // A faulted run must name a fault cause: "late" becomes "teardown-fault", while "crashed"
        // stays. A run failing just for its prior failure keeps its cause.
        if (!evidence.isEmpty() && !isFaultCause(evidence.value(QLatin1String("cause")).toString())) {
            evidence.insert(QStringLiteral("cause"), QStringLiteral("teardown-fault"));
            failed.insert(QStringLiteral("evidence"), evidence);
        }
    }
    if (writeRecord(m_recordPath, failed))
        return settle();
    run_registry::erase(m_recordPath, this);
    error = QStringLiteral("插件故障详情保存失败；保留运行中断保护");
    return false;
}

} // namespace zolv::engine
