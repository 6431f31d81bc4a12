/*
 * Writes images whose pixels are known, reads rectangles back through TiffReader and compares them
 * with the same crop of the source. Ordinary layouts are produced by our own TiffWriter through
 * write(), while planes, associated alpha and unsupported forms are made with libtiff calls on a
 * handle from openForWriting(). Besides pixels, the tests check the reader's block and cache
 * counters, and the code and wording of its errors. Each test has its own temporary folder, but
 * write() reuses one file name in it, so a file has to be read before the next is written.
 */
#include "kvfilters/io/tiff_reader.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "io/io_test_support.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/io/tiff_writer.h"

namespace kv::io::test {
namespace {

// The block shape handed to write(). A tile side of 64 is special there: it gives tiles 48 high,
// while other sides give square ones.
struct Layout {
    const char* name;
    bool tiled;
    int tile;          // tiled: side
    int rowsPerStrip;  // strips: 0 the default
};

// clang-format off
const Layout kLayouts[] = {
    {"tiles 64x48", true, 64, 0},
    {"tiles 16",    true, 16, 0},
    {"strips of 1", false, 0, 1},
    {"strips of 7", false, 0, 7},
    {"one strip",   false, 0, 203},
};
// With the types below, the layouts and 1 to 4 channels this makes 5 * 3 * 4 * 4 = 240 files, each
// read with all 8 rectangles, so a new entry in any table multiplies the work.
const TiffCompression kCompressions[] = {TiffCompression::none, TiffCompression::lzw,
                                         TiffCompression::deflate, TiffCompression::zstd};
const SampleType kTypes[] = {SampleType::u8, SampleType::u16, SampleType::f32};

// Rectangles of a 301 x 203 image: a pixel, corners, across blocks, the last
// column and row, whole rows, the whole image.
struct Rect { int x, y, width, height; };
// Each one must fit inside 301 x 203, because the reader refuses a rectangle that leaves the
// image. {63, 47, 3, 3} covers columns 63-65 and rows 47-49 and so meets four tiles of 64 x 48;
// {250, 150, 51, 53} ends exactly at the bottom right corner.
const Rect kRects[] = {
    {0, 0, 1, 1},     {300, 202, 1, 1}, {63, 47, 3, 3},    {17, 5, 130, 90},
    {250, 150, 51, 53}, {0, 100, 301, 9}, {299, 0, 2, 203}, {0, 0, 301, 203},
};
// clang-format on

std::string write(const TempFolder& folder, const Image& image, const Layout& layout,
                  TiffCompression compression) {
    TiffWriteOptions options;
    options.compression = compression;
    options.tiled = layout.tiled;
    options.tileWidth = layout.tile;
    // Tiles that are not square reveal a mix-up of width and height, which side 16 cannot. For
    // strips both sizes are 0 and go unused.
    options.tileHeight = layout.tile == 64 ? 48 : layout.tile;
    options.rowsPerStrip = layout.rowsPerStrip;
    const std::string path = folder.path("image.tif");
    Expected<TiffWriter> writer = TiffWriter::create(
        path, {image.width(), image.height(), image.channels(), image.sampleType()}, options);
    EXPECT_TRUE(writer) << writer.error().message;
    if (!writer) return path;
    EXPECT_TRUE(writer->writeRows(0, image));
    EXPECT_TRUE(writer->finish());
    return path;
}

// Every rectangle read alone is that rectangle of the whole, over layouts,
// bit depths, channel counts and compressions.
TEST(TiffRegionRead, RectanglesAreTheirPartOfTheWhole) {
    const TempFolder folder;
    for (const Layout& layout : kLayouts)
        for (SampleType type : kTypes)
            for (int channels = 1; channels <= 4; ++channels)
                for (TiffCompression compression : kCompressions) {
                    SCOPED_TRACE(std::string(layout.name) + ", " +
                                 std::to_string(bytesPerSample(type) * 8) + " bits, " +
                                 std::to_string(channels) + " channels, " +
                                 tiffCompressionEntry(compression).name);
                    const Image image = patternImage(301, 203, channels, type);
                    const std::string path = write(folder, image, layout, compression);
                    Expected<TiffReader> reader = TiffReader::open(path);
                    ASSERT_TRUE(reader) << reader.error().message;
                    EXPECT_EQ(reader->info().channels, channels);
                    EXPECT_EQ(reader->info().type, type);
                    EXPECT_EQ(reader->info().tiled, layout.tiled);
                    // info() reports the compression as the number stored in the file, so the enum
                    // is first translated through the writer's table.
                    EXPECT_EQ(reader->info().compression, tiffCompressionEntry(compression).code);
                    for (const Rect& r : kRects) {
                        Expected<Image> got = reader->read(r.x, r.y, r.width, r.height);
                        ASSERT_TRUE(got) << got.error().message;
                        EXPECT_TRUE(samePixels(*got, cropOf(image, r.x, r.y, r.width, r.height)))
                            << r.x << "," << r.y << " " << r.width << "x" << r.height;
                    }
                }
}

// A rectangle decodes the blocks it touches and no others; the cache serves
// them again within its budget, and the pixels are the same at every thread
// count.
TEST(TiffRegionRead, DecodesOnlyTheBlocksItTouchesAndCachesThem) {
    const TempFolder folder;
    const Image image = patternImage(1024, 1024, 3, SampleType::u8);
    const Layout tiles{"tiles", true, 64, 0};
    const Layout strips{"strips", false, 0, 16};
    struct Case {
        const Layout* layout;
        Rect rect;
        // Number of blocks the rectangle overlaps, which is what the first read must decode.
        int64_t blocks;
    };
    // The rectangles that end exactly on a block edge catch a range that runs one too far: {0, 0,
    // 64, 48} would then decode 4 tiles instead of 1.
    const Case cases[] = {
        {&tiles, {100, 100, 50, 50}, 2 * 2},  // tiles of 64 x 48: columns 1-2, rows 2-3
        {&tiles, {0, 0, 64, 48}, 1},
        {&strips, {100, 100, 50, 50}, 4},  // rows 100-149: strips 6-9
        {&strips, {0, 1023, 1024, 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout->name) + " " + std::to_string(c.rect.x));
        const std::string path = write(folder, image, *c.layout, TiffCompression::deflate);
        for (int32_t threads : {1, 8}) {
            setThreadCount(threads);
            // Opened anew for each thread count, so that the counters start at zero and the cache
            // is empty.
            Expected<TiffReader> reader = TiffReader::open(path);
            ASSERT_TRUE(reader);
            for (int pass = 0; pass < 2; ++pass) {
                Expected<Image> got = reader->read(c.rect.x, c.rect.y, c.rect.width, c.rect.height);
                ASSERT_TRUE(got);
                EXPECT_TRUE(samePixels(
                    *got, cropOf(image, c.rect.x, c.rect.y, c.rect.width, c.rect.height)));
                // The total must not grow on the second pass, where every block comes from the
                // cache: for the first case 4 decoded and 0 hits, then still 4 decoded and 4 hits.
                EXPECT_EQ(reader->blocksDecoded(), c.blocks) << "pass " << pass;
                EXPECT_EQ(reader->cacheHits(), pass * c.blocks);
            }
        }
    }
    // The setting outlives the loop, so it is changed from the 8 that the last round left behind.
    setThreadCount(0);

    // A cache of two tiles keeps two; without one, every read decodes again.
    const std::string path = write(folder, image, tiles, TiffCompression::deflate);
    // 9216 bytes, the decoded size of one tile of 3 channels; the budget is compared with decoded
    // bytes, not with the size in the file.
    const std::size_t tileBytes = 64 * 48 * 3;
    for (std::size_t budget : {std::size_t(0), 2 * tileBytes}) {
        Expected<TiffReader> reader = TiffReader::open(path, {budget});
        ASSERT_TRUE(reader);
        for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(reader->read(0, 0, 200, 100));
        EXPECT_LE(reader->cachedBytes(), budget);
        EXPECT_EQ(reader->cachedBytes(), budget);
        // 200 x 100 touches 4 columns and 3 rows, 12 tiles. With no budget both passes decode them
        // all, 24 in total. With room for two, the second pass finds two tiles still held and
        // decodes the other 10, 22 in total.
        EXPECT_EQ(reader->blocksDecoded(), budget == 0 ? 2 * 12 : 12 + 10);
    }
}

// Files written here by libtiff directly, in layouts the writer does not make.
TIFF* openForWriting(const std::string& path, uint32_t width, uint32_t height, uint16_t samples,
                     uint16_t photometric) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // One strip holds all rows, or one per plane once a caller switches to separate planes, so
    // small images can be written with a single call for strip 0. Callers may override any tag set
    // here, but before the first pixels are written, and they must call TIFFClose, which completes
    // the file.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    return t;
}

// A strip too large to decode whole is read row by row, rows before it and
// after it as well.
TEST(TiffRegionRead, HugeStripsAreReadRowByRow) {
    const TempFolder folder;
    const Image image = patternImage(4000, 3000, 3, SampleType::u8);  // 36 MB in one strip
    const std::string path =
        write(folder, image, {"one strip", false, 0, 3000}, TiffCompression::deflate);
    Expected<TiffReader> reader = TiffReader::open(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->info().blockHeight, 3000);
    // The order matters: the second rectangle lies above the first in the same strip. Deflate data
    // can only be decoded forwards, so the reader has to start the strip again to reach row 5
    // after row 2599.
    for (const Rect& r :
         {Rect{3000, 2000, 800, 600}, Rect{10, 5, 100, 20}, Rect{0, 2999, 4000, 1}}) {
        Expected<Image> got = reader->read(r.x, r.y, r.width, r.height);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE(samePixels(*got, cropOf(image, r.x, r.y, r.width, r.height)));
    }

    // In planes, each plane's strip decoded on a handle of its own.
    const Image planar = patternImage(6000, 5800, 2, SampleType::u8);  // 34.8 MB a plane
    const std::string planes = folder.path("planes.tif");
    TIFF* t = openForWriting(planes, 6000, 5800, 2, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // The fastest deflate level, as nearly 70 MB is compressed here and the size of the file does
    // not matter.
    TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
    // Unassociated alpha leaves the first sample as stored; associated alpha would be divided out
    // and the comparison with the source would fail.
    const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    std::vector<unsigned char> row(6000);
    // Planes form the outer loop because each plane is one compressed strip, which has to be
    // written in row order from start to end.
    for (uint16_t plane = 0; plane < 2; ++plane)
        for (int y = 0; y < 5800; ++y) {
            // Picks one plane out of interleaved pairs: for plane 1, x = 3 is byte 7.
            for (int x = 0; x < 6000; ++x) row[std::size_t(x)] = planar.row(y)[2 * x + plane];
            ASSERT_GE(TIFFWriteScanline(t, row.data(), uint32_t(y), plane), 0);
        }
    TIFFClose(t);
    Expected<TiffReader> planeReader = TiffReader::open(planes);
    ASSERT_TRUE(planeReader);
    EXPECT_TRUE(planeReader->info().planar);
    for (const Rect& r : {Rect{5000, 4000, 1000, 30}, Rect{1, 2, 300, 40}}) {
        Expected<Image> got = planeReader->read(r.x, r.y, r.width, r.height);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE(samePixels(*got, cropOf(planar, r.x, r.y, r.width, r.height)));
    }
}

TEST(TiffRegionRead, AssociatedAlphaIsDividedOut) {
    const TempFolder folder;
    const std::string path = folder.path("associated.tif");
    TIFF* t = openForWriting(path, 2, 1, 4, PHOTOMETRIC_RGB);
    const uint16_t kind = EXTRASAMPLE_ASSOCALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    // Two RGBA pixels, one half covered and one with alpha 0 but colour left in it.
    unsigned char row[8] = {100, 50, 0, 128, 9, 9, 9, 0};
    ASSERT_EQ(TIFFWriteEncodedStrip(t, 0, row, 8), 8);
    TIFFClose(t);
    Expected<TiffReader> reader = TiffReader::open(path);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->info().associatedAlpha);
    Expected<Image> got = reader->read(0, 0, 2, 1);
    ASSERT_TRUE(got);
    // The quotient is rounded to nearest: 100 gives 199.2 and so 199, 50 gives 99.6 and so 100.
    // Alpha itself is unchanged. Where alpha is 0 there is nothing to divide by and the colour
    // becomes 0.
    const unsigned char expected[8] = {199, 100, 0, 128, 0, 0, 0, 0};  // 100 * 255 / 128
    EXPECT_EQ(std::vector<unsigned char>(got->row(0), got->row(0) + 8),
              std::vector<unsigned char>(expected, expected + 8));
}

TEST(TiffReaderErrors, RefusalsAndFailuresSayWhat) {
    const TempFolder folder;
    const std::string text = folder.path("text.tif");
    kv::test::writeFile(text, std::string("not a TIFF at all, just words"));
    const std::string palette = folder.path("palette.tif");
    {
        TIFF* t = openForWriting(palette, 4, 4, 1, PHOTOMETRIC_PALETTE);
        // A palette for 8-bit samples needs 2^8 = 256 entries per colour. The file is otherwise
        // complete, so only the palette is left as a reason to refuse it.
        std::vector<uint16_t> map(256, 0);
        TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
        unsigned char pixels[16] = {};
        TIFFWriteEncodedStrip(t, 0, pixels, 16);
        TIFFClose(t);
    }
    const std::string signedFile = folder.path("signed.tif");
    {
        TIFF* t = openForWriting(signedFile, 4, 4, 1, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT);
        unsigned char pixels[16] = {};
        TIFFWriteEncodedStrip(t, 0, pixels, 16);
        TIFFClose(t);
    }
    // A tiny image that claims tiles of 3 GB.
    const std::string hugeTiles = folder.path("huge-tiles.tif");
    {
        // 32768 * 32768 * 3 is 3221225472 bytes once decoded. Writing 16 raw bytes as tile 0
        // avoids building such a tile here, and the reader must refuse it in open(), before any
        // read asks for pixels.
        TIFF* t = openForWriting(hugeTiles, 16, 16, 3, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 32768u);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 32768u);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        unsigned char bytes[16] = {0x78, 0x9c};
        TIFFWriteRawTile(t, 0, bytes, sizeof bytes);
        TIFFClose(t);
    }
    struct Case {
        std::string path;
        ErrorCode code;
        // A fragment to look for, not the whole text; the path in front of it is checked
        // separately.
        const char* message;
    };
    const Case cases[] = {
        {folder.path("missing.tif"), ErrorCode::failed, "No such file or directory"},
        {folder.root(), ErrorCode::invalid, "not a regular file"},
        {text, ErrorCode::invalid, "Not a TIFF"},
        {palette, ErrorCode::invalid, "unsupported TIFF layout: palette colours"},
        {signedFile, ErrorCode::invalid, "unsupported TIFF layout: 8-bit signed samples"},
        {hugeTiles, ErrorCode::invalid, "unsupported TIFF layout: tiles of 32768 x 32768 pixels"},
    };
    for (const Case& c : cases) {
        Expected<TiffReader> reader = TiffReader::open(c.path);
        ASSERT_FALSE(reader) << c.path;
        EXPECT_EQ(reader.error().code, c.code) << reader.error().message;
        EXPECT_NE(reader.error().message.find(c.message), std::string::npos)
            << reader.error().message;
        // rfind with position 0 can match only at the very start, so this requires the message to
        // begin with the path.
        EXPECT_EQ(reader.error().message.rfind("cannot read '" + c.path + "': ", 0), 0u)
            << reader.error().message;
    }

    // Rectangles outside, and a tile whose data is damaged.
    const Image image = patternImage(256, 128, 3, SampleType::u8);
    const std::string good = write(folder, image, {"tiles", true, 64, 0}, TiffCompression::deflate);
    {
        TIFF* t = TIFFOpen(good.c_str(), "r");
        // Tiles of 64 x 48 make 4 columns here, so tile 5 is the second column of the second row:
        // x 64-127, y 48-95. libtiff tells where its data starts in the file.
        const uint64_t offset = TIFFGetStrileOffset(t, 5);
        TIFFClose(t);
        std::string bytes = kv::test::readFile(good);
        // Overwrites bytes in place and keeps the file's length, so the tags and the other tiles'
        // offsets still hold. The first two bytes of the tile stay, which puts the damage inside
        // its data.
        for (int i = 2; i < 40; ++i) bytes[std::size_t(offset) + std::size_t(i)] = char(0xa5 ^ i);
        kv::test::writeFile(good, bytes);
    }
    Expected<TiffReader> reader = TiffReader::open(good);
    ASSERT_TRUE(reader);
    // Each leaves by a single pixel: 200 + 57 = 257 columns, x = -1, and 120 + 9 = 129 rows.
    for (const Rect& r : {Rect{200, 0, 57, 10}, Rect{-1, 0, 5, 5}, Rect{0, 120, 5, 9}}) {
        Expected<Image> got = reader->read(r.x, r.y, r.width, r.height);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, ErrorCode::invalid);
        EXPECT_NE(got.error().message.find("leaves the image of 256 x 128"), std::string::npos)
            << got.error().message;
    }
    Expected<Image> empty = reader->read(0, 0, 0, 5);
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().message.find("is empty"), std::string::npos);
    // This rectangle is exactly tile 0, so damage elsewhere in the file must not matter to it.
    EXPECT_TRUE(reader->read(0, 0, 64, 48)) << "the tiles before the damaged one";
    Expected<Image> damaged = reader->read(60, 50, 10, 10);  // tiles 4 and 5
    ASSERT_FALSE(damaged);
    // Undecodable data is reported as failed, while a rectangle that cannot be served is invalid.
    // One bad tile fails the whole read, although tile 4 is intact.
    EXPECT_EQ(damaged.error().code, ErrorCode::failed);
    EXPECT_NE(damaged.error().message.find("cannot decode tile 5: "), std::string::npos)
        << damaged.error().message;
}

}  // namespace
}  // namespace kv::io::test
