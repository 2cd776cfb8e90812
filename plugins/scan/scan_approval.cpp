/*
 * Answers from the scan cache whether this module, unchanged, with this worker and for this class,
 * was found usable. Both files are fingerprinted anew, the record's file name is derived from the
 * digests, and then the record's fields and its class list are checked. Nothing is written or run.
 * A doubt ends as unscanned, except that a cancel noticed after a step takes precedence over that
 * step's outcome.
 */
#include "plugins/scan/scan_approval.h"

#include "plugins/scan/scan_records.h"
#include "plugins/scan/scan_result.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

namespace zolv::engine {

namespace {

// The same values as the defaults in ScanOptions; tighter ones here would turn away modules the
// scan had accepted.
const plugins::FingerprintLimits kApprovalFingerprintLimits{2147483648, 16384, 32768};

bool listsUsableClass(const QJsonObject &record, const QString &classId)
{
    // Both ids are brought to upper case, so the letter case in the request or the record does not
    // matter.
    const QString wanted = classId.toUpper();
    for (const QJsonValue &entry : record.value(QLatin1String("classes")).toArray()) {
        const QJsonObject found = entry.toObject();
        if (found.value(QLatin1String("id")).toString().toUpper() == wanted
            && found.value(QLatin1String("usable")) == QJsonValue(true))
            return true;
    }
    return false;
}

} // namespace

ScanApproval scanApprovalOf(const QString &cacheDirectory, const QString &modulePath, const QString &classId,
                            const QString &workerPath, QDeadlineTimer deadline, const std::function<bool()> &cancelled)
{
    const auto stopped = [&] { return cancelled && cancelled(); };
    if (cacheDirectory.isEmpty() || !QDir::isAbsolutePath(modulePath) || classId.isEmpty())
        return ScanApproval::unscanned;
    // The scan cleans the path the same way before it makes the key; the raw path could lead to
    // another record name.
    const QString path = cleanModulePath(QFileInfo(modulePath));
    const plugins::PluginFingerprint module =
        plugins::pluginFingerprint(path, deadline, cancelled, kApprovalFingerprintLimits);
    // Asked before the digest is looked at, because a cancelled fingerprint may also come back
    // empty and would pass for unscanned.
    if (stopped())
        return ScanApproval::cancelled;
    if (module.digest.isEmpty())
        return ScanApproval::unscanned;
    const plugins::PluginFingerprint worker =
        plugins::pluginFingerprint(workerPath, deadline, cancelled, kApprovalFingerprintLimits);
    if (stopped())
        return ScanApproval::cancelled;
    if (worker.digest.isEmpty())
        return ScanApproval::unscanned;

    // Either digest changes the key, so an updated module or worker looks for a different file.
    const QString recordPath = QDir::cleanPath(cacheDirectory) + QLatin1Char('/')
        + QString::fromLatin1(scanCacheKey(path, module.digest, worker.digest)) + QStringLiteral(".json");
    const QJsonObject record = readJsonObjectFile(recordPath, deadline, nullptr);
    if (stopped())
        return ScanApproval::cancelled;
    // The file name is not relied on alone: the record must repeat the path and both digests. An
    // empty object fails at once, since a missing key is not equal to true.
    const bool matches = record.value(QLatin1String("ok")) == QJsonValue(true)
        && record.value(QLatin1String("protocol")) == QJsonValue(1)
        && record.value(QLatin1String("path")) == QJsonValue(path)
        && record.value(QLatin1String("fingerprint")) == QJsonValue(QString::fromLatin1(module.digest))
        && record.value(QLatin1String("workerHash")) == QJsonValue(QString::fromLatin1(worker.digest));
    if (!matches)
        return ScanApproval::unscanned;
    // The record as the scan would serve it: the same checks, audio-effect classes only.
    const QJsonObject usable = normalizeScanResult(record);
    return usable.value(QLatin1String("ok")) == QJsonValue(true) && listsUsableClass(usable, classId)
        ? ScanApproval::approved
        : ScanApproval::unscanned;
}

} // namespace zolv::engine
