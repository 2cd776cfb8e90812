/*
 * Keeps events in a fixed array in the order they were added, without sorting them by sample
 * offset; count_ marks the end of the valid part.
 */
#include "apps/plugin-worker/plugin/bounded_events.h"

namespace zolv::plugin {

using namespace Steinberg;

void BoundedEvents::clear()
{
    // Old events stay in the array but are out of reach, as getEvent checks against count_.
    count_ = 0;
    overflow_ = 0;
}

tresult PLUGIN_API BoundedEvents::getEvent(int32 index, Vst::Event &event)
{
    if (index < 0 || index >= count_)
        return kInvalidArgument;
    event = events_[static_cast<std::size_t>(index)];
    return kResultOk;
}

tresult PLUGIN_API BoundedEvents::addEvent(Vst::Event &event)
{
    // A full list keeps its first 128 events and drops the new one; the flag then stays set until
    // clear.
    if (count_ == kCapacity) {
        overflow_ = 1;
        return kResultFalse;
    }
    events_[static_cast<std::size_t>(count_)] = event;
    ++count_;
    return kResultOk;
}

tresult PLUGIN_API BoundedEvents::queryInterface(const TUID queryId, void **object)
{
    if (!object)
        return kInvalidArgument;
    QUERY_INTERFACE(queryId, object, FUnknown::iid, Vst::IEventList)
    QUERY_INTERFACE(queryId, object, Vst::IEventList::iid, Vst::IEventList)
    *object = nullptr;
    return kNoInterface;
}

uint32 PLUGIN_API BoundedEvents::addRef()
{
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32 PLUGIN_API BoundedEvents::release()
{
    return references_.fetch_sub(1, std::memory_order_relaxed) - 1;
}

} // namespace zolv::plugin
