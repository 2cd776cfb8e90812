#pragma once

#include "apps/plugin-worker/hosting/class_info.h"

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/base/smartpointer.h"

#include <vector>

// A module's plug-in factory: its class list and the creation of instances. Holds one reference
// to the factory, which must be released before the module is unloaded (the Module owning it
// does that). Main thread.
namespace zolv::plugin::hosting {

class PluginFactory {
public:
    PluginFactory() = default;
    explicit PluginFactory(Steinberg::IPluginFactory *factory);

    bool isValid() const { return factory_ != nullptr; }
    Steinberg::IPluginFactory *get() const { return factory_.get(); }

    Steinberg::PFactoryInfo info() const;
    // The number of classes the factory reports (without reading any of them).
    Steinberg::int32 classCount() const;
    // Every class the factory describes, in factory order; an index the factory cannot describe
    // is left out.
    std::vector<ClassInfo> classInfos() const;
    // Offers the host context; false when the factory takes none (it is older than IPluginFactory3).
    bool setHostContext(Steinberg::FUnknown *context) const;

    // An instance of the class with the interface asked for, or null.
    template <typename Interface>
    Steinberg::IPtr<Interface> createInstance(const ClassInfo::Id &classId) const
    {
        void *object = nullptr;
        if (!factory_
            || factory_->createInstance(reinterpret_cast<Steinberg::FIDString>(classId.data()), Interface::iid,
                                        &object) != Steinberg::kResultOk
            || object == nullptr)
            return {};
        return Steinberg::owned(static_cast<Interface *>(object));
    }

    // Drops the factory reference (and every view of it) before the module goes.
    void release();

private:
    Steinberg::IPtr<Steinberg::IPluginFactory> factory_;
};

} // namespace zolv::plugin::hosting
