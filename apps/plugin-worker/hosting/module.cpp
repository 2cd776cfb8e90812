/*
 * Loads a plug-in library and obtains its factory, in the order dlopen, ModuleEntry,
 * GetPluginFactory. create records its progress in the Module it is building, so an early return
 * destroys that object and the destructor undoes only what was reached. The factory reference goes
 * first there, because the factory's code lives in the library being closed.
 */
#include "apps/plugin-worker/hosting/module.h"

#include <dlfcn.h>
#include <sys/utsname.h>

namespace zolv::plugin::hosting {

namespace {

using ModuleEntryFunction = bool (*)(void *);
using ModuleExitFunction = bool (*)();
using GetFactoryFunction = Steinberg::IPluginFactory *(*)();

bool endsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string withoutTrailingSlashes(std::string path)
{
    // Stops at one character, so the root path "/" is not emptied.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string stemOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the last dot counts: "/a/My.Synth.vst3" gives "My.Synth", while a name whose single dot
    // comes first, such as ".vst3", stays whole.
    const std::size_t dot = file.rfind('.');
    if (dot != std::string::npos && dot > 0)
        file.resize(dot);
    return file;
}

std::string machineName()
{
    utsname names{};
    if (uname(&names) != 0)
        return "x86_64";
    return names.machine;
}

std::string lastLoaderError(const char *fallback)
{
    // dlerror clears the error it returns, so it is called once and its text copied.
    const char *text = dlerror();
    return text ? std::string(text) : std::string(fallback);
}

} // namespace

std::string Module::libraryPath(const std::string &path)
{
    const std::string normalised = withoutTrailingSlashes(path);
    if (endsWith(normalised, ".so"))
        return normalised;
    // On an x86_64 machine "/p/Name.vst3/" becomes "/p/Name.vst3/Contents/x86_64-linux/Name.so".
    return normalised + "/Contents/" + machineName() + "-linux/" + stemOf(normalised) + ".so";
}

Module::Ptr Module::create(const std::string &path, std::string &errorDescription)
{
    errorDescription.clear();
    Ptr module(new Module);
    module->path_ = withoutTrailingSlashes(path);
    module->name_ = stemOf(module->path_);
    dlerror();
    module->handle_ = dlopen(libraryPath(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module->handle_) {
        errorDescription = lastLoaderError("the module could not be opened");
        return {};
    }
    // Clears any older error, so that a text read after the lookup belongs to the lookup.
    dlerror();
    const auto entry = reinterpret_cast<ModuleEntryFunction>(dlsym(module->handle_, "ModuleEntry"));
    if (!entry) {
        errorDescription = lastLoaderError("ModuleEntry is missing");
        return {};
    }
    if (!entry(module->handle_)) {
        errorDescription = "ModuleEntry failed";
        return {};
    }
    // Set only once ModuleEntry has succeeded, since the destructor calls ModuleExit on the
    // strength of this flag.
    module->entered_ = true;
    dlerror();
    const auto getFactory = reinterpret_cast<GetFactoryFunction>(dlsym(module->handle_, "GetPluginFactory"));
    if (!getFactory) {
        errorDescription = lastLoaderError("GetPluginFactory is missing");
        return {};
    }
    Steinberg::IPluginFactory *factory = getFactory();
    if (!factory) {
        errorDescription = "GetPluginFactory returned no factory";
        return {};
    }
    // GetPluginFactory hands over a reference of its own.
    module->factory_ = PluginFactory(factory);
    // The smart pointer in PluginFactory added its own reference, so the one handed over is given
    // back and the module holds exactly one.
    factory->release();
    return module;
}

Module::~Module()
{
    factory_.release();
    if (entered_) {
        if (const auto exit = reinterpret_cast<ModuleExitFunction>(dlsym(handle_, "ModuleExit")))
            exit();
    }
    if (handle_)
        dlclose(handle_);
}

} // namespace zolv::plugin::hosting
