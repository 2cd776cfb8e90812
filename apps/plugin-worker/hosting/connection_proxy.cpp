/*
 * Relays messages one way between two connection points, posing as the peer towards the source.
 * connect hands this proxy to the source, notify passes on what the source sends, and both forms
 * of disconnect end the link. They also drop the source, so a later connect returns
 * kInvalidArgument.
 */
#include "apps/plugin-worker/hosting/connection_proxy.h"

namespace zolv::plugin::hosting {

using namespace Steinberg;

ConnectionProxy::ConnectionProxy(Vst::IConnectionPoint *source) : source_(source)
{
}

ConnectionProxy::~ConnectionProxy() = default;

tresult PLUGIN_API ConnectionProxy::connect(Vst::IConnectionPoint *destination)
{
    if (!destination || !source_)
        return kInvalidArgument;
    if (destination_)
        return kResultFalse;
    // Set before the source is told, because a message sent from inside its connect call would be
    // refused by notify without a destination.
    destination_ = destination;
    const tresult result = source_->connect(this);
    if (result != kResultOk)
        destination_ = nullptr;
    return result;
}

tresult PLUGIN_API ConnectionProxy::disconnect(Vst::IConnectionPoint *destination)
{
    if (!destination)
        return kInvalidArgument;
    if (destination != destination_.get())
        return kInvalidArgument;
    return disconnect() ? kResultOk : kResultFalse;
}

bool ConnectionProxy::disconnect()
{
    bool disconnected = true;
    if (source_ && destination_)
        disconnected = source_->disconnect(this) == kResultOk;
    destination_ = nullptr;
    source_ = nullptr;
    return disconnected;
}

tresult PLUGIN_API ConnectionProxy::notify(Vst::IMessage *message)
{
    if (!destination_)
        return kResultFalse;
    return destination_->notify(message);
}

tresult PLUGIN_API ConnectionProxy::queryInterface(const TUID queryId, void **object)
{
    if (!object)
        return kInvalidArgument;
    QUERY_INTERFACE(queryId, object, FUnknown::iid, Vst::IConnectionPoint)
    QUERY_INTERFACE(queryId, object, Vst::IConnectionPoint::iid, Vst::IConnectionPoint)
    *object = nullptr;
    return kNoInterface;
}

uint32 PLUGIN_API ConnectionProxy::addRef()
{
    return references_.fetch_add(1) + 1;
}

uint32 PLUGIN_API ConnectionProxy::release()
{
    // fetch_sub returns the count before the subtraction, so the last reference gives 1 - 1 = 0;
    // the local copy keeps the return from reading the deleted object.
    const uint32 remaining = references_.fetch_sub(1) - 1;
    if (remaining == 0)
        delete this;
    return remaining;
}

} // namespace zolv::plugin::hosting
