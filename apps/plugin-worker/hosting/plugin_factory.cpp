/*
 * Reads a plug-in factory's descriptions and passes it the host context, querying the newer
 * factory interfaces within each call that needs them. factory_ is thus the only reference stored,
 * and release clears it. Without a factory, the readers here give empty results or zero.
 */
#include "apps/plugin-worker/hosting/plugin_factory.h"

namespace zolv::plugin::hosting {

using namespace Steinberg;

PluginFactory::PluginFactory(IPluginFactory *factory) : factory_(factory)
{
}

PFactoryInfo PluginFactory::info() const
{
    // The SDK's info structures start zeroed.
    PFactoryInfo info;
    // A failed call may have written part of the structure, so it is reset.
    if (factory_ && factory_->getFactoryInfo(&info) != kResultOk)
        info = PFactoryInfo();
    return info;
}

int32 PluginFactory::classCount() const
{
    return factory_ ? factory_->countClasses() : 0;
}

std::vector<ClassInfo> PluginFactory::classInfos() const
{
    std::vector<ClassInfo> classes;
    if (!factory_)
        return classes;
    // Each view holds its own reference and is gone at the end of this call.
    FUnknownPtr<IPluginFactory3> factory3(factory_);
    FUnknownPtr<IPluginFactory2> factory2(factory_);
    const int32 count = factory_->countClasses();
    for (int32 index = 0; index < count; ++index) {
        // The fallback is per class: if getClassInfoUnicode fails for index 2, that index is tried
        // with getClassInfo2 and then getClassInfo, while index 3 starts with the newest again.
        if (factory3) {
            PClassInfoW info;
            if (factory3->getClassInfoUnicode(index, &info) == kResultOk) {
                classes.emplace_back(info);
                continue;
            }
        }
        if (factory2) {
            PClassInfo2 info;
            if (factory2->getClassInfo2(index, &info) == kResultOk) {
                classes.emplace_back(info);
                continue;
            }
        }
        PClassInfo info;
        if (factory_->getClassInfo(index, &info) == kResultOk)
            classes.emplace_back(info);
    }
    return classes;
}

bool PluginFactory::setHostContext(FUnknown *context) const
{
    // An empty wrapper gives a null view here and so returns false as well.
    FUnknownPtr<IPluginFactory3> factory3(factory_);
    return factory3 && factory3->setHostContext(context) == kResultOk;
}

void PluginFactory::release()
{
    factory_ = nullptr;
}

} // namespace zolv::plugin::hosting
