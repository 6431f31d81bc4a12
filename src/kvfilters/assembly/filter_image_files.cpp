/*
 * The first place() makes the folder and later calls share it; every path tried is remembered so
 * that the destructor can delete it.
 */
#include "kvfilters/assembly/filter_image_files.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kvfilters/io/psd.h"
#include "kvfilters/core/services.h"
#include "kvfilters/platform/temp_file.h"

namespace kv {

FilterImageFiles::~FilterImageFiles() {
    // Files go first: rmdir removes only an empty folder.
    for (const std::string& file : files_) ::unlink(file.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}

int FilterImageFiles::place(const ImageRecord& image, char (&field)[260]) {
    if (folder_.empty()) {
        std::string pattern = temporaryFolder() + "/kvfilters-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            errorBox("cannot make a temporary folder in '%s': %s", temporaryFolder().c_str(),
                     std::strerror(errno));
            return -1;
        }
        folder_ = pattern;
    }
    const std::string copy = folder_ + "/" + std::to_string(files_.size()) + ".psd";
    // The terminating zero needs a byte too, so 259 characters is the longest path that fits.
    if (copy.size() >= sizeof field) {
        errorBox("temporary folder '%s' has too long a path", folder_.c_str());
        return -1;
    }
    // Recorded before writing, so a partly written file is also deleted.
    files_.push_back(copy);
    if (writeFlatPSD(&image, copy.c_str()) != 0) return -1;
    std::memset(field, 0, sizeof field);
    std::strcpy(field, copy.c_str());
    return 0;
}

}  // namespace kv
