/*
 * Takes the plug-in's calls to its host and turns them into state of the Impl behind impl_: edits
 * are pushed on, restart requests become generation counts and flag bits, and editor calls go to
 * the run loop or the view resize. One object answers as component handler, plug frame and run
 * loop. impl_ may be null, so the methods that use it test it first and still give the plug-in an
 * answer.
 */
#include "apps/plugin-worker/plugin/worker_plugin_impl.h"

namespace zolv::plugin {

using namespace Steinberg;

using Handler = WorkerPlugin::Impl::Handler;

tresult PLUGIN_API Handler::beginEdit(Vst::ParamID id)
{
    return impl_ && impl_->parameterInfo(id) ? kResultOk : kInvalidArgument;
}

tresult PLUGIN_API Handler::endEdit(Vst::ParamID id)
{
    return impl_ && impl_->parameterInfo(id) ? kResultOk : kInvalidArgument;
}

tresult PLUGIN_API Handler::performEdit(Vst::ParamID id, Vst::ParamValue value)
{
    if (!impl_)
        return kResultFalse;
    WorkerPlugin::Impl &d = *impl_;
    // Tested before the id and value are checked, so even an invalid edit marks the snapshot as
    // changed.
    if (d.snapshotCapture) {
        d.changedDuringSnapshot = true;
        return kResultFalse;
    }
    const Vst::ParameterInfo *info = d.parameterInfo(id);
    if (!info || (info->flags & Vst::ParameterInfo::kIsReadOnly) != 0 || !isNormalizedValue(value))
        return kInvalidArgument;
    // Looks idle but drops a sign: -0.0 equals 0.0, so negative zero is replaced by positive zero.
    if (value == 0.0)
        value = 0.0;
    if (d.hostEditActive) {
        // While a host edit runs, a rollback refuses each report. Otherwise a report of the edited
        // parameter only replaces editedValue, and one of another parameter falls through to a
        // push of its own.
        if (d.rollbackActive)
            return kResultFalse;
        if (id == d.editedId) {
            d.editedValue = value; // the host edit's push carries the plug-in's value
            return kResultOk;
        }
    }
    return d.pushEdit(id, value, 0, value) ? kResultOk : kResultFalse;
}

tresult PLUGIN_API Handler::restartComponent(int32 flags)
{
    if (!impl_)
        return kResultOk;
    WorkerPlugin::Impl &d = *impl_;
    quint32 remaining = static_cast<quint32>(flags);
    // This bit is used up here and does not reach restartFlags.
    if ((remaining & kRestartRevisionOnly) != 0) {
        ++d.parameterRevision;
        remaining &= ~kRestartRevisionOnly;
    }
    // Folded into the titles bit, so a changed MIDI assignment raises titlesGeneration and the
    // revision below.
    if ((remaining & kRestartMidiCcAssignment) != 0)
        remaining = (remaining & ~kRestartMidiCcAssignment) | kRestartParameterTitles;
    if ((remaining & kRestartIoTitles) != 0)
        d.ioTitlesGeneration.fetch_add(1);
    if ((remaining & kRestartParameterTitles) != 0) {
        d.titlesGeneration.fetch_add(1);
        ++d.parameterRevision;
    }
    if ((remaining & kRestartParameterValues) != 0) {
        d.valuesGeneration.fetch_add(1);
        ++d.parameterRevision;
    }
    // Bits add up over calls: a request for titles followed by one for values leaves both set.
    d.restartFlags.fetch_or(remaining);
    return kResultOk;
}

tresult PLUGIN_API Handler::setDirty(TBool state)
{
    if (!impl_)
        return kResultOk;
    WorkerPlugin::Impl &d = *impl_;
    d.stateDirty = state != 0;
    // Only setting the flag moves the revision and spoils a running snapshot; clearing it does
    // neither.
    if (state) {
        ++d.parameterRevision;
        if (d.snapshotCapture)
            d.changedDuringSnapshot = true;
    }
    return kResultOk;
}

tresult PLUGIN_API Handler::requestOpenEditor(FIDString)
{
    return kNotImplemented;
}

tresult PLUGIN_API Handler::startGroupEdit()
{
    return kNotImplemented;
}

tresult PLUGIN_API Handler::finishGroupEdit()
{
    return kNotImplemented;
}

tresult PLUGIN_API Handler::resizeView(IPlugView *view, ViewRect *newSize)
{
    return impl_ ? impl_->resizeEditorView(view, newSize) : kInvalidArgument;
}

tresult PLUGIN_API Handler::registerEventHandler(Linux::IEventHandler *handler, Linux::FileDescriptor fd)
{
    return impl_ ? impl_->editorRunLoop.registerEventHandler(handler, fd) : kResultFalse;
}

tresult PLUGIN_API Handler::unregisterEventHandler(Linux::IEventHandler *handler)
{
    return impl_ ? impl_->editorRunLoop.unregisterEventHandler(handler) : kResultFalse;
}

tresult PLUGIN_API Handler::registerTimer(Linux::ITimerHandler *handler, Linux::TimerInterval milliseconds)
{
    return impl_ ? impl_->editorRunLoop.registerTimer(handler, milliseconds) : kResultFalse;
}

tresult PLUGIN_API Handler::unregisterTimer(Linux::ITimerHandler *handler)
{
    return impl_ ? impl_->editorRunLoop.unregisterTimer(handler) : kResultFalse;
}

tresult PLUGIN_API Handler::queryInterface(const TUID queryId, void **object)
{
    if (!object)
        return kInvalidArgument;
    QUERY_INTERFACE(queryId, object, FUnknown::iid, Vst::IComponentHandler)
    QUERY_INTERFACE(queryId, object, Vst::IComponentHandler::iid, Vst::IComponentHandler)
    QUERY_INTERFACE(queryId, object, Vst::IComponentHandler2::iid, Vst::IComponentHandler2)
    QUERY_INTERFACE(queryId, object, IPlugFrame::iid, IPlugFrame)
    QUERY_INTERFACE(queryId, object, Linux::IRunLoop::iid, Linux::IRunLoop)
    *object = nullptr;
    return kNoInterface;
}

uint32 PLUGIN_API Handler::addRef()
{
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32 PLUGIN_API Handler::release()
{
    // The object is freed with its last reference; acquire-release order makes what other threads
    // wrote before their release visible to the deleting thread.
    const uint32 remaining = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0)
        delete this;
    return remaining;
}

} // namespace zolv::plugin
