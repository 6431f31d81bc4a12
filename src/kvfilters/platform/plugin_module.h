// A plug-in module file loaded into the process, and its entry points.
#pragma once

#include <memory>
#include <string>

#include "kvfilters/platform/plugin_interface.h"

namespace kv {

class PluginModule {
  public:
    // Loads the module file at path, resolving all of its symbols now and
    // keeping them to itself. A path without "/" names a file in the current
    // folder; no library search path is consulted. The module stays mapped
    // until the process ends, since threads it started may still run its code.
    // Null after reporting "cannot load plug-in module '%s': %s" (path, the
    // loader's reason).
    static std::unique_ptr<PluginModule> load(const std::string& path);
    ~PluginModule();
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // The entry point of that name; null after reporting "plug-in module '%s'
    // lacks the entry point %s".
    FilterEntryPoint entryPoint(const char* name) const;

    const std::string& path() const { return path_; }

  private:
    PluginModule(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}

    void* handle_;
    std::string path_;
};

}  // namespace kv
