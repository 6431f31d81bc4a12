#include "kvfilters/platform/plugin_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include "kvfilters/core/services.h"
#include "kvfilters/platform/regular_file.h"

namespace kv {

std::unique_ptr<PluginModule> PluginModule::load(const std::string& path) {
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // The loader would wait on a FIFO and read a device: a module is a file.
    std::string refused;
    const int fd = openRegularFile(file.c_str(), &refused);
    if (fd < 0) {
        errorBox("cannot load plug-in module '%s': %s", path.c_str(), refused.c_str());
        return nullptr;
    }
    ::close(fd);
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* reason = dlerror();
        errorBox("cannot load plug-in module '%s': %s", path.c_str(),
                 reason ? reason : "unknown reason");
        return nullptr;
    }
    return std::unique_ptr<PluginModule>(new PluginModule(handle, path));
}

PluginModule::~PluginModule() {
    dlclose(handle_);
}

FilterEntryPoint PluginModule::entryPoint(const char* name) const {
    dlerror();
    void* symbol = dlsym(handle_, name);
    if (!symbol) {
        errorBox("plug-in module '%s' lacks the entry point %s", path_.c_str(), name);
        return nullptr;
    }
    return reinterpret_cast<FilterEntryPoint>(symbol);
}

}  // namespace kv
