/*
 * Runs modules through the scan one by one, with a disable record on disk as the guard. ScanRun
 * holds what the modules share; a module passes through process, processLocked,
 * checkAndFingerprint, useCache, scanAfresh and settle, and each stage may end it early by
 * appending its one result. Before the scan function is called, a provisional failure is stored as
 * the disable record, and it is withdrawn on success, on a cancel or when the scan did not run. A
 * crash in between therefore leaves the module disabled until a rescan with `retry`.
 */
#include "plugins/scan/scan_orchestration.h"

#include "plugins/scan/bundle_inspection.h"
#include "plugins/scan/scan_checks.h"
#include "plugins/scan/scan_process.h"
#include "plugins/scan/scan_records.h"
#include "plugins/scan/scan_result.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>

#include <algorithm>
#include <optional>

namespace zolv::engine {
namespace {

QString reasonOf(const QJsonObject &record) { return record.value(QLatin1String("reason")).toString(); }
// This and okIsTrue are not opposites: a record whose "ok" is missing or not a boolean satisfies
// neither.
bool okIsFalse(const QJsonObject &record) { return record.value(QLatin1String("ok")) == QJsonValue(false); }
bool okIsTrue(const QJsonObject &record) { return record.value(QLatin1String("ok")) == QJsonValue(true); }

// True when the file is gone afterwards, whether it was deleted here or was not there at all.
bool removeIfPresent(const QString &path)
{
    return QFile::remove(path) || !QFileInfo(path).exists();
}

const QString kLateResult = QStringLiteral("插件扫描超时，结果未采用");

// `next` ends the current module only, `stop` the whole run, which happens on a cancel.
enum class Flow { next, stop };

// One run: the state shared by its modules, and the processing of one module.
class ScanRun
{
public:
    ScanRun(const QString &workerPath, const QString &cacheDirectory, const QString &quarantineDirectory,
            const ScanOptions &options, const std::atomic<bool> *cancel, const ModuleScanFunction &scan)
        : m_cacheDirectory(cacheDirectory), m_options(options), m_cancel(cancel), m_scan(scan)
    {
        m_worker = cleanModulePath(QFileInfo(workerPath));
        const QFileInfo worker(m_worker);
        // Size and time at the start of the run are the baseline against which checkAndFingerprint
        // compares the worker for each module.
        m_workerSize = worker.size();
        m_workerModified = worker.lastModified();
        // Without a folder of its own the quarantine lies beside the cache: "/c/scan" gets
        // "/c/scan-quarantine". The "*.json" walk over the cache does not meet the records there.
        m_quarantineDirectory = quarantineDirectory.isEmpty()
            ? QFileInfo(cacheDirectory).absoluteFilePath() + QStringLiteral("-quarantine")
            : quarantineDirectory;
        // A timeout of 0 becomes 50 ms, and one of five minutes becomes 60 seconds.
        m_deadlineMs = std::clamp(options.timeoutMs, 50, 60000);
    }

    QJsonArray results;

    Flow module(const QString &modulePath)
    {
        Module module;
        // One deadline covers all stages of the module, from the bundle check to the pruning of
        // the cache, and not just the scan itself.
        module.deadline = QDeadlineTimer(m_deadlineMs, Qt::CoarseTimer);
        module.path = cleanModulePath(QFileInfo(modulePath));
        module.key = moduleRecordKey(module.path);
        module.quarantine = m_quarantineDirectory + QLatin1Char('/') + QString::fromLatin1(module.key) + QStringLiteral(".json");
        // append, quarantined and stamped read the module through this pointer; it refers to a
        // local and is valid only while process runs.
        m_current = &module;
        return process(module);
    }

private:
    struct Module {
        QString path;
        QDeadlineTimer deadline;
        QByteArray key;
        QString quarantine;
        // Also set when a migrated failure takes the place of a disable record, so that both are
        // undone alike.
        bool hadRecord = false;
        // Stays empty when the record exists but could not be read.
        QJsonObject prior;
        // The record's exact content, asked for only on a rescan, where undoProvisional may have
        // to put it back.
        std::optional<QByteArray> priorBytes;
        std::optional<QJsonObject> migrated;
        // The very bytes that migrate writes to the disable record, kept for the same undo.
        QByteArray migratedBytes;
        ScanIdentity identity;
        QString cacheRecord;
    };

    // The path is set here for each result, so failures built without one still tell which module
    // they concern.
    void append(QJsonObject record)
    {
        record.insert(QStringLiteral("path"), m_current->path);
        results.append(record);
    }
    // For results whose reason may be something else although a cancel has come meanwhile: the
    // flag decides here, not the reason.
    Flow appendThenGoOn(const QJsonObject &record)
    {
        append(record);
        return scanCancelled(m_cancel) ? Flow::stop : Flow::next;
    }
    QJsonObject interruption(const Module &module) const { return scanInterruption(module.deadline, m_cancel); }
    // Appends the interruption; stops on a cancel.
    Flow report(const QJsonObject &interrupted)
    {
        append(interrupted);
        return reasonOf(interrupted) == QLatin1String("cancelled") ? Flow::stop : Flow::next;
    }
    QJsonObject quarantined(const QJsonObject &record) const { return quarantineRecord(record, m_current->path); }
    QJsonObject stamped(const QJsonObject &record) const { return stampScanIdentity(m_current->identity, record); }
    bool makeQuarantineDirectory() const { return QDir().mkpath(m_quarantineDirectory); }

    // A cancel says nothing about the module, so the provisional record must not outlive it. An
    // earlier record is written back from its parsed form, and where that is empty a general
    // failure takes its place, since the module was disabled before and has to remain so. Without
    // an earlier record the file is removed.
    Flow restoreQuarantineAfterCancel(const Module &module)
    {
        bool restored;
        if (module.hadRecord)
            restored = writeJsonRecord(module.quarantine,
                                       module.prior.isEmpty()
                                           ? quarantined(scanFailure("quarantine", QStringLiteral("原插件禁用记录不可读，请明确重新扫描")))
                                           : module.prior);
        else
            restored = removeIfPresent(module.quarantine);
        QJsonObject record = scanFailure("cancelled", QStringLiteral("插件扫描已取消"));
        // The module then stays disabled, and the result tells the caller so.
        if (!restored)
            record.insert(QStringLiteral("quarantineError"), QStringLiteral("取消后禁用记录保留，请明确重新扫描"));
        append(record);
        return Flow::stop;
    }

    // The old failure records of this module in the cache directory; the first one becomes its
    // disable record when it has none. Empty when the walk ran through, else the record to report.
    QJsonObject migrate(Module &module)
    {
        QDirIterator files(m_cacheDirectory, {QStringLiteral("*.json")}, QDir::Files);
        int taken = 0;
        qint64 bytes = 0;
        while (files.hasNext()) {
            // The interruption is checked before and after each read, as a large cache could use
            // up the module's time and a broken-off read would look like an unrelated file.
            const QJsonObject interrupted = interruption(module);
            if (!interrupted.isEmpty())
                return interrupted;
            const QString file = files.next();
            // Going over a limit refuses the module instead of ignoring the remaining files: one
            // of them could hold its old failure.
            if (++taken > kRecordWalkFiles)
                return scanFailure("cache-migration-limit", QStringLiteral("旧插件扫描缓存过多，禁用记录迁移未完成，未运行插件"));
            const qint64 size = files.fileInfo().size();
            // The size is added up before the file is read, so the file that would exceed the
            // limit is not loaded.
            if (size < 0 || bytes + size > kRecordWalkBytes)
                return scanFailure("cache-migration-limit", QStringLiteral("旧插件扫描缓存过大，禁用记录迁移未完成，未运行插件"));
            bytes += size;
            const QJsonObject record = readJsonObjectFile(file, module.deadline, m_cancel);
            const QJsonObject late = interruption(module);
            if (!late.isEmpty())
                return late;
            const QJsonValue path = record.value(QLatin1String("path"));
            // Paths are cleaned and compared by key, so another spelling of the same path still
            // matches. After the first match the remaining files are only counted and read, which
            // keeps the limits in force for the whole folder.
            if (!okIsFalse(record) || !path.isString() || !QDir::isAbsolutePath(path.toString())
                || !hasVst3Suffix(path.toString()) || moduleRecordKey(cleanModulePath(QFileInfo(path.toString()))) != module.key
                || module.migrated)
                continue;
            module.migrated = quarantined(record);
            module.migratedBytes = QJsonDocument(*module.migrated).toJson(QJsonDocument::Compact);
            // An existing disable record takes precedence and is not overwritten.
            if (!QFileInfo::exists(module.quarantine)
                && (!makeQuarantineDirectory() || !writeRawRecord(module.quarantine, module.migratedBytes)))
                return scanFailure("quarantine", QStringLiteral("无法迁移插件禁用记录，未运行插件"));
        }
        return {};
    }

    Flow process(Module &module)
    {
        if (const QJsonObject interrupted = interruption(module); !interrupted.isEmpty())
            return report(interrupted);
        // This comes before the lock and the records, so a module for another platform is reported
        // without being disabled. An empty host architecture turns the check off.
        if (!m_options.hostArchitecture.isEmpty()) {
            const QJsonObject refused = inspectPluginBundle(module.path, m_options.hostArchitecture);
            if (!refused.isEmpty()) {
                append(refused);
                return Flow::next;
            }
        }
        const QString lockPath = moduleLockPath(m_quarantineDirectory, module.key);
        if (lockPath.isEmpty()) {
            append(scanFailure("quarantine", QStringLiteral("无法建立插件扫描记录锁，未运行插件")));
            return Flow::next;
        }
        QLockFile lock(lockPath);
        // With 0 a lock does not become stale by age, so a long scan in another process keeps its
        // hold.
        lock.setStaleLockTime(0);
        // There is no waiting: a lock held elsewhere is reported as "busy", while any other error,
        // such as a folder without write access, is reported as "quarantine".
        if (!lock.tryLock(0)) {
            const QJsonObject interrupted = interruption(module);
            if (!interrupted.isEmpty())
                return appendThenGoOn(interrupted);
            return appendThenGoOn(scanFailure(lock.error() == QLockFile::LockFailedError ? "busy" : "quarantine",
                                              QStringLiteral("插件扫描记录正被占用或无法锁定，未运行插件")));
        }
        // The lock is released when this function returns, so reading and changing the disable
        // record has to stay within this call.
        return processLocked(module);
    }

    Flow processLocked(Module &module)
    {
        // Looked up only under the lock; an earlier answer could be outdated by another process
        // that finished its scan.
        module.hadRecord = QFileInfo::exists(module.quarantine);
        if (module.hadRecord)
            module.prior = readJsonObjectFile(module.quarantine, module.deadline, m_cancel,
                                              m_options.retry ? &module.priorBytes : nullptr);
        // Checked before the content is judged, because a read broken off by the deadline leaves
        // `prior` empty, which would pass for a damaged record.
        if (const QJsonObject interrupted = interruption(module); !interrupted.isEmpty())
            return report(interrupted);
        // Without `retry` the record ends the module here, even when it is unreadable: a damaged
        // record still disables, under a general reason. The file itself is left as it is.
        if (module.hadRecord && !m_options.retry) {
            const bool valid = module.prior.value(QLatin1String("protocol")) == QJsonValue(1)
                && module.prior.value(QLatin1String("path")) == QJsonValue(module.path) && okIsFalse(module.prior);
            append(valid ? quarantined(module.prior)
                         : quarantined(scanFailure("quarantine", QStringLiteral("插件禁用记录不可读，请明确重新扫描"))));
            return Flow::next;
        }
        // A rescan overwrites the record, so it goes ahead only when the old bytes are at hand to
        // be restored.
        if (module.hadRecord && !module.priorBytes) {
            append(quarantined(scanFailure("quarantine", QStringLiteral("原插件禁用记录无法完整保留，未运行插件"))));
            return Flow::next;
        }
        // Runs on a rescan as well, so that an old failure in the cache becomes the state to
        // return to if the scan is called off.
        if (const QJsonObject ended = migrate(module); !ended.isEmpty()) {
            append(ended);
            return reasonOf(ended) == QLatin1String("cancelled") ? Flow::stop : Flow::next;
        }
        // From here on the old failure counts as if it had been the disable record all along: it
        // blocks a normal scan, and a rescan can restore it.
        if (module.migrated && !module.hadRecord) {
            module.prior = *module.migrated;
            module.priorBytes = module.migratedBytes;
            module.hadRecord = true;
            if (!m_options.retry) {
                append(quarantined(module.prior));
                return Flow::next;
            }
        }
        return checkAndFingerprint(module);
    }

    // Refusals here leave the disable record untouched; the cheap file checks come before the
    // fingerprints, which read whole files.
    Flow checkAndFingerprint(Module &module)
    {
        const QFileInfo file(module.path);
        if (!file.exists()) {
            append(scanFailure("path", QStringLiteral("VST3 文件或目录不存在")));
            return Flow::next;
        }
        if (!hasVst3Suffix(module.path)) {
            append(scanFailure("unsupported-format",
                               QStringLiteral("当前只支持 VST3 音频效果器，请选择厂商提供的 .vst3 文件或插件包；VST2 "
                                              "插件（.so 或 .dll）不能作为 VST3 使用")));
            return Flow::next;
        }
        if (!QFileInfo(m_worker).isFile()) {
            append(scanFailure("worker", QStringLiteral("插件工作进程不存在")));
            return Flow::next;
        }
        // Made once per run, on the time of the first module that gets this far, and shared by
        // those that follow.
        if (!m_workerFingerprint)
            m_workerFingerprint =
                plugins::pluginFingerprint(m_worker, module.deadline, m_cancel, m_options.fingerprintLimits);
        if (m_workerFingerprint->digest.isEmpty()) {
            append(scanFailure(m_workerFingerprint->reason, m_workerFingerprint->error));
            return m_workerFingerprint->reason == QLatin1String("cancelled") ? Flow::stop : Flow::next;
        }
        const QFileInfo worker(m_worker);
        // The digest is not made anew for each module, so path, size and modification time must
        // still match the start of the run; otherwise results would be stored under the digest of
        // a worker that was not the one used.
        if (cleanModulePath(worker) != m_worker || worker.size() != m_workerSize || worker.lastModified() != m_workerModified) {
            append(scanFailure("worker-changed", QStringLiteral("插件工作进程在扫描中发生变化，请重新扫描")));
            return Flow::next;
        }
        const plugins::PluginFingerprint fingerprint =
            plugins::pluginFingerprint(module.path, module.deadline, m_cancel, m_options.fingerprintLimits);
        if (fingerprint.digest.isEmpty()) {
            append(scanFailure(fingerprint.reason, fingerprint.error));
            return fingerprint.reason == QLatin1String("cancelled") ? Flow::stop : Flow::next;
        }
        if (!QDir().mkpath(m_cacheDirectory)) {
            append(scanFailure("cache", QStringLiteral("无法创建插件扫描缓存")));
            return Flow::next;
        }
        module.identity = ScanIdentity{module.path, fingerprint, *m_workerFingerprint};
        // Both digests enter the key, so after a change to the module or the worker the old result
        // is not found.
        module.cacheRecord = m_cacheDirectory + QLatin1Char('/')
            + QString::fromLatin1(scanCacheKey(module.path, fingerprint.digest, m_workerFingerprint->digest))
            + QStringLiteral(".json");
        return useCache(module);
    }

    Flow useCache(Module &module)
    {
        const QJsonObject cached = readJsonObjectFile(module.cacheRecord, module.deadline, m_cancel);
        if (const QJsonObject interrupted = interruption(module); !interrupted.isEmpty())
            return report(interrupted);
        // The record has to repeat both digests and the protocol; its file name alone does not
        // make it a match.
        const bool matches = !cached.isEmpty()
            && cached.value(QLatin1String("fingerprint")) == QJsonValue(QString::fromLatin1(module.identity.module.digest))
            && cached.value(QLatin1String("workerHash")) == QJsonValue(QString::fromLatin1(module.identity.worker.digest))
            && cached.value(QLatin1String("protocol")) == QJsonValue(1);
        if (!m_options.retry && matches) {
            if (okIsFalse(cached)) {
                // A cached failure is stored as the disable record before it is reported, so the
                // next run already stops in processLocked.
                if (!makeQuarantineDirectory() || !writeJsonRecord(module.quarantine, quarantined(cached))) {
                    append(scanFailure("quarantine", QStringLiteral("无法保存插件禁用记录")));
                    return Flow::next;
                }
                if (const QJsonObject interrupted = interruption(module); !interrupted.isEmpty())
                    return report(interrupted);
                append(quarantined(cached));
                return Flow::next;
            }
            // Even a cached success passes the checks of a fresh one; if it fails them, the module
            // is scanned again instead of being reported as broken.
            QJsonObject normalised = normalizeScanResult(cached);
            if (const QJsonObject interrupted = interruption(module); !interrupted.isEmpty())
                return report(interrupted);
            if (okIsTrue(normalised)) {
                normalised.insert(QStringLiteral("cached"), true);
                append(normalised);
                return Flow::next;
            }
        }
        return scanAfresh(module);
    }

    Flow scanAfresh(Module &module)
    {
        // The last look before the disable record is touched: an end at this point needs no
        // restoring.
        if (scanCancelled(m_cancel)) {
            append(scanFailure("cancelled", QStringLiteral("插件扫描已取消")));
            return Flow::stop;
        }
        if (module.deadline.hasExpired()) {
            append(scanFailure("timeout", QStringLiteral("插件指纹扫描超时")));
            return Flow::next;
        }
        // Should this process die during the scan, this is what the next run finds: a failure with
        // the reason "interrupted", which keeps the module from being run again unasked.
        const QJsonObject provisional =
            quarantined(stamped(scanFailure("interrupted", QStringLiteral("上次插件扫描未完成，请明确重新扫描"))));
        // No record, no scan: without it a crash would leave no trace.
        if (!makeQuarantineDirectory() || !writeJsonRecord(module.quarantine, provisional)) {
            append(scanFailure("quarantine", QStringLiteral("无法保存插件禁用记录，未运行插件")));
            return Flow::next;
        }
        QJsonObject result;
        // Writing the record took time, so both conditions are asked again. When the call is
        // skipped, settle gets an empty object and turns it into a cancel or a timeout.
        if (!scanCancelled(m_cancel) && !module.deadline.hasExpired()) {
            // Rounded up, so that the scan's own deadline never ends before the module's.
            const qint64 remainingMs = (module.deadline.remainingTimeNSecs() + 999999) / 1000000;
            // With 1.2 ms left the scan gets 2 ms; if the time ran out just after the test, the
            // lower bound still gives it 1 ms instead of 0.
            result = m_scan(module.path, m_worker, int(std::clamp<qint64>(remainingMs, 1, 60000)), m_cancel);
        }
        return settle(module, result);
    }

    Flow settle(Module &module, QJsonObject result)
    {
        // The "protocol" key decides how a reason is read: "cancelled" here, and "busy",
        // "architecture" and "unsupported-platform" below, count as the scan's own refusal only
        // without it. With the key the result goes through normalizeScanResult like any other.
        const bool hasProtocol = result.contains(QLatin1String("protocol"));
        // Judged before the cancel: the end of the scan process is not confirmed, so the disable
        // record must stay even when the user has cancelled.
        if (reasonOf(result) == QLatin1String("cleanup")) {
            result = quarantined(stamped(result));
            if (!writeJsonRecord(module.quarantine, result))
                result.insert(QStringLiteral("quarantineError"), QStringLiteral("扫描退出未确认，保留禁用记录"));
            return appendThenGoOn(result);
        }
        if (scanCancelled(m_cancel) || (reasonOf(result) == QLatin1String("cancelled") && !hasProtocol))
            return restoreQuarantineAfterCancel(module);
        // A result that arrives after the deadline is dropped, even a success.
        if (module.deadline.hasExpired())
            result = scanFailure("timeout", kLateResult);
        // Read again, since the result may just have become a timeout.
        const QString reason = reasonOf(result);
        if (okIsFalse(result) && !result.contains(QLatin1String("protocol"))
            && (reason == QLatin1String("busy") || reason == QLatin1String("architecture")
                || reason == QLatin1String("unsupported-platform")))
            return undoProvisional(module, result);
        if (okIsTrue(result) || result.contains(QLatin1String("protocol")))
            result = normalizeScanResult(result);
        else if (!isBoundedText(result, QStringLiteral("reason"), 128, true))
            result = invalidScanResult();
        // Normalising takes time too, so cancel and deadline are asked again before anything is
        // stored.
        if (scanCancelled(m_cancel))
            return restoreQuarantineAfterCancel(module);
        if (module.deadline.hasExpired())
            result = scanFailure("timeout", kLateResult);
        // The identity goes in before the record is written, because useCache later compares both
        // digests with it.
        result = stamped(result);
        if (okIsTrue(result)) {
            // On a rescan the old failures must leave the cache first; otherwise migrate would
            // find them in the next run and disable the module again in spite of this success.
            if (m_options.retry && !removeLegacyFailureRecords(m_cacheDirectory, module.path, module.deadline, m_cancel))
                result = quarantined(stamped(scanFailure("quarantine", QStringLiteral("旧插件禁用记录清理未完成，请明确重新扫描"))));
            if (scanCancelled(m_cancel))
                return restoreQuarantineAfterCancel(module);
            if (module.deadline.hasExpired())
                result = stamped(scanFailure("timeout", kLateResult));
            // Asked a second time because the steps above may have turned the success into a
            // failure.
            if (okIsTrue(result)) {
                // The result is stored before the disable record is removed, so a crash between
                // the two leaves the module disabled. A failed write costs only the cache entry;
                // the module still counts as usable.
                if (!writeJsonRecord(module.cacheRecord, result))
                    result.insert(QStringLiteral("cacheError"), QStringLiteral("扫描结果缓存保存失败"));
                if (scanCancelled(m_cancel))
                    return restoreQuarantineAfterCancel(module);
                if (module.deadline.hasExpired())
                    result = stamped(scanFailure("timeout", kLateResult));
                else if (!removeIfPresent(module.quarantine))
                    result = quarantined(stamped(scanFailure("quarantine", QStringLiteral("无法清除插件禁用记录，请明确重新扫描"))));
            }
        }
        // Also catches a success that became a failure in the block above. If this write fails,
        // the provisional record is still in place and keeps the module disabled.
        if (!okIsTrue(result)) {
            result = quarantined(result);
            if (!writeJsonRecord(module.quarantine, result))
                result.insert(QStringLiteral("quarantineError"), QStringLiteral("扫描失败详情保存失败，保留禁用记录"));
        }
        append(result);
        // Pruning comes last and its outcome is not looked at, so it cannot change the result
        // already appended.
        pruneScanCache(m_cacheDirectory, m_quarantineDirectory, m_options.cacheRecordLimit, module.deadline, m_cancel);
        return Flow::next;
    }

    // The scan never ran: the provisional record goes, or the earlier one comes back byte for byte.
    Flow undoProvisional(Module &module, const QJsonObject &result)
    {
        // processLocked has turned away a recorded module whose bytes could not be kept, so on
        // this path they are present whenever there was a record.
        const bool undone = module.hadRecord ? module.priorBytes && writeRawRecord(module.quarantine, *module.priorBytes)
                                             : removeIfPresent(module.quarantine);
        if (!undone) {
            append(quarantined(scanFailure("quarantine", QStringLiteral("扫描未执行，但禁用记录回滚失败，请明确重新扫描"))));
            return Flow::next;
        }
        // The record is already back in its old state here, so an interruption can be reported
        // without further cleaning up.
        if (const QJsonObject interrupted = interruption(module); !interrupted.isEmpty())
            return report(interrupted);
        return appendThenGoOn(result);
    }

    QString m_cacheDirectory;
    QString m_quarantineDirectory;
    ScanOptions m_options;
    const std::atomic<bool> *m_cancel;
    // Only a reference: the function passed to the constructor must outlive the run, which holds
    // in orchestratePluginScan, where it is a parameter.
    const ModuleScanFunction &m_scan;
    QString m_worker;
    qint64 m_workerSize = -1;
    QDateTime m_workerModified;
    // Empty until the first module needs it.
    std::optional<plugins::PluginFingerprint> m_workerFingerprint;
    int m_deadlineMs = 15000;
    Module *m_current = nullptr;
};

} // namespace

// A cancel wins over an expired deadline, because callers end the whole run on "cancelled" but go
// on to the next module after "timeout".
QJsonObject scanInterruption(QDeadlineTimer deadline, const std::atomic<bool> *cancel)
{
    if (scanCancelled(cancel))
        return scanFailure("cancelled", QStringLiteral("插件扫描已取消"));
    if (deadline.hasExpired())
        return scanFailure("timeout", QStringLiteral("插件扫描超时"));
    return {};
}

// The result holds one record per module taken up, in the order given. A cancel between two
// modules adds none, so it can be shorter than the list: cancelled after the second of five, it
// has two.
QJsonArray orchestratePluginScan(const QStringList &modules, const QString &workerPath, const QString &cacheDirectory,
                                 const QString &quarantineDirectory, const ScanOptions &options,
                                 const std::atomic<bool> *cancel, const ModuleScanFunction &scan)
{
    if (modules.isEmpty() || scanCancelled(cancel))
        return {};
    ScanRun run(workerPath, cacheDirectory, quarantineDirectory, options, cancel, scan);
    for (const QString &module : modules) {
        if (scanCancelled(cancel))
            break;
        if (run.module(module) == Flow::stop)
            break;
    }
    return run.results;
}

QJsonArray scanPluginModules(const QStringList &modules, const QString &workerPath, const QString &cacheDirectory,
                             int timeoutMs, bool retry, const std::atomic<bool> *cancel,
                             const QString &quarantineDirectory)
{
    // The remaining options keep their defaults, so the bundle check against this host's
    // architecture is on.
    ScanOptions options;
    options.timeoutMs = timeoutMs;
    options.retry = retry;
    const ModuleScanFunction scan = [](const QString &module, const QString &worker, int remainingMs,
                                       const std::atomic<bool> *flag) {
        return runScanProcess(module, worker, remainingMs, flag);
    };
    return orchestratePluginScan(modules, workerPath, cacheDirectory, quarantineDirectory, options, cancel, scan);
}

} // namespace zolv::engine
