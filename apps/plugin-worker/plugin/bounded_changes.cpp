/*
 * Collects a block's parameter changes by handing out queues from the front of a fixed array,
 * where count_ parts the queues in use from the stale ones behind them. A plug-in asks for a queue
 * by parameter id and adds its points there. Refused queues and refused points are recorded apart,
 * here and in the queue concerned.
 */
#include "apps/plugin-worker/plugin/bounded_changes.h"

namespace zolv::plugin {

using namespace Steinberg;

void BoundedChanges::clear()
{
    // The queues keep their old points; addParameterData resets each one when it comes into use
    // again.
    count_ = 0;
    overflow_ = 0;
}

bool BoundedChanges::anyQueueFailed() const
{
    for (int32 index = 0; index < count_; ++index) {
        if (queues_[static_cast<std::size_t>(index)].failed())
            return true;
    }
    return false;
}

Vst::IParamValueQueue *PLUGIN_API BoundedChanges::getParameterData(int32 index)
{
    if (index < 0 || index >= count_)
        return nullptr;
    return &queues_[static_cast<std::size_t>(index)];
}

Vst::IParamValueQueue *PLUGIN_API BoundedChanges::addParameterData(const Vst::ParamID &id, int32 &index)
{
    index = 0;
    // Asking again for an id gives the same queue and index, even when all 128 are in use.
    for (int32 position = 0; position < count_; ++position) {
        ParameterQueue &queue = queues_[static_cast<std::size_t>(position)];
        if (queue.getParameterId() == id) {
            index = position;
            return &queue;
        }
    }
    if (count_ == kCapacity) {
        overflow_ = 1;
        return nullptr;
    }
    ParameterQueue &queue = queues_[static_cast<std::size_t>(count_)];
    queue.reset(id);
    index = count_;
    ++count_;
    return &queue;
}

tresult PLUGIN_API BoundedChanges::queryInterface(const TUID queryId, void **object)
{
    if (!object)
        return kInvalidArgument;
    QUERY_INTERFACE(queryId, object, FUnknown::iid, Vst::IParameterChanges)
    QUERY_INTERFACE(queryId, object, Vst::IParameterChanges::iid, Vst::IParameterChanges)
    *object = nullptr;
    return kNoInterface;
}

uint32 PLUGIN_API BoundedChanges::addRef()
{
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32 PLUGIN_API BoundedChanges::release()
{
    return references_.fetch_sub(1, std::memory_order_relaxed) - 1;
}

} // namespace zolv::plugin
