#pragma once

#include "apps/plugin-worker/hosting/class_info.h"
#include "apps/plugin-worker/hosting/connection_proxy.h"
#include "apps/plugin-worker/hosting/plugin_factory.h"

#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

// Creates one plug-in of a factory class: its component and, when it has one, its edit controller
// (a class of its own, or the component itself), each initialised with the current plug-in context
// (PluginContext), and connects the two through a pair of ConnectionProxy objects. Destruction
// disconnects and terminates them. Failures are described on standard error. The factory's module
// must outlive the provider. Main thread.
namespace zolv::plugin::hosting {

class PlugProvider {
public:
    PlugProvider(const PluginFactory &factory, ClassInfo classInfo);
    ~PlugProvider();
    PlugProvider(const PlugProvider &) = delete;
    PlugProvider &operator=(const PlugProvider &) = delete;

    // Creates, initialises and connects component and controller; false when the component, or a
    // controller the component names, cannot be created or initialised (nothing is kept then).
    bool initialize();

    const ClassInfo &classInfo() const { return classInfo_; }
    // A new reference to the component or controller; null before initialize or without one.
    Steinberg::IPtr<Steinberg::Vst::IComponent> component() const { return component_; }
    Steinberg::IPtr<Steinberg::Vst::IEditController> controller() const { return controller_; }

private:
    bool setUpController();
    void connect();
    void tearDown();

    PluginFactory factory_;
    ClassInfo classInfo_;
    Steinberg::IPtr<Steinberg::Vst::IComponent> component_;
    Steinberg::IPtr<Steinberg::Vst::IEditController> controller_;
    bool controllerIsComponent_ = false;
    bool componentInitialized_ = false;
    bool controllerInitialized_ = false;
    Steinberg::IPtr<ConnectionProxy> componentProxy_;
    Steinberg::IPtr<ConnectionProxy> controllerProxy_;
};

} // namespace zolv::plugin::hosting
