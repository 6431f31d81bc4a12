// Where the blender's images lie in the panorama, in panorama pixels, and on
// the reduced scale of the seams and the exposure fit (blocks of scale x
// scale pixels). Internal to the blend folder.
#pragma once

#include <cstdint>
#include <vector>

namespace kv::blend_detail {

struct Frame {
    int width = 0;
    int height = 0;
    bool wrap = false;
};

// An image's top left panorama pixel (x within 0 .. width - 1 when the frame
// wraps) and its size.
struct Placement {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

inline int floorDiv(int a, int b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}
inline int ceilDiv(int a, int b) {
    return -floorDiv(-a, b);
}

// The image column at panorama column x, or -1 where the image is not.
inline int imageColumn(const Frame& frame, const Placement& place, int x) {
    int c = x - place.x;
    if (frame.wrap && c < 0) c += frame.width;
    return c >= 0 && c < place.w ? c : -1;
}

// The image's rows within the panorama: first .. last - 1 (panorama rows).
inline int firstRow(const Frame&, const Placement& place) {
    return place.y < 0 ? 0 : place.y;
}
inline int lastRow(const Frame& frame, const Placement& place) {
    const int end = place.y + place.h;
    return end > frame.height ? frame.height : end;
}

// The panorama columns an image covers as at most two runs [begin, end)
// (two when it crosses the 360-degree seam); their number.
inline int columnRuns(const Frame& frame, const Placement& place, int begin[2], int end[2]) {
    if (!frame.wrap) {
        begin[0] = place.x < 0 ? 0 : place.x;
        end[0] = place.x + place.w > frame.width ? frame.width : place.x + place.w;
        return end[0] > begin[0] ? 1 : 0;
    }
    begin[0] = place.x;
    end[0] = place.x + place.w;
    if (end[0] <= frame.width) return 1;
    begin[1] = 0;
    end[1] = end[0] - frame.width;
    end[0] = frame.width;
    return 2;
}

// The reduced scale: blocks of scale x scale panorama pixels, the last
// column and row of blocks cut by the panorama's edges.
struct Reduction {
    int scale = 1;
    int width = 0;   // blocks across
    int height = 0;  // blocks down
};

// An image's blocks: rows y0 .. y0 + rows - 1, and columns from x0 on, cols
// of them (taken modulo the reduced width when the frame wraps).
struct BlockBox {
    int x0 = 0;
    int y0 = 0;
    int cols = 0;
    int rows = 0;

    // The box's index of block (x, y), -1 outside.
    int index(const Reduction& reduction, bool wrap, int x, int y) const {
        const int r = y - y0;
        if (r < 0 || r >= rows) return -1;
        int c = x - x0;
        if (wrap && c < 0) c += reduction.width;
        if (c < 0 || c >= cols) return -1;
        return r * cols + c;
    }
    // The block column of the box's column c.
    int blockColumn(const Reduction& reduction, bool wrap, int c) const {
        int x = x0 + c;
        if (wrap && x >= reduction.width) x -= reduction.width;
        return x;
    }
};

inline BlockBox blockBox(const Frame& frame, const Placement& place, const Reduction& reduction) {
    BlockBox box;
    const int s = reduction.scale;
    const int top = firstRow(frame, place), bottom = lastRow(frame, place);
    box.y0 = top / s;
    box.rows = bottom > top ? ceilDiv(bottom, s) - box.y0 : 0;
    if (frame.wrap) {
        box.x0 = place.x / s;
        const int lastColumn = place.x + place.w - 1;  // unwrapped
        // Columns past the seam fall into blocks counted on from the end.
        const int lastBlock = lastColumn < frame.width
                                  ? lastColumn / s
                                  : reduction.width + (lastColumn - frame.width) / s;
        box.cols = lastBlock - box.x0 + 1;
        if (box.cols > reduction.width) box.cols = reduction.width;
    } else {
        const int left = place.x < 0 ? 0 : place.x;
        const int right = place.x + place.w > frame.width ? frame.width : place.x + place.w;
        box.x0 = left / s;
        box.cols = right > left ? ceilDiv(right, s) - box.x0 : 0;
    }
    if (box.cols <= 0 || box.rows <= 0) box.cols = box.rows = 0;
    return box;
}

// Whether two block boxes share a block.
inline bool boxesMeet(const BlockBox& a, const BlockBox& b, const Reduction& reduction, bool wrap) {
    if (a.cols == 0 || b.cols == 0) return false;
    if (a.y0 >= b.y0 + b.rows || b.y0 >= a.y0 + a.rows) return false;
    // Each box's columns as two runs of the reduced panorama.
    auto runs = [&](const BlockBox& box, int begin[2], int end[2]) {
        begin[0] = box.x0;
        end[0] = box.x0 + box.cols;
        begin[1] = end[1] = 0;
        if (wrap && end[0] > reduction.width) {
            end[1] = end[0] - reduction.width;
            end[0] = reduction.width;
        }
    };
    int ab[2], ae[2], bb[2], be[2];
    runs(a, ab, ae);
    runs(b, bb, be);
    for (int p = 0; p < 2; ++p)
        for (int q = 0; q < 2; ++q)
            if (ab[p] < ae[p] && bb[q] < be[q] && ab[p] < be[q] && bb[q] < ae[p]) return true;
    return false;
}

}  // namespace kv::blend_detail
