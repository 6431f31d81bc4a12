/*
 * Exits with 0 only if setImageDefaults leaves the correction magic at 20.
 */
#include <kvfilters/kvfilters.h>

int main() {
    kv::ImageRecord image;
    kv::setImageDefaults(&image);
    return image.correction.magic == 20 ? 0 : 1;
}
