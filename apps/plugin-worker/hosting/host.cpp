/*
 * Gives plug-ins the host's name and answers their interface queries, first with its own
 * interfaces and then through the inherited plug-in interface support.
 */
#include "apps/plugin-worker/hosting/host.h"

namespace zolv::plugin::hosting {

using namespace Steinberg;

tresult PLUGIN_API Host::getName(Vst::String128 name)
{
    if (!name)
        return kInvalidArgument;
    static constexpr char kName[] = "Zolv";
    // sizeof counts the closing zero, so five units are written: four letters and the terminator,
    // within the 128 of a String128.
    for (std::size_t index = 0; index < sizeof(kName); ++index)
        name[index] = static_cast<Vst::TChar>(kName[index]);
    return kResultOk;
}

tresult PLUGIN_API Host::queryInterface(const TUID queryId, void **object)
{
    if (!object)
        return kInvalidArgument;
    QUERY_INTERFACE(queryId, object, FUnknown::iid, Vst::IHostApplication)
    QUERY_INTERFACE(queryId, object, Vst::IHostApplication::iid, Vst::IHostApplication)
    if (mPlugInterfaceSupport && mPlugInterfaceSupport->queryInterface(queryId, object) == kResultTrue)
        return kResultOk;
    *object = nullptr;
    return kNoInterface;
}

} // namespace zolv::plugin::hosting
