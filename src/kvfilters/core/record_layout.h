// Field tables of the stored records: the name, offset and type of every field,
// so that a stored image of a record can be read field by field without its
// struct (the settings display of the command line, checks of the layouts).
// Offsets come from the structs, whose layouts their headers pin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv {

enum class FieldKind : uint8_t {
    Int16,
    UInt16,
    Int32,
    Int64,
    UInt8,
    Float,
    Double,
    Pointer,  // 8 bytes, stored as it stood; meaningless when read back
    Text,     // char array, NUL-terminated within count bytes
    Bytes,    // reserved bytes, shown in hex
    Record,   // an embedded record described by `record`
};

struct RecordLayout;

struct RecordField {
    const char* name;
    uint32_t offset;  // bytes from the start of the record
    FieldKind kind;
    uint32_t count;              // array elements (Text, Bytes: bytes); 1 for a scalar
    uint32_t columns;            // inner size of a two-dimensional array; 0 otherwise
    const RecordLayout* record;  // Record fields only
};

struct RecordLayout {
    const char* name;           // the record type's name
    uint32_t size;              // bytes of the stored record
    const RecordField* fields;  // in offset order; padding is not listed
    std::size_t fieldCount;
};

// Bytes of one element of a field of that kind (Text, Bytes: 1; Record: 0).
std::size_t fieldElementSize(FieldKind kind);

// The stored records.
const RecordLayout& pixelRectLayout();
const RecordLayout& imageMetadataLayout();
const RecordLayout& correctPrefsLayout();
const RecordLayout& imageRecordLayout();
const RecordLayout& remapPrefsLayout();
const RecordLayout& perspectivePrefsLayout();
const RecordLayout& stitchOptionsLayout();
const RecordLayout& adjustPrefsLayout();
const RecordLayout& generalPrefsLayout();

// Appends one line "prefix.field = value\n" per field element of the record
// stored at bytes (layout.size bytes are read, nothing beyond), arrays indexed
// as field[i] or field[i][j], embedded records as prefix.field.inner. Numbers
// in their shortest exact form (doubles with a decimal point), texts quoted
// with \" \\ and \xNN escapes, pointers as null or hex.
void describeRecord(const RecordLayout& layout, const unsigned char* bytes,
                    const std::string& prefix, std::string* out);

}  // namespace kv
