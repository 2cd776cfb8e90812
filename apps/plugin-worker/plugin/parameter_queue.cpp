/*
 * Keeps one parameter's points sorted as they arrive, so reading them by index gives time order
 * whatever the order of adding. A refused point sets a failure flag that stays until reset, and
 * BoundedChanges::anyQueueFailed looks for it.
 */
#include "apps/plugin-worker/plugin/parameter_queue.h"

namespace zolv::plugin {

using namespace Steinberg;

void ParameterQueue::reset(Vst::ParamID id)
{
    id_ = id;
    count_ = 0;
    failed_ = 0;
}

tresult PLUGIN_API ParameterQueue::getPoint(int32 index, int32 &sampleOffset, Vst::ParamValue &value)
{
    if (index < 0 || index >= count_)
        return kInvalidArgument;
    const ParameterEdit &point = points_[static_cast<std::size_t>(index)];
    sampleOffset = point.sampleOffset;
    value = point.value;
    return kResultOk;
}

tresult PLUGIN_API ParameterQueue::addPoint(int32 sampleOffset, Vst::ParamValue value, int32 &index)
{
    // NaN fails the range comparison and is refused here too.
    if (sampleOffset < 0 || !isNormalizedValue(value)) {
        failed_ = 1;
        return kInvalidArgument;
    }
    int32 position = 0;
    // With points at 0, 64 and 128, adding 64 stops at position 1 and replaces that value; adding
    // 100 stops at 2 and moves 128 to 3.
    while (position < count_ && points_[static_cast<std::size_t>(position)].sampleOffset < sampleOffset)
        ++position;
    index = position;
    if (position < count_ && points_[static_cast<std::size_t>(position)].sampleOffset == sampleOffset) {
        points_[static_cast<std::size_t>(position)].value = value;
        return kResultOk;
    }
    // Comes after the equal-offset case, so a full queue still takes a new value for an offset it
    // holds.
    if (count_ == kCapacity) {
        failed_ = 1;
        return kResultFalse;
    }
    // Runs from the back so that no point is overwritten before it is copied.
    for (int32 later = count_; later > position; --later)
        points_[static_cast<std::size_t>(later)] = points_[static_cast<std::size_t>(later - 1)];
    points_[static_cast<std::size_t>(position)] = ParameterEdit{id_, value, sampleOffset, 0};
    ++count_;
    return kResultOk;
}

tresult PLUGIN_API ParameterQueue::queryInterface(const TUID queryId, void **object)
{
    if (!object)
        return kInvalidArgument;
    QUERY_INTERFACE(queryId, object, FUnknown::iid, Vst::IParamValueQueue)
    QUERY_INTERFACE(queryId, object, Vst::IParamValueQueue::iid, Vst::IParamValueQueue)
    *object = nullptr;
    return kNoInterface;
}

uint32 PLUGIN_API ParameterQueue::addRef()
{
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32 PLUGIN_API ParameterQueue::release()
{
    // Embedded in its list for the owner's whole life: never freed through its count.
    return references_.fetch_sub(1, std::memory_order_relaxed) - 1;
}

} // namespace zolv::plugin
