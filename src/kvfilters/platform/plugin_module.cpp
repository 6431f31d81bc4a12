#include "kvfilters/platform/plugin_module.h"

#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kvfilters/core/services.h"
#include "kvfilters/platform/regular_file.h"

namespace kv {
namespace {

bool readAt(int fd, void* into, std::size_t size, off_t offset) {
    return ::pread(fd, into, size, offset) == static_cast<ssize_t>(size);
}

// Why the ELF file at fd cannot be loaded whole: the loader maps the parts
// its headers name, and touching a mapped part beyond the end of the file
// would end the process with SIGBUS. Empty when every segment and the
// section table lie within the file (or it is no 64-bit ELF file, which the
// loader refuses itself).
std::string truncatedElf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return {};
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    Elf64_Ehdr header{};
    if (!readAt(fd, &header, sizeof header, 0) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return size < sizeof header ? "the file is too short for a module" : "";
    const char* cut = "the file is shorter than its headers say (cut short?)";
    if (header.e_phentsize != sizeof(Elf64_Phdr) ||
        header.e_phoff + uint64_t{header.e_phnum} * sizeof(Elf64_Phdr) > size)
        return cut;
    if (header.e_shnum > 0 && header.e_shoff + uint64_t{header.e_shnum} * header.e_shentsize > size)
        return cut;
    for (uint32_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!readAt(fd, &segment, sizeof segment,
                    static_cast<off_t>(header.e_phoff + uint64_t{i} * sizeof segment)))
            return cut;
        if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) return cut;
    }
    return {};
}

}  // namespace

std::unique_ptr<PluginModule> PluginModule::load(const std::string& path) {
    // A bare name would be the current folder's file (the loader itself would
    // search its library path): a module is always named with its folder.
    if (path.find('/') == std::string::npos) {
        errorBox("cannot load plug-in module '%s': %s", path.c_str(),
                 "a module is named with its folder (such as ./name)");
        return nullptr;
    }
    const std::string& file = path;
    // The loader would wait on a FIFO and read a device: a module is a file.
    std::string refused;
    const int fd = openRegularFile(file.c_str(), &refused);
    if (fd < 0) {
        errorBox("cannot load plug-in module '%s': %s", path.c_str(), refused.c_str());
        return nullptr;
    }
    refused = truncatedElf(fd);
    ::close(fd);
    if (!refused.empty()) {
        errorBox("cannot load plug-in module '%s': %s", path.c_str(), refused.c_str());
        return nullptr;
    }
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
