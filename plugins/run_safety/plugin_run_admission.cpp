// The admission of a guarded run: the identity, the fingerprints, the scan of earlier records with
// its evaluation table, the new record and the tidy of the records it took over.
#include "plugins/run_safety/plugin_run_safety.h"

#include "plugins/bundles/plugin_fingerprint.h"
#include "plugins/run_safety/run_evidence.h"
#include "plugins/run_safety/run_records.h"
#include "plugins/run_safety/run_registry.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QSysInfo>
#include <QUuid>

#include <optional>

namespace zolv::engine {

using namespace run_records;

namespace {

// Decides whether a plug-in may run and leaves a record on disk for the run it admits. The request
// is checked first, then the plug-in and host files are hashed; identity and hashes together name
// the directory whose records count as this run's history. Under the registry mutex and the
// directory lock each record is passed over as healthy, taken over, left pending or made a reason
// to refuse. The new record is written as active before the old ones are removed, so a process
// that dies in between still leaves evidence. Later calls in the same process find the run through
// the registry.
constexpr int kAdmissionDeadlineMs = 15000;
constexpr int kScanLimit = 128;
// A retry may read far more records: a history that has reached kScanLimit blocks normal runs, and
// the retry is what clears it.
constexpr int kRetryScanLimit = 4096;

const QString kOverload = QStringLiteral("deadline-overload");

// Only the lowest bit counts, so 1 and 3 cancel and 2 does not; a null flag never cancels. The
// const_cast is there because atomic_ref takes a non-const object, which is only read.
bool cancelRequested(const std::uint8_t *flag)
{
    return flag
        && (std::atomic_ref<std::uint8_t>(*const_cast<std::uint8_t *>(flag)).load(std::memory_order_acquire) & 1u) != 0;
}

// Says nothing about the length: an empty string passes, so the caller checks for 32 characters
// first.
bool isUpperHexClassId(const QString &classId)
{
    for (const QChar c : classId) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    }
    return true;
}

// Case-folded although Linux file systems are mostly case-sensitive: two spellings of one module
// then share their history, which over-protects and never under-protects.
QString normalisedModulePath(const QString &path)
{
    const QFileInfo info(path);
    // canonicalFilePath resolves links but is empty for a file that does not exist, hence the
    // other branch.
    const QString resolved = info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
    return QDir::cleanPath(resolved).toCaseFolded();
}

bool overloadObserved(const QJsonObject &evidence)
{
    const QString observed = evidence.value(QLatin1String("observedStatus")).toString();
    return observed == kOverload || observed == QLatin1String("cancelled");
}

QString causeOf(const QJsonObject &evidence) { return evidence.value(QLatin1String("cause")).toString(); }

} // namespace

// Returns null with error set on every refusal, and a run with an empty error on success.
// awaitingRevalidation becomes true in one case only: a manual call whose sole obstacle is an
// earlier overload.
std::shared_ptr<PluginRunSafety> PluginRunSafety::acquire(const QString &root, const Request &request, bool retry,
                                                          const std::uint8_t *cancelFlag, QString &error,
                                                          AdmissionMode mode, const QString &startupToken,
                                                          bool *awaitingRevalidation)
{
    error.clear();
    if (awaitingRevalidation)
        *awaitingRevalidation = false;
    const auto refuse = [&error](const QString &text) {
        error = text;
        return std::shared_ptr<PluginRunSafety>();
    };
    const QString cancelledText = QStringLiteral("插件准备已取消，未运行插件");

    // The token marks one launch of the host and is compared with those in the records, so it must
    // be well formed. A startup recovery cannot also be an explicit retry.
    if (mode == AdmissionMode::startup && (retry || !isLowerHex(startupToken, 32)))
        return refuse(QStringLiteral("插件启动恢复身份无效，未运行插件"));
    if (cancelRequested(cancelFlag))
        return refuse(cancelledText);
    if (!QDir::isAbsolutePath(root) || request.instanceId.isEmpty() || request.instanceId.size() > 256
        || request.classId.size() != 32 || !QDir::isAbsolutePath(request.modulePath)
        || !QDir::isAbsolutePath(request.hostPath))
        return refuse(QStringLiteral("插件安全身份无效，未运行插件"));
    // Both spellings of a class id have to give the same identity hash and so the same history.
    const QString classId = request.classId.toUpper();
    if (!isUpperHexClassId(classId))
        return refuse(QStringLiteral("插件组件身份无效，未运行插件"));

    const QString module = normalisedModulePath(request.modulePath);
    // This object is hashed into the directory name. QJsonObject keeps its keys sorted, so the
    // order here does not matter, but a changed key or value leads to another directory and leaves
    // the earlier records out of sight.
    const QJsonObject identity{
        {QStringLiteral("format"), QStringLiteral("VST3")},
        {QStringLiteral("architecture"), QSysInfo::buildCpuArchitecture()},
        {QStringLiteral("instance"), request.instanceId},
        {QStringLiteral("module"), module},
        {QStringLiteral("classId"), classId},
    };
    if (!request.quarantineDirectory.isEmpty()) {
        // Named after the module path alone, so one file blocks all instances and classes of that
        // module.
        const QString quarantine = request.quarantineDirectory + QLatin1Char('/')
            + QString::fromLatin1(sha256Hex(module.toUtf8())) + QStringLiteral(".json");
        const QFileInfo quarantineInfo(quarantine);
        // exists() is false for a link whose target is gone, so the link itself is tested too and
        // also blocks.
        if (quarantineInfo.exists() || quarantineInfo.isSymLink())
            return refuse(QStringLiteral("此插件扫描已禁用；请先在插件管理中明确重新扫描，再恢复插件"));
    }

    // One deadline for both fingerprints and the record scan; the fingerprints are made before the
    // registry is locked, so a slow bundle delays only its own run.
    const QDeadlineTimer deadline(kAdmissionDeadlineMs, Qt::CoarseTimer);
    const plugins::FingerprintLimits limits{2147483648, 16384, 32768};
    const std::function<bool()> cancelled = [cancelFlag] { return cancelRequested(cancelFlag); };
    const plugins::PluginFingerprint moduleFingerprint =
        plugins::pluginFingerprint(request.modulePath, deadline, cancelled, limits);
    // An empty digest marks a failure. After a failed module the host is not hashed at all, and
    // the message below takes the module's error.
    const plugins::PluginFingerprint hostFingerprint = moduleFingerprint.digest.isEmpty()
        ? plugins::PluginFingerprint()
        : plugins::pluginFingerprint(request.hostPath, deadline, cancelled, limits);
    if (moduleFingerprint.digest.isEmpty() || hostFingerprint.digest.isEmpty())
        return refuse(QStringLiteral("无法核实插件或宿主文件，保持静音：")
                      + (moduleFingerprint.digest.isEmpty() ? moduleFingerprint.error : hostFingerprint.error));
    // Covers both files, so an update of the plug-in or of the host starts a new directory without
    // the earlier records.
    const QString fingerprint = QString::fromLatin1(sha256Hex(moduleFingerprint.digest + hostFingerprint.digest));
    const QString identityHash =
        QString::fromLatin1(sha256Hex(QJsonDocument(identity).toJson(QJsonDocument::Compact)));
    const QString directory = QDir::cleanPath(root) + QLatin1Char('/') + identityHash + QLatin1Char('/') + fingerprint;

    // Held until the return, so that the scan, the new record and its registration are one step
    // for the other threads of this process.
    std::lock_guard<std::mutex> registryLock(run_registry::mutex());
    auto &registry = run_registry::entries();
    for (auto entry = registry.begin(); entry != registry.end();)
        entry = entry->second.expired() ? registry.erase(entry) : std::next(entry);

    if (!QDir().mkpath(directory))
        return refuse(QStringLiteral("无法创建插件安全记录，未运行插件"));
    // Keeps other processes out of this directory for the length of the call; it does not wait.
    // The name does not end in .json, so the scan does not list it.
    QLockFile owner(directory + QStringLiteral("/owner.lock"));
    if (!owner.tryLock(0))
        return refuse(QStringLiteral("插件安全记录正被使用，保持静音；请稍后恢复"));

    auto run = std::make_shared<PluginRunSafety>();
    run->m_directory = directory;

    bool carriesAttempt = false;
    QString carriedStartupToken;
    bool attemptedAutomatically = false;
    bool startupConsumed = false;
    bool overloadPending = false;
    std::optional<QJsonObject> priorEvidence;
    QString priorEvidenceToken;
    const int limit = retry ? kRetryScanLimit : kScanLimit;
    int counter = 0;

    // Hidden and System bring in hidden files, broken links and special files as well, so that an
    // odd entry is judged and not overlooked.
    const QFileInfoList files = QDir(directory).entryInfoList(
        {QStringLiteral("*.json")}, QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QFileInfo &entry : files) {
        const QString path = entry.absoluteFilePath();
        if (cancelRequested(cancelFlag))
            return refuse(cancelledText);
        if (isRecordCompanion(path, identity, fingerprint))
            continue;
        if (counter >= limit || deadline.hasExpired())
            return refuse(QStringLiteral("插件安全记录超出检查限制，保持静音；请明确恢复插件"));

        RecordBytes file = readRecordBytes(path);
        QJsonObject record = parseRecord(file.bytes);
        const bool valid = validRecordFile(file, record, path, identity, fingerprint);
        // Spent recovery attempts pass from the old records to the new one. An explicit retry
        // skips this and so starts with a fresh budget.
        if (!retry && valid) {
            carriesAttempt = carriesAttempt || record.contains(QLatin1String("automaticRecoveryAttempts"));
            if (record.contains(QLatin1String("startupRecoveryToken")))
                carriedStartupToken = record.value(QLatin1String("startupRecoveryToken")).toString();
        }
        const QString phase = record.value(QLatin1String("phase")).toString();
        const bool priorFailure = record.value(QLatin1String("priorFailure")).toBool();

        std::shared_ptr<PluginRunSafety> live;
        if (const auto found = registry.find(path); found != registry.end())
            live = found->second.lock();
        // A live run that is not held lets others start beside it, but only if its record is valid
        // and active and, where it followed a failure, it has already succeeded.
        if (live && !live->held()) {
            if (!valid || phase != QLatin1String("active") || (priorFailure && !live->succeeded.load()))
                return refuse(QStringLiteral("此前插件运行或恢复尚未结束；保持静音，请等待本次结果"));
            ++counter; // a healthy concurrent run of the same plug-in
            continue;
        }
        if (live && valid && phase == QLatin1String("active")) {
            // The live run faulted: its record becomes the failed record it will leave behind.
            const QJsonObject evidence =
                sanitizeRunEvidence(live->m_record.value(QLatin1String("evidence")).toObject());
            if (!evidence.isEmpty())
                record.insert(QStringLiteral("evidence"), evidence);
            record.insert(QStringLiteral("phase"), QStringLiteral("failed"));
            if (!writeRecord(path, record))
                return refuse(QStringLiteral("无法保存已发生的插件故障；保持静音"));
            // Read again because the digest kept for takeover must match the rewritten bytes;
            // otherwise the removal below would see a changed record and leave it.
            file = readRecordBytes(path);
        }
        if (!live && QFileInfo(path + QStringLiteral(".lock")).exists()) {
            QLockFile recordLock(path + QStringLiteral(".lock"));
            // Zero turns off expiry by age, so the lock of a long run is not taken from it. If the
            // lock can be had, no other process is using the record, and it is released at once.
            recordLock.setStaleLockTime(0);
            if (!recordLock.tryLock(0))
                return refuse(QStringLiteral("此插件仍在另一运行实例中使用，请稍后重试"));
            recordLock.unlock();
        }

        // The evaluation table; the first matching row decides.
        const QString recordPhase = record.value(QLatin1String("phase")).toString();
        const QJsonObject own = sanitizeRunEvidence(record.value(QLatin1String("evidence")).toObject());
        const QJsonObject prior = sanitizeRunEvidence(record.value(QLatin1String("priorEvidence")).toObject());
        const bool hasEvidence = record.contains(QLatin1String("evidence"));
        const bool hasPriorEvidence = record.contains(QLatin1String("priorEvidence"));
        // A run that was cut off without any sign of a fault, for instance because the host was
        // killed. A manual start may take it over without asking, but only if that run had no
        // failure before it.
        const bool interrupted = mode == AdmissionMode::manual && valid && !live && recordPhase == QLatin1String("active")
            && !priorFailure && !hasPriorEvidence
            && (!hasEvidence
                || (!own.isEmpty() && !isFaultCause(causeOf(own))
                    && !isFaultCause(own.value(QLatin1String("observedStatus")).toString())));
        const bool ownOverload = causeOf(own) == kOverload && overloadObserved(own);
        // A run started after an overload that was itself cut off before it could record evidence;
        // the overload then shows only in its prior evidence.
        const bool interruptedAfterOverload =
            !live && recordPhase == QLatin1String("active") && !hasEvidence && causeOf(prior) == kOverload;
        // One automatic attempt per history: the first overload record has no mark and is taken
        // over, the new record gets the mark, and if that run overloads too, the next automatic
        // call is refused.
        const bool autoEligible = mode == AdmissionMode::automatic && valid
            && (ownOverload || interruptedAfterOverload) && !record.contains(QLatin1String("automaticRecoveryAttempts"));
        // The whole known history must be overload: either the evidence before it says so as well,
        // or there was no earlier failure at all.
        const bool overloadCandidate = valid && ownOverload
            && ((causeOf(prior) == kOverload && overloadObserved(prior)) || (!priorFailure && !hasPriorEvidence));
        // A record that already carries this launch's token has had its startup attempt, so a
        // second one in the same launch is refused.
        const bool startupEligible = mode == AdmissionMode::startup && overloadCandidate
            && record.value(QLatin1String("startupRecoveryToken")).toString() != startupToken;

        // In startup and automatic mode a single record that does not qualify refuses the whole
        // run, whatever the others say.
        if (mode == AdmissionMode::startup && !startupEligible)
            return refuse(QStringLiteral("本次启动已重验证或历史故障不适合启动恢复；保留诊断，请明确恢复"));
        if (mode == AdmissionMode::automatic && !autoEligible)
            return refuse(QStringLiteral("插件自动恢复预算已用尽或故障不适合自动重验证；保留故障，请明确恢复"));
        // In manual mode a retry takes over every record that gets this far, damaged ones
        // included.
        if (retry || autoEligible || startupEligible || interrupted) {
            startupConsumed = startupConsumed || startupEligible;
            attemptedAutomatically = attemptedAutomatically || autoEligible;
            // The digest pins the bytes that were judged; the removal below compares it before it
            // deletes anything.
            run->m_adoptedRecords[path] = sha256Hex(file.bytes);
            if (valid && !priorEvidence) {
                // A fault named by the record itself comes first, then the evidence it inherited,
                // and last its own evidence without a fault cause. The first valid record that
                // yields any supplies it for the new record.
                QJsonObject picked = isFaultCause(causeOf(own)) ? own : prior;
                if (picked.isEmpty())
                    picked = own;
                if (!picked.isEmpty()) {
                    const QString recordToken = record.value(QLatin1String("token")).toString();
                    // The token has to name the run the evidence came from: the record's own token
                    // for its own evidence, the inherited one for inherited evidence. A malformed
                    // token falls back to the record's own.
                    QString pickedToken = picked == own
                        ? recordToken
                        : record.value(QLatin1String("priorEvidenceToken")).toString();
                    if (!isLowerHex(pickedToken, 32))
                        pickedToken = recordToken;
                    priorEvidence = picked;
                    priorEvidenceToken = pickedToken;
                }
            }
        } else if (mode == AdmissionMode::manual && overloadCandidate) {
            // Not refused on the spot, because a later record may call for a stricter refusal.
            overloadPending = true;
        } else if (valid && recordPhase == QLatin1String("active") && priorFailure && own.isEmpty() && prior.isEmpty()) {
            return refuse(QStringLiteral(
                "此前插件恢复未正常结束，缺少可验证的故障原因；已保留完整状态，请点击“恢复插件”确认重试"));
        } else if (valid) {
            return refuse(
                QStringLiteral("此插件上次运行异常或未正常退出；已禁用并保留完整状态，请点击“恢复插件”重试"));
        } else {
            return refuse(
                QStringLiteral("插件安全记录损坏或不可读；已禁用并保留完整状态，请点击“恢复插件”重试"));
        }
        ++counter;
    }

    // The new record counts too: with 128 healthy runs the loop ends normally and this test
    // refuses the next one, while a further file is already refused inside the loop.
    if (!retry && counter == kScanLimit)
        return refuse(QStringLiteral("同一效果器的运行实例过多，保持静音；请先停止音效"));
    if (cancelRequested(cancelFlag))
        return refuse(cancelledText);
    // An overload alone can wait for a revalidation. Together with a cut-off run taken over in the
    // same scan it needs an explicit retry.
    if (overloadPending) {
        if (!run->m_adoptedRecords.empty())
            return refuse(QStringLiteral("插件历史同时含有未完成运行和处理超时；已保留完整状态，请明确恢复"));
        if (awaitingRevalidation)
            *awaitingRevalidation = true;
        return refuse(QStringLiteral("插件此前发生处理超时，已保留完整状态，等待安全条件下的隔离重验证"));
    }

    // Id128 gives 32 lower-case hex digits without braces or dashes, the form isLowerHex(…, 32)
    // accepts when the token is read back.
    run->m_token = QUuid::createUuid().toString(QUuid::Id128);
    run->m_recordPath = directory + QLatin1Char('/') + run->m_token + QStringLiteral(".json");
    // Taken before the record is written, so that another process that finds the record also finds
    // it locked. The lock belongs to the run object.
    run->m_recordLock = std::make_unique<QLockFile>(run->m_recordPath + QStringLiteral(".lock"));
    run->m_recordLock->setStaleLockTime(0);
    if (!run->m_recordLock->tryLock(0))
        return refuse(QStringLiteral("无法取得插件运行记录的独占权限，未运行插件"));
    // priorFailure is true after any takeover, also that of a merely cut-off run. If the host is
    // killed once, the next manual start takes the record over; if it is killed again with the new
    // record unchanged, the interrupted test fails and the user has to confirm.
    QJsonObject record{
        {QStringLiteral("version"), 1},
        {QStringLiteral("identity"), identity},
        {QStringLiteral("fingerprint"), fingerprint},
        {QStringLiteral("token"), run->m_token},
        {QStringLiteral("phase"), QStringLiteral("active")},
        {QStringLiteral("priorFailure"), !run->m_adoptedRecords.empty()},
    };
    // A startup recovery uses up the automatic attempt as well.
    if (attemptedAutomatically || carriesAttempt || startupConsumed)
        record.insert(QStringLiteral("automaticRecoveryAttempts"), 1);
    // This launch's token goes before a carried one, which is kept so that the startup attempt it
    // stands for stays spent.
    if (startupConsumed)
        record.insert(QStringLiteral("startupRecoveryToken"), startupToken);
    else if (!carriedStartupToken.isEmpty())
        record.insert(QStringLiteral("startupRecoveryToken"), carriedStartupToken);
    if (priorEvidence) {
        record.insert(QStringLiteral("priorEvidence"), *priorEvidence);
        record.insert(QStringLiteral("priorEvidenceToken"), priorEvidenceToken);
    }
    run->m_record = record;
    if (!writeRecord(run->m_recordPath, record))
        return refuse(QStringLiteral("无法保存插件运行保护记录，未运行插件"));

    // The records taken over go, unless they changed since they were judged.
    for (const auto &[path, digest] : run->m_adoptedRecords) {
        const QFileInfo info(path);
        // Already gone counts as done; a link without a target still exists as an entry and goes
        // on to the comparison.
        if (!info.exists() && !info.isSymLink())
            continue;
        const RecordBytes file = readRecordBytes(path);
        // Changed since it was judged, so it stays for the next admission to look at.
        if (sha256Hex(file.bytes) != digest)
            continue;
        const QJsonObject removed = parseRecord(file.bytes);
        const bool removedValid = file.whole && validForIdentity(removed, identity)
            && removed.value(QLatin1String("fingerprint")).toString() == fingerprint;
        if (!removeRecordWithCompanion(path, identity, fingerprint))
            return refuse(QStringLiteral("无法整理插件安全记录；保留禁用保护，未运行插件"));
        // The token of a damaged record cannot be relied on to match live runs, so the handover is
        // skipped.
        if (!removedValid)
            continue;
        const QString removedToken = removed.value(QLatin1String("token")).toString();
        for (auto entry = registry.begin(); entry != registry.end();) {
            const std::shared_ptr<PluginRunSafety> other = entry->second.lock();
            if (!other) {
                entry = entry->first == path ? registry.erase(entry) : std::next(entry);
                continue;
            }
            // Runs still alive whose record was just removed are pointed to the new one. The
            // second pair follows a chain: if B took over A's record and C now takes over B's, A's
            // handover moves from B to C.
            if (!other->m_finished && other->m_directory == directory
                && ((other->m_recordPath == path && other->m_token == removedToken)
                    || (other->m_handoverPath == path && other->m_handoverToken == removedToken))) {
                other->m_handoverPath = run->m_recordPath;
                other->m_handoverToken = run->m_token;
            }
            ++entry;
        }
    }
    // The registry holds a weak reference, so it does not keep the run alive; entries of runs that
    // are gone are dropped at the next admission.
    registry[run->m_recordPath] = run;
    return run;
}

} // namespace zolv::engine
