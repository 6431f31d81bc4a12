// Layered PSD files as the command line reads them, built here byte by byte
// from the published file format: every channel coding, masks, opacity,
// hidden layers and groups, deep files with their layers in a tagged block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli_test_support.h"
#include "kvfilters/io/image_io.h"

namespace kv::cli {
namespace {

using test::MessageRecorder;
using test::TempFolder;

enum Coding : uint16_t { kRaw = 0, kRunLength = 1, kZip = 2, kZipPredicted = 3 };

struct Box {
    int32_t top, left, bottom, right;
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
};

struct TestChannel {
    int16_t id;
    std::vector<uint16_t> samples;  // rows of its box (the layer's, or the mask's for -2)
};

struct TestLayer {
    Box box;
    std::vector<TestChannel> channels;
    uint8_t opacity = 255;
    bool hidden = false;
    Box maskBox{0, 0, 0, 0};
    uint8_t maskDefault = 0;
    uint32_t divider = 0;  // "lsct": 1 open folder, 3 end of group
};

class Writer {
  public:
    void u8(unsigned v) { bytes.push_back(static_cast<char>(v)); }
    void u16(unsigned v) { u8(v >> 8), u8(v); }
    void u32(uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); }
    // A length of the layer section: 8 bytes in a large document (version 2).
    void length(uint64_t v, bool large) {
        if (large) u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void text(const std::string& s) { bytes += s; }
    void box(const Box& b) { u32(b.top), u32(b.left), u32(b.bottom), u32(b.right); }
    std::string bytes;
};

// Big-endian sample bytes of rows of width samples.
std::string sampleBytes(const std::vector<uint16_t>& samples, int depth) {
    std::string out;
    for (uint16_t v : samples) {
        if (depth == 16) out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
    }
    return out;
}

// Run-length rows made only of literal runs (at most 128 bytes each).
std::string packRow(const std::string& row) {
    std::string out;
    for (std::size_t at = 0; at < row.size(); at += 128) {
        const std::size_t n = std::min<std::size_t>(128, row.size() - at);
        out += static_cast<char>(n - 1);
        out += row.substr(at, n);
    }
    return out;
}

std::string zip(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
    out.resize(size);
    return out;
}

// Compression code and data of one channel.
std::string channelData(const TestChannel& c, int32_t width, int32_t height, int depth,
                        Coding coding, bool large) {
    const std::string plain = sampleBytes(c.samples, depth);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * depth / 8;
    Writer w;
    w.u16(coding);
    if (coding == kRaw) {
        w.text(plain);
    } else if (coding == kRunLength) {
        std::string rows;
        for (int32_t y = 0; y < height; ++y) {
            const std::string packed = packRow(plain.substr(y * rowBytes, rowBytes));
            large ? w.u32(static_cast<uint32_t>(packed.size()))
                  : w.u16(static_cast<unsigned>(packed.size()));
            rows += packed;
        }
        w.text(rows);
    } else if (coding == kZip) {
        w.text(zip(plain));
    } else {
        // Each row holds differences to the sample before it.
        std::vector<uint16_t> deltas(c.samples.size());
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * width + x;
                deltas[i] = static_cast<uint16_t>(c.samples[i] - (x ? c.samples[i - 1] : 0));
                if (depth == 8) deltas[i] &= 0xFF;
            }
        w.text(zip(sampleBytes(deltas, depth)));
    }
    return w.bytes;
}

// The layer info: count, records, channel data.
std::string layerInfo(const std::vector<TestLayer>& layers, int depth, Coding coding, bool large) {
    Writer records, data;
    records.u16(static_cast<unsigned>(layers.size()));
    for (const TestLayer& layer : layers) {
        records.box(layer.box);
        records.u16(static_cast<unsigned>(layer.channels.size()));
        std::vector<std::string> coded;
        for (const TestChannel& c : layer.channels) {
            const Box& b = c.id == -2 ? layer.maskBox : layer.box;
            coded.push_back(channelData(c, b.width(), b.height(), depth, coding, large));
            records.u16(static_cast<uint16_t>(c.id));
            records.length(coded.back().size(), large);
        }
        records.text("8BIMnorm");
        records.u8(layer.opacity);
        records.u8(0);
        records.u8(layer.hidden ? 2 : 0);
        records.u8(0);
        Writer extra;
        if (layer.maskBox.width() > 0) {
            extra.u32(20);
            extra.box(layer.maskBox);
            extra.u8(layer.maskDefault);
            extra.u8(0);
            extra.u16(0);
        } else {
            extra.u32(0);
        }
        extra.u32(0);  // blending ranges
        extra.u8(3);
        extra.text("Lyr");  // 4 bytes with the length
        if (layer.divider) {
            extra.text("8BIMlsct");
            extra.u32(4);
            extra.u32(layer.divider);
        }
        records.u32(static_cast<uint32_t>(extra.bytes.size()));
        records.text(extra.bytes);
        for (const std::string& c : coded) data.text(c);
    }
    std::string info = records.bytes + data.bytes;
    if (info.size() & 1) info += '\0';
    return info;
}

// A whole file: header, no resources, the layers (in the layer info or, for
// deepLayers, in an "Lr16" block), and a composite of grey 0x77 that no
// layered read may show; a large document (version 2) with large.
std::string psdFile(int32_t width, int32_t height, int depth, const std::vector<TestLayer>& layers,
                    Coding coding, bool deepLayers = false, bool large = false) {
    Writer w;
    w.text("8BPS");
    w.u16(large ? 2 : 1);
    w.text(std::string(6, '\0'));
    w.u16(3);
    w.u32(height);
    w.u32(width);
    w.u16(depth);
    w.u16(3);
    w.u32(0);  // colour mode data
    w.u32(0);  // resources
    const std::string info = layerInfo(layers, depth, coding, large);
    Writer section;
    if (deepLayers) {
        section.length(0, large);
        section.u32(0);  // global mask
        section.text("8BIMLr16");
        section.length(info.size(), large);
        section.text(info);
    } else {
        section.length(info.size(), large);
        section.text(info);
        section.u32(0);
    }
    w.length(section.bytes.size(), large);
    w.text(section.bytes);
    w.u16(0);
    w.text(std::string(static_cast<std::size_t>(width) * height * 3 * depth / 8, '\x77'));
    return w.bytes;
}

std::vector<uint16_t> filled(const Box& b, uint16_t value) {
    return std::vector<uint16_t>(static_cast<std::size_t>(b.width()) * b.height(), value);
}

// Samples that differ everywhere: value of (x, y, channel).
std::vector<uint16_t> ramp(const Box& b, int channel, int depth) {
    std::vector<uint16_t> v;
    for (int32_t y = 0; y < b.height(); ++y)
        for (int32_t x = 0; x < b.width(); ++x) {
            const unsigned s = 20 + 31 * x + 57 * y + 83 * channel;
            v.push_back(static_cast<uint16_t>(depth == 8 ? s & 0xFF : (s * 251) & 0xFFFF));
        }
    return v;
}

// Sample s (0 alpha when there is one) of pixel (x, y) of a loaded image.
unsigned sampleAt(const LoadedImage& image, int32_t x, int32_t y, int32_t s) {
    const int32_t bits = image.record.bitsPerPixel;
    const int32_t samples = bits == 32 || bits == 64 ? 4 : 3;
    const int32_t sampleBytes = bits / samples / 8;
    const unsigned char* p =
        image.pixels() + y * image.record.bytesPerLine + (x * samples + s) * sampleBytes;
    if (sampleBytes == 1) return p[0];
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

LoadedImage readBack(const std::string& bytes) {
    TempFolder folder;
    const std::string path = folder.path("layers.psd");
    test::writeFile(path, bytes);
    LoadedImage image;
    EXPECT_EQ(readImage(path.c_str(), &image), 0);
    return image;
}

TEST(PsdLayers, OneLayerWithItsMaskComesBackExactlyInEveryCoding) {
    // A 5 x 4 canvas; the layer covers columns 1..4 and rows 0..2, its mask
    // only a part of that (default 0 outside), its transparency everywhere.
    const Box layerBox{0, 1, 3, 5}, maskBox{1, 2, 3, 4};
    const struct {
        int depth;
        Coding coding;
        bool deep;
        bool large = false;
    } cases[] = {{8, kRaw, false},
                 {8, kRunLength, false},
                 {8, kZip, false},
                 {8, kZipPredicted, false},
                 {16, kRaw, true},
                 {16, kRunLength, false},
                 {16, kZip, true},
                 {16, kZipPredicted, true},
                 // Large documents: 8-byte lengths, 4-byte row counts.
                 {8, kRaw, false, true},
                 {8, kRunLength, false, true},
                 {16, kRunLength, true, true},
                 {16, kZip, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << " bits, coding " << c.coding
                                        << (c.deep ? ", Lr16" : "") << (c.large ? ", PSB" : ""));
        const uint16_t full = c.depth == 8 ? 255 : 65535;
        TestLayer layer;
        layer.box = layerBox;
        layer.maskBox = maskBox;
        for (int k = 0; k < 3; ++k)
            layer.channels.push_back({int16_t(k), ramp(layerBox, k, c.depth)});
        layer.channels.push_back({-1, filled(layerBox, full)});
        std::vector<uint16_t> mask = ramp(maskBox, 5, c.depth);
        layer.channels.push_back({-2, mask});
        const LoadedImage image =
            readBack(psdFile(5, 4, c.depth, {layer}, c.coding, c.deep, c.large));
        ASSERT_EQ(image.record.width, 5);
        ASSERT_EQ(image.record.height, 4);
        ASSERT_EQ(image.record.bitsPerPixel, 4 * c.depth);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 5; ++x) {
                const bool inLayer = x >= 1 && x < 5 && y < 3;
                const bool inMask = x >= 2 && x < 4 && y >= 1 && y < 3;
                const unsigned alpha = inMask ? mask[(y - 1) * 2 + (x - 2)] : 0;
                EXPECT_EQ(sampleAt(image, x, y, 0), alpha) << x << "," << y;
                for (int k = 0; k < 3; ++k) {
                    const unsigned expected =
                        inLayer ? ramp(layerBox, k, c.depth)[y * 4 + (x - 1)] : 0;
                    EXPECT_EQ(sampleAt(image, x, y, 1 + k), expected) << x << "," << y;
                }
            }
    }
}

// An image over 30000 pixels wide goes out as a large document, flat or
// layered, and comes back with its pixels and metadata.
TEST(PsdLayers, LargeDocumentsAreWrittenAndReadBack) {
    TempFolder folder;
    LoadedImage source;
    ASSERT_EQ(allocatePixels(&source, 30001, 2, 32), 0);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 30001; ++x) {
            unsigned char* p = source.pixels() + y * source.record.bytesPerLine + 4 * x;
            p[0] = (x + y) % 3 == 0 ? 0 : 255;
            for (int k = 1; k < 4; ++k) p[k] = static_cast<unsigned char>(x * k + 7 * y);
        }
    source.meta.xmp =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "dc:format=\"image/x-wide\"/></rdf:RDF></x:xmpmeta>";
    for (bool layered : {false, true}) {
        SCOPED_TRACE(layered ? "layered" : "flat");
        setLayeredPsd(layered);
        const std::string path = folder.path(layered ? "layered.psd" : "flat.psd");
        ASSERT_EQ(writeImage(path.c_str(), &source.record, &source.meta), 0);
        EXPECT_EQ(test::readFile(path).substr(4, 2), std::string("\0\2", 2));
        LoadedImage back;
        ASSERT_EQ(readImage(path.c_str(), &back), 0);
        ASSERT_EQ(back.record.width, 30001);
        ASSERT_EQ(back.record.height, 2);
        ASSERT_EQ(back.record.bitsPerPixel, 32);
        EXPECT_NE(back.meta.xmp.find("image/x-wide"), std::string::npos);
        int wrong = 0;
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 30001; ++x)
                for (int k = 0; k < 4; ++k)
                    wrong += sampleAt(back, x, y, k) !=
                             source.pixels()[y * source.record.bytesPerLine + 4 * x + k];
        EXPECT_EQ(wrong, 0);
    }
    setLayeredPsd(false);
}

TEST(PsdLayers, VisibleLayersAreMergedBottomUp) {
    // Background (opaque, no transparency channel), a half-transparent layer
    // at 50 % opacity over part of it, a hidden layer and a visible layer in a
    // hidden group, both black over everything.
    const Box whole{0, 0, 2, 3}, part{0, 1, 2, 3};
    TestLayer background;
    background.box = whole;
    for (int k = 0; k < 3; ++k) background.channels.push_back({int16_t(k), ramp(whole, k, 8)});
    TestLayer over;
    over.box = part;
    over.opacity = 128;
    const uint16_t colour[3] = {250, 10, 130};
    for (int k = 0; k < 3; ++k) over.channels.push_back({int16_t(k), filled(part, colour[k])});
    over.channels.push_back({-1, filled(part, 200)});
    TestLayer hidden;
    hidden.box = whole;
    hidden.hidden = true;
    for (int k = 0; k < 3; ++k) hidden.channels.push_back({int16_t(k), filled(whole, 0)});
    TestLayer groupEnd, inGroup = hidden, folder;
    groupEnd.box = folder.box = Box{0, 0, 0, 0};
    groupEnd.divider = 3;
    inGroup.hidden = false;
    folder.divider = 1;
    folder.hidden = true;
    const LoadedImage image = readBack(
        psdFile(3, 2, 8, {background, over, hidden, groupEnd, inGroup, folder}, kRunLength));
    ASSERT_EQ(image.record.bitsPerPixel, 32);
    // "Over" with unassociated colours: the layer's alpha is 200 x 128 / 255.
    const double a = std::round(200.0 * 128.0 / 255.0) / 255.0;
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 3; ++x) {
            EXPECT_EQ(sampleAt(image, x, y, 0), 255u);
            for (int k = 0; k < 3; ++k) {
                const double below = ramp(whole, k, 8)[y * 3 + x];
                const double expected = x == 0 ? below : colour[k] * a + below * (1.0 - a);
                EXPECT_NEAR(sampleAt(image, x, y, 1 + k), expected, 0.5001) << x << "," << y;
            }
        }
}

TEST(PsdLayers, OpaqueLayersGiveAnImageWithoutAlpha) {
    const Box inner{1, 1, 3, 3};
    TestLayer layer;
    layer.box = inner;
    for (int k = 0; k < 3; ++k) layer.channels.push_back({int16_t(k), ramp(inner, k, 16)});
    const LoadedImage image = readBack(psdFile(4, 4, 16, {layer}, kZip));
    ASSERT_EQ(image.record.bitsPerPixel, 48);
    EXPECT_EQ(sampleAt(image, 0, 0, 0), 0u);  // outside the layer: black
    EXPECT_EQ(sampleAt(image, 2, 1, 1), ramp(inner, 1, 16)[1]);
}

TEST(PsdLayers, CorruptLayerDataIsReportedInOneLine) {
    const Box b{0, 0, 2, 2};
    TestLayer layer;
    layer.box = b;
    for (int k = 0; k < 3; ++k) layer.channels.push_back({int16_t(k), ramp(b, k, 8)});
    std::string bytes = psdFile(2, 2, 8, {layer}, kZip);
    const std::size_t zipAt = bytes.find("\x78\xda");  // the first zlib stream
    ASSERT_NE(zipAt, std::string::npos);
    bytes[zipAt] = 0x00;  // no zlib stream any more
    TempFolder folder;
    const std::string path = folder.path("bad.psd");
    test::writeFile(path, bytes);
    MessageRecorder log;
    LoadedImage image;
    EXPECT_EQ(readImage(path.c_str(), &image), -1);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].rfind("cannot read '" + path + "': corrupt PSD layer data", 0), 0u)
        << log.messages[0];

    // A record that claims more channel data than the section holds.
    std::string cut = psdFile(2, 2, 8, {layer}, kRaw);
    cut.resize(cut.size() - 2 * 2 * 3 - 2 - 10);
    test::writeFile(path, cut);
    log.messages.clear();
    EXPECT_EQ(readImage(path.c_str(), &image), -1);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].rfind("cannot read '" + path + "': corrupt PSD", 0), 0u)
        << log.messages[0];
}

// A file of one layer of three channels, each with the given coding and
// dataBytes bytes of zeros after the code, whatever its rectangle needs, over
// a canvas of width x height with compositeBytes bytes of raw composite.
std::string oneLayerFile(int32_t width, int32_t height, const Box& box, Coding coding,
                         std::size_t dataBytes, std::size_t compositeBytes) {
    Writer records;
    records.u16(1);
    records.box(box);
    records.u16(3);
    for (int k = 0; k < 3; ++k) {
        records.u16(static_cast<unsigned>(k));
        records.u32(static_cast<uint32_t>(dataBytes + 2));
    }
    records.text("8BIMnorm");
    records.u8(255);
    records.u8(0);
    records.u8(0);
    records.u8(0);
    records.u32(12);
    records.u32(0);
    records.u32(0);
    records.u8(3);
    records.text("Lyr");
    std::string info = records.bytes;
    for (int k = 0; k < 3; ++k) {
        Writer code;
        code.u16(coding);
        info += code.bytes + std::string(dataBytes, '\0');
    }
    if (info.size() & 1) info += '\0';
    Writer w;
    w.text("8BPS");
    w.u16(1);
    w.text(std::string(6, '\0'));
    w.u16(3);
    w.u32(static_cast<uint32_t>(height));
    w.u32(static_cast<uint32_t>(width));
    w.u16(8);
    w.u16(3);
    w.u32(0);
    w.u32(0);
    w.u32(static_cast<uint32_t>(info.size() + 8));
    w.u32(static_cast<uint32_t>(info.size()));
    w.text(info);
    w.u32(0);
    w.u16(0);
    w.text(std::string(compositeBytes, '\x77'));
    return w.bytes;
}

// What reading bytes as a file reports; empty when it reads.
std::string readFailure(const std::string& bytes) {
    TempFolder folder;
    const std::string path = folder.path("hostile.psd");
    test::writeFile(path, bytes);
    MessageRecorder log;
    LoadedImage image;
    const int result = readImage(path.c_str(), &image);
    if (result == 0) return {};
    const std::string prefix = "cannot read '" + path + "': ";
    if (log.messages.size() != 1 || log.messages[0].rfind(prefix, 0) != 0)
        return "unexpected messages";
    return log.messages[0].substr(prefix.size());
}

// Small files that claim large layers or canvases are refused before any
// pixel memory is had, and without decoding row after row of what lies
// outside the canvas.
TEST(PsdLayers, LayersAndCanvasesLargerThanTheFileOrTheLimitsAreRefused) {
    const test::ScopedImageLimits budget({kDefaultMaxPixels, int64_t(1) << 30});
    // A layer 2^31 - 2 rows tall above a 4 x 4 canvas, 2 MB per channel.
    EXPECT_EQ(readFailure(oneLayerFile(4, 4, Box{-2147483646, 0, 2, 1}, kZip, 2 << 20, 48)),
              "layer 1 of 1 x 2147483648 pixels is more than --max-pixels allows (1000000000)");
    {
        // A layer 2^30 pixels wide in a 1 MB file, under --max-pixels 1000.
        const test::ScopedImageLimits few({1000, int64_t(1) << 30});
        EXPECT_EQ(readFailure(oneLayerFile(4, 4, Box{0, 0, 1, 1 << 30}, kZip, 1 << 20, 48)),
                  "layer 1 of 1073741824 x 1 pixels is more than --max-pixels allows (1000)");
    }
    {
        // A 124-byte file with a canvas of 31622 x 31622 pixels.
        const test::ScopedImageLimits roomy({kDefaultMaxPixels, kMaxImageBytes});
        const std::string tiny = oneLayerFile(31622, 31622, Box{0, 0, 1, 1}, kRaw, 1, 0);
        EXPECT_LT(tiny.size(), 200u);
        EXPECT_EQ(readFailure(tiny), "the file is too short for an image of 31622 x 31622 pixels");
    }
    // Channels that hold fewer bytes than their rows need, in each coding.
    for (Coding coding : {kRaw, kRunLength, kZip, kZipPredicted}) {
        SCOPED_TRACE(coding);
        EXPECT_EQ(readFailure(oneLayerFile(4, 4, Box{-100000, 0, 4, 4000}, coding, 300, 48)),
                  "corrupt PSD layer data (layer 1 stores fewer bytes than its 4000 x 100004 "
                  "pixels need)");
    }
    // A canvas that fits the file but not the memory with its layer's work planes.
    const test::ScopedImageLimits tight({kDefaultMaxPixels, 1000});
    const std::string fits = oneLayerFile(10, 10, Box{0, 0, 10, 10}, kRaw, 100, 300);
    EXPECT_EQ(readFailure(fits).rfind("image of 10 x 10 pixels needs 1 MiB with its layers", 0), 0u)
        << readFailure(fits);
}

// A layer whose rows reach far above and below the canvas comes back as its
// rows inside the canvas, in every coding.
TEST(PsdLayers, RowsOutsideTheCanvasArePassedOver) {
    const Box box{-3000, 1, 6, 3};
    for (Coding coding : {kRaw, kRunLength, kZip, kZipPredicted}) {
        SCOPED_TRACE(coding);
        TestLayer layer;
        layer.box = box;
        for (int k = 0; k < 3; ++k) layer.channels.push_back({int16_t(k), ramp(box, k, 8)});
        const LoadedImage image = readBack(psdFile(4, 3, 8, {layer}, coding));
        ASSERT_EQ(image.record.bitsPerPixel, 24);
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 1; x < 3; ++x)
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(sampleAt(image, x, y, k),
                              ramp(box, k, 8)[std::size_t(y + 3000) * 2 + std::size_t(x - 1)])
                        << x << "," << y;
    }
}

// Files that shrink while they are read (cut and put back in place, over and
// over) give a message or an image, never a fault: a child process reads
// them while a thread of its own cuts them, and must end normally.
TEST(PsdLayers, InputsThatShrinkWhileReadNeverFault) {
    TempFolder folder;
    const Box box{0, 0, 600, 800};
    TestLayer layer;
    layer.box = box;
    for (int k = 0; k < 3; ++k) layer.channels.push_back({int16_t(k), ramp(box, k, 8)});
    const std::string layered = psdFile(800, 600, 8, {layer}, kRaw);
    LoadedImage flat;
    ASSERT_EQ(allocatePixels(&flat, 800, 600, 32), 0);
    std::memset(flat.pixels(), 7, std::size_t(flat.record.dataSize));
    flat.meta.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
    const std::string flatPsd = folder.path("flat.psd"), tiff = folder.path("flat.tif");
    ASSERT_EQ(writeImage(flatPsd.c_str(), &flat.record, &flat.meta), 0);
    ASSERT_EQ(writeImage(tiff.c_str(), &flat.record, &flat.meta), 0);
    const std::string path = folder.path("shrinking");
    for (const std::string& bytes : {layered, test::readFile(flatPsd), test::readFile(tiff)}) {
        test::writeFile(path, bytes);
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(path.c_str(), O_WRONLY);
            std::atomic<bool> done{false};
            std::thread cutter([&] {
                for (std::size_t k = 0; !done; ++k) {
                    if (::ftruncate(fd, off_t(bytes.size() * (k % 4) / 5)) != 0 ||
                        ::pwrite(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
                        _exit(3);
                }
            });
            setMessageHandler([](const char*) {});
            for (int k = 0; k < 40; ++k) {
                LoadedImage image;
                readImage(path.c_str(), &image);
            }
            done = true;
            cutter.join();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
}

}  // namespace
}  // namespace kv::cli
