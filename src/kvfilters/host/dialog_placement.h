// Where a dialog opens: over its parent, a little left of centre and in the
// upper third, kept on the screen.
#pragma once

#include <cstdint>

#include "kvfilters/core/image_record.h"

namespace kv {

struct DialogPosition {
    int32_t x;  // left edge, screen pixels
    int32_t y;  // top edge, screen pixels
};

// New top-left corner of window (screen pixels; PixelRect with exclusive
// bottom and right) over parent, or over screen when parent is null:
// horizontally centred less captionButtonWidth (two thirds of it when the
// window has no system menu), and one third of the free height from the top.
// A window that would reach past the right or bottom edge of screen is moved
// left or up until it fits, but not past 0. Only the position changes.
DialogPosition placeDialog(const PixelRect* parent, const PixelRect* window,
                           const PixelRect* screen, int32_t captionButtonWidth, bool hasSystemMenu);

}  // namespace kv
