// Fixtures for the PSD tests: patterned test images and an independent reader
// of the layered file structure, written from the published file format.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_image.h"

namespace kv::test {

// A test image of 8- or 16-bit samples, filled with a pattern in which
// neighbouring samples differ unless told not to.
class PatternImage : public TestImage {
  public:
    PatternImage(int32_t width, int32_t height, int32_t bitsPerPixel, bool pattern = true)
        : TestImage(width, height, bitsPerPixel) {
        if (!pattern) return;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                for (int32_t s = 0; s < layout()->samplesPerPixel; ++s)
                    setSample(x, y, s, patternValue(x, y, s));
    }

    // Gives a test the sample to expect. The mask makes values wrap: in 8 bits x = 7, y = 0, s = 0
    // gives 260 & 0xFF = 4. In 16 bits the first sample is 0x0102, whose two bytes differ, so a
    // swapped byte order shows.
    unsigned patternValue(int32_t x, int32_t y, int32_t s) const {
        return layout()->bytesPerSample == 1
                   ? (1 + 37 * x + 11 * y + 71 * s) & 0xFF
                   : (0x0102 + 0x1357 * x + 0x2468 * y + 0x3F01 * s) & 0xFFFF;
    }
};

// Big-endian reading that records an overrun instead of reading past the end.
class BigEndian {
  public:
    // Keeps a reference, so the string must outlive the reader; don't pass a temporary.
    explicit BigEndian(const std::string& bytes) : bytes_(bytes) {}
    unsigned byte() {
        // Past the end pos stays put, overrun stays set and zeros come back, so a short file can
        // be parsed to the end and reported there.
        if (pos >= bytes_.size()) {
            overrun = true;
            return 0;
        }
        return static_cast<unsigned char>(bytes_[pos++]);
    }
    uint16_t u16() {
        // The high part is read in its own statement because C++ doesn't fix the order in which
        // the operands of | are evaluated.
        const unsigned hi = byte();
        return static_cast<uint16_t>(hi << 8 | byte());
    }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    uint32_t u32() {
        const uint32_t hi = u16();
        return hi << 16 | u16();
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint64_t u64() {
        const uint64_t hi = u32();
        return hi << 32 | u32();
    }
    std::string text(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(byte());
        return s;
    }
    // Also true after an overrun, so check overrun as well.
    bool atEnd() const { return pos == bytes_.size(); }
    std::size_t pos = 0;
    bool overrun = false;

  private:
    const std::string& bytes_;
};

struct LayerChannel {
    int16_t id;
    // Counts the two bytes of the compression field, so the plane holds length - 2 bytes.
    uint64_t length;
    uint16_t compression = 0;
    std::string plane;
};

// Everything a layered file says, read field by field.
struct LayeredFile {
    uint16_t version, channels, depth, mode;
    uint32_t rows, columns;
    uint64_t sectionLength, layerInfoLength;
    int16_t layerCount;
    int32_t top, left, bottom, right;
    std::vector<LayerChannel> layerChannels;
    std::string blendSignature, blendKey;
    unsigned opacity, clipping, flags, filler;
    uint32_t extraLength, maskLength;
    int32_t maskTop = 0, maskLeft = 0, maskBottom = 0, maskRight = 0;
    unsigned maskColour = 0, maskFlags = 0;
    uint32_t blendingRangesLength;
    std::string name;
    bool padded;
    uint32_t globalMaskLength;
    uint16_t compositeCompression;
    std::vector<uint32_t> rowCounts;
    std::vector<std::string> compositeRows;  // compressed, as stored
    bool endsExactly;
};

// Reads straight through, as each part starts where the one before ends. The lengths of the extra
// data, layer info and layer section are not used to jump but compared with the bytes really read,
// so a writer that miscounts fails at that check.
inline LayeredFile parseLayered(const std::string& file) {
    LayeredFile f{};
    BigEndian in(file);
    EXPECT_EQ(in.text(4), "8BPS");
    // Version 2, a large document, has 8-byte lengths in the layer section
    // and 4-byte row counts.
    f.version = in.u16();
    EXPECT_TRUE(f.version == 1 || f.version == 2) << f.version;
    const bool large = f.version == 2;
    auto length = [&in, large] { return large ? in.u64() : in.u32(); };
    in.text(6);
    f.channels = in.u16();
    f.rows = in.u32();
    f.columns = in.u32();
    f.depth = in.u16();
    f.mode = in.u16();
    EXPECT_EQ(in.u32(), 0u) << "colour mode data";
    const uint32_t resources = in.u32();
    in.text(resources);
    f.sectionLength = length();
    // Taken after the length field, because a section's length doesn't count the field itself.
    const std::size_t sectionStart = in.pos;
    f.layerInfoLength = length();
    const std::size_t infoStart = in.pos;
    f.layerCount = in.i16();
    f.top = in.i32();
    f.left = in.i32();
    f.bottom = in.i32();
    f.right = in.i32();
    const uint16_t count = in.u16();
    for (uint16_t c = 0; c < count && !in.overrun; ++c) {
        LayerChannel channel;
        channel.id = in.i16();
        channel.length = length();
        f.layerChannels.push_back(channel);
    }
    f.blendSignature = in.text(4);
    f.blendKey = in.text(4);
    f.opacity = in.byte();
    f.clipping = in.byte();
    f.flags = in.byte();
    f.filler = in.byte();
    f.extraLength = in.u32();
    const std::size_t extraStart = in.pos;
    f.maskLength = in.u32();
    // Four 4-byte edges, two single bytes and two bytes of padding make 20. Mask data of another
    // size is skipped.
    if (f.maskLength == 20) {
        f.maskTop = in.i32();
        f.maskLeft = in.i32();
        f.maskBottom = in.i32();
        f.maskRight = in.i32();
        f.maskColour = in.byte();
        f.maskFlags = in.byte();
        in.u16();
    } else {
        in.text(f.maskLength);
    }
    f.blendingRangesLength = in.u32();
    in.text(f.blendingRangesLength);
    // A length byte and then the characters. Nothing is skipped after them, so the extra data must
    // end with the name.
    const unsigned nameLength = in.byte();
    f.name = in.text(nameLength);
    EXPECT_EQ(in.pos - extraStart, f.extraLength) << "extra data length";
    for (LayerChannel& channel : f.layerChannels) {
        channel.compression = in.u16();
        channel.plane = in.text(channel.length - 2);
    }
    const std::size_t used = in.pos - infoStart;
    // The layer info may end in one zero byte that evens out its length: 101 bytes read against a
    // declared 102 count as padded, while 100 against 102 fail the check below.
    f.padded = used + 1 == f.layerInfoLength;
    if (f.padded) {
        EXPECT_EQ(in.byte(), 0u) << "pad byte";
    }
    EXPECT_EQ(in.pos - infoStart, f.layerInfoLength) << "layer info length";
    f.globalMaskLength = in.u32();
    in.text(f.globalMaskLength);
    EXPECT_EQ(in.pos - sectionStart, f.sectionLength) << "layer section length";
    f.compositeCompression = in.u16();
    // All row counts come before the row data, for three planes one after the other: 4 rows give
    // 12 counts, and compositeRows[4] is the first row of the second plane.
    for (uint32_t r = 0; r < 3 * f.rows && !in.overrun; ++r)
        f.rowCounts.push_back(large ? in.u32() : in.u16());
    for (uint32_t n : f.rowCounts) f.compositeRows.push_back(in.text(n));
    EXPECT_FALSE(in.overrun) << "file ends early";
    f.endsExactly = in.atEnd();
    return f;
}

// Decodes one run-length row (head byte n >= 0: n + 1 literal bytes; n in
// -127..-1: the next byte 1 - n times; -128: nothing).
inline std::string unpackBitsRow(const std::string& packed) {
    std::string row;
    for (std::size_t i = 0; i < packed.size();) {
        // For example, bytes 02 61 62 63 give "abc", and FE 41 gives "AAA". A literal run that is
        // cut short yields what is left, because substr stops at the end.
        const int n = static_cast<signed char>(packed[i++]);
        if (n >= 0) {
            row += packed.substr(i, static_cast<std::size_t>(n) + 1);
            i += static_cast<std::size_t>(n) + 1;
        } else if (n != -128 && i < packed.size()) {
            row.append(static_cast<std::size_t>(1 - n), packed[i++]);
        }
    }
    return row;
}

}  // namespace kv::test
