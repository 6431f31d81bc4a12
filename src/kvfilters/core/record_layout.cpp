/*
 * Holds constant tables giving the name, byte offset, type and element count of fields in each
 * stored record, and prints a record as text by walking its table. An accessor hands out a table,
 * and describeRecord takes it together with the raw bytes. Embedded records are handled by
 * recursion, while the remaining elements go through the number, text or pointer formatters.
 * Names, offsets and record sizes come from the structs themselves, but kind and count are typed
 * by hand and must be kept in step with the struct declarations. The tables are compile-time
 * constants, so no set-up call is needed before use.
 */
#include "kvfilters/core/record_layout.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/general_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/core/remap_prefs.h"

namespace kv {
namespace {

// The compiler checks only that the member exists. A kind or count that disagrees with the member
// still compiles, and describeRecord would then read the wrong number of bytes. The zero after
// count means the field has no second dimension.
#define KV_FIELD(S, f, kind, count)                            \
    RecordField {                                              \
#f, offsetof(S, f), FieldKind::kind, count, 0, nullptr \
    }
// The count holds the elements of all rows together, so 3 rows of 5 are stored as count 15 with
// columns 5. The row number is recovered later by division.
#define KV_GRID(S, f, kind, rows, cols)                                     \
    RecordField {                                                           \
#f, offsetof(S, f), FieldKind::kind, (rows) * (cols), cols, nullptr \
    }
// Stores the address of the inner layout, so that layout has to be defined above the table that
// embeds it. The count of 1 is a placeholder, because describeRecord leaves a Record field before
// its element loop.
#define KV_SUB(S, f, layout)                                 \
    RecordField {                                            \
#f, offsetof(S, f), FieldKind::Record, 1, 0, &layout \
    }
// The field count comes from the size of the array, so the table argument must be the array
// itself. A pointer to it would give a wrong count.
#define KV_LAYOUT(S, table)                                  \
    RecordLayout {                                           \
#S, sizeof(S), table, sizeof table / sizeof table[0] \
    }

// clang-format off
constexpr RecordField kPixelRectFields[] = {
    KV_FIELD(PixelRect, top,    Int32, 1),
    KV_FIELD(PixelRect, bottom, Int32, 1),
    KV_FIELD(PixelRect, left,   Int32, 1),
    KV_FIELD(PixelRect, right,  Int32, 1),
};
// Defined ahead of kImageRecordFields, which takes its address for the selection field.
constexpr RecordLayout kPixelRect = KV_LAYOUT(PixelRect, kPixelRectFields);

constexpr RecordField kImageMetadataFields[] = {
    KV_FIELD(ImageMetadata, reserved0,      Bytes,   8),
    KV_FIELD(ImageMetadata, cropped,        Int32,   1),
    KV_FIELD(ImageMetadata, xResolution,    Float,   1),
    KV_FIELD(ImageMetadata, yResolution,    Float,   1),
    KV_FIELD(ImageMetadata, resolutionUnit, Int16,   1),
    KV_FIELD(ImageMetadata, reserved1,      Bytes,   10),
    KV_FIELD(ImageMetadata, reserved2,      Int32,   1),
    KV_FIELD(ImageMetadata, compression,    UInt16,  1),
    KV_FIELD(ImageMetadata, iccSize,        Int32,   1),
    KV_FIELD(ImageMetadata, iccProfile,     Pointer, 1),
    KV_FIELD(ImageMetadata, fullWidth,      Int32,   1),
    KV_FIELD(ImageMetadata, fullHeight,     Int32,   1),
    KV_FIELD(ImageMetadata, reserved3,      Int32,   2),
    KV_FIELD(ImageMetadata, xOffset,        Int32,   1),
    KV_FIELD(ImageMetadata, yOffset,        Int32,   1),
    KV_FIELD(ImageMetadata, reserved4,      Bytes,   48),
};
// The iccProfile entry prints as a stored address. The profile bytes it referred to are not part
// of the record and are not followed.
constexpr RecordLayout kImageMetadata = KV_LAYOUT(ImageMetadata, kImageMetadataFields);

// radial_params is the one two-dimensional field in these tables. Its 15 doubles lie row after
// row, and they print as radial_params[0][0] to radial_params[2][4].
constexpr RecordField kCorrectPrefsFields[] = {
    KV_FIELD(CorrectPrefs, magic,             Int32,  1),
    KV_FIELD(CorrectPrefs, radial,            Int32,  1),
    KV_GRID (CorrectPrefs, radial_params,     Double, 3, 5),
    KV_FIELD(CorrectPrefs, vertical,          Int32,  1),
    KV_FIELD(CorrectPrefs, vertical_params,   Double, 3),
    KV_FIELD(CorrectPrefs, horizontal,        Int32,  1),
    KV_FIELD(CorrectPrefs, horizontal_params, Double, 3),
    KV_FIELD(CorrectPrefs, shear,             Int32,  1),
    KV_FIELD(CorrectPrefs, shear_x,           Double, 1),
    KV_FIELD(CorrectPrefs, shear_y,           Double, 1),
    KV_FIELD(CorrectPrefs, tilt,              Int32,  1),
    KV_FIELD(CorrectPrefs, tilt_x,            Double, 1),
    KV_FIELD(CorrectPrefs, tilt_y,            Double, 1),
    KV_FIELD(CorrectPrefs, tilt_z,            Double, 1),
    KV_FIELD(CorrectPrefs, tilt_scale,        Double, 1),
    KV_FIELD(CorrectPrefs, trans,             Int32,  1),
    KV_FIELD(CorrectPrefs, trans_x,           Double, 1),
    KV_FIELD(CorrectPrefs, trans_y,           Double, 1),
    KV_FIELD(CorrectPrefs, trans_z,           Double, 1),
    KV_FIELD(CorrectPrefs, test,              Int32,  1),
    KV_FIELD(CorrectPrefs, test_params,       Double, 4),
    KV_FIELD(CorrectPrefs, resize,            Int32,  1),
    KV_FIELD(CorrectPrefs, resize_width,      Int32,  1),
    KV_FIELD(CorrectPrefs, resize_height,     Int32,  1),
    KV_FIELD(CorrectPrefs, luminance,         Int32,  1),
    KV_FIELD(CorrectPrefs, lum_params,        Double, 3),
    KV_FIELD(CorrectPrefs, correction_mode,   Int32,  1),
    KV_FIELD(CorrectPrefs, cut_frame,         Int32,  1),
    KV_FIELD(CorrectPrefs, frame_width,       Int32,  1),
    KV_FIELD(CorrectPrefs, frame_height,      Int32,  1),
    KV_FIELD(CorrectPrefs, frame_border,      Int32,  1),
    KV_FIELD(CorrectPrefs, fourier,           Int32,  1),
    KV_FIELD(CorrectPrefs, fourier_mode,      Int32,  1),
    KV_FIELD(CorrectPrefs, psf_name,          Text,   260),
    KV_FIELD(CorrectPrefs, fourier_noise,     Int32,  1),
    KV_FIELD(CorrectPrefs, noise_name,        Text,   260),
    KV_FIELD(CorrectPrefs, filter_factor,     Double, 1),
    KV_FIELD(CorrectPrefs, fourier_frame,     Double, 1),
};
constexpr RecordLayout kCorrectPrefs = KV_LAYOUT(CorrectPrefs, kCorrectPrefsFields);

// Three other records are embedded here. Their fields get the outer name as a prefix, for example
// prefix.selection.top, so equal names in different inner records stay apart.
constexpr RecordField kImageRecordFields[] = {
    KV_FIELD(ImageRecord, width,            Int32,   1),
    KV_FIELD(ImageRecord, height,           Int32,   1),
    KV_FIELD(ImageRecord, bytesPerLine,     Int32,   1),
    KV_FIELD(ImageRecord, bitsPerPixel,     Int32,   1),
    KV_FIELD(ImageRecord, dataSize,         Int64,   1),
    KV_FIELD(ImageRecord, data,             Pointer, 1),
    KV_FIELD(ImageRecord, dataFormat,       Int32,   1),
    KV_FIELD(ImageRecord, format,           Int32,   1),
    KV_FIELD(ImageRecord, formatParamCount, Int32,   1),
    KV_FIELD(ImageRecord, formatParam,      Double,  3),
    KV_FIELD(ImageRecord, precomputedCount, Int32,   1),
    KV_FIELD(ImageRecord, precomputedValue, Double,  10),
    KV_FIELD(ImageRecord, hfov,             Double,  1),
    KV_FIELD(ImageRecord, yaw,              Double,  1),
    KV_FIELD(ImageRecord, pitch,            Double,  1),
    KV_FIELD(ImageRecord, roll,             Double,  1),
    KV_SUB  (ImageRecord, correction,       kCorrectPrefs),
    KV_FIELD(ImageRecord, name,             Text,    256),
    KV_SUB  (ImageRecord, selection,        kPixelRect),
    KV_FIELD(ImageRecord, reserved,         Int32,   6),
    KV_SUB  (ImageRecord, metadata,         kImageMetadata),
};
constexpr RecordLayout kImageRecord = KV_LAYOUT(ImageRecord, kImageRecordFields);

// The struct's pad0 at offset 12 has no entry, so it is not printed. Leaving it out does not shift
// hfov, whose offset of 16 is taken from the struct and not summed from the entries before it.
constexpr RecordField kRemapPrefsFields[] = {
    KV_FIELD(RemapPrefs, magic, Int32,  1),
    KV_FIELD(RemapPrefs, from,  Int32,  1),
    KV_FIELD(RemapPrefs, to,    Int32,  1),
    KV_FIELD(RemapPrefs, hfov,  Double, 1),
    KV_FIELD(RemapPrefs, vfov,  Double, 1),
};
constexpr RecordLayout kRemapPrefs = KV_LAYOUT(RemapPrefs, kRemapPrefsFields);

constexpr RecordField kPerspectivePrefsFields[] = {
    KV_FIELD(PerspectivePrefs, magic,       Int32,  1),
    KV_FIELD(PerspectivePrefs, format,      Int32,  1),
    KV_FIELD(PerspectivePrefs, hfov,        Double, 1),
    KV_FIELD(PerspectivePrefs, turnX,       Double, 1),
    KV_FIELD(PerspectivePrefs, turnY,       Double, 1),
    KV_FIELD(PerspectivePrefs, rotate,      Double, 1),
    KV_FIELD(PerspectivePrefs, turnByPoint, Int32,  1),
    KV_FIELD(PerspectivePrefs, width,       Int32,  1),
    KV_FIELD(PerspectivePrefs, height,      Int32,  1),
};
constexpr RecordLayout kPerspectivePrefs = KV_LAYOUT(PerspectivePrefs, kPerspectivePrefsFields);

// The two buffers are Text and print as one quoted line each. The reserved bytes are UInt8 with
// count 1, so they print as plain decimal numbers instead of hex.
constexpr RecordField kStitchOptionsFields[] = {
    KV_FIELD(StitchOptions, loadBuffer,    Text,  256),
    KV_FIELD(StitchOptions, saveBuffer,    Text,  256),
    KV_FIELD(StitchOptions, feather,       Int32, 1),
    KV_FIELD(StitchOptions, colourCorrect, Int32, 1),
    KV_FIELD(StitchOptions, blendMode,     Int32, 1),
    KV_FIELD(StitchOptions, reservedA,     UInt8, 1),
    KV_FIELD(StitchOptions, reservedB,     UInt8, 1),
};
constexpr RecordLayout kStitchOptions = KV_LAYOUT(StitchOptions, kStitchOptionsFields);

// The image record occurs twice through the same layout. Only the field offset and the name prefix
// differ, giving lines such as prefix.image.width and prefix.pano.width.
constexpr RecordField kAdjustPrefsFields[] = {
    KV_FIELD(AdjustPrefs, magic,         Int32,   1),
    KV_FIELD(AdjustPrefs, mode,          Int32,   1),
    KV_SUB  (AdjustPrefs, image,         kImageRecord),
    KV_SUB  (AdjustPrefs, pano,          kImageRecord),
    KV_SUB  (AdjustPrefs, stitch,        kStitchOptions),
    KV_FIELD(AdjustPrefs, scriptFile,    Text,    260),
    KV_FIELD(AdjustPrefs, morphCount,    Int32,   1),
    KV_FIELD(AdjustPrefs, morphEnd,      Pointer, 1),
    KV_FIELD(AdjustPrefs, morphStart,    Pointer, 1),
    KV_FIELD(AdjustPrefs, interpolator,  Int32,   1),
    KV_FIELD(AdjustPrefs, gamma,         Double,  1),
    KV_FIELD(AdjustPrefs, fastTransform, Int32,   1),
};
constexpr RecordLayout kAdjustPrefs = KV_LAYOUT(AdjustPrefs, kAdjustPrefsFields);

constexpr RecordField kGeneralPrefsFields[] = {
    KV_FIELD(GeneralPrefs, magic,          Int32,  1),
    KV_FIELD(GeneralPrefs, displayCropped, Int32,  1),
    KV_FIELD(GeneralPrefs, saveToFile,     Int32,  1),
    KV_FIELD(GeneralPrefs, resultFile,     Text,   260),
    KV_FIELD(GeneralPrefs, openWithApp,    Int32,  1),
    KV_FIELD(GeneralPrefs, appName,        Text,   260),
    KV_FIELD(GeneralPrefs, interpolator,   Int32,  1),
    KV_FIELD(GeneralPrefs, gamma,          Double, 1),
    KV_FIELD(GeneralPrefs, noMask,         Int32,  1),
    KV_FIELD(GeneralPrefs, reserved,       Int32,  1),
    KV_FIELD(GeneralPrefs, fastTransform,  Int32,  1),
};
constexpr RecordLayout kGeneralPrefs = KV_LAYOUT(GeneralPrefs, kGeneralPrefsFields);
// clang-format on

#undef KV_FIELD
#undef KV_GRID
#undef KV_SUB
#undef KV_LAYOUT

// Copying the bytes lets p have any alignment and avoids reading them through a pointer of another
// type. The value is taken in the byte order of the machine, and sizeof(T) bytes must be readable
// at p.
template <typename T>
T load(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <typename T>
void appendNumber(T value, std::string* out) {
    // to_chars without a precision gives the shortest text that reads back to the same value. That
    // is at most 24 characters for a double and 20 for a 64-bit integer, so 64 is ample. It writes
    // no terminating NUL, which is why the string is built from the end pointer.
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value);
    std::string number(text, result.ptr);
    // The letters in the search set matter: "1e+20" is found by its e, and "inf" and "nan" by
    // their n, so none of them gets a ".0" appended.
    if constexpr (std::is_floating_point_v<T>) {
        // "15.0", not "15", so that a reader sees a floating-point field.
        if (number.find_first_of(".en") == std::string::npos) number += ".0";
    }
    *out += number;
}

// Reads up to the first NUL or up to width bytes, whichever comes first, so an unterminated field
// does not run into the next one. The output is plain printable ASCII whatever the bytes are.
void appendText(const unsigned char* p, uint32_t width, std::string* out) {
    *out += '"';
    uint32_t i = 0;
    for (; i < width && p[i] != 0; ++i) {
        const unsigned char c = p[i];
        // The backslash is escaped as well as the quote. Otherwise a text that really contains
        // \x41 would look the same as an escaped byte.
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // An escape takes four characters and a NUL, so 8 is enough. A newline becomes \x0a.
            // As c is unsigned, a byte such as 0xe9 gives two digits and is not sign-extended.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            *out += escape;
        } else {
            *out += static_cast<char>(c);
        }
    }
    *out += '"';
    // The loop reaches width only if it met no NUL. The remark goes after the closing quote, so it
    // cannot be taken for part of the text.
    if (i == width) *out += " (not terminated)";
}

// Formats a single element, with no name or line break, which describeRecord adds. The type loaded
// for a kind must be as wide as fieldElementSize says, or the elements of an array would be read
// from the wrong places.
void appendElement(FieldKind kind, const unsigned char* p, std::string* out) {
    switch (kind) {
        case FieldKind::Int16:
            appendNumber(load<int16_t>(p), out);
            break;
        case FieldKind::UInt16:
            appendNumber(load<uint16_t>(p), out);
            break;
        case FieldKind::Int32:
            appendNumber(load<int32_t>(p), out);
            break;
        case FieldKind::Int64:
            appendNumber(load<int64_t>(p), out);
            break;
        case FieldKind::UInt8:
            appendNumber(static_cast<unsigned>(*p), out);
            break;
        case FieldKind::Float:
            appendNumber(load<float>(p), out);
            break;
        case FieldKind::Double:
            appendNumber(load<double>(p), out);
            break;
        case FieldKind::Pointer: {
            // Read as a 64-bit integer and not as a pointer, so the width does not depend on the
            // build and the old address is never followed.
            const uint64_t value = load<uint64_t>(p);
            if (value == 0) {
                *out += "null";
            } else {
                // The text needs 2 characters for 0x, 16 digits and a NUL, 19 in all.
                char text[24];
                std::snprintf(text, sizeof text, "0x%016" PRIx64, value);
                *out += text;
            }
            break;
        }
        // These kinds append nothing, since describeRecord deals with them before it gets here.
        // Without a default label, a compiler that checks enum switches can point out a kind added
        // later.
        case FieldKind::Text:
        case FieldKind::Bytes:
        case FieldKind::Record:
            break;
    }
}

}  // namespace

// describeRecord uses this as the distance between array elements. Pointer is fixed at 8 because
// that is its stored width, whatever the size of a pointer in the running program.
std::size_t fieldElementSize(FieldKind kind) {
    switch (kind) {
        case FieldKind::Int16:
        case FieldKind::UInt16:
            return 2;
        case FieldKind::Int32:
        case FieldKind::Float:
            return 4;
        case FieldKind::Int64:
        case FieldKind::Double:
        case FieldKind::Pointer:
            return 8;
        case FieldKind::UInt8:
        case FieldKind::Text:
        case FieldKind::Bytes:
            return 1;
        // The size of an embedded record depends on which record it is and stands in its own
        // layout, so the kind alone cannot give it.
        case FieldKind::Record:
            return 0;
    }
    // Reached only when kind holds a number that is not one of the enumerators.
    return 0;
}

// This accessor and those below return references to constants with static storage, so a caller
// may keep them for the life of the program and must not free them.
const RecordLayout& pixelRectLayout() {
    return kPixelRect;
}
const RecordLayout& imageMetadataLayout() {
    return kImageMetadata;
}
const RecordLayout& correctPrefsLayout() {
    return kCorrectPrefs;
}
const RecordLayout& imageRecordLayout() {
    return kImageRecord;
}
const RecordLayout& remapPrefsLayout() {
    return kRemapPrefs;
}
const RecordLayout& perspectivePrefsLayout() {
    return kPerspectivePrefs;
}
const RecordLayout& stitchOptionsLayout() {
    return kStitchOptions;
}
const RecordLayout& adjustPrefsLayout() {
    return kAdjustPrefs;
}
const RecordLayout& generalPrefsLayout() {
    return kGeneralPrefs;
}

// Text is appended to out and earlier contents stay. The bytes must cover the whole record,
// because the table's offsets are followed without checking them against a buffer length.
void describeRecord(const RecordLayout& layout, const unsigned char* bytes,
                    const std::string& prefix, std::string* out) {
    for (std::size_t f = 0; f < layout.fieldCount; ++f) {
        const RecordField& field = layout.fields[f];
        // The dot is added even to an empty prefix, which would give ".width".
        const std::string name = prefix + "." + field.name;
        const unsigned char* p = bytes + field.offset;
        if (field.kind == FieldKind::Record) {
            // Offsets in the inner table count from the start of the inner record, so p becomes
            // the new base. The depth is bounded by the nesting of the tables, for example
            // AdjustPrefs, then ImageRecord, then CorrectPrefs.
            describeRecord(*field.record, p, name, out);
            continue;
        }
        // Text and Bytes fields give one line for the whole array, unlike numeric arrays, which
        // give a line per element.
        if (field.kind == FieldKind::Text || field.kind == FieldKind::Bytes) {
            *out += name + " = ";
            if (field.kind == FieldKind::Text) {
                appendText(p, field.count, out);
            } else {
                // Two hex digits and the NUL. The zero padding keeps each byte two digits wide, so
                // the bytes 01 and 2f print as 012f.
                char hex[3];
                for (uint32_t i = 0; i < field.count; ++i) {
                    std::snprintf(hex, sizeof hex, "%02x", p[i]);
                    *out += hex;
                }
            }
            *out += '\n';
            continue;
        }
        // The distance is in bytes because p is a byte pointer. Element 2 of a Double array
        // therefore starts 16 bytes after the field.
        const std::size_t step = fieldElementSize(field.kind);
        for (uint32_t i = 0; i < field.count; ++i) {
            // Stays empty for a scalar, so that its name is printed without brackets.
            char index[32] = "";
            // With 5 columns, element 7 becomes [1][2], since 7 / 5 is 1 and 7 % 5 is 2. The test
            // for zero columns also keeps the division valid.
            if (field.columns != 0)
                std::snprintf(index, sizeof index, "[%u][%u]", i / field.columns,
                              i % field.columns);
            else if (field.count > 1)
                std::snprintf(index, sizeof index, "[%u]", i);
            *out += name;
            *out += index;
            *out += " = ";
            appendElement(field.kind, p + i * step, out);
            *out += '\n';
        }
    }
}

}  // namespace kv
