/*
 * Computes a dialog's top-left corner from plain rectangles, without calling the window system.
 */
#include "kvfilters/host/dialog_placement.h"

#include <algorithm>

namespace kv {

DialogPosition placeDialog(const PixelRect* parent, const PixelRect* window,
                           const PixelRect* screen, int32_t captionButtonWidth,
                           bool hasSystemMenu) {
    const PixelRect& over = parent ? *parent : *screen;
    const int32_t width = window->right - window->left;
    const int32_t height = window->bottom - window->top;
    const int32_t shift = hasSystemMenu ? captionButtonWidth : captionButtonWidth * 2 / 3;
    // A window 400 wide over a parent from 0 to 1000, with a shift of 18, gets x = 300 - 18 = 282.
    DialogPosition position{over.left + (over.right - over.left - width) / 2 - shift,
                            over.top + (over.bottom - over.top - height) / 3};
    // The lower bound of 0 makes a window wider than the screen start at the left edge.
    if (position.x + width > screen->right) position.x = std::max(screen->right - width, 0);
    if (position.y + height > screen->bottom) position.y = std::max(screen->bottom - height, 0);
    return position;
}

}  // namespace kv
