/*
 * Runs one audio block through the plug-in: checks state, fills the buses from interleaved stereo,
 * drains queued edits into the input changes, calls the processor, then copies out audio and
 * returned parameter values. WorkerPlugin::process guards the entry and processBlock does the
 * work. Edits arrive through a ring that has a single consumer, so calls must not overlap. A
 * failed block sets fault, and process refuses further blocks while it stays set.
 */
#include "apps/plugin-worker/plugin/worker_plugin_impl.h"

#include <algorithm>
#include <cmath>

// The audio thread's side of the hosted plug-in: no allocation, lock or system call, only calls
// into the plug-in and the fixed-capacity lists of the Impl.
namespace zolv::plugin {

using namespace Steinberg;

namespace {

// The SDK keeps one silence bit per channel, so all 64 bits set marks any bus as fully silent.
constexpr uint64 kAllSilent = ~uint64(0);

float finiteOrZero(float sample)
{
    return std::isfinite(sample) ? sample : 0.0f;
}

// Channels past the second are not written and keep the zeros silenceBus left there, so silenceBus
// has to run first.
void fillBus(Vst::AudioBusBuffers &bus, const float *interleaved, int frames)
{
    bus.silenceFlags = 0;
    if (bus.numChannels == 1) {
        float *mono = bus.channelBuffers32[0];
        // The check follows the sum, so it also catches two finite samples whose sum overflows to
        // infinity.
        for (int frame = 0; frame < frames; ++frame)
            mono[frame] = finiteOrZero((interleaved[2 * frame] + interleaved[2 * frame + 1]) * 0.5f);
    } else if (bus.numChannels >= 2) {
        float *left = bus.channelBuffers32[0];
        float *right = bus.channelBuffers32[1];
        for (int frame = 0; frame < frames; ++frame) {
            left[frame] = finiteOrZero(interleaved[2 * frame]);
            right[frame] = finiteOrZero(interleaved[2 * frame + 1]);
        }
    }
}

void silenceBus(Vst::AudioBusBuffers &bus, uint64 silenceFlags, int frames)
{
    bus.silenceFlags = silenceFlags;
    for (int32 channel = 0; channel < bus.numChannels; ++channel)
        std::fill_n(bus.channelBuffers32[channel], frames, 0.0f);
}

} // namespace

// Sequence lock with a single writer: going from 4 to 5 marks the value and stamp as being
// rewritten, and 6 marks them complete. A reader must retry on an odd number or one that changed
// while it read. The load and stores are not one atomic step, so a second writer would break this.
void WorkerPlugin::Impl::publishReturnedValue(int index, double value, quint64 stamp)
{
    ReturnedValue &returned = returnedValues[static_cast<std::size_t>(index)];
    const quint64 sequence = returned.sequence.load(std::memory_order_relaxed);
    returned.sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    (returned.outputOnly.load(std::memory_order_relaxed) ? outputParameterSequence : returnedRevision)
        .fetch_add(1, std::memory_order_acq_rel);
    returned.value.store(value, std::memory_order_relaxed);
    returned.stamp.store(stamp, std::memory_order_relaxed);
    returned.sequence.store(sequence + 2, std::memory_order_release);
}

bool WorkerPlugin::Impl::processBlock(const float *mainInput, const float *sidechainInput, float *output, int frames)
{
    // Every input bus is silenced first, so buses other than main and sidechain never carry
    // samples from an earlier block.
    for (int32 bus = 0; bus < processData.numInputs; ++bus)
        silenceBus(processData.inputs[bus], kAllSilent, frames);
    fillBus(processData.inputs[mainInputBus], mainInput, frames);
    if (sidechain)
        fillBus(processData.inputs[sidechainBus], sidechainInput, frames);
    for (int32 bus = 0; bus < processData.numOutputs; ++bus)
        silenceBus(processData.outputs[bus], bus == mainOutputBus ? 0 : kAllSilent, frames);
    inputChanges.clear();
    outputChanges.clear();
    inputEvents.clear();
    outputEvents.clear();

    // The output may already be partly written when a check fails, so it is zeroed as a whole.
    const auto failBlock = [this, output, frames]() {
        fault.exchange(true);
        std::fill_n(output, 2 * frames, 0.0f);
        return false;
    };
    // An empty block still gets offset 0 as its valid position; 512 frames give 511.
    const int lastOffset = std::max(frames, 1) - 1;
    try {
        // Starts from the last consumed edit, so values returned by a block without new edits
        // carry the earlier stamp.
        quint64 stamp = consumedSequence.load(std::memory_order_relaxed);
        quint64 read = editReadIndex.load(std::memory_order_relaxed);
        const quint64 write = editWriteIndex.load(std::memory_order_acquire);
        // Both indices run on without wrapping and are reduced only to address the ring. Edits
        // beyond kEditsPerBlock stay queued for the next block.
        for (int drained = 0; drained < kEditsPerBlock && read != write; ++drained) {
            // Copied before the read index is published, because after that the slot may be
            // reused.
            const ParameterEdit edit = editRing[read % kEditRingSize];
            ++read;
            editReadIndex.store(read, std::memory_order_release);
            pendingEdits.fetch_sub(1);
            stamp = edit.sequence;
            int32 queueIndex = 0;
            Vst::IParamValueQueue *queue = inputChanges.addParameterData(edit.id, queueIndex);
            int32 pointIndex = 0;
            // An edit can be aimed past this block: offset 700 in a block of 512 frames lands on
            // 511.
            if (!queue
                || queue->addPoint(std::min(edit.sampleOffset, lastOffset), edit.value, pointIndex) != kResultOk)
                return failBlock();
        }

        processData.numSamples = frames;
        tresult processed = kResultOk;
        // A parameter-only call: the copy drops the buses but keeps the other fields, including
        // numSamples of 0. This is the path flushParameters uses.
        if (frames == 0) {
            Vst::ProcessData changesOnly = processData;
            changesOnly.numInputs = 0;
            changesOnly.numOutputs = 0;
            changesOnly.inputs = nullptr;
            changesOnly.outputs = nullptr;
            processed = processor->process(changesOnly);
        } else {
            processed = processor->process(processData);
        }
        if (processed != kResultOk || outputChanges.overflowed() || outputChanges.anyQueueFailed()
            || outputEvents.overflowed())
            return failBlock();

        const Vst::AudioBusBuffers &mainOutput = processData.outputs[mainOutputBus];
        if (frames > 0) {
            const float *left = mainOutput.channelBuffers32[0];
            // A mono main output is played on both sides.
            const float *right = mainOutput.numChannels >= 2 ? mainOutput.channelBuffers32[1] : left;
            for (int frame = 0; frame < frames; ++frame) {
                // Unlike bad input samples, which become zero, a non-finite output sample fails
                // the whole block.
                if (!std::isfinite(left[frame]) || !std::isfinite(right[frame]))
                    return failBlock();
                output[2 * frame] = left[frame];
                output[2 * frame + 1] = right[frame];
            }
        }

        const int32 returnedCount = outputChanges.getParameterCount();
        for (int32 queueIndex = 0; queueIndex < returnedCount; ++queueIndex) {
            ParameterQueue &queue = outputChanges.queue(queueIndex);
            const int32 points = queue.getPointCount();
            if (points <= 0)
                continue;
            int32 offset = 0;
            Vst::ParamValue value = 0.0;
            // Only the last point counts, as the value the parameter holds at the end of the
            // block.
            if (queue.getPoint(points - 1, offset, value) != kResultOk)
                continue;
            const int index = parameterIndex(queue.getParameterId());
            if (index < 0 || !isNormalizedValue(value) || offset < 0 || offset > lastOffset)
                return failBlock();
            // Adding 0.0 turns a negative zero into a positive one and leaves other values
            // unchanged.
            publishReturnedValue(index, value + 0.0, stamp);
        }
        // Reached only by a successful block. After a failure the edits have left the ring but the
        // sequence stays behind.
        consumedSequence.store(stamp, std::memory_order_release);
        processContext.projectTimeSamples += frames;
        return true;
    } catch (...) {
        return failBlock();
    }
}

bool WorkerPlugin::process(const float *mainInput, const float *sidechainInput, float *output, int frames)
{
    Impl &d = *impl_;
    if (!output || frames < 0 || frames > d.maxFrames)
        return false;
    // Cleared before the state checks, so a refused block leaves silence. The checks above come
    // first because they bound this write.
    std::fill_n(output, 2 * frames, 0.0f);
    const quint32 flags = d.restartFlags.load();
    if (!mainInput || !d.active || d.fault.load() || (flags & (kIoChanged | kLatencyChanged)) != 0
        || (d.sidechain && !sidechainInput) || !d.negotiated)
        return false;
    return d.processBlock(mainInput, sidechainInput, output, frames);
}

// Pushes queued edits through with zero-frame blocks, at most kFlushBlocks of them, and reports
// whether the queue ended up empty. With nothing pending it succeeds even while inactive. It
// consumes the same ring as process, so it must not run alongside it.
bool WorkerPlugin::flushParameters()
{
    Impl &d = *impl_;
    if (d.pendingEdits.load() == 0)
        return true;
    if (!d.active)
        return false;
    for (int block = 0; block < kFlushBlocks && d.pendingEdits.load() != 0; ++block) {
        if (!process(d.flushInput.data(), d.flushInput.data(), d.flushOutput.data(), 0))
            return false;
    }
    return d.pendingEdits.load() == 0;
}

} // namespace zolv::plugin
