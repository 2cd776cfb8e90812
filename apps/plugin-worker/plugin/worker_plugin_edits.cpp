/*
 * Carries parameter changes between the host, the plug-in's controller and the processor.
 * setParameter tries a value on the controller first and then queues it through pushEdit, taking
 * the controller back to its earlier value if either step fails. In the other direction
 * syncReturnedValues copies the values the processor reported into the controller. Both sides
 * share the sequence numbers handed out in pushEdit, which tell whether a returned value is older
 * than the latest request.
 */
#include "apps/plugin-worker/plugin/worker_plugin_impl.h"

#include <algorithm>
#include <cmath>

namespace zolv::plugin {

using namespace Steinberg;

// Binary search, so sortedIds must stay ascending. The result also indexes requestedValues and
// returnedValues. With ids 3, 7 and 20, id 7 gives 1, while id 8 lands on 20 and gives -1.
int WorkerPlugin::Impl::parameterIndex(Vst::ParamID id) const
{
    const auto found = std::lower_bound(sortedIds.begin(), sortedIds.end(), id);
    if (found == sortedIds.end() || *found != id)
        return -1;
    return static_cast<int>(found - sortedIds.begin());
}

const Vst::ParameterInfo *WorkerPlugin::Impl::parameterInfo(Vst::ParamID id) const
{
    const auto found = parameters.find(id);
    return found == parameters.end() ? nullptr : &found->second;
}

// Queues one edit and records the request beside it; false means that nothing was queued or
// recorded. While reserveSlot is set the limit is 1023 instead of 1024, which keeps the last slot
// for the host's own edit.
bool WorkerPlugin::Impl::pushEdit(Vst::ParamID id, double value, qint32 sampleOffset, double requestedValue)
{
    const int index = parameterIndex(id);
    if (index < 0)
        return false;
    if (pendingEdits.load() >= kEditRingSize - (reserveSlot ? 1 : 0))
        return false;
    // Counted before the edit is published, so whoever sees the new write index also sees the
    // raised count.
    pendingEdits.fetch_add(1);
    const quint64 write = editWriteIndex.load(std::memory_order_relaxed);
    // The indices grow without wrapping and only the slot is taken modulo the size: write index
    // 1030 uses slot 6. A distance of 1024 therefore means full, not empty.
    if (write - editReadIndex.load(std::memory_order_acquire) == kEditRingSize) {
        pendingEdits.fetch_sub(1);
        return false;
    }
    // The first sequence after a reset is 1, which leaves 0 to mean that a parameter was never
    // requested.
    const quint64 sequence = submittedSequence + 1;
    editRing[write % kEditRingSize] = ParameterEdit{id, value, sampleOffset, sequence};
    // The release store comes after the slot is filled, so a reader that acquires this index finds
    // a complete edit.
    editWriteIndex.store(write + 1, std::memory_order_release);
    submittedSequence = sequence;
    requestedValues[static_cast<std::size_t>(index)] = RequestedValue{id, requestedValue, sampleOffset, sequence};
    ++parameterRevision;
    return true;
}

// Succeeds only if the controller reads back exactly the previous value. It leaves rollbackActive
// set on every path; setParameter clears it.
bool WorkerPlugin::Impl::rollbackParameter(Vst::ParamID id, double previous)
{
    rollbackActive = true;
    if (!isNormalizedValue(previous))
        return false;
    if (controller->getParamNormalized(id) == previous)
        return true;
    return controller->setParamNormalized(id, previous) == kResultOk && controller->getParamNormalized(id) == previous;
}

bool WorkerPlugin::setParameter(quint32 parameterId, double value, qint32 sampleOffset, QString &error)
{
    error = QString();
    Impl &d = *impl_;
    const Vst::ParameterInfo *info = d.parameterInfo(parameterId);
    if (!info || !d.controller || (info->flags & Vst::ParameterInfo::kIsReadOnly) != 0 || !isNormalizedValue(value)
        || sampleOffset < 0 || sampleOffset >= d.maxFrames) {
        error = QString::fromUtf8("插件参数值或采样偏移无效，未应用更改");
        return false;
    }
    if (value == 0.0)
        value = 0.0; // negative zero travels as 0
    // hostEditActive is set during the controller call below, so a second request arriving from
    // inside that call ends here.
    if (d.hostEditActive) {
        error = QString::fromUtf8("插件参数请求发生重入，未应用更改");
        return false;
    }
    // Returned values go in first, so that the previous value read below, the target of a
    // rollback, already includes them.
    d.syncReturnedValues();
    if (d.pendingEdits.load() >= kEditRingSize) {
        error = QString::fromUtf8("插件参数队列已满，未应用更改，请稍后重试");
        return false;
    }
    const double previous = d.controller->getParamNormalized(parameterId);
    d.hostEditActive = true;
    // Edits pushed during the controller call must leave one slot free; the reserve is lifted just
    // before this request's own push.
    d.reserveSlot = true;
    d.rollbackActive = false;
    d.editedId = parameterId;
    d.editedValue = value;

    // Appends to the error, so the error text has to be set before the call. A failed rollback
    // raises the revision because the controller may now hold a different value.
    const auto rollBackInto = [&d, parameterId, previous, &error]() {
        if (!d.rollbackParameter(parameterId, previous)) {
            ++d.parameterRevision;
            error += QStringLiteral("; controller rollback failed");
        }
    };
    bool applied = false;
    if (d.controller->setParamNormalized(parameterId, value) != kResultOk) {
        error = QString::fromUtf8("插件拒绝参数更新，未应用更改");
        rollBackInto();
    } else {
        d.reserveSlot = false;
        if (d.pushEdit(parameterId, d.editedValue, sampleOffset, value)) {
            applied = true;
        } else {
            error = QString::fromUtf8("插件参数队列已满，未应用更改，请稍后重试");
            rollBackInto();
        }
    }
    d.hostEditActive = false;
    d.reserveSlot = false;
    d.rollbackActive = false;
    d.editedId = 0;
    d.editedValue = 0.0;
    return applied;
}

void WorkerPlugin::Impl::markOutputOnlyParameters()
{
    for (std::size_t index = 0; index < sortedIds.size(); ++index) {
        const Vst::ParameterInfo *info = parameterInfo(sortedIds[index]);
        returnedValues[index].outputOnly.store(info && (info->flags & Vst::ParameterInfo::kIsReadOnly) != 0,
                                               std::memory_order_relaxed);
    }
}

// Takes the processor's returned values over into the controller. A writable parameter's value is a
// change of the plug-in's state and raises the parameter revision; a read-only one's (an output
// level) only reaches the controller, so metering leaves the revision and the state marks alone.
void WorkerPlugin::Impl::syncReturnedValues()
{
    // Both counters are read before the scan, so a value published during it leaves them different
    // and the next call scans again.
    const quint64 revision = returnedRevision.load(std::memory_order_acquire);
    const quint64 outputs = outputParameterSequence.load(std::memory_order_acquire);
    if (revision != appliedReturnedRevision || outputs != appliedOutputParameterSequence) {
        bool consistent = true;
        bool outputsConsistent = true;
        for (std::size_t index = 0; index < sortedIds.size(); ++index) {
            ReturnedValue &returned = returnedValues[index];
            const bool outputOnly = returned.outputOnly.load(std::memory_order_relaxed);
            bool &kindConsistent = outputOnly ? outputsConsistent : consistent;
            const quint64 sequence = returned.sequence.load(std::memory_order_acquire);
            if (sequence == returned.appliedSequence)
                continue;
            // An odd sequence marks a value that is being written. It is skipped, and its kind
            // stays inconsistent so that it is retried.
            if ((sequence & 1) != 0) {
                kindConsistent = false;
                continue;
            }
            const double value = returned.value.load(std::memory_order_relaxed);
            const quint64 stamp = returned.stamp.load(std::memory_order_relaxed);
            // Keeps the value and stamp reads ahead of the second sequence read. If the sequence
            // went from 6 to 8 meanwhile, the pair may be mixed and is discarded.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (returned.sequence.load(std::memory_order_relaxed) != sequence) {
                kindConsistent = false;
                continue;
            }
            returned.appliedSequence = sequence;
            if (!controller)
                continue;
            const Vst::ParamID id = sortedIds[index];
            // With request 9 and stamp 7 the returned value is dropped for good, since
            // appliedSequence has already moved on; with stamp 9 it is applied.
            if (requestedValues[index].sequence > stamp)
                continue; // a newer request is still on its way to the processor
            const double current = controller->getParamNormalized(id);
            if (current != value || std::isnan(current) || std::isnan(value)) {
                controller->setParamNormalized(id, value);
                if (!outputOnly)
                    ++parameterRevision;
            }
        }
        if (consistent && returnedRevision.load(std::memory_order_acquire) == revision)
            appliedReturnedRevision = revision;
        if (outputsConsistent && outputParameterSequence.load(std::memory_order_acquire) == outputs)
            appliedOutputParameterSequence = outputs;
    }
    const quint64 consumed = consumedSequence.load(std::memory_order_acquire);
    // Progress here changes which parameters info() reports as pending, hence the new revision.
    if (consumed != seenConsumedSequence) {
        seenConsumedSequence = consumed;
        ++parameterRevision;
    }
}

// Sequences, requests and stamps have to restart together: a leftover request 12 would outrank new
// stamps up to 11. parameterRevision is raised rather than reset, so readers still notice a
// change.
void WorkerPlugin::Impl::resetEditBookkeeping()
{
    editReadIndex.store(0);
    editWriteIndex.store(0);
    pendingEdits.store(0);
    for (std::size_t index = 0; index < sortedIds.size(); ++index)
        returnedValues[index].reset();
    returnedRevision.store(0);
    appliedReturnedRevision = 0;
    outputParameterSequence.store(0);
    appliedOutputParameterSequence = 0;
    std::fill(requestedValues.begin(), requestedValues.end(), RequestedValue{});
    submittedSequence = 0;
    seenConsumedSequence = 0;
    consumedSequence.store(0);
    ++parameterRevision;
}

} // namespace zolv::plugin
