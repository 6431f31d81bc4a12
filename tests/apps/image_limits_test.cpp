// Hostile and huge inputs: sizes refused before memory is had, the memory the
// run has as a bound, readers that size their buffers by row, strip or tile
// and check declared sizes against the file, info from headers only, and no
// std::bad_alloc out of a command. The files are built here, small.
#include <gtest/gtest.h>
#include <png.h>
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/cli_test_support.h"
#include "kvfilters/io/psd.h"
#include "cli/commands.h"
#include "kvfilters/core/services.h"
#include "kvfilters/io/image_io.h"

namespace kv::cli {
namespace {

using kv::test::ScopedEnv;
using test::exitCodeOf;
using test::MessageRecorder;
using test::ProgramArgs;
using test::RunResult;
using test::TempFolder;

using test::ScopedImageLimits;

// Whether a child's address space can be limited: AddressSanitizer's shadow
// memory alone takes more than any such limit.
constexpr bool kAddressSpaceLimits = !test::kAddressSanitizer;

// Runs the built program with its address space limited to addressBytes, as
// a machine with that little memory would (where kAddressSpaceLimits holds;
// otherwise with the machine's memory).
RunResult runWithMemory(std::size_t addressBytes, const std::vector<std::string>& args) {
    const TempFolder io;
    const std::string outPath = io.path("stdout"), errPath = io.path("stderr");
    ProgramArgs argv(args);
    RunResult result;
    const pid_t pid = fork();
    if (pid == 0) {
        const struct rlimit limit = {addressBytes, addressBytes};
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if ((kAddressSpaceLimits && setrlimit(RLIMIT_AS, &limit) != 0) || out < 0 || err < 0 ||
            dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(120);
        execv(KV_CLI_PATH, argv.argv());
        _exit(121);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) result.exitCode = exitCodeOf(status);
    result.out = test::readFile(outPath);
    result.err = test::readFile(errPath);
    return result;
}

constexpr std::size_t kSmallMachine = std::size_t(1) << 30;  // 1 GiB of address space

// ---- A little-endian TIFF of hand-made tags -------------------------------

struct TiffTag {
    uint16_t tag, type;  // type 3 short, 4 long
    std::vector<uint32_t> values;
};

// Tags sorted by number; strip offsets (tag 273) get the data's offset; data
// follows the directory and its out-of-line values.
std::string buildTiff(std::vector<TiffTag> tags, const std::string& data) {
    std::string out("II*\0\x08\0\0\0", 8);
    auto put16 = [](std::string* s, uint32_t v) {
        s->push_back(static_cast<char>(v & 0xFF));
        s->push_back(static_cast<char>(v >> 8 & 0xFF));
    };
    auto put32 = [&](std::string* s, uint32_t v) {
        put16(s, v & 0xFFFF);
        put16(s, v >> 16);
    };
    const std::size_t directoryEnd = 8 + 2 + tags.size() * 12 + 4;
    std::string extra;
    auto bytesOf = [](const TiffTag& t) { return t.values.size() * (t.type == 3 ? 2 : 4); };
    for (const TiffTag& t : tags)
        if (bytesOf(t) > 4) extra.resize(extra.size() + bytesOf(t));
    const uint32_t dataOffset = static_cast<uint32_t>(directoryEnd + extra.size());
    extra.clear();
    put16(&out, static_cast<uint32_t>(tags.size()));
    for (TiffTag& t : tags) {
        if (t.tag == 273) t.values = {dataOffset};
        put16(&out, t.tag);
        put16(&out, t.type);
        put32(&out, static_cast<uint32_t>(t.values.size()));
        std::string value;
        for (uint32_t v : t.values) t.type == 3 ? put16(&value, v) : put32(&value, v);
        if (value.size() <= 4) {
            value.resize(4, '\0');
            out += value;
        } else {
            put32(&out, static_cast<uint32_t>(directoryEnd + extra.size()));
            extra += value;
        }
    }
    put32(&out, 0);
    return out + extra + data;
}

std::string deflated(std::size_t zeros) {
    std::vector<unsigned char> in(zeros, 0), out(compressBound(static_cast<uLong>(zeros)));
    uLongf size = static_cast<uLongf>(out.size());
    compress2(out.data(), &size, in.data(), static_cast<uLong>(zeros), 9);
    return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// A palette image of side x side pixels in one Deflate strip of a few bytes,
// its colour map making it about 1.7 KB.
std::string paletteTiff(uint32_t side) {
    const std::string strip = deflated(4096);
    std::vector<uint32_t> map(768);
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint32_t>(i * 85 % 65536);
    return buildTiff({{256, 4, {side}},
                      {257, 4, {side}},
                      {258, 3, {8}},
                      {259, 3, {8}},
                      {262, 3, {3}},
                      {273, 4, {0}},
                      {277, 3, {1}},
                      {278, 4, {side}},
                      {279, 4, {static_cast<uint32_t>(strip.size())}},
                      {320, 3, map}},
                     strip);
}

// An RGB image of side x side pixels in one Deflate strip: about 200 bytes.
std::string deflateTiff(uint32_t side) {
    const std::string strip = deflated(4096);
    return buildTiff({{256, 4, {side}},
                      {257, 4, {side}},
                      {258, 3, {8, 8, 8}},
                      {259, 3, {8}},
                      {262, 3, {2}},
                      {273, 4, {0}},
                      {277, 3, {3}},
                      {278, 4, {side}},
                      {279, 4, {static_cast<uint32_t>(strip.size())}}},
                     strip);
}

// A valid 1-bit grey PNG of side x side black pixels (about 110 KB at
// 30000^2); with xmp, an XMP text after the image data.
void writeBlackPng(const std::string& path, uint32_t side, const std::string& xmp = {},
                   uint32_t height = 0, std::vector<unsigned char> exif = {}) {
    if (height == 0) height = side;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, side, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (!exif.empty())
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
    png_write_info(png, info);
    std::vector<unsigned char> row((side + 7) / 8, 0);
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
    if (!xmp.empty()) {
        png_text text{};
        text.compression = PNG_ITXT_COMPRESSION_zTXt;
        text.key = const_cast<png_charp>("XML:com.adobe.xmp");
        text.text = const_cast<png_charp>(xmp.c_str());
        text.itxt_length = xmp.size();
        text.lang = const_cast<png_charp>("");
        text.lang_key = const_cast<png_charp>("");
        png_set_text(png, info, &text, 1);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// A flat PSD header of columns x rows (RGB, 8 bits) with empty sections.
std::string flatPsd(uint32_t columns, uint32_t rows) {
    std::string out = "8BPS";
    auto put = [&out](uint64_t v, int bytes) {
        for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<char>(v >> (8 * k) & 0xFF));
    };
    put(1, 2);
    put(0, 6);
    put(3, 2);
    put(rows, 4);
    put(columns, 4);
    put(8, 2);
    put(3, 2);
    for (int section = 0; section < 3; ++section) put(0, 4);
    put(0, 2);
    out += std::string(std::size_t(columns) * rows * 3, '\x40');
    return out;
}

// A JPEG of width x height grey-blue pixels written by libjpeg itself, with
// arithmetic codes or progressive scans where asked (the command line's own
// writer makes neither); noisy rows make a file of photograph-like size.
std::string libjpegFile(uint32_t width, uint32_t height, bool arithmetic, bool progressive,
                        bool noisy = false) {
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &bytes, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    info.arith_code = arithmetic ? TRUE : FALSE;
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(std::size_t(width) * 3);
    uint32_t seed = 12345;
    while (info.next_scanline < info.image_height) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            row[i] = noisy ? static_cast<unsigned char>(seed >> 24)
                           : static_cast<unsigned char>(100 + i % 3 * 40);
        }
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<const char*>(bytes), size);
    std::free(bytes);
    return out;
}

// ---- The cases ----------------------------------------------------------------

TEST(ImageLimits, HugePaletteTiffIsRefusedBeforeItsPixels) {
    TempFolder folder;
    for (const uint32_t side : {50000u, 100000u}) {
        SCOPED_TRACE(side);
        const std::string path = folder.path("palette.tif"), out = folder.path("out.png");
        test::writeFile(path, paletteTiff(side));
        EXPECT_LT(test::readFile(path).size(), 2000u);
        const std::string size = std::to_string(side) + " x " + std::to_string(side);
        // The default limit of a gigapixel, on a machine of 1 GiB.
        RunResult run = runWithMemory(kSmallMachine, {"convert", path, out});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, "kvfilters: cannot read '" + path + "': image of " + size +
                               " pixels is more than --max-pixels allows (1000000000)\n");
        // A higher limit leaves the memory as the bound.
        run = runWithMemory(kSmallMachine, {"convert", "--max-pixels", "100000000000", path, out});
        EXPECT_EQ(run.exitCode, 2);
        if (kAddressSpaceLimits) {
            EXPECT_NE(run.err.find("pixels needs "), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(" MiB of memory available\n"), std::string::npos) << run.err;
        }
        EXPECT_FALSE(test::fileExists(out));
    }
    // With room for it, the file's length refuses it: a few bytes of Deflate
    // cannot hold 2.5 gigapixels.
    ScopedImageLimits roomy({kLargestMaxPixels, kMaxImageBytes});
    const std::string path = folder.path("palette.tif");
    test::writeFile(path, paletteTiff(50000));
    MessageRecorder log;
    LoadedImage image;
    EXPECT_EQ(readImage(path.c_str(), &image), -1);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], "cannot read '" + path +
                                   "': the file is too short for an image of 50000 x 50000 pixels");
    EXPECT_EQ(image.record.data, nullptr);
}

TEST(ImageLimits, DeflateTiffClaimingMoreThanItHoldsIsRefused) {
    TempFolder folder;
    const std::string path = folder.path("deflate.tif"), out = folder.path("out.tif");
    test::writeFile(path, deflateTiff(20000));
    EXPECT_LT(test::readFile(path).size(), 250u);
    // 1.2 GB of pixels fit the default limits where there is memory; the file
    // refuses them all the same, before any strip buffer.
    ScopedImageLimits roomy({kDefaultMaxPixels, kMaxImageBytes});
    MessageRecorder log;
    LoadedImage image;
    EXPECT_EQ(readImage(path.c_str(), &image), -1);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], "cannot read '" + path +
                                   "': the file is too short for an image of 20000 x 20000 pixels");
    const RunResult run = runWithMemory(kSmallMachine, {"convert", path, out});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err.rfind("kvfilters: cannot read '" + path + "': ", 0), 0u) << run.err;
    EXPECT_FALSE(test::fileExists(out));
    // info reads the header only.
    const RunResult info = runWithMemory(kSmallMachine, {"info", path});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("  size: 20000 x 20000\n"), std::string::npos) << info.out;
}

TEST(ImageLimits, JpegClaimingMoreThanItsCodesHoldIsRefused) {
    TempFolder folder;
    LoadedImage fixture = test::makeFixture(24);
    const std::string path = folder.path("claim.jpg");
    ASSERT_EQ(writeImage(path.c_str(), &fixture.record), 0);
    std::string bytes = test::readFile(path);
    const std::size_t frame = bytes.find("\xFF\xC0");
    ASSERT_NE(frame, std::string::npos);
    for (std::size_t at : {frame + 5, frame + 7}) {  // height, width: 30000
        bytes[at] = static_cast<char>(30000 >> 8);
        bytes[at + 1] = static_cast<char>(30000 & 0xFF);
    }
    test::writeFile(path, bytes);
    ScopedImageLimits roomy({kDefaultMaxPixels, kMaxImageBytes});
    MessageRecorder log;
    LoadedImage image;
    EXPECT_EQ(readImage(path.c_str(), &image), -1);
    EXPECT_EQ(log.messages, std::vector<std::string>{"cannot read '" + path +
                                                     "': the file is too short for an image of "
                                                     "30000 x 30000 pixels"});
    LoadedImage header;
    ASSERT_EQ(readImageHeader(path.c_str(), &header), 0);
    EXPECT_EQ(header.record.width, 30000);
}

// Arithmetic codes can say "the same again" in a fraction of a bit: a flat
// 20000 x 20000 image takes a few hundred bytes. Such files are held to the
// Huffman files' bound; ordinary arithmetic-coded files read as before.
TEST(ImageLimits, ArithmeticJpegIsHeldToTheBoundOfHuffmanFiles) {
    ScopedImageLimits roomy({kDefaultMaxPixels, kMaxImageBytes});
    TempFolder folder;
    const std::string path = folder.path("arithmetic.jpg");
    const std::string flat = libjpegFile(20000, 20000, true, false);
    EXPECT_LT(flat.size(), 1000u);
    test::writeFile(path, flat);
    MessageRecorder log;
    LoadedImage image;
    EXPECT_EQ(readImage(path.c_str(), &image), -1);
    EXPECT_EQ(log.messages, std::vector<std::string>{"cannot read '" + path +
                                                     "': the file is too short for an image of "
                                                     "20000 x 20000 pixels"});
    test::writeFile(path, libjpegFile(64, 48, true, false, true));
    ASSERT_EQ(readImage(path.c_str(), &image), 0);
    EXPECT_EQ(image.record.width, 64);
}

// A progressive file keeps the coefficients of the whole image while it
// decodes (2 bytes per coefficient, 64 per block of each component): they
// count in the memory limit beside the pixels.
TEST(ImageLimits, ProgressiveJpegCountsTheDecodersCoefficients) {
    TempFolder folder;
    const std::string progressive = folder.path("progressive.jpg");
    const std::string baseline = folder.path("baseline.jpg");
    test::writeFile(progressive, libjpegFile(1024, 1024, false, true, true));
    test::writeFile(baseline, libjpegFile(1024, 1024, false, false, true));
    // 3 MiB of pixels fit, with the 4:2:0 coefficients (as much again) they
    // do not.
    ScopedImageLimits limits({kDefaultMaxPixels, int64_t(5) << 20});
    LoadedImage image;
    ASSERT_EQ(readImage(baseline.c_str(), &image), 0);
    MessageRecorder log;
    EXPECT_EQ(readImage(progressive.c_str(), &image), -1);
    EXPECT_EQ(log.messages, std::vector<std::string>{
                                "cannot read '" + progressive +
                                "': progressive JPEG of 1024 x 1024 pixels needs 6 MiB with the "
                                "decoder's coefficients, more than the 5 MiB of memory available"});
    ScopedImageLimits roomy({kDefaultMaxPixels, int64_t(16) << 20});
    ASSERT_EQ(readImage(progressive.c_str(), &image), 0);
    EXPECT_EQ(image.record.height, 1024);
}

TEST(ImageLimits, ValidGiantPngIsShownByInfoAndRefusedWhereMemoryIsShort) {
    TempFolder folder;
    const std::string path = folder.path("giant.png"), out = folder.path("out.png");
    writeBlackPng(path, 30000);
    EXPECT_LT(test::readFile(path).size(), 200000u);
    // 2.7 GB of pixels: info needs none of them.
    const RunResult info = runWithMemory(kSmallMachine, {"info", path});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(info.out, path +
                            ": PNG\n"
                            "  size: 30000 x 30000\n"
                            "  bits per pixel: 24 (8-bit samples)\n"
                            "  alpha: no\n"
                            "  stored as: grey, 1-bit\n"
                            "  ICC profile: none\n"
                            "  EXIF: none\n"
                            "  XMP: none\n");
    RunResult run;
    if (kAddressSpaceLimits) {  // else the machine may well have the memory
        run = runWithMemory(kSmallMachine, {"convert", path, out});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find("'" + path +
                               "': image of 30000 x 30000 pixels needs 2575 MiB, more than the "),
                  std::string::npos)
            << run.err;
    }
    run = test::runProgram({"convert", "--max-pixels", "100000000", path, out});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "kvfilters: cannot read '" + path +
                           "': image of 30000 x 30000 pixels is more than --max-pixels allows "
                           "(100000000)\n");
    EXPECT_FALSE(test::fileExists(out));
}

TEST(ImageLimits, InfoFindsMetadataAfterTheImageDataWithoutDecodingIt) {
    TempFolder folder;
    const std::string path = folder.path("late.png");
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>";
    writeBlackPng(path, 64, xmp);
    LoadedImage header, whole;
    ASSERT_EQ(readImageHeader(path.c_str(), &header), 0);
    ASSERT_EQ(readImage(path.c_str(), &whole), 0);
    EXPECT_EQ(header.meta.xmp, xmp);
    EXPECT_EQ(whole.meta.xmp, xmp);
    EXPECT_EQ(header.record.data, nullptr);
}

TEST(ImageLimits, HeaderTellsWhatReadingGives) {
    TempFolder folder;
    std::vector<std::string> paths;
    for (const char* name : {"a.tif", "b.png", "c.jpg", "d.psd", "e.psd", "f.tif"}) {
        const int32_t bits = name[0] == 'a' ? 64 : name[0] == 'c' ? 24 : name[0] == 'f' ? 128 : 32;
        LoadedImage fixture = test::makeFixture(name[0] == 'd' ? 48 : bits);
        FileMetadata meta;
        meta.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>";
        paths.push_back(folder.path(name));
        setLayeredPsd(name[0] == 'e');
        ASSERT_EQ(writeImage(paths.back().c_str(), &fixture.record, &meta), 0);
        setLayeredPsd(false);
    }
    // Stored turned: EXIF orientation 6 (the smallest block of one tag).
    const std::vector<unsigned char> exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3,
                                             0,   1,   0,  0, 0, 6, 0, 0, 0, 0, 0,    0,    0};
    paths.push_back(folder.path("turned.png"));
    writeBlackPng(paths.back(), 40, {}, 10, exif);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        LoadedImage header, whole;
        FileFormat headerFormat = FileFormat::unknown, wholeFormat = FileFormat::unknown;
        ASSERT_EQ(readImageHeader(path.c_str(), &header, &headerFormat), 0);
        ASSERT_EQ(readImage(path.c_str(), &whole, &wholeFormat), 0);
        EXPECT_EQ(header.record.data, nullptr);
        EXPECT_EQ(headerFormat, wholeFormat);
        EXPECT_EQ(header.record.width, whole.record.width);
        EXPECT_EQ(header.record.height, whole.record.height);
        EXPECT_EQ(header.record.bitsPerPixel, whole.record.bitsPerPixel);
        EXPECT_EQ(header.record.bytesPerLine, whole.record.bytesPerLine);
        EXPECT_EQ(header.record.dataSize, whole.record.dataSize);
        EXPECT_EQ(header.icc, whole.icc);
        EXPECT_EQ(header.orientation, whole.orientation);
        EXPECT_EQ(header.upright, whole.upright);
        EXPECT_EQ(header.meta.exif, whole.meta.exif);
        EXPECT_EQ(header.meta.xmp, whole.meta.xmp);
        EXPECT_EQ(std::string(header.record.name), std::string(whole.record.name));
    }
    LoadedImage turned;
    ASSERT_EQ(readImageHeader(paths.back().c_str(), &turned), 0);
    EXPECT_EQ(turned.record.width, 10);
    EXPECT_EQ(turned.record.height, 40);
    EXPECT_TRUE(turned.upright);
}

TEST(ImageLimits, PsdWithoutRowsOrColumnsIsRefusedEverywhere) {
    TempFolder folder;
    for (const auto& [columns, rows] : {std::pair{10u, 0u}, std::pair{0u, 4u}}) {
        const std::string path = folder.path("empty.psd");
        test::writeFile(path, flatPsd(columns, rows));
        const std::string size = std::to_string(columns) + " x " + std::to_string(rows);
        for (int32_t whole : {0, 1}) {
            MessageRecorder log;
            ImageRecord record;
            setImageDefaults(&record);
            EXPECT_EQ(readPSD(&record, path.c_str(), whole), -1);
            EXPECT_EQ(log.messages, (std::vector<std::string>{"Image has no pixels: " + size,
                                                              "readPSD: Wrong File Format"}));
            EXPECT_EQ(record.data, nullptr);
        }
        for (const char* command : {"info", "convert", "extract"}) {
            std::vector<std::string> args = {command, path};
            if (std::string(command) != "info") args.push_back(folder.path("out.png"));
            if (std::string(command) == "extract") args.insert(args.begin() + 1, {"--hfov", "50"});
            const RunResult run = test::runProgram(args);
            EXPECT_EQ(run.exitCode, 2) << command;
            EXPECT_EQ(run.err,
                      "kvfilters: cannot read '" + path + "': Image has no pixels: " + size + "\n")
                << command;
            EXPECT_FALSE(test::fileExists(folder.path("out.png")));
        }
    }
}

TEST(ImageLimits, SizesAreCheckedAgainstPixelsAndMemory) {
    ScopedImageLimits limits({1000, 2999});
    // clang-format off
    const struct { int64_t width, height; int32_t bits; const char* refused; } cases[] = {
        {40, 25, 24, "image of 40 x 25 pixels needs 1 MiB, more than the 0 MiB of memory available"},
        {20, 40, 24, ""},
        {1000, 1, 0, "image of 1000 x 1 pixels needs 1 MiB, more than the 0 MiB of memory available"},
        {41, 25, 24, "image of 41 x 25 pixels is more than --max-pixels allows (1000)"},
        {0, 25, 24, "image of 0 x 25 pixels is empty"},
        {2000000, 1, 24, "image of 2000000 x 1 pixels is too large"},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(checkImageSize(c.width, c.height, c.bits), c.refused)
            << c.width << "x" << c.height;
    EXPECT_EQ(checkImageShape(41, 25, 24), "");
    EXPECT_EQ(checkImageShape(0, 25, 24), "image of 0 x 25 pixels is empty");
    // The memory of the machine bounds a limit that asks for more. What is
    // available moves with the other processes, so the bound checked is the
    // machine's whole memory, which does not.
    setImageLimits({kDefaultMaxPixels, kMaxImageBytes});
    const int64_t machine = int64_t{sysconf(_SC_PHYS_PAGES)} * sysconf(_SC_PAGESIZE);
    EXPECT_LE(imageLimits().maxBytes, machine);
    EXPECT_GT(imageLimits().maxBytes, 0);
    EXPECT_GT(availableMemory(), 0);
}

TEST(ImageLimits, MaxPixelsHoldsForEveryImageCommand) {
    TempFolder folder;
    LoadedImage fixture = test::makeFixture(24);  // 3 x 2
    const std::string in = folder.path("in.png"), out = folder.path("out.png");
    ASSERT_EQ(writeImage(in.c_str(), &fixture.record), 0);
    const std::string refused = "kvfilters: cannot read '" + in +
                                "': image of 3 x 2 pixels is more than --max-pixels "
                                "allows (5)\n";
    std::vector<std::vector<std::string>> runs = {
        {"info", "--max-pixels", "5", in},
        {"convert", "--max-pixels", "5", in, out},
        {"remap", "--max-pixels", "5", "--from", "normal", "--to", "equirect", "--hfov", "60", in,
         out},
    };
#ifdef KV_MODULE_PATH  // the host needs the module
    runs.push_back({"host", "--max-pixels", "5", "remap", in, out});
#endif
    // info prints headers, whatever their size: only reading pixels is limited.
    RunResult run = test::runProgram(runs[0]);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (std::size_t i = 1; i < runs.size(); ++i) {
        run = test::runProgram(runs[i]);
        EXPECT_EQ(run.exitCode, 2) << runs[i][0];
        EXPECT_EQ(run.err, refused) << runs[i][0];
    }
    run = test::runProgram({"sample", "--max-pixels", "1000", out});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("more than --max-pixels allows (1000)"), std::string::npos) << run.err;
    run = test::runProgram({"convert", "--max-pixels", "0", in, out});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(
        run.err,
        "kvfilters: --max-pixels: expected a whole number from 1 to 1099511627776, got '0'\n");
    EXPECT_FALSE(test::fileExists(out));
}

TEST(ImageLimits, InsertChecksTheSizeItTakesFromABuffer) {
    TempFolder folder;
    const ScopedEnv tmp("TMPDIR", folder.path("").c_str());
    LoadedImage pano;
    ASSERT_EQ(allocatePixels(&pano, 100, 50, 32), 0);
    ASSERT_EQ(writeBufferFile(&pano.record, "limits"), 0);
    LoadedImage fixture = test::makeFixture(24);
    const std::string in = folder.path("in.png"), out = folder.path("out.png");
    ASSERT_EQ(writeImage(in.c_str(), &fixture.record), 0);
    const RunResult run = test::runProgram({"insert", "-q", "--hfov", "40", "--load-buffer",
                                            "limits", "--max-pixels", "1000", in, out});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err,
              "kvfilters: cannot make the result: 100 x 50 pixels are more than --max-pixels "
              "allows (1000)\n");
    EXPECT_FALSE(test::fileExists(out));
}

// A run in a container whose control group allows less than the machine has
// is refused with exit code 2 and the reason, not killed when its pages are
// used. The group is made under the process's own (cgroup v1 or v2, needs
// root and a writable hierarchy; elsewhere the test skips).
TEST(ImageLimits, ControlGroupLimitsRefuseARunInsteadOfKillingIt) {
    const test::MemoryGroup group(256 << 20);
    if (!group.made()) GTEST_SKIP() << "no memory control group can be made here";
    TempFolder out;
    const std::string err = out.path("stderr");
    EXPECT_EQ(group.run({"sample", "--width", "20000", out.path("big.tif")}, err), 2)
        << test::readFile(err);
    EXPECT_NE(test::readFile(err).find("MiB of memory available"), std::string::npos)
        << test::readFile(err);
    EXPECT_FALSE(test::fileExists(out.path("big.tif")));
}

TEST(ImageLimits, RunningOutOfMemoryEndsACommandWithAMessage) {
    const Invocation call{findCommand("convert"), {}};
    const CommandHandler throwers[] = {
        [](const Invocation&) -> int { throw std::bad_alloc(); },
        [](const Invocation&) -> int {
            std::vector<double> huge;
            huge.reserve(huge.max_size() + 1);
            return 0;
        },
    };
    for (CommandHandler handler : throwers) {
        MessageRecorder log;
        EXPECT_EQ(runGuarded(handler, call), kExitToolFailed);
        EXPECT_EQ(log.messages, std::vector<std::string>{"out of memory"});
    }
    EXPECT_EQ(runGuarded([](const Invocation&) { return kExitOk; }, call), kExitOk);
}

}  // namespace
}  // namespace kv::cli
