// The Fourier filter's point-spread and noise images as the files it reads:
// flat PSD copies in a private temporary folder (mode 0700, under
// temporaryFolder()), made for one run and removed with the object.
#pragma once

#include <string>
#include <vector>

#include "kvfilters/core/image_record.h"

namespace kv {

class FilterImageFiles {
  public:
    FilterImageFiles() = default;
    ~FilterImageFiles();
    FilterImageFiles(const FilterImageFiles&) = delete;
    FilterImageFiles& operator=(const FilterImageFiles&) = delete;

    // Writes image (8 or 16 bits per sample) as a copy and puts its path into
    // field. 0, or -1 after reporting (errorBox) "cannot make a temporary
    // folder in '<folder>': <reason>", "temporary folder '<folder>' has too
    // long a path" or writeFlatPSD's message; field is left as it was then.
    int place(const ImageRecord& image, char (&field)[260]);

  private:
    std::string folder_;
    std::vector<std::string> files_;
};

}  // namespace kv
