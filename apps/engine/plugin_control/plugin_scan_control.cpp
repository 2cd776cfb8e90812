// "pluginScan" and "pluginScanCancel": one scan at a time on the global thread pool, its outcome kept
// for the state, and the instances that waited for their module's scan prepared again.

#include "apps/engine/plugin_control/runtime_plugin_control.h"

#include "apps/engine/plugin_control/jobs/plugin_scan_task.h"
#include "apps/engine/plugin_control/plugin_session_effects.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/storage/isolated_storage.h"
#include "plugins/scan/plugin_folders.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

namespace zolv::engine {

namespace {

const QString kScanArguments = QStringLiteral("扫描需要最多十六个本地插件目录");
// Also a match key: pluginScanFinished compares instance.error with this text, so a record that
// carries other wording is not prepared again after a scan.
const QString kScanDisabled = QStringLiteral("此插件扫描已禁用；请先在插件管理中明确重新扫描，再恢复插件");
constexpr int kMaxScanDirectories = 16;

QJsonObject scanRefusal(const QString &error)
{
    return QJsonObject{{"ok", false}, {"error", error}};
}

// An instance keyed by its own effect id counts without a look at the document. A copy, whose
// originEffectId differs from its key, counts only while the original is an enabled "vst3" effect
// there.
bool servesLiveScanEffect(const QJsonObject &document, const QString &key, const PluginInstance &instance)
{
    const QString effectId = instance.originEffectId.isEmpty() ? key : instance.originEffectId;
    return effectId == key || isEnabledPluginEffect(document, effectId);
}

} // namespace

bool RuntimePluginControl::isScanRunning() const
{
    return m_scanWatcher && m_scanWatcher->isRunning();
}

// Only raises the flag that the scan task shares through its inputs; it does not wait. The scan
// counts as running until its task returns, and m_scan changes in pluginScanFinished. After a scan
// has ended, the flag touches nothing but that old scan.
void RuntimePluginControl::cancelScan()
{
    if (m_scanCancel)
        m_scanCancel->exchange(true);
}

QJsonObject RuntimePluginControl::cancelPluginScan(const QJsonObject &args)
{
    if (!args.isEmpty())
        return scanRefusal(QStringLiteral("取消扫描不接受参数"));
    cancelScan();
    return QJsonObject{{"ok", true}};
}

// Checks everything before it changes any member, so a refusal leaves the last scan's outcome in
// m_scan. The ok reply means the scan was started; its results arrive through pluginScanFinished.
QJsonObject RuntimePluginControl::startPluginScan(const QJsonObject &args)
{
    // With "retry" taken out, "directories" must be the one key left: {"directories": [], "retry":
    // true} passes with an empty list, while any further key is refused.
    QStringList keys = args.keys();
    keys.removeOne(QStringLiteral("retry"));
    const QJsonValue retry = args.value(QStringLiteral("retry"));
    const QJsonValue directories = args.value(QStringLiteral("directories"));
    if (keys != QStringList{QStringLiteral("directories")} || (args.contains(QStringLiteral("retry")) && !retry.isBool())
        || !directories.isArray() || directories.toArray().size() > kMaxScanDirectories)
        return scanRefusal(kScanArguments);
    PluginScanInputs inputs;
    for (const QJsonValue &directory : directories.toArray()) {
        if (!directory.isString() || !isPluginScanPath(directory.toString()))
            return scanRefusal(QStringLiteral("插件扫描目录无效"));
        inputs.directories << QDir::fromNativeSeparators(directory.toString());
    }
    if (isScanRunning())
        return scanRefusal(QStringLiteral("插件扫描尚未结束"));
    // Made and connected once, then reused for later scans; connecting per scan would run the
    // handler several times for one result. The watcher is its own context object, so its
    // disconnect() in the destructor cuts this lambda off.
    if (!m_scanWatcher) {
        m_scanWatcher = new QFutureWatcher<QJsonObject>(&m_runtime);
        QObject::connect(m_scanWatcher, &QFutureWatcher<QJsonObject>::finished, m_scanWatcher, [this] {
            // result() needs a stored result, so a future without one becomes an empty object,
            // which prepares no instance.
            pluginScanFinished(m_scanWatcher->future().resultCount() > 0 ? m_scanWatcher->result() : QJsonObject());
        });
    }
    inputs.workerPath = m_roots.workerPath;
    inputs.cacheDirectory = m_roots.scanCacheRoot;
    inputs.quarantineDirectory = m_roots.quarantineRoot;
    inputs.retry = retry.toBool(false);
    m_scan = QJsonObject{{"busy", true}, {"results", QJsonArray()}};
    m_scanCancel = inputs.cancel;
    // The task works on its own copy of the inputs and reads no member of this control from the
    // pool thread.
    m_scanWatcher->setFuture(QtConcurrent::run([inputs] { return runPluginScanTask(inputs); }));
    m_runtime.publishState(true);
    return QJsonObject{{"ok", true}};
}

void RuntimePluginControl::pluginScanFinished(const QJsonObject &outcome)
{
    m_scan = outcome;
    // An outcome that is busy or cancelled is shown in the state, but its results release no
    // waiting instance.
    if (outcome.value(QStringLiteral("busy")).toBool() || outcome.value(QStringLiteral("cancelled")).toBool()) {
        m_runtime.publishState(true);
        return;
    }
    QSet<QString> scanned;
    for (const QJsonValue &entry : outcome.value(QStringLiteral("results")).toArray()) {
        const QJsonObject record = entry.toObject();
        // "ok" must be a real true, so an entry without it does not count. Paths are made
        // canonical on both sides, so a link and its target match.
        if (record.value(QStringLiteral("ok")) == QJsonValue(true) && !record.value(QStringLiteral("disabled")).toBool()
            && !record.value(QStringLiteral("quarantined")).toBool())
            scanned.insert(QFileInfo(record.value(QStringLiteral("path")).toString()).canonicalFilePath());
    }
    const QJsonObject &document = m_runtime.sessionDocument();
    for (auto &[key, instance] : instances()) {
        // Takes only instances that are disabled with one of the two scan messages and have
        // neither plug-in nor run record. An instance disabled for another reason stays as it is.
        if (instance.plugin || instance.runSafety || !instance.disabled
            || (instance.error != kScanDisabled && instance.error != pluginUnscannedMessage())
            || !servesLiveScanEffect(document, key, instance))
            continue;
        const QString module =
            QFileInfo(instance.parameters.value(QStringLiteral("modulePath")).toString()).canonicalFilePath();
        // canonicalFilePath is empty for a file that does not exist, and `scanned` may hold such
        // an empty entry; without this test two missing files would match.
        if (module.isEmpty() || !scanned.contains(module) || !instance.control)
            continue;
        const std::shared_ptr<PluginControl> control = instance.control;
        // Set before the dispatch and cleared only when it succeeds. A refused job thus leaves the
        // mark, and prepareScanReadyInstances tries again on a later drain.
        control->scanReadinessPending = true;
        if (dispatchPluginJob(instance, QStringLiteral("prepare"), QJsonObject{{"scanReadiness", true}}))
            control->scanReadinessPending = false;
    }
    m_runtime.publishState(true);
}

void RuntimePluginControl::prepareScanReadyInstances()
{
    const QJsonObject &document = m_runtime.sessionDocument();
    for (auto &[key, instance] : instances()) {
        if (!instance.control || !instance.control->scanReadinessPending)
            continue;
        // A plug-in or run record has appeared since the mark was set, so the wait is over and a
        // second "prepare" is not sent.
        if (instance.plugin || instance.runSafety) {
            instance.control->scanReadinessPending = false;
            continue;
        }
        // The mark stays while the original effect is disabled or gone, so enabling it later lets
        // a following pass prepare the instance.
        if (!servesLiveScanEffect(document, key, instance))
            continue;
        const std::shared_ptr<PluginControl> control = instance.control;
        if (dispatchPluginJob(instance, QStringLiteral("prepare"), QJsonObject{{"scanReadiness", true}}))
            control->scanReadinessPending = false;
    }
}

} // namespace zolv::engine
