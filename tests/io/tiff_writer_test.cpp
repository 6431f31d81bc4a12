/*
 * Checks a TIFF writer from the outside: makes pattern images, hands them over as bands,
 * callback-made rows or single tiles, then compares the resulting file's bytes or decoded pixels
 * with what went in. Each test follows one order of calls: create, write, fillRest where gaps are
 * meant to stay, finish, and only then read the file. Files land in a temporary folder that lives
 * for the test or case. The error tests watch the returned code and message, what a later finish
 * says, and whether a file is left once the writer is gone.
 */
#include "kvfilters/io/tiff_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "io/io_test_support.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/io/tiff_reader.h"

namespace kv::io::test {
namespace {

using kv::test::readFile;

// The pool's size for a scope.
class Threads {
  public:
    // Sets the size for the whole pool, not for this object, so two of these alive at once would
    // override each other.
    explicit Threads(int32_t count) { setThreadCount(count); }
    // Sets 0 rather than the size found at construction, so a nested scope would not give the
    // outer one its count back.
    ~Threads() { setThreadCount(0); }
};

// Writes image in bands of `band` rows, top to bottom.
Expected<void> writeInBands(TiffWriter& writer, const Image& image, int band) {
    // The last band is cut to what is left: 40 rows in bands of 7 give five full bands and one of
    // 5 rows. The first failed write ends the loop and skips finish, so the caller gets that error
    // and not a complaint about missing rows.
    for (int y = 0; y < image.height(); y += band) {
        const int rows = std::min(band, image.height() - y);
        if (Expected<void> put = writer.writeRows(y, rows, image.row(y), image.stride()); !put)
            return put;
    }
    return writer.finish();
}

// clang-format off
struct StripCase { int width, height, channels; SampleType type; TiffCompression compression; };
// The bytes in a row (width x channels x sample size) decide how many rows share a strip: 9000 in
// the first case against 1500 in the second. Keep both kinds when changing sizes, as well as the
// spread of sample types and compressions.
const StripCase kStripCases[] = {
    {3000, 40, 3, SampleType::u8,  TiffCompression::deflate},  // one row a strip
    {500,  90, 3, SampleType::u8,  TiffCompression::deflate},  // several rows a strip
    {700,  61, 4, SampleType::u16, TiffCompression::deflate},
    {333,  47, 4, SampleType::f32, TiffCompression::deflate},
    {2900, 33, 1, SampleType::u8,  TiffCompression::lzw},
    {640,  51, 2, SampleType::u16, TiffCompression::zstd},
    {257,  19, 3, SampleType::u8,  TiffCompression::none},
};
// clang-format on

// The row-by-row strips are libtiff's own sequential writer's bytes, on one
// thread and on several: the command line's TIFF files stay as they were.
TEST(TiffWriterBytes, StripsRowByRowAreLibtiffsScanlineWritersBytes) {
    for (const StripCase& c : kStripCases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                     std::to_string(c.channels) + " " + tiffCompressionEntry(c.compression).name);
        const TempFolder folder;
        const Image image = patternImage(c.width, c.height, c.channels, c.type);
        const std::string reference = folder.path("reference.tif");
        // Written once per case, outside the thread loop, so every thread count is held against
        // the same reference bytes.
        ASSERT_TRUE(writeWithScanlines(reference, image, tiffCompressionEntry(c.compression).code));
        for (int32_t threads : {1, 4}) {
            // Declared before the writer and so destroyed after it: the pool keeps its size for as
            // long as the writer lives.
            const Threads pool(threads);
            TiffWriteOptions options;
            options.compression = c.compression;
            options.tiled = false;
            options.rowByRow = true;
            const std::string ours = folder.path("ours.tif");
            Expected<TiffWriter> writer =
                TiffWriter::create(ours, {c.width, c.height, c.channels, c.type}, options);
            ASSERT_TRUE(writer) << writer.error().message;
            // Seven rows do not line up with strips of several rows, so strips also have to be put
            // together from two bands. The call includes finish, which has to come before the file
            // is read below.
            ASSERT_TRUE(writeInBands(*writer, image, 7));
            EXPECT_EQ(readFile(ours), readFile(reference)) << threads << " threads";
        }
    }
}

// However the caller hands over the pixels (bands, rows it makes, tiles in
// any order), a file's bytes are the same at every thread count.
TEST(TiffWriterBytes, SameFileAtEveryThreadCount) {
    // With 128 x 64 tiles this gives 8 columns and 11 rows of tiles, the last column 104 pixels
    // wide and the last row 60 high, so edge tiles are part of every tiled way. As strips of 5
    // rows it gives 140 blocks.
    const Image image = patternImage(1000, 700, 4, SampleType::u16);
    const TempFolder folder;
    struct Way {
        const char* name;
        bool tiled;
        TiffCompression compression;
        int how;  // 0 bands, 1 rows made, 2 tiles from the bottom right
    };
    const Way ways[] = {{"tiled bands", true, TiffCompression::deflate, 0},
                        {"tiled rows made", true, TiffCompression::zstd, 1},
                        {"tiles backwards", true, TiffCompression::lzw, 2},
                        {"strips", false, TiffCompression::deflate, 0},
                        {"strips rows made", false, TiffCompression::zstd, 1}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // Empty means no file has been read yet. The first pass, on one thread, fills it and the
        // later counts are compared with it.
        std::string first;
        for (int32_t threads : {1, 2, 7, 15}) {
            const Threads pool(threads);
            TiffWriteOptions options;
            options.compression = way.compression;
            options.tiled = way.tiled;
            options.tileWidth = 128;
            options.tileHeight = 64;
            options.rowsPerStrip = 5;
            const std::string path = folder.path("out.tif");
            Expected<TiffWriter> writer =
                TiffWriter::create(path, {1000, 700, 4, SampleType::u16}, options);
            ASSERT_TRUE(writer) << writer.error().message;
            if (way.how == 0) {
                // Bands of 100 rows end inside rows of tiles 64 high, so a row of tiles is
                // completed by a later call. For strips of 5 rows each band is exactly 20 strips.
                ASSERT_TRUE(writeInBands(*writer, image, 100));
            } else if (way.how == 1) {
                // The callback fills one row and returns true to say it was made. It only reads
                // the image and writes the row it is given, so its result does not depend on the
                // order or the thread in which rows are asked for.
                ASSERT_TRUE(writer->writeRows(0, 700, [&](int y, unsigned char* row) {
                    std::memcpy(row, image.row(y), image.rowBytes());
                    return true;
                }));
                ASSERT_TRUE(writer->finish());
            } else {
                // Starts at the last corner, (896, 640), and ends at (0, 0), so the tile that
                // comes first in the image arrives last.
                for (int y = 640; y >= 0; y -= 64)
                    for (int x = 896; x >= 0; x -= 128) {
                        // Tiles at the right and bottom edge are handed over clipped: the one at
                        // (896, 640) is 104 x 60 pixels.
                        const Image tile =
                            cropOf(image, x, y, std::min(128, 1000 - x), std::min(64, 700 - y));
                        ASSERT_TRUE(writer->writeTile(x, y, tile));
                    }
                ASSERT_TRUE(writer->finish());
            }
            const std::string bytes = readFile(path);
            if (first.empty())
                first = bytes;
            else
                EXPECT_EQ(bytes, first) << threads << " threads";
            // Equal bytes alone would also hold for a file that is wrong in the same way at each
            // thread count, so the pixels are checked against the source too.
            EXPECT_TRUE(samePixels(readWhole(path), image));
        }
    }
}

// Bands in any order, of any height, partly filling rows of tiles, and
// tiles with and without their part outside the image, all read back.
TEST(TiffWriterOrder, BandsAndTilesInAnyOrderReadBack) {
    // Tiles of 64 x 48 give 5 columns and 6 rows here, the last column 44 pixels wide and the last
    // row 10 high.
    const Image image = patternImage(300, 250, 3, SampleType::u8);
    const TempFolder folder;
    TiffWriteOptions options;
    options.tileWidth = 64;
    options.tileHeight = 48;
    {
        const std::string path = folder.path("bands.tif");
        Expected<TiffWriter> writer =
            TiffWriter::create(path, {300, 250, 3, SampleType::u8}, options);
        ASSERT_TRUE(writer);
        // Bottom up, cut across rows of tiles.
        const int cuts[] = {250, 201, 200, 150, 97, 96, 30, 0};
        // Each neighbouring pair is one band, from the lower value up to but not including the
        // higher: the first is y = 201 with 49 rows. The values must fall strictly and run from
        // the height to 0, or rows would be missing at finish.
        for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
            const int y = cuts[i + 1], rows = cuts[i] - cuts[i + 1];
            ASSERT_TRUE(writer->writeRows(y, rows, image.row(y), image.stride()));
        }
        ASSERT_TRUE(writer->finish());
        EXPECT_TRUE(samePixels(readWhole(path), image));
    }
    {
        const std::string path = folder.path("tiles.tif");
        Expected<TiffWriter> writer =
            TiffWriter::create(path, {300, 250, 3, SampleType::u8}, options);
        ASSERT_TRUE(writer);
        std::vector<std::pair<int, int>> corners;
        for (int y = 0; y < 250; y += 48)
            for (int x = 0; x < 300; x += 64) corners.emplace_back(x, y);
        // The fixed seed keeps the order the same from run to run with a given standard library,
        // so a failure can be repeated.
        std::shuffle(corners.begin(), corners.end(), std::mt19937(7));
        for (auto [x, y] : corners) {
            // Edge tiles alternately clipped and whole (their outside ignored).
            const bool whole = (x + y) % 2 == 0 && (x + 64 > 300 || y + 48 > 250);
            Image tile = whole ? patternImage(64, 48, 3, SampleType::u8)
                               : cropOf(image, x, y, std::min(64, 300 - x), std::min(48, 250 - y));
            if (whole) {
                // Only the part inside the image is replaced; the rest of the tile keeps its own
                // pattern. At (256, 0) that is 44 columns of the image and 20 columns the writer
                // has to drop.
                const Image inside =
                    cropOf(image, x, y, std::min(64, 300 - x), std::min(48, 250 - y));
                // Copied row by row because the two images differ in width, so their rows need not
                // be the same distance apart.
                for (int r = 0; r < inside.height(); ++r)
                    std::memcpy(tile.row(r), inside.row(r), inside.rowBytes());
            }
            ASSERT_TRUE(writer->writeTile(x, y, tile)) << x << "," << y;
        }
        ASSERT_TRUE(writer->finish());
        EXPECT_TRUE(samePixels(readWhole(path), image));
    }
}

// The rows written are chosen to leave blocks in different states. Rows 40 to 49 partly fill one
// row of tiles, or two strips of 16 rows; rows 64 to 95 fill one row of tiles, or two strips,
// completely; other blocks get nothing at all.
TEST(TiffWriterOrder, FillRestGivesZerosWhereNothingWasWritten) {
    const Image image = patternImage(200, 130, 4, SampleType::u8);
    const TempFolder folder;
    for (bool tiled : {true, false}) {
        SCOPED_TRACE(tiled ? "tiles" : "strips");
        TiffWriteOptions options;
        options.tiled = tiled;
        options.tileWidth = options.tileHeight = 32;
        options.rowsPerStrip = 16;
        const std::string path = folder.path("sparse.tif");
        Expected<TiffWriter> writer =
            TiffWriter::create(path, {200, 130, 4, SampleType::u8}, options);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->writeRows(40, 10, image.row(40), image.stride()));  // part of a row
        ASSERT_TRUE(writer->writeRows(64, 32, image.row(64), image.stride()));  // whole rows
        if (tiled) {
            // The last row of tiles starts at 128 and has only 2 rows inside the image, so the
            // tile is clipped to 32 x 2.
            ASSERT_TRUE(writer->writeTile(160, 128, cropOf(image, 160, 128, 32, 2)));
        }
        // Has to come before finish, which refuses a file with rows or tiles still missing.
        ASSERT_TRUE(writer->fillRest());
        ASSERT_TRUE(writer->finish());
        // Rows that are not copied below are compared just as they were made, so the test counts
        // on a new image being all zero.
        Expected<Image> expected = Image::make(200, 130, 4, SampleType::u8);
        auto copyRows = [&](int y, int rows) {
            for (int r = y; r < y + rows; ++r)
                std::memcpy(expected->row(r), image.row(r), image.rowBytes());
        };
        copyRows(40, 10);
        copyRows(64, 32);
        if (tiled)
            for (int r = 128; r < 130; ++r)
                std::memcpy(expected->row(r) + 160 * 4, image.row(r) + 160 * 4, 32 * 4);
        EXPECT_TRUE(samePixels(readWhole(path), *expected));
    }
}

// Every refusal names what is wrong and changes nothing: the writer goes on.
TEST(TiffWriterErrors, RefusedCallsSayWhyAndLeaveTheWriterUsable) {
    const Image image = patternImage(100, 80, 3, SampleType::u8);
    const TempFolder folder;
    TiffWriteOptions options;
    options.tileWidth = options.tileHeight = 32;
    const std::string path = folder.path("out.tif");
    Expected<TiffWriter> writer = TiffWriter::create(path, {100, 80, 3, SampleType::u8}, options);
    ASSERT_TRUE(writer);
    // Fills only the top 10 of the first 32 rows of tiles, leaving that row of tiles open for the
    // clashes below and for the message at the end.
    ASSERT_TRUE(writer->writeRows(0, 10, image.row(0), image.stride()));
    ASSERT_TRUE(writer->writeTile(32, 32, cropOf(image, 32, 32, 32, 32)));
    struct Refusal {
        const char* expected;
        Expected<void> outcome;
    };
    const Image grey = patternImage(32, 32, 1, SampleType::u8);
    // The calls run here, in the order listed, while the array is being built; the loop below only
    // looks at the outcomes. Rows 40 to 49 clash with the tile at (32, 32), and the tile at (0, 0)
    // with rows 0 to 9. The call for row 75 passes row 70's pixels, so that ten real rows lie
    // behind the pointer. At (96, 64) only 4 x 16 pixels are inside the image, so 16 x 16 is
    // neither the clipped nor the whole size.
    const Refusal refusals[] = {
        {"rows 5 to 14 were written before",
         writer->writeRows(5, 10, image.row(5), image.stride())},
        {"rows 40 to 49 were written before",
         writer->writeRows(40, 10, image.row(40), image.stride())},
        {"rows 75 to 84 are not rows of an image 80 rows high",
         writer->writeRows(75, 10, image.row(70), image.stride())},
        {"(16, 32) is not the corner of a tile", writer->writeTile(16, 32, grey)},
        {"the tile at (32, 32) was written before",
         writer->writeTile(32, 32, cropOf(image, 32, 32, 32, 32))},
        {"the tile at (0, 0) was written before",
         writer->writeTile(0, 0, cropOf(image, 0, 0, 32, 32))},
        {"a tile of 16 x 16 pixels does not fit the tile at (96, 64)",
         writer->writeTile(96, 64, cropOf(image, 0, 0, 16, 16))},
        {"a tile of 32 x 32 pixels does not fit the tile at (0, 64)",
         writer->writeTile(0, 64, grey)},
    };
    for (const Refusal& r : refusals) {
        ASSERT_FALSE(r.outcome) << r.expected;
        EXPECT_EQ(r.outcome.error().code, ErrorCode::invalid);
        EXPECT_NE(r.outcome.error().message.find(r.expected), std::string::npos)
            << r.outcome.error().message;
    }
    // What is missing is named at the end.
    Expected<void> early = writer->finish();
    ASSERT_FALSE(early);
    // Row 10 is still missing although rows 5 to 14 were offered, so a refused band leaves none of
    // its rows behind. Only the first gap is named, up to the end of its row of tiles at 31.
    EXPECT_EQ(early.error().message, "rows 10 to 31 were not written");
    Expected<void> again = writer->finish();
    ASSERT_FALSE(again);
    // A failed finish can be called again and gives the same answer.
    EXPECT_EQ(again.error().message, early.error().message);
}

TEST(TiffWriterErrors, MissingTilesAndBadShapesAreNamed) {
    const TempFolder folder;
    {
        TiffWriteOptions options;
        options.tileWidth = options.tileHeight = 16;
        Expected<TiffWriter> writer =
            TiffWriter::create(folder.path("a.tif"), {40, 20, 1, SampleType::u8}, options);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->writeTile(0, 0, patternImage(16, 16, 1, SampleType::u8)));
        Expected<void> done = writer->finish();
        ASSERT_FALSE(done);
        // The image has 3 x 2 tiles and only the first was given; the next one along the top row
        // is named, not all five.
        EXPECT_EQ(done.error().message, "the tile at (16, 0) was not written");
    }
    // Checked after the block, once the writer has been destroyed as well as refused by finish.
    EXPECT_FALSE(kv::test::fileExists(folder.path("a.tif"))) << "an unfinished file stays";
    struct Shape {
        TiffShape shape;
        int tile;
        int rowsPerStrip;
        const char* expected;
    };
    const Shape shapes[] = {
        {{0, 10, 3, SampleType::u8}, 16, 0, "image of 0 x 10 pixels is empty"},
        {{10, 10, 5, SampleType::u8}, 16, 0, "a TIFF image has 1 to 4 channels, not 5"},
        {{10, 10, 3, SampleType::u8},
         100,
         0,
         "tiles of 100 x 100 pixels: each side must be a multiple of 16 from 16 to 65536"},
        {{10, 10, 3, SampleType::u8},
         0,
         11,
         "rows per strip: expected 0 (the default) to 10, not 11"},
    };
    for (const Shape& s : shapes) {
        TiffWriteOptions options;
        // A tile side of 0 in the table selects strips, which is how the last shape gets to the
        // check of its rows per strip: 11 for an image 10 rows high.
        options.tiled = s.tile > 0;
        options.tileWidth = options.tileHeight = s.tile;
        options.rowsPerStrip = s.rowsPerStrip;
        Expected<TiffWriter> writer = TiffWriter::create(folder.path("b.tif"), s.shape, options);
        ASSERT_FALSE(writer) << s.expected;
        EXPECT_EQ(writer.error().code, ErrorCode::invalid);
        EXPECT_EQ(writer.error().message, s.expected);
    }
    // Holds only if a bad shape is refused before a file is made, and if nothing of a.tif was left
    // behind.
    EXPECT_TRUE(folder.entries().empty());
    // The shape is valid here and the folder is missing, so the code is failed, not invalid, and
    // the message carries the system's own text.
    Expected<TiffWriter> nowhere =
        TiffWriter::create(folder.path("no/such/c.tif"), {10, 10, 3, SampleType::u8}, {});
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().code, ErrorCode::failed);
    EXPECT_NE(nowhere.error().message.find("No such file or directory"), std::string::npos);
}

// A source that cannot make a row stops the writer, in tiles and in strips,
// whether the row is made on the pool or for a strip only partly given.
TEST(TiffWriterErrors, ARowTheSourceCannotMakeStopsTheWriter) {
    const TempFolder folder;
    struct Case {
        bool tiled;
        int first, count, bad;
    };
    // Row 37 lies in a block that gets all its rows. In the last case rows 3 to 12 cover parts of
    // the strips 0 to 7 and 8 to 15, and row 4 falls in the first of them.
    const Case cases[] = {{true, 0, 100, 37}, {false, 0, 100, 37}, {false, 3, 10, 4}};
    for (const Case& c : cases) {
        TiffWriteOptions options;
        options.tiled = c.tiled;
        options.tileWidth = options.tileHeight = 16;
        options.rowsPerStrip = 8;
        Expected<TiffWriter> writer =
            TiffWriter::create(folder.path("out.tif"), {40, 100, 3, SampleType::u8}, options);
        ASSERT_TRUE(writer);
        Expected<void> put = writer->writeRows(c.first, c.count, [&](int y, unsigned char* row) {
            // A row is 40 pixels of 3 bytes, 120 in all; the buffer is filled even for the row
            // that is then reported as not made.
            std::memset(row, y, 120);
            return y != c.bad;
        });
        ASSERT_FALSE(put);
        EXPECT_EQ(put.error().code, ErrorCode::failed);
        EXPECT_EQ(put.error().message, "cannot make row " + std::to_string(c.bad));
        // Unlike a refused call, this failure stays with the writer: finish repeats it instead of
        // naming the rows that are missing.
        EXPECT_EQ(writer->finish().error().message, put.error().message);
    }
}

TEST(TiffWriterErrors, CancelledProgressStopsAndLeavesNoFile) {
    const Image image = patternImage(256, 256, 3, SampleType::u8);
    const TempFolder folder;
    TiffWriteOptions options;
    options.tileWidth = options.tileHeight = 32;
    // Changed by the callback through a reference, so it is declared outside the writer's block.
    // It is a plain integer, which relies on the callback being called one at a time.
    int64_t seen = 0;
    options.progress = [&](int64_t written, int64_t total) {
        // 256 / 32 = 8 tiles each way, 64 blocks in all. The count must rise by exactly one from
        // call to call.
        EXPECT_EQ(total, 64);
        EXPECT_EQ(written, seen + 1);
        seen = written;
        return written < 20;
    };
    const std::string path = folder.path("out.tif");
    {
        Expected<TiffWriter> writer =
            TiffWriter::create(path, {256, 256, 3, SampleType::u8}, options);
        ASSERT_TRUE(writer);
        Expected<void> put = writer->writeRows(0, 256, image.row(0), image.stride());
        ASSERT_FALSE(put);
        EXPECT_EQ(put.error().code, ErrorCode::cancelled);
        // The callback returned false at 20 and was not called again, or this would be higher. The
        // cancellation already shows in writeRows, before finish is asked.
        EXPECT_EQ(seen, 20);
        Expected<void> done = writer->finish();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().code, ErrorCode::cancelled);
    }
    EXPECT_FALSE(kv::test::fileExists(path));
}

// Tiles handed over one at a time wait for the pool in copies, and encoded
// tiles wait for their turn: both within the budget, at any thread count
// that leaves one block per thread inside it.
TEST(TiffWriterMemory, PendingTilesStayWithinTheBudget) {
    const TempFolder folder;
    // Tile sides are left at their default, which the corners below and the count of 32 blocks
    // take to be 256. A tile is then 196608 bytes and the image 6 MiB, more than either budget, so
    // the writer cannot simply hold everything.
    const Image image = patternImage(2048, 1024, 3, SampleType::u8);
    for (int32_t threads : {1, 2}) {
        const Threads pool(threads);
        for (std::size_t budget : {std::size_t(1) << 20, std::size_t(3) << 20}) {
            TiffWriteOptions options;
            options.pendingBytes = budget;
            const std::string path = folder.path("out.tif");
            Expected<TiffWriter> writer =
                TiffWriter::create(path, {2048, 1024, 3, SampleType::u8}, options);
            ASSERT_TRUE(writer);
            for (int y = 0; y < 1024; y += 256)
                for (int x = 0; x < 2048; x += 256)
                    ASSERT_TRUE(writer->writeTile(x, y, cropOf(image, x, y, 256, 256)));
            ASSERT_TRUE(writer->finish());
            EXPECT_LE(writer->peakPendingBytes(), budget) << threads << " threads";
            // A quarter of the budget is more than one raw tile at 1 MiB and exactly four at 3
            // MiB, so a writer that never queued work would fail here.
            EXPECT_GE(writer->peakPendingBytes(), budget / 4) << "the budget lets work pile up";
            EXPECT_EQ(writer->blocksWritten(), 32);
            EXPECT_TRUE(samePixels(readWhole(path), image));
        }
    }
}

TEST(TiffWriterBigTiff, ChosenBeyondFourGigabytesOrByRequest) {
    const TempFolder folder;
    auto header = [](const std::string& path) { return readFile(path).substr(0, 4); };
    // The length is given because the text ends in a zero byte, which the constructor without a
    // length would drop. After the byte order mark, '*' is 42 for classic TIFF and '+' is 43 for
    // BigTIFF.
    const std::string classic("II*\0", 4), big("II+\0", 4);
    {
        TiffWriteOptions options;
        // The image has only 3600 bytes of pixels, so the request alone can be the reason for the
        // format.
        options.bigTiff = true;
        const Image image = patternImage(40, 30, 3, SampleType::u8);
        const std::string path = folder.path("asked.tif");
        Expected<TiffWriter> writer =
            TiffWriter::create(path, {40, 30, 3, SampleType::u8}, options);
        ASSERT_TRUE(writer);
        EXPECT_TRUE(writer->bigTiff());
        ASSERT_TRUE(writeInBands(*writer, image, 30));
        EXPECT_EQ(header(path), big);
        EXPECT_TRUE(samePixels(readWhole(path), image));
    }
    // Just within 4 GiB at deflate's worst case, and just beyond.
    TiffWriteOptions deflate;
    // The pixels take 4,104,000,000 bytes, which leaves about 191 million below 4 GiB for the
    // worst case to add. At a height of 40000 the pixels alone, 4,320,000,000 bytes, are past the
    // limit.
    EXPECT_LT(tiffWorstCaseBytes({36000, 38000, 3, SampleType::u8}, deflate), uint64_t(1) << 32);
    EXPECT_GT(tiffWorstCaseBytes({36000, 40000, 3, SampleType::u8}, deflate), uint64_t(1) << 32);
    TiffWriteOptions none;
    none.compression = TiffCompression::none;
    // Even without compression the bound must be more than the pixels, since the file also has a
    // header and a directory. The ull suffix makes the product 64 bits wide; 4,304,000,000 would
    // overflow an int.
    EXPECT_GT(tiffWorstCaseBytes({40000, 26900, 4, SampleType::u8}, none), 40000ull * 26900 * 4);
}

// 4.3 GB of pixels, nearly all never written: the file is a BigTIFF of a few
// megabytes that reads back, here and where it was written.
TEST(TiffWriterBigTiff, SparseImageBeyondFourGigabytesOfPixels) {
    const TempFolder folder;
    const TiffShape shape{40000, 36000, 3, SampleType::u8};
    const Image band = patternImage(40000, 300, 3, SampleType::u8);
    const std::string path = folder.path("huge.tif");
    {
        Expected<TiffWriter> writer = TiffWriter::create(path, shape, {});
        ASSERT_TRUE(writer) << writer.error().message;
        // Asked before any pixel is written: the format is settled from the shape and options, not
        // from how small the file turns out.
        EXPECT_TRUE(writer->bigTiff());
        ASSERT_TRUE(writer->writeRows(0, 300, band.row(0), band.stride()));
        // The same pixels as at the top, now in the last 300 rows. Neither band ends on a row of
        // tiles inside the image, so fillRest has partly filled tiles to complete as well as
        // untouched ones.
        ASSERT_TRUE(writer->writeRows(35700, 300, band.row(0), band.stride()));
        ASSERT_TRUE(writer->fillRest());
        ASSERT_TRUE(writer->finish());
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The limit is 209,715,200 bytes, far above the 72 MB of raw pixels in the two bands but far
    // below the whole image, so zeros stored raw would fail.
    EXPECT_LT(info.st_size, 200 << 20);
    Expected<TiffReader> reader = TiffReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_TRUE(reader->info().bigTiff);
    EXPECT_EQ(reader->info().width, 40000);
    EXPECT_EQ(reader->info().height, 36000);
    // The first place reaches the right edge (39000 + 1000), the second starts off a tile corner
    // and reaches the bottom, and the third lies where nothing was written.
    const struct { int x, y; } places[] = {{39000, 0}, {12345, 35700}, {20000, 18000}};
    for (auto [x, y] : places) {
        Expected<Image> got = reader->read(x, y, 1000, 300);
        ASSERT_TRUE(got) << got.error().message;
        if (y == 18000) {
            Expected<Image> zeros = Image::make(1000, 300, 3, SampleType::u8);
            EXPECT_TRUE(samePixels(*got, *zeros));
        } else {
            // Both bands hold the same pixels, so the crop starts at row 0 for either place.
            EXPECT_TRUE(samePixels(*got, cropOf(band, x, 0, 1000, 300)));
        }
    }
}

}  // namespace
}  // namespace kv::io::test
