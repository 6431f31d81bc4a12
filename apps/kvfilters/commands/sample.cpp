/*
 * Paints a synthetic panorama in layers, each overwriting what lies below it. makeSample first
 * computes background, polar caps and grid for every pixel, then draws labels, compass letters and
 * landmarks through Canvas. Canvas turns degrees into pixel positions and holds a scale that grows
 * with the image width; line thickness, text size and outlines are multiples of it, so the picture
 * keeps its proportions at larger sizes. The order of the layers in makeSample decides what stays
 * visible where they overlap.
 */
#include "commands/sample.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kvfilters/core/services.h"

namespace kv::cli {
namespace {

// clang-format off
constexpr SampleLandmark kLandmarks[] = {
    // lon    lat    radius  shape                  colour
    {-135.0,  22.5,  5.0, SampleShape::disc,     {230,  40,  40}},
    { -45.0,  22.5,  5.0, SampleShape::square,   { 40, 180,  60}},
    {  45.0,  22.5,  5.0, SampleShape::triangle, { 40,  80, 235}},
    { 135.0,  22.5,  5.0, SampleShape::diamond,  {245, 225,  35}},
    { 180.0, -22.5,  5.0, SampleShape::disc,     {215,  45, 205}},
    { -90.0, -22.5,  5.0, SampleShape::square,   {250, 145,  20}},
    {   0.0, -22.5,  5.0, SampleShape::triangle, { 35, 205, 225}},
    {  90.0, -22.5,  5.0, SampleShape::diamond,  {255, 160, 190}},
};

// 5 x 7 glyphs, one row per byte, bit 4 the leftmost column.
struct Glyph { char c; uint8_t rows[7]; };
// A row of 0x0e is binary 01110, which inks the middle three of the five columns. A character
// without an entry here leaves an empty cell in its label, so new label text may need new glyphs.
constexpr Glyph kFont[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}},
    {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}},
    {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}},
    {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}},
    {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}},
    {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'S', {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e}},
    {'E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0a}},
};
// clang-format on

constexpr SampleColour kSkyHorizon = {195, 220, 245};
constexpr SampleColour kSkyZenith = {30, 60, 150};
constexpr SampleColour kGroundHorizon = {165, 145, 105};
constexpr SampleColour kGroundNadir = {65, 50, 35};
constexpr SampleColour kLabelBox = {20, 20, 20};
constexpr SampleColour kLabelText = {255, 255, 255};
constexpr SampleColour kCompassBox = {150, 20, 20};
constexpr SampleColour kOutline = {0, 0, 0};

const Glyph* findGlyph(char c) {
    for (const Glyph& glyph : kFont)
        if (glyph.c == c) return &glyph;
    return nullptr;
}

// Blends linearly from a (t = 0) to b (t = 1). The uint8_t operands are promoted to int, so
// falling channels work: 195 to 30 at t = 0.5 gives 112.5, rounded to 113. t must stay within 0 to
// 1, or the result may not fit the byte; makeSample passes the absolute latitude over 90.
SampleColour mix(SampleColour a, SampleColour b, double t) {
    auto channel = [t](uint8_t x, uint8_t y) {
        return static_cast<uint8_t>(std::lround(x + (y - x) * t));
    };
    return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
}

class Canvas {
  public:
    // One factor serves both axes because the image is half as high as it is wide. A width of 4000
    // gives about 11.11 pixels per degree and scale 2; at 360 the quotient rounds to 0, and the
    // lower bound of 1 keeps lines and text from vanishing.
    Canvas(unsigned char* pixels, int32_t width, int32_t height)
        : pixels_(pixels),
          width_(width),
          height_(height),
          pixelsPerDegree_(width / 360.0),
          scale_(std::max(1, static_cast<int>(std::lround(width / 2000.0)))) {}

    int scale() const { return scale_; }
    // Pixel position (not index) of a longitude and a latitude: pixel c covers
    // [c, c + 1).
    double x(double longitude) const { return (longitude + 180.0) * pixelsPerDegree_; }
    double y(double latitude) const { return (90.0 - latitude) * pixelsPerDegree_; }
    double pixelsPerDegree() const { return pixelsPerDegree_; }

    // Rows clip; columns wrap around, as the panorama does.
    void set(int64_t column, int64_t row, SampleColour colour) {
        if (row < 0 || row >= height_) return;
        // The remainder keeps the sign of the column, so a negative one needs the width added: at
        // width 4000, column -3 becomes 3997. Shapes and labels may therefore cross the 180-degree
        // meridian without special handling.
        column %= width_;
        if (column < 0) column += width_;
        unsigned char* p = pixels_ + (row * width_ + column) * 3;
        p[0] = colour.r;
        p[1] = colour.g;
        p[2] = colour.b;
    }

    void fill(int64_t left, int64_t top, int64_t w, int64_t h, SampleColour colour) {
        for (int64_t r = top; r < top + h; ++r)
            for (int64_t c = left; c < left + w; ++c) set(c, r, colour);
    }

    // Width in pixels of text drawn at glyph scale s, with one glyph pixel
    // between characters and around the text.
    static int64_t textWidth(const char* text, int s) {
        // Five columns and one of spacing per character, plus the leading margin: "-45" at s = 2
        // is (3 * 6 + 1) * 2 = 38 pixels wide. The advance in text() must match the 6 used here.
        return (static_cast<int64_t>(std::strlen(text)) * 6 + 1) * s;
    }
    // Seven glyph rows with one empty row above and one below.
    static int64_t textHeight(int s) { return 9 * s; }

    // Boxed text with its box's top left corner at (left, top).
    void text(int64_t left, int64_t top, const char* text, int s, SampleColour box,
              SampleColour ink) {
        fill(left, top, textWidth(text, s), textHeight(s), box);
        int64_t x0 = left + s;
        for (const char* c = text; *c; ++c, x0 += 6 * s) {
            const Glyph* glyph = findGlyph(*c);
            // The loop still advances x0, so the following characters keep their places in the
            // box.
            if (!glyph) continue;
            // The mask starts at bit 4 for gx = 0 and moves right; each set bit becomes a block of
            // s x s pixels.
            for (int gy = 0; gy < 7; ++gy)
                for (int gx = 0; gx < 5; ++gx)
                    if (glyph->rows[gy] & (0x10 >> gx))
                        fill(x0 + gx * s, top + s + gy * s, s, s, ink);
        }
    }

  private:
    // Borrowed from the image, which must keep its pixels in place while the canvas is in use.
    unsigned char* pixels_;
    int64_t width_, height_;
    double pixelsPerDegree_;
    int scale_;
};

// dx and dy are offsets from the centre in pixels, dy growing downwards; points on the edge count
// as inside.
bool insideShape(SampleShape shape, double dx, double dy, double radius) {
    switch (shape) {
        case SampleShape::disc:
            return dx * dx + dy * dy <= radius * radius;
        case SampleShape::square:
            // Half the side is 0.85 of the radius, so the corners reach about 1.2 radii from the
            // centre but stay within drawLandmark's box.
            return std::max(std::fabs(dx), std::fabs(dy)) <= radius * 0.85;
        case SampleShape::diamond:
            return std::fabs(dx) + std::fabs(dy) <= radius;
        case SampleShape::triangle:
            // Equilateral, apex up, inscribed in the circle of radius.
            return dy <= radius * 0.5 && std::fabs(dx) <= (dy + radius) / std::sqrt(3.0);
    }
    return false;
}

// Tests each pixel against the shape and against a copy shrunk by border; what lies only in the
// larger one becomes outline. Shrinking acts on the radius, so the outline's thickness depends on
// the shape: with border 4, a disc gets 4 pixels and a triangle's sides only 2.
void drawLandmark(Canvas* canvas, const SampleLandmark& mark) {
    const double cx = canvas->x(mark.longitude), cy = canvas->y(mark.latitude);
    const double radius = mark.radius * canvas->pixelsPerDegree();
    const double border = 2.0 * canvas->scale();
    // The box has a pixel to spare around the shape. It may run past the right edge, as for the
    // disc at longitude 180: dx uses the unwrapped column, and set() wraps it only when writing.
    const int64_t left = static_cast<int64_t>(std::floor(cx - radius)) - 1;
    const int64_t top = static_cast<int64_t>(std::floor(cy - radius)) - 1;
    const int64_t size = static_cast<int64_t>(std::ceil(2 * radius)) + 2;
    for (int64_t r = top; r <= top + size; ++r) {
        for (int64_t c = left; c <= left + size; ++c) {
            const double dx = c + 0.5 - cx, dy = r + 0.5 - cy;
            if (!insideShape(mark.shape, dx, dy, radius)) continue;
            const bool inner = insideShape(mark.shape, dx, dy, radius - border);
            canvas->set(c, r, inner ? mark.colour : kOutline);
        }
    }
}

// Line class of a pixel at position p (pixel centre) against lines every
// 15 degrees: 0 none, 1 a 15-degree line, 2 a 45-degree line; the line number
// (multiple of 15 degrees) goes to *line.
int lineClass(double centre, double pixelsPerDegree, int scale, int* line) {
    // Degrees count from the left or top edge, not as longitude or latitude. At width 4000 (scale
    // 2), the line at 45 degrees lies at position 500: centre 504.5 is 4.5 away, under the limit
    // of 5, and gets class 2, while 505.5 gets 0.
    const double degrees = centre / pixelsPerDegree;
    const int nearest = static_cast<int>(std::lround(degrees / 15.0));
    const double distance = std::fabs(degrees - nearest * 15.0) * pixelsPerDegree;
    *line = nearest;
    // Tested first, since the narrower limit below would also accept the middle of a thick line.
    if (nearest % 3 == 0 && distance < 2.5 * scale) return 2;
    if (distance < 1.0 * scale) return 1;
    return 0;
}

}  // namespace

std::span<const SampleLandmark> sampleLandmarks() {
    // The table has static storage, so the span stays valid for the whole run.
    return kLandmarks;
}

int makeSample(LoadedImage* image, int32_t width) {
    if (width < 360 || width % 2 != 0 || width > kMaxImageDimension) {
        errorBox("sample width must be even and from 360 to %d, not %d", kMaxImageDimension, width);
        return -1;
    }
    const int32_t height = width / 2;
    if (allocatePixels(image, width, height, 24) != 0) return -1;
    image->setIccProfile(nullptr, 0);
    image->record.format = 4;
    image->record.hfov = 360.0;
    Canvas canvas(image->pixels(), width, height);
    const double ppd = canvas.pixelsPerDegree();
    const int s = canvas.scale();

    // Background, caps and grid: per-column line classes, then row by row.
    std::vector<int> columnClass(static_cast<std::size_t>(width));
    for (int32_t c = 0; c < width; ++c) {
        int line = 0;
        columnClass[static_cast<std::size_t>(c)] = lineClass(c + 0.5, ppd, s, &line);
    }
    for (int32_t r = 0; r < height; ++r) {
        const double latitude = 90.0 - (r + 0.5) / ppd;
        int rowLine = 0;
        int rowClass = lineClass(r + 0.5, ppd, s, &rowLine);
        // Row lines run from 0 at the top edge to 12 at the bottom (180 / 15), with 6 the equator.
        // Left as lines, the two ends would paint over the caps.
        if (rowLine == 0 || rowLine == 12) rowClass = 0;  // the poles are no lines
        const bool equator = rowClass == 2 && rowLine == 6;
        const SampleColour ground = latitude >= 0
                                        ? mix(kSkyHorizon, kSkyZenith, latitude / 90.0)
                                        : mix(kGroundHorizon, kGroundNadir, -latitude / 90.0);
        const bool cap = std::fabs(latitude) > 82.5;
        unsigned char* p = image->pixels() + std::size_t(r) * image->record.bytesPerLine;
        for (int32_t c = 0; c < width; ++c, p += 3) {
            SampleColour colour = ground;
            if (cap) {
                // The eight sectors alternate by their lowest bit, and as eight is even, the
                // colours also differ where the last column meets the first.
                const int sector = static_cast<int>((c + 0.5) / ppd / 45.0) & 1;
                colour = latitude > 0 ? kSampleZenithCap[sector] : kSampleNadirCap[sector];
            }
            if (rowClass || columnClass[static_cast<std::size_t>(c)]) colour = kSampleGridLine;
            // Set after the grid colour, so the equator runs unbroken across the meridians.
            if (equator) colour = kSampleEquator;
            p[0] = colour.r;
            p[1] = colour.g;
            p[2] = colour.b;
        }
    }

    // Labels at the crossings.
    const int gap = 3 * s;
    for (int latitude = -75; latitude <= 75; latitude += 15) {
        char latText[8];
        if (latitude == 0)
            std::snprintf(latText, sizeof latText, "0");
        else
            std::snprintf(latText, sizeof latText, "%d%c", std::abs(latitude),
                          latitude > 0 ? 'N' : 'S');
        // Starts at -165 because -180 is the same meridian as 180.
        for (int longitude = -165; longitude <= 180; longitude += 15) {
            char lonText[8];
            std::snprintf(lonText, sizeof lonText, "%d", longitude);
            // The gap of 3 * s clears half a thick line, which is 2.5 * s. At longitude 180 x lies
            // beyond the right edge, and the label wraps to the left one.
            const int64_t x = std::lround(canvas.x(longitude)) + gap;
            const int64_t y = std::lround(canvas.y(latitude));
            canvas.text(x, y - gap - Canvas::textHeight(s), lonText, s, kLabelBox, kLabelText);
            canvas.text(x, y + gap, latText, s, kLabelBox, kLabelText);
        }
    }

    // Compass letters, centred on their meridians halfway up to the 15-degree line.
    const struct {
        int longitude;
        const char* letter;
    } kCompass[] = {{0, "N"}, {90, "E"}, {180, "S"}, {-90, "W"}};
    const int big = 4 * s;
    for (const auto& point : kCompass) {
        const int64_t w = Canvas::textWidth(point.letter, big), h = Canvas::textHeight(big);
        canvas.text(std::lround(canvas.x(point.longitude)) - w / 2,
                    std::lround(canvas.y(7.5)) - h / 2, point.letter, big, kCompassBox, kLabelText);
    }

    // Drawn last because in small samples label boxes reach into the shapes: at width 360 the
    // longitude label at 15N overlaps the landmark above it.
    for (const SampleLandmark& mark : kLandmarks) drawLandmark(&canvas, mark);
    return 0;
}

}  // namespace kv::cli
