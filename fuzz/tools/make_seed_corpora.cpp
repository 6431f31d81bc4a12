// Writes the seed corpora of the command line's readers and of the settings
// targets with the system's own writers: small images of every pixel size,
// with and without alpha, profile, EXIF (turned), XMP and panorama tags, in
// TIFF, PNG, JPEG and PSD (flat and layered); TIFF layouts our writer never
// makes, written with libtiff; settings files and correction settings files
// as the store and the Save button write them. Build against a normal build
// and run once from the top folder:
//   c++ -std=c++20 -Isrc -Iapps -Itests fuzz/tools/make_seed_corpora.cpp build/libkvfilters_cli.a \
//       build/libkvfilters.a $(pkg-config --libs exiv2 libtiff-4 libpng libjpeg zlib cminpack) \
//       -o /tmp/make_seed_corpora && /tmp/make_seed_corpora fuzz/corpus
#include <sys/stat.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <string>
#include <vector>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/host/prefs_store.h"
#include "kvfilters/io/image_io.h"
#include "kvfilters/io/metadata.h"
#include "support/icc_fixture.h"

namespace {

using kv::cli::LoadedImage;

// Shared by the functions below, which add one for each checked step that fails and then carry on,
// so that one bad file does not stop the rest. main returns it, so 0 is success.
int failures = 0;

// Ends the program when the pixels cannot be allocated, so callers use the returned image without
// a check.
LoadedImage pattern(int32_t width, int32_t height, int32_t bits) {
    LoadedImage image;
    if (kv::cli::allocatePixels(&image, width, height, bits) != 0) std::exit(1);
    const std::size_t bytes = static_cast<std::size_t>(image.record.dataSize);
    // i * 37 alone repeats every 256 bytes. The second term breaks that: byte 0 is 0, but byte 256
    // is 176 (16 * 11).
    for (std::size_t i = 0; i < bytes; ++i)
        image.pixels()[i] = static_cast<unsigned char>(i * 37 + (i >> 4) * 11);
    // Samples of 96 and 128 bits are floats, and the byte pattern would give them wild values or
    // NaN. They are overwritten with 0 to 1 in steps of 1/16; a cycle of 17 shares no factor with
    // 3 or 4 channels, so each channel meets every step.
    if (bits == 96 || bits == 128) {
        float* f = reinterpret_cast<float*>(image.pixels());
        for (std::size_t i = 0; i < bytes / 4; ++i) f[i] = static_cast<float>((i % 17) / 16.0);
    }
    return image;
}

// The integer types of the assigned values choose the EXIF types: uint16_t is stored as a short
// and uint32_t as a long. Keep them when changing a value.
std::vector<unsigned char> exifBlock(uint16_t orientation) {
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "KV Seed";
    exif["Exif.Image.Orientation"] = orientation;
    exif["Exif.Photo.PixelXDimension"] = uint32_t(7);
    exif["Exif.Photo.FocalLength"] = Exiv2::URational(35, 1);
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    return {blob.begin(), blob.end()};
}

void write(const std::string& path, const LoadedImage& image, const kv::cli::FileMetadata* meta) {
    failures += kv::cli::writeImage(path.c_str(), &image.record, meta) != 0;
}

void images(const std::string& top) {
    // Both arrays are indexed by f, and the skip test below knows JPEG as 2 and PSD as 3.
    // Reordering the formats means changing all three places.
    const char* formats[] = {"tiff", "png", "jpeg", "image_psd"};
    const char* extensions[] = {".tif", ".png", ".jpg", ".psd"};
    const std::vector<unsigned char> icc = kv::test::makeIccProfile();
    kv::cli::FileMetadata tagged;
    // Orientation 6 asks a viewer to turn the picture 90 degrees clockwise, so the 7 x 5 pixels
    // are shown as 5 x 7.
    tagged.exif = exifBlock(6);
    kv::cli::tagEquirectangular(&tagged, kv::cli::equirectangularArea(7, 5, 360.0));
    for (int f = 0; f < 4; ++f) {
        const std::string folder = top + "/read_" + formats[f];
        ::mkdir(folder.c_str(), 0755);
        for (int32_t bits : {24, 32, 48, 64, 96, 128}) {
            const bool alpha = bits == 32 || bits == 64 || bits == 128;
            // JPEG gets no alpha sizes, which leaves 24, 48 and 96; PSD gets no float sizes, which
            // leaves 24 to 64. TIFF and PNG get all six.
            if ((f == 2 && alpha) || (f == 3 && bits >= 96)) continue;
            LoadedImage image = pattern(7, 5, bits);
            const std::string name = folder + "/" + std::to_string(bits);
            write(name + extensions[f], image, nullptr);
            if (bits == 24 || bits == 64) {
                // The profile is attached only after the plain file is written, so that the plain
                // file goes out without it.
                image.setIccProfile(icc.data(), icc.size());
                write(name + "-tagged" + extensions[f], image, &tagged);
            }
        }
    }
    // This setting outlasts the call, so it is switched on only after the flat files are done and
    // off again before returning.
    kv::cli::setLayeredPsd(true);
    LoadedImage layered = pattern(6, 4, 32);
    write(top + "/read_image_psd/layered32.psd", layered, nullptr);
    LoadedImage layered16 = pattern(5, 3, 48);
    write(top + "/read_image_psd/layered48.psd", layered16, &tagged);
    kv::cli::setLayeredPsd(false);
}

// TIFF layouts of libtiff's own: palette, grey, tiles, planes, other codes.
void tiffLayouts(const std::string& folder) {
    struct Layout {
        const char* name;
        uint16_t photometric, samples, bits, compression, planar;
        bool tiled;
    };
    const Layout layouts[] = {
        {"palette8-lzw", PHOTOMETRIC_PALETTE, 1, 8, COMPRESSION_LZW, PLANARCONFIG_CONTIG, false},
        {"palette4", PHOTOMETRIC_PALETTE, 1, 4, COMPRESSION_NONE, PLANARCONFIG_CONTIG, false},
        {"grey1-packbits", PHOTOMETRIC_MINISWHITE, 1, 1, COMPRESSION_PACKBITS, PLANARCONFIG_CONTIG,
         false},
        {"grey16", PHOTOMETRIC_MINISBLACK, 1, 16, COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_CONTIG,
         false},
        {"rgba-tiled-planar", PHOTOMETRIC_RGB, 4, 8, COMPRESSION_NONE, PLANARCONFIG_SEPARATE, true},
        {"rgb16-tiled", PHOTOMETRIC_RGB, 3, 16, COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_CONTIG,
         true},
        {"rgb-planar-lzw", PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, PLANARCONFIG_SEPARATE, false},
        {"cmyk", PHOTOMETRIC_SEPARATED, 4, 8, COMPRESSION_NONE, PLANARCONFIG_CONTIG, false},
        {"ycbcr-jpeg", PHOTOMETRIC_YCBCR, 3, 8, COMPRESSION_JPEG, PLANARCONFIG_CONTIG, false},
    };
    for (const Layout& l : layouts) {
        const std::string path = folder + "/" + l.name + ".tif";
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        if (!tif) {
            ++failures;
            continue;
        }
        // Not multiples of 16 or 5, so the layouts end in partial pieces: 2 x 2 tiles that reach
        // past the right and bottom edges, or four strips of which the last has 3 rows.
        const uint32_t width = 20, height = 18;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
        // Must come before the JPEG colour mode below: libtiff knows that tag only once the JPEG
        // codec has been chosen.
        TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar);
        if (l.photometric == PHOTOMETRIC_YCBCR) {
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
            // Lets the loop below hand over plain RGB rows, 3 bytes per pixel; libtiff converts
            // them to YCbCr and subsamples the chroma itself.
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        } else {
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
        }
        // CMYK also has 4 samples, but all of them are inks, hence the test of the photometric
        // too.
        if (l.samples == 4 && l.photometric == PHOTOMETRIC_RGB) {
            const uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        // libtiff takes 2 ^ bits entries from each array, so the bits per sample must be set
        // already: 256 are used for palette8 and the first 16 for palette4. The factor 257
        // stretches 8 bits to 16, 255 becoming 65535.
        if (l.photometric == PHOTOMETRIC_PALETTE) {
            static uint16_t r[256], g[256], b[256];
            for (int i = 0; i < 256; ++i) {
                r[i] = static_cast<uint16_t>(i * 257);
                g[i] = static_cast<uint16_t>((255 - i) * 257);
                b[i] = static_cast<uint16_t>((i * 7 % 256) * 257);
            }
            TIFFSetField(tif, TIFFTAG_COLORMAP, r, g, b);
        }
        // With separate planes each sample has its own plane, and a row of a plane holds one
        // sample per pixel.
        const uint32_t planes = l.planar == PLANARCONFIG_SEPARATE ? l.samples : 1;
        const uint32_t perPixel = planes == 1 ? l.samples : 1;
        // Rounded up to whole bytes: 20 pixels of 1 bit take 3 bytes, 20 of 4 bits take 10.
        const std::size_t rowBytes = (std::size_t(width) * perPixel * l.bits + 7) / 8;
        if (l.tiled) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
            std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(tif)));
            for (std::size_t i = 0; i < tile.size(); ++i)
                tile[i] = static_cast<unsigned char>(i * 13);
            // Edge tiles are written whole, although the one at x = 16 has only 4 columns inside
            // the image. The planar file takes 4 planes of 4 tiles, 16 writes.
            for (uint32_t p = 0; p < planes; ++p)
                for (uint32_t y = 0; y < height; y += 16)
                    for (uint32_t x = 0; x < width; x += 16)
                        TIFFWriteTile(tif, tile.data(), x, y, 0, static_cast<uint16_t>(p));
        } else {
            // JPEG strips must be a multiple of 16 rows here, 8 rows per block times the default
            // vertical chroma subsampling of 2.
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.compression == COMPRESSION_JPEG ? 16 : 5);
            std::vector<unsigned char> row(rowBytes);
            // Rows go in order within each plane, because libtiff cannot write the lines of a
            // compressed strip at random.
            for (uint32_t p = 0; p < planes; ++p)
                for (uint32_t y = 0; y < height; ++y) {
                    for (std::size_t i = 0; i < row.size(); ++i)
                        row[i] = static_cast<unsigned char>(i * 5 + y * 9 + p);
                    TIFFWriteScanline(tif, row.data(), y, static_cast<uint16_t>(p));
                }
        }
        // Closing flushes the last strip and writes the directory, without which the file cannot
        // be read.
        TIFFClose(tif);
    }
}

void settings(const std::string& top) {
    const std::string prefsFolder = top + "/read_prefs";
    const std::string correctFolder = top + "/read_correct_settings";
    ::mkdir(prefsFolder.c_str(), 0755);
    ::mkdir(correctFolder.c_str(), 0755);
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char home[] = "/tmp/make_seed_corpora.XXXXXX";
    if (!::mkdtemp(home)) std::exit(1);
    ::setenv("XDG_CONFIG_HOME", home, 1);
    // Asked for only after XDG_CONFIG_HOME points to the temporary folder, so that the seeds are
    // not made from the user's own settings.
    std::string path;
    kv::prefsPath(&path);
    // Copies the settings file as it stands at the moment of the call, so the place of each call
    // among the writes decides what the seed holds.
    auto keep = [&](const char* name) {
        const std::string copy = "cp '" + path + "' '" + prefsFolder + "/" + name + "'";
        failures += std::system(copy.c_str()) != 0;
    };
    kv::GeneralPrefs general;
    failures += kv::resetPrefs(&general) != 0;
    keep("defaults.prf");
    kv::CorrectPrefs correct;
    setCorrectDefaults(&correct);
    correct.radial = 1;
    // In the order of coefficients given in CorrectPrefs this is 0.9 r + 0.1 r^4 for the first
    // channel, which is 1 at r = 1.
    correct.radial_params[0][0] = 0.9;
    correct.radial_params[0][3] = 0.1;
    correct.shear = 1;
    correct.shear_x = 0.01;
    correct.luminance = 1;
    correct.lum_params[0] = 5;
    kv::writePrefs(&correct, kv::kPrefsCorrect);
    kv::RemapPrefs remap;
    kv::setRemapDefaults(&remap);
    remap.hfov = 90;
    kv::writePrefs(&remap, kv::kPrefsRemap);
    kv::PerspectivePrefs turn;
    kv::setPerspectiveDefaults(&turn);
    kv::writePrefs(&turn, kv::kPrefsPerspective);
    kv::AdjustPrefs adjust;
    kv::setAdjustDefaults(&adjust);
    adjust.mode = kv::kAdjustExtract;
    adjust.image.width = 8;
    adjust.image.height = 6;
    adjust.image.hfov = 60;
    kv::writePrefs(&adjust, kv::kPrefsAdjust);
    // Comes after the four writes above, so that the copy has them all.
    keep("set.prf");

    // Correction settings files: the stored image of a CorrectPrefs record.
    auto save = [&](const char* name, const kv::CorrectPrefs& prefs) {
        std::FILE* file = std::fopen((correctFolder + "/" + name).c_str(), "wb");
        if (!file) {
            ++failures;
            return;
        }
        // The record's memory is the file format, 936 bytes in little-endian order, so this must
        // run on a little-endian machine.
        failures += std::fwrite(&prefs, sizeof prefs, 1, file) != 1;
        std::fclose(file);
    };
    kv::CorrectPrefs plain;
    setCorrectDefaults(&plain);
    save("defaults.cps", plain);
    save("radial-shear-luminance.cps", correct);
    // Starts from the defaults and not from correct, so that the radial, shear and luminance
    // changes stay out of this file.
    kv::CorrectPrefs moved = plain;
    moved.vertical = 1;
    moved.vertical_params[0] = 1.5;
    moved.horizontal = 1;
    moved.horizontal_params[2] = -2;
    moved.resize = 1;
    moved.resize_width = 12;
    moved.cut_frame = 1;
    moved.frame_width = 6;
    moved.frame_height = 4;
    save("shift-resize-cut.cps", moved);
    // Must stay last: XDG_CONFIG_HOME still names this folder, so no settings call may follow.
    const std::string remove = std::string("rm -rf '") + home + "'";
    failures += std::system(remove.c_str()) != 0;
}

}  // namespace

// The top folder must exist, since mkdir makes one level only. images runs before tiffLayouts
// because it creates read_tiff.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    kv::setMessageHandler([](const char* text) { std::fprintf(stderr, "%s\n", text); });
    const std::string top = argv[1];
    images(top);
    tiffLayouts(top + "/read_tiff");
    settings(top);
    return failures;
}
