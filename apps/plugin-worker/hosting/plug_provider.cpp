/*
 * Brings up a plug-in's component and edit controller and takes them down again. initialize
 * creates the component, lets setUpController find the matching controller, then links the two
 * with connect. A failure once the component exists runs tearDown, while a refused connection is
 * only reported. Two flags record which objects accepted initialize, so that tearDown calls
 * terminate on no others.
 */
#include "apps/plugin-worker/hosting/plug_provider.h"

#include "apps/plugin-worker/hosting/plugin_context.h"

#include <cstdio>
#include <utility>

namespace zolv::plugin::hosting {

using namespace Steinberg;

namespace {

void describe(const ClassInfo &classInfo, const char *failure)
{
    std::fprintf(stderr, "plug-in provider: %s (class %s, %s)\n", failure, classInfo.idText().toLatin1().constData(),
                 classInfo.name().c_str());
}

} // namespace

PlugProvider::PlugProvider(const PluginFactory &factory, ClassInfo classInfo)
    : factory_(factory), classInfo_(std::move(classInfo))
{
}

PlugProvider::~PlugProvider()
{
    tearDown();
}

bool PlugProvider::initialize()
{
    // A provider that is already up reports success and keeps its objects.
    if (component_)
        return true;
    FUnknown *context = PluginContext::current();
    component_ = factory_.createInstance<Vst::IComponent>(classInfo_.id());
    if (!component_) {
        describe(classInfo_, "the component could not be created");
        return false;
    }
    if (component_->initialize(context) != kResultOk) {
        describe(classInfo_, "the component did not initialise");
        tearDown();
        return false;
    }
    componentInitialized_ = true;
    if (!setUpController()) {
        tearDown();
        return false;
    }
    connect();
    return true;
}

bool PlugProvider::setUpController()
{
    TUID controllerId = {};
    if (component_->getControllerClassId(controllerId) == kResultOk) {
        ClassInfo::Id id;
        bool named = false;
        for (std::size_t index = 0; index < id.size(); ++index) {
            id[index] = static_cast<std::uint8_t>(controllerId[index]);
            named = named || id[index] != 0;
        }
        // An id counts only if at least one of its 16 bytes is non-zero; otherwise the component
        // itself is asked for the controller interface below.
        if (named) {
            controller_ = factory_.createInstance<Vst::IEditController>(id);
            if (!controller_) {
                describe(classInfo_, "the edit controller could not be created");
                return false;
            }
            if (controller_->initialize(PluginContext::current()) != kResultOk) {
                describe(classInfo_, "the edit controller did not initialise");
                // controllerInitialized_ is still false here, so the tearDown in initialize drops
                // this controller without terminating it.
                return false;
            }
            controllerInitialized_ = true;
            return true;
        }
    }
    // A component that is its own controller is initialised already.
    FUnknownPtr<Vst::IEditController> single(component_);
    if (single) {
        controller_ = single;
        // controllerInitialized_ stays false in this case, so the shared object is terminated
        // once, as the component.
        controllerIsComponent_ = true;
    }
    // Also reached with no controller at all, which is not a failure; connect then does nothing.
    return true;
}

void PlugProvider::connect()
{
    if (!controller_ || controllerIsComponent_)
        return;
    FUnknownPtr<Vst::IConnectionPoint> componentPoint(component_);
    FUnknownPtr<Vst::IConnectionPoint> controllerPoint(controller_);
    if (!componentPoint || !controllerPoint)
        return;
    // Each proxy has one side as its source and the other as its destination: componentProxy_
    // carries messages from component to controller, controllerProxy_ those going back. owned
    // adopts the reference a new proxy starts with and adds none.
    componentProxy_ = owned(new ConnectionProxy(componentPoint));
    controllerProxy_ = owned(new ConnectionProxy(controllerPoint));
    if (componentProxy_->connect(controllerPoint) != kResultOk)
        describe(classInfo_, "the component did not accept its connection");
    if (controllerProxy_->connect(componentPoint) != kResultOk)
        describe(classInfo_, "the edit controller did not accept its connection");
}

void PlugProvider::tearDown()
{
    // The links are cut while both objects are still initialised, and the controller is terminated
    // before the component. Each step checks its own state, so a half-built provider can be torn
    // down and a second call does nothing.
    if (componentProxy_) {
        componentProxy_->disconnect();
        componentProxy_ = nullptr;
    }
    if (controllerProxy_) {
        controllerProxy_->disconnect();
        controllerProxy_ = nullptr;
    }
    if (controller_ && controllerInitialized_)
        controller_->terminate();
    controller_ = nullptr;
    controllerInitialized_ = false;
    controllerIsComponent_ = false;
    if (component_ && componentInitialized_)
        component_->terminate();
    component_ = nullptr;
    componentInitialized_ = false;
}

} // namespace zolv::plugin::hosting
