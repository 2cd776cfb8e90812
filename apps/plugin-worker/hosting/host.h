#pragma once

#include "public.sdk/source/vst/hosting/hostclasses.h"

// The host application object that plug-ins receive as their context: the SDK's host application
// named "Zolv", which also hands out its plug-in interface support (the SDK's own queryInterface
// asks that support for the wrong id and never finds it). Its addRef and release do nothing, so the
// owner keeps it alive past every plug-in object and module that may hold it. Main thread.
namespace zolv::plugin::hosting {

class Host : public Steinberg::Vst::HostApplication {
public:
    Steinberg::tresult PLUGIN_API getName(Steinberg::Vst::String128 name) override;
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID queryId, void **object) override;
};

} // namespace zolv::plugin::hosting
