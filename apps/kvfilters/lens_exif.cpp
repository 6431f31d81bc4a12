// EXIF and XMP of the command line's files as the lens lookup reads them.
#include <exiv2/exiv2.hpp>
#include <string>
#include <string_view>

#include "kvfilters/lens_commands.h"

namespace kv::cli {

// Decodes each block once, then answers the lookups of photoExifFromTags from the results; a
// missing or unreadable tag gives an empty string.
PhotoExif photoExifOf(const FileMetadata& meta) {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    try {
        if (!meta.exif.empty() &&
            Exiv2::ExifParser::decode(exif, meta.exif.data(), uint32_t(meta.exif.size())) ==
                Exiv2::invalidByteOrder)
            exif.clear();
        if (!meta.xmp.empty()) {
            Exiv2::XmpParser::initialize();
            if (Exiv2::XmpParser::decode(xmp, meta.xmp) != 0) xmp.clear();
        }
    } catch (const std::exception&) {
        // An exception in either decoder drops both sets, so no partly decoded tags are used.
        exif.clear();
        xmp.clear();
    }
    return photoExifFromTags([&](std::string_view key, bool interpreted) -> std::string {
        try {
            // The key's prefix selects the set; interpreted has no effect on XMP.
            if (key.rfind("Xmp.", 0) == 0) {
                const auto at = xmp.findKey(Exiv2::XmpKey(std::string(key)));
                return at == xmp.end() ? std::string() : at->toString();
            }
            const auto at = exif.findKey(Exiv2::ExifKey(std::string(key)));
            if (at == exif.end()) return {};
            // print gets the whole EXIF set because the readable form of some tags depends on
            // others; toString gives the stored value.
            return interpreted ? at->print(&exif) : at->toString();
        } catch (const std::exception&) {
            return {};
        }
    });
}

}  // namespace kv::cli
