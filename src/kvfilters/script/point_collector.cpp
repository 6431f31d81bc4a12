/*
 * Reads control points back from script text, finds new ones as colour patterns in an image, and
 * prints the list as "c" lines. The three functions work on a caller-owned array of kPendingPoints
 * entries, in which an image[0] of -1 marks an entry without a first image. readPendingPoints has
 * to run before findMarkedPoints: it resets the array, and the points it loads decide whether
 * markers fill first or second positions. formatPointLines then prints what the scan left in the
 * array. MarkerRow does the pixel tests and relies on rowsFit having accepted the image.
 */
#include "kvfilters/script/point_collector.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "kvfilters/core/services.h"
#include "kvfilters/script/c_locale.h"
#include "kvfilters/script/script_parser.h"
#include "kvfilters/script/script_words.h"

namespace kv {
namespace {

// Offsets of a marker's pixels from its green pixel at x, and where its red run starts.
constexpr int32_t kMarkerBefore = 1;
constexpr int32_t kKindPixel = 3;
constexpr int32_t kRunStart = 4;
// A point marker at (x, y) stands for (x + 3, y + 14).
constexpr int32_t kPointDx = 3;
constexpr int32_t kPointDy = 14;

ControlPoint emptyEntry() {
    ControlPoint p{};
    p.image[0] = p.image[1] = -1;
    return p;
}

// Equality compares the three samples exactly, so a marker with one sample off by 1 is not
// recognised.
struct Rgb {
    unsigned char r, g, b;
    bool operator==(const Rgb&) const = default;
};

constexpr Rgb kBlack{0, 0, 0}, kGreen{0, 255, 0}, kRed{255, 0, 0}, kBlue{0, 0, 255},
    kCyan{0, 255, 255}, kYellow{255, 255, 0};

// One row of the image's colour samples.
class MarkerRow {
  public:
    MarkerRow(const unsigned char* row, int32_t width, int32_t bytesPerPixel, int32_t colour)
        : row_(row), width_(width), step_(bytesPerPixel), colour_(colour) {}

    Rgb at(int32_t x) const {
        const unsigned char* p = row_ + std::size_t(x) * std::size_t(step_) + std::size_t(colour_);
        return {p[0], p[1], p[2]};
    }

    // The marker kind at x (its green pixel): kCyan, kYellow, or black for none.
    Rgb markerAt(int32_t x) const {
        // A marker spans x - 1 to x + 3, so in a row 10 pixels wide only x from 1 to 6 can hold
        // one. This test keeps the reads below inside the row.
        if (x < kMarkerBefore || x + kKindPixel >= width_) return kBlack;
        if (at(x - 1) != kBlack || at(x) != kGreen || at(x + 1) != kRed || at(x + 2) != kBlue)
            return kBlack;
        const Rgb kind = at(x + kKindPixel);
        return kind == kCyan || kind == kYellow ? kind : kBlack;
    }

    // The red pixels from x + 4 on, within the row.
    int32_t runAfter(int32_t x) const {
        int32_t k = 0;
        // The bound is tested before the pixel is read; a marker whose kind pixel is the last of
        // the row gets a run of 0.
        for (int32_t i = x + kRunStart; i < width_ && at(i) == kRed; ++i) ++k;
        return k;
    }

  private:
    const unsigned char* row_;
    int32_t width_;
    int32_t step_;
    int32_t colour_;
};

// Works in 64 bits because the products can pass 32 bits. The last row needs its pixels but not
// its padding: 5 pixels of 3 bytes with bytesPerLine 16 and height 2 need 16 + 15 = 31 bytes.
bool rowsFit(const ImageRecord* image, int32_t bytesPerPixel) {
    if (!image->data || !*image->data || image->width <= 0 || image->height <= 0) return false;
    const int64_t rowBytes = int64_t(image->width) * bytesPerPixel;
    if (image->bytesPerLine < rowBytes) return false;
    return int64_t(image->bytesPerLine) * (image->height - 1) + rowBytes <= image->dataSize;
}

}  // namespace

// Compacts the text in place: write never passes read, and a pending line disappears because read
// moves on while write stays.
void readPendingPoints(char* text, ControlPoint* list) {
    ScopedCLocale locale;
    for (int32_t i = 0; i < kPendingPoints; ++i) list[i] = emptyEntry();
    char* read = text;
    char* write = text;
    int32_t number = 0;
    int32_t stored = 0;
    while (*read) {
        if (*read == '\n') {
            *write++ = *read++;
            continue;
        }
        char* start = read;
        char* end = start;
        while (!script::isLineEnd(*end)) ++end;
        char* next = *end == '\n' ? end + 1 : end;
        ++number;
        if (*start == '*') {
            *write = '\0';
            return;
        }
        if (*start == 'c') {
            ControlPoint point = emptyEntry();
            if (readControlPoint(&point, start + 1) != 0) {
                errorBox("Error in line %d", number);
                // The refused line and everything after it close the gap left by lines already
                // taken out, terminating NUL included.
                std::memmove(write, start, std::strlen(start) + 1);
                return;
            }
            // A point without its first image would end the list; it stays in the text.
            if (point.image[1] == -1 && point.image[0] != -1 && stored < kPendingPoints) {
                list[stored++] = point;
                read = next;
                continue;
            }
        }
        const std::size_t length = std::size_t(next - start);
        // Source and destination can overlap once a line has been taken out, hence memmove.
        std::memmove(write, start, length);
        write += length;
        read = next;
    }
    *write = '\0';
}

int32_t findMarkedPoints(const ImageRecord* image, ControlPoint* list, int32_t* imageNumber) {
    const int32_t bytesPerPixel = image->bitsPerPixel / 8;
    if (bytesPerPixel != 3 && bytesPerPixel != 4) {
        errorBox("Can't read ControlPoints from images with %d Bytes per Pixel", bytesPerPixel);
        return -1;
    }
    int32_t number = 0;
    int32_t found = 0;
    if (rowsFit(image, bytesPerPixel)) {
        const int32_t colour = bytesPerPixel == 4 ? 1 : 0;
        for (int32_t y = 0; y < image->height; ++y) {
            const MarkerRow row(*image->data + std::size_t(y) * std::size_t(image->bytesPerLine),
                                image->width, bytesPerPixel, colour);
            for (int32_t x = 0; x < image->width; ++x) {
                const Rgb kind = row.markerAt(x);
                if (kind == kBlack) continue;
                const int32_t k = row.runAfter(x);
                if (kind == kYellow) {
                    number = k;
                    continue;
                }
                if (k >= kPendingPoints) continue;
                ControlPoint& entry = list[k];
                // The scan never changes image[0], so which position a marker fills does not
                // depend on the order in which markers are met.
                const int end = entry.image[0] == -1 ? 0 : 1;
                entry.x[end] = x + kPointDx;
                entry.y[end] = double(y) + kPointDy;
                ++found;
            }
        }
    }
    // A repeated marker number is counted each time, so the count can exceed the list's size; the
    // cap keeps the loop below inside the array.
    if (found > kPendingPoints) found = kPendingPoints;
    // Decided once before the loop, because setting image[0] of entry 0 would flip the choice for
    // the entries after it. The numbers are filled in after the scan since an image-number marker
    // may follow the point markers. With image number 3, a pending entry (2, -1) becomes (2, 3).
    const int end = list[0].image[0] == -1 ? 0 : 1;
    for (int32_t i = 0; i < found; ++i) list[i].image[end] = number;
    if (imageNumber) *imageNumber = number;
    return found;
}

int32_t formatPointLines(const ControlPoint* list, std::string* out) {
    ScopedCLocale locale;
    int32_t lines = 0;
    try {
        for (; lines < kPendingPoints && list[lines].image[0] != -1; ++lines) {
            const ControlPoint& p = list[lines];
            const char* format = "c n%d N%d x%lf y%lf X%lf Y%lf\n";
            // This call only measures the line; the buffer gets one character more for the NUL
            // that the second call writes, and pop_back removes it again.
            const int size = std::snprintf(nullptr, 0, format, p.image[0], p.image[1], p.x[0],
                                           p.y[0], p.x[1], p.y[1]);
            if (size < 0) return -1;
            std::string line(std::size_t(size) + 1, '\0');
            std::snprintf(line.data(), line.size(), format, p.image[0], p.image[1], p.x[0], p.y[0],
                          p.x[1], p.y[1]);
            line.pop_back();
            out->append(line);
        }
    } catch (const std::bad_alloc&) {
        // Lines appended before the failure stay in *out, so a caller that gets -1 cannot take it
        // as unchanged.
        errorBox("Not enough memory");
        return -1;
    }
    return lines;
}

}  // namespace kv
