#pragma once

#include "apps/plugin-worker/hosting/plugin_factory.h"

#include <memory>
#include <string>

// A loaded VST 3 module. The path is a bundle folder ("Name.vst3", a trailing "/" is ignored),
// whose library is Contents/<machine>-linux/Name.so, or a plain ".so" file. Loading opens the
// library with dlopen (RTLD_NOW | RTLD_LOCAL) and calls its ModuleEntry; the last owner's release
// drops the factory, calls ModuleExit and closes the library. Everything made from the factory
// must be released before that. Main thread.
namespace zolv::plugin::hosting {

class Module {
public:
    using Ptr = std::shared_ptr<Module>;

    // The loaded module, or null with the loader's description of the failure (dlerror's text
    // where the dynamic loader failed).
    static Ptr create(const std::string &path, std::string &errorDescription);

    ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    const std::string &path() const { return path_; }
    // The bundle's or library's file name without its extension.
    const std::string &name() const { return name_; }
    const PluginFactory &factory() const { return factory_; }

    // The library file that a module path names.
    static std::string libraryPath(const std::string &path);

private:
    Module() = default;

    std::string path_;
    std::string name_;
    void *handle_ = nullptr;
    bool entered_ = false;
    PluginFactory factory_;
};

} // namespace zolv::plugin::hosting
