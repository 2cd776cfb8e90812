// The dispatch of one complete request: who may ask what, and the refusal texts.
#include "apps/plugin-worker/serve/serve_session.h"

#include <QApplication>
#include <QJsonDocument>
#include <QtEndian>
#include <QJsonObject>

#include <exception>

namespace zolv::plugin {

using namespace plugins;

namespace {

const QString kFaultedText = QStringLiteral("插件实例已发生故障，请重新加载插件");
const QString kGenericRefusal = QStringLiteral("插件控制操作被拒绝，未确认完成");

QByteArray compact(const QJsonObject &document) { return QJsonDocument(document).toJson(QJsonDocument::Compact); }

} // namespace

// Answers the complete request whose payload is in payload_. The order of the checks matters: a
// faulted block refuses everything, Initialize included, and until the plug-in is initialized no
// other kind gets through. Exceptions end here as refusals instead of unwinding into the Qt event
// loop that called the tick. On a refusal the reply is replaced by the error text, or by the
// generic one when a handler left the error empty.
quint32 ServeSession::dispatch(quint32 kindValue, QByteArray &reply)
{
    const auto kind = static_cast<WorkerControlKind>(kindValue);
    QString error;
    bool done = false;
    try {
        if (block.state() == WorkerState::Faulted)
            error = kFaultedText;
        else if (kind == WorkerControlKind::Initialize)
            done = dispatchInitialize(reply, error) == kReplyDone;
        else if (!initialized_)
            error = QStringLiteral("插件尚未初始化，已拒绝该操作");
        else
            done = dispatchAfterInitialize(kind, reply, error);
    } catch (const std::exception &exception) {
        error = QString::fromUtf8(exception.what());
        done = false;
    } catch (...) {
        error = QStringLiteral("插件控制发生未知异常，已安全处置");
        done = false;
    }
    if (done)
        return kReplyDone;
    reply = (error.isEmpty() ? kGenericRefusal : error).toUtf8();
    return kReplyRefused;
}

// Validates the document, initializes the plug-in, restores a given state and publishes the
// information only at the end. If a step before initialized_ is set fails, the flag stays false
// and a later Initialize is admitted again.
quint32 ServeSession::dispatchInitialize(QByteArray &reply, QString &error)
{
    if (initialized_) {
        error = QStringLiteral("插件 Worker 已初始化，未重复初始化");
        return kReplyRefused;
    }
    const std::optional<InitializeRequest> request =
        checkInitializeDocument(payload_, block.load(block_offset::quantum), error);
    if (!request)
        return kReplyRefused;
    if (!plugin_->initialize(request->module, request->classId, request->sampleRate, request->quantum,
                             request->sidechain, error))
        return kReplyRefused;
    if (request->state.isObject()) {
        if (!plugin_->restoreState(request->state.toObject(), error))
            return kReplyRefused;
    } else if (!request->state.isNull()) {
        // A state that is neither an object nor null is refused without a text of its own; the
        // cleared error makes dispatch send the generic one.
        error.clear();
        return kReplyRefused;
    }
    // Set before the state swap: if that fails, this request is refused, but a second Initialize
    // is refused as well instead of initializing the plug-in twice.
    initialized_ = true;
    const WorkerState state = block.state();
    // The audio thread shares the block, so a refused swap is treated like a fault found by the
    // read before it.
    if (state == WorkerState::Faulted || !block.swapState(state, WorkerState::Prepared)) {
        error = QStringLiteral("插件初始化期间发生音频协议错误，已拒绝启动");
        return kReplyRefused;
    }
    reply = compact(publishInfo());
    return kReplyDone;
}

// Handles the requests that need an initialized plug-in. Returning false with an empty error is
// allowed and yields the generic refusal, as for a Pause or Resume that carries a payload.
bool ServeSession::dispatchAfterInitialize(WorkerControlKind kind, QByteArray &reply, QString &error)
{
    // Read once on entry. Nonzero means that the audio thread has acknowledged a pause, which
    // capturing, restoring and reconfiguring demand so that they do not run alongside processing.
    const bool parked = block.load(block_offset::pausedAck) != 0;
    const bool empty = payload_.isEmpty();
    switch (kind) {
    case WorkerControlKind::Initialize:
        break;
    case WorkerControlKind::SetParameter: {
        // No pause is demanded here: a change may arrive while audio runs, and it carries its own
        // sample offset.
        const std::optional<ParameterChangeRecord> record = decodeParameterChange(payload_);
        if (!record) {
            error = QStringLiteral("插件参数帧无效，未应用更改");
            return false;
        }
        try {
            return plugin_->setParameter(record->parameterId, record->value, record->sampleOffset, error);
        } catch (...) {
            // An edit that throws leaves the plug-in's edits in doubt: this worker's audio ends.
            block.exchange(block_offset::pauseRequest, 1);
            block.exchangeState(WorkerState::Faulted);
            // Thrown on so that dispatch makes the refusal text from it. The session goes on, but
            // later requests meet the Faulted check.
            throw;
        }
    }
    case WorkerControlKind::Info:
        if (!empty) {
            error = QStringLiteral("插件信息请求含有不允许的数据，已拒绝请求");
            return false;
        }
        plugin_->idle();
        reply = compact(publishInfo());
        return true;
    case WorkerControlKind::CaptureState: {
        if (!parked || !empty) {
            error = QStringLiteral("捕获插件状态前必须完成受限暂停，未保存过期状态");
            return false;
        }
        // Failure shows in the error text and not in the document, so this relies on error being
        // empty on entry, as dispatch provides it.
        const QJsonObject document = plugin_->captureState(error);
        if (!error.isEmpty())
            return false;
        reply = compact(document);
        return true;
    }
    case WorkerControlKind::RestoreState: {
        if (!parked) {
            error = QStringLiteral("恢复插件状态前必须完成暂停，已拒绝操作");
            return false;
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(payload_, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            error = QStringLiteral("插件状态 JSON 格式无效，已拒绝恢复");
            return false;
        }
        if (!plugin_->restoreState(document.object(), error))
            return false;
        // Called for its writes to the shared block, since a restored state may alter latency or
        // tail. The returned document is dropped and the reply stays empty.
        publishInfo();
        return true;
    }
    case WorkerControlKind::OpenEditor: {
        if (payload_.size() != 8) {
            error = QStringLiteral("插件编辑器窗口归属数据无效，已拒绝打开");
            return false;
        }
        // The byte order is fixed by the format and not by the machine: a first byte of 2A
        // followed by seven zero bytes gives 42.
        const quint64 owner = qFromLittleEndian<quint64>(payload_.constData());
        return plugin_->openEditor(owner, error);
    }
    case WorkerControlKind::CloseEditor:
        if (!empty) {
            error = QStringLiteral("插件编辑器请求含有不允许的数据，已拒绝请求");
            return false;
        }
        plugin_->closeEditor();
        return true;
    case WorkerControlKind::Pause:
        return empty && pause(error);
    case WorkerControlKind::Resume:
        return empty && resume(error);
    case WorkerControlKind::Reconfigure:
        if (!parked || !empty) {
            error = QStringLiteral("重新配置插件前必须完成暂停，已拒绝操作");
            return false;
        }
        if (!plugin_->reconfigure(error))
            return false;
        publishInfo();
        return true;
    case WorkerControlKind::PauseAndQuit:
        // A refused pause does not end the session: ended_ stays false and the loop goes on
        // serving.
        if (!pause(error))
            return false;
        // The reply still goes out in this tick; the loop ends after it.
        ended_ = true;
        application_.exit(kServeExitNormal);
        return true;
    case WorkerControlKind::CaptureActiveState: {
        // The reverse of CaptureState: audio must be running, and a pause that is merely
        // requested, not yet acknowledged, is enough to refuse.
        if (!empty || snapshotBusy_ || block.state() != WorkerState::Running
            || block.load(block_offset::pauseRequest) != 0) {
            error = QStringLiteral("持续处理状态快照需要健康的插件处理状态，未保存过期状态");
            return false;
        }
        // While this is set, onControlTick returns at once, so a tick delivered by an event loop
        // nested in the capture cannot start on another request and overwrite payload_ and
        // request_. Clear resets it on every way out, exceptions included.
        snapshotBusy_ = true;
        struct Clear {
            bool &flag;
            ~Clear() { flag = false; }
        } clear{snapshotBusy_};
        ActiveStateRecord record;
        const QJsonObject document = plugin_->captureActiveState(record, error);
        if (!error.isEmpty())
            return false;
        // The binary record comes first and the JSON text follows without a separator, so a reader
        // has to take the record off before parsing.
        reply = encodeActiveState({record.parameterRevision, record.consumedSequence, record.submittedSequence,
                                   record.latencyFrames, record.reserved, record.returnedRevision})
            + compact(document);
        return true;
    }
    }
    // Reached by Initialize, which dispatch handles itself, and by numbers outside the
    // enumeration, which the cast in dispatch lets through.
    return false;
}

} // namespace zolv::plugin
