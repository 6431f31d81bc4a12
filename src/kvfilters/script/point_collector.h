// The control-point collector: control points marked in images, paired across
// two passes and written into a script as "c" lines.
//
// A first pass over an image with an image-number marker and point markers
// numbered 0, 1, 2 gives three pending points: "c" lines whose second image
// number is -1, their second positions 0. A second pass over the other image
// takes the pending lines out of the script, fills in their second positions
// and image number, and gives three complete lines.
//
// Markers are horizontal runs of pixels inside one row of an 8-bit RGB image
// (24 bits, or 32 bits with alpha first): black (0, 0, 0) at x - 1, green
// (0, 255, 0) at x, red (255, 0, 0) at x + 1, blue (0, 0, 255) at x + 2, at
// x + 3 cyan (0, 255, 255) for a point marker or yellow (255, 255, 0) for an
// image-number marker, then from x + 4 on k red pixels (up to the row's end).
// A point marker at (x, y) stands for the point (x + 3, y + 14) and fills list
// entry k; an image-number marker says the image is image k.
//
// The list has kPendingPoints entries; an entry whose image[0] is -1 ends it.
// Pending lines and point markers beyond it are left out: nothing is read or
// written outside the list or outside a row.
#pragma once

#include <cstdint>
#include <string>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/project_data.h"

namespace kv {

inline constexpr int32_t kPendingPoints = 21;

// Fills all kPendingPoints entries of list with image (-1, -1), positions 0,
// type 0, then reads text's non-empty lines: a "*" line ends the text (a NUL
// at its first character) and the reading; a "c" line (readControlPoint, from
// image (-1, -1), positions 0, type 0) whose image[1] is -1 goes into the next
// entry and out of the text, line feed and all, while entries are free (one
// whose image[0] is -1 too would end the list, and stays). Every other line
// stays. A "c" line readControlPoint refuses is reported as "Error
// in line %d" (non-empty line number) and ends the reading; the points read so
// far stay in the list and the rest of the text as it was. With the pending
// lines at the end of the text, as the collector writes them, the text
// therefore ends before the first of them. Numbers are read in the "C" locale.
void readPendingPoints(char* text, ControlPoint* list);

// Adds the markers of image to list, scanning the rows from the top and each
// row from the left: a point marker with number k below kPendingPoints puts
// (x + 3, y + 14) into entry k as its first position when the entry's
// image[0] is -1, else as its second; an image-number marker makes its number
// the image's (the last one counts; 0 without one). Then, with F the number of
// point markers put into the list (at most kPendingPoints): when
// list[0].image[0] is -1, entries 0 .. F - 1 get the image number as image[0],
// else as image[1]. Returns F, or -1 after "Can't read ControlPoints from
// images with %d Bytes per Pixel" (bitsPerPixel / 8) when the image is not 3
// or 4 bytes per pixel. An image without pixels, or whose rows do not fit its
// block, has no markers. imageNumber, when not null, gets the image number.
int32_t findMarkedPoints(const ImageRecord* image, ControlPoint* list,
                         int32_t* imageNumber = nullptr);

// Appends "c n%d N%d x%lf y%lf X%lf Y%lf\n" with image[0], image[1], x[0],
// y[0], x[1], y[1] of each entry from the first to *out, stopping at the first
// entry whose image[0] is -1, after kPendingPoints lines at most, in the "C"
// locale. Returns the number of lines, or -1 after "Not enough memory".
int32_t formatPointLines(const ControlPoint* list, std::string* out);

}  // namespace kv
