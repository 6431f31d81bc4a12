// A plug-in module file loaded into the process, and its entry points.
#pragma once

#include <memory>
#include <string>

#include "kvfilters/platform/plugin_interface.h"

namespace kv {

class PluginModule {
  public:
    // Loads the module file at path, resolving all of its symbols now and
    // keeping them to itself. A path without "/" is refused (it would be a
    // file of the current folder, or of the loader's search path). The module stays mapped
    // until the process ends, since threads it started may still run its code.
    // A file shorter than its ELF headers say (cut short, or cut while it is
    // mapped) is refused before the loader maps it. Null after reporting
    // "cannot load plug-in module '%s': %s" (path, the loader's reason, or
    // "the file is shorter than its headers say (cut short?)").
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
