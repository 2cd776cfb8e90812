/*
 * Captures plug-in state as a JSON document with base64 component and controller parts, and
 * restores it. An inactive plug-in goes through captureState and a running one through
 * captureActiveState, which accepts the result only if nothing moved meanwhile. Both share
 * captureStateDocument, where an empty object means failure and error holds the reason. Restoring
 * requires an inactive plug-in and ends by negotiating the buses again.
 */
#include "apps/plugin-worker/plugin/worker_plugin_impl.h"

#include "apps/plugin-worker/plugin/state_stream.h"
#include "plugins/state/plugin_state_reference.h"

#include <QJsonDocument>

namespace zolv::plugin {

using namespace Steinberg;

namespace {

QJsonObject refusedDocument(QString &error, const char *text)
{
    error = QString::fromUtf8(text);
    return QJsonObject();
}

QByteArray compact(const QJsonObject &document)
{
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

} // namespace

// The component state is mandatory and the controller state optional: without a controller, or
// when it answers kNotImplemented, the "controller" entry is an empty string.
QJsonObject WorkerPlugin::Impl::captureStateDocument(QString &error)
{
    if (!component)
        return refusedDocument(error, "插件组件状态捕获失败或超过 16 MiB 数据流上限，保留已有状态");
    IPtr<StateStream> componentStream = owned(new StateStream(QByteArray(), StateStream::kLimit));
    if (component->getState(componentStream) != kResultOk || componentStream->violated())
        return refusedDocument(error, "插件组件状态捕获失败或超过 16 MiB 数据流上限，保留已有状态");
    QByteArray controllerBytes;
    if (controller) {
        IPtr<StateStream> controllerStream = owned(new StateStream(QByteArray(), StateStream::kLimit));
        const tresult result = controller->getState(controllerStream);
        // Checked before the result, so a stream that broke the limit is refused even if the
        // controller reported success.
        if (controllerStream->violated())
            return refusedDocument(error, "插件控制器状态超过 16 MiB 数据流上限，保留已有状态");
        if (result == kResultOk)
            controllerBytes = controllerStream->bytes();
        else if (result != kNotImplemented)
            return refusedDocument(error, "插件控制器状态捕获失败，保留已有状态");
    }
    QJsonObject document;
    document.insert(QStringLiteral("component"), QString::fromLatin1(componentStream->bytes().toBase64()));
    document.insert(QStringLiteral("controller"), QString::fromLatin1(controllerBytes.toBase64()));
    // restoreState applies the same check, so a document it would reject is refused at capture.
    if (!zolv::plugins::checkPluginStatePayload(compact(document), error))
        return QJsonObject();
    return document;
}

QJsonObject WorkerPlugin::captureState(QString &error)
{
    error = QString();
    if (impl_->active)
        return refusedDocument(error, "捕获状态前请先暂停插件，未保存过期状态");
    return impl_->captureStateDocument(error);
}

// Works by comparison rather than locking: it notes the counters, captures, and compares them
// again. The record is written only on success.
QJsonObject WorkerPlugin::captureActiveState(ActiveStateRecord &record, QString &error)
{
    error = QString();
    Impl &d = *impl_;
    // Values the plug-in returned must have reached the controller first, or the two halves of the
    // document could disagree. Output-only parameters use another counter and do not block a
    // capture.
    if (d.returnedRevision.load() != d.appliedReturnedRevision)
        return refusedDocument(error, "插件返回的参数尚未与控制器同步，未保存过期状态");
    const quint64 consumedBefore = d.consumedSequence.load();
    const quint32 restartBefore = d.restartFlags.load();
    // Unlike process, which tolerates some restart flags, this requires none at all. Equal
    // consumed and submitted sequences mean every submitted edit went through a successful block.
    if (!d.active || d.snapshotCapture || d.fault.load() || restartBefore != 0 || d.pendingEdits.load() != 0
        || consumedBefore != d.submittedSequence)
        return refusedDocument(error, "插件状态快照需要健康的处理状态及已消费的参数，未保存过期状态");
    const quint64 revisionBefore = d.parameterRevision;
    const quint32 latencyBefore = d.latencySamples;
    const quint64 returnedBefore = d.returnedRevision.load();
    const quint64 submittedBefore = d.submittedSequence;
    const bool snapshotBefore = d.snapshotCapture;
    d.snapshotCapture = true;
    // Cleared right before the capture, so only changes flagged from here on count.
    d.changedDuringSnapshot = false;
    QJsonObject document = d.captureStateDocument(error);
    const bool changed = d.changedDuringSnapshot || d.returnedRevision.load() != returnedBefore || d.fault.load()
        || d.restartFlags.load() != restartBefore || d.pendingEdits.load() != 0
        || d.submittedSequence != submittedBefore || d.consumedSequence.load() != consumedBefore
        || d.parameterRevision != revisionBefore || d.latencySamples != latencyBefore;
    // Put back before either return below, so a failed capture does not block the next one.
    d.snapshotCapture = snapshotBefore;
    // Tested before the change check, so the more specific capture error is kept.
    if (document.isEmpty())
        return document;
    if (changed)
        return refusedDocument(error, "插件在捕获持续处理状态时发生变化，未保存过期状态");
    record = ActiveStateRecord{revisionBefore, consumedBefore, consumedBefore, latencyBefore, 0, returnedBefore};
    return document;
}

// Refusals up to the controller check leave the plug-in untouched. Once setState has been called,
// a failure is reported without rolling back what was already applied.
bool WorkerPlugin::restoreState(const QJsonObject &document, QString &error)
{
    error = QString();
    Impl &d = *impl_;
    if (d.active || !d.component) {
        error = QString::fromUtf8("插件尚未初始化或仍在处理音频，已拒绝恢复状态");
        return false;
    }
    if (!zolv::plugins::checkPluginStatePayload(compact(document), error))
        return false;
    const QByteArray componentBytes =
        QByteArray::fromBase64(document.value(QStringLiteral("component")).toString().toLatin1());
    const QByteArray controllerBytes =
        QByteArray::fromBase64(document.value(QStringLiteral("controller")).toString().toLatin1());
    if (!controllerBytes.isEmpty() && !d.controller) {
        error = QString::fromUtf8("已保存的状态没有对应的插件控制器，已拒绝恢复");
        return false;
    }
    IPtr<StateStream> componentStream = owned(new StateStream(componentBytes, StateStream::kLimit));
    if (d.component->setState(componentStream) != kResultOk || componentStream->violated()) {
        error = QString::fromUtf8("插件组件状态恢复失败，已保持停止");
        return false;
    }
    if (d.controller) {
        // The component has read the stream to some position, and the controller needs the same
        // bytes from the start.
        componentStream->rewind();
        const tresult synced = d.controller->setComponentState(componentStream);
        if ((synced != kResultOk && synced != kNotImplemented) || componentStream->violated()) {
            error = QString::fromUtf8("插件控制器拒绝组件状态，已保持停止");
            return false;
        }
        // The controller's own state goes in after the component state, so it has the last word.
        if (!controllerBytes.isEmpty()) {
            IPtr<StateStream> controllerStream = owned(new StateStream(controllerBytes, StateStream::kLimit));
            if (d.controller->setState(controllerStream) != kResultOk || controllerStream->violated()) {
                error = QString::fromUtf8("插件控制器状态恢复失败，已保持停止");
                return false;
            }
        }
    }
    // Edits queued against the previous state are no longer meaningful, and the restored state may
    // change the bus layout, so buffers are released before negotiating.
    d.resetEditBookkeeping();
    d.processData.unprepare();
    return d.negotiateBuses(error);
}

} // namespace zolv::plugin
