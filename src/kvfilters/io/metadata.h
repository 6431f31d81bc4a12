// EXIF and XMP of image files: what the command line carries from an input to
// its outputs, the edits every output gets, and the tags that describe a
// panorama or a view. The ICC profile travels with LoadedImage (image_io.h).
//
// Carried EXIF is the TIFF-structured block that follows "Exif\0\0" in a JPEG
// APP1 segment (PNG's eXIf chunk, PSD resource 1058): camera, exposure, GPS,
// maker notes, without thumbnail and without the tags that describe a TIFF
// file's own layout (strips, sample format, ...). XMP is the packet text.
//
// Every output gets orientation 1 (EXIF Orientation and XMP tiff:Orientation,
// where present) and its own size in EXIF PixelXDimension / PixelYDimension and
// XMP exif:PixelXDimension / PixelYDimension (where present).
//
// Panorama and view tags (XMP, namespace GPano
// "http://ns.google.com/photos/1.0/panorama/"):
//   equirectangular panoramas  ProjectionType "equirectangular",
//       UsePanoramaViewer True, FullPanoWidthPixels, FullPanoHeightPixels,
//       CroppedAreaImageWidthPixels, CroppedAreaImageHeightPixels,
//       CroppedAreaLeftPixels, CroppedAreaTopPixels
//   views of a panorama  PoseHeadingDegrees (yaw, 0 to 360), PosePitchDegrees
//       (pitch, -90 to 90), PoseRollDegrees (roll, -180 to 180) and
//       InitialHorizontalFOVDegrees (the view's horizontal field of view);
//       a rectilinear view also gets EXIF FocalLengthIn35mmFilm (the focal
//       length that gives that field of view across a 36 mm frame) in place of
//       the source's focal lengths.
// Angles keep the signs of the command-line options --yaw, --pitch, --roll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv::cli {

struct FileMetadata {
    std::vector<unsigned char> exif;  // carried EXIF block; empty = none
    std::string xmp;                  // XMP packet; empty = none
    // The resolution the file states, pixels per inch across and down; 0 =
    // none stated. Readers take TIFF's resolution tags, PNG's pHYs chunk,
    // JPEG's JFIF density and PSD's resolution resource (1005), whatever
    // their unit; writers state it in each (per inch, PNG per metre).
    double xDpi = 0.0;
    double yDpi = 0.0;
    bool empty() const { return exif.empty() && xmp.empty() && !(xDpi > 0.0); }
};

// What EXIF says of the camera, for people: "Canon EOS 5D" (Make and Model,
// the make left out where the model starts with it), the lens (LensMake and
// LensModel), the focal length in millimetres and its 35 mm film equivalent
// (0 when not given); tags counts what the block holds.
struct ExifSummary {
    std::string camera;
    std::string lens;
    double focalLength = 0.0;
    double focalLength35 = 0.0;
    int32_t tags = 0;
};
ExifSummary summarizeExif(const std::vector<unsigned char>& exif);

// Whether an EXIF block as a file holds it has a thumbnail (which is not carried).
bool exifHasThumbnail(const std::vector<unsigned char>& exif);

// The EXIF orientation (1 to 8) of stored pixels: EXIF's Orientation, else
// XMP's tiff:Orientation, else 1; values outside 1..8 count as 1.
int32_t storedOrientation(const FileMetadata& meta);

// Turns an EXIF block as a file holds it (TIFF header first) into the carried
// form. False, with exif emptied and the reason in *reason, when it cannot be
// decoded.
bool normaliseExif(std::vector<unsigned char>* exif, std::string* reason);

// The EXIF of a classic TIFF file open for reading at fd (tags of its first
// directory that are not about the file's layout, orientation included, and
// its EXIF and GPS directories) in the carried form; empty when it has none.
// Only the bytes those directories use are read (pread, so a file cut
// meanwhile gives a reason, not a fault), at most 64 MB of them; the path is
// never opened again. False with the reason when the tags cannot be read.
bool readTiffExif(int fd, std::vector<unsigned char>* exif, std::string* reason);

// Adds carried EXIF to the size bytes of a TIFF file written without it (the
// file's own layout tags and orientation win) and hands the new file's bytes
// to write. The file's bytes may be changed in place (and be what write
// gets); they are not read after write. False with the reason when the EXIF
// cannot be added (write is not called).
bool addTiffExif(unsigned char* file, std::size_t size, const std::vector<unsigned char>& exif,
                 const std::function<void(const unsigned char* bytes, std::size_t size)>& write,
                 std::string* reason);

// The metadata of an output of width x height: carried, with the orientation
// reset and the pixel size set (see above). Parts that cannot be decoded are
// left out and named in *dropped (when not null).
FileMetadata metadataForOutput(const FileMetadata& carried, int32_t width, int32_t height,
                               std::string* dropped = nullptr);

// Removes the panorama and view tags above (they describe the geometry of the
// image they came with, which a geometric tool changes).
void dropGeometryTags(FileMetadata* meta);

// Removes EXIF's focal lengths (FocalLength, FocalLengthIn35mmFilm and the
// focal plane's resolution): a panorama has no lens. Done by
// tagEquirectangular and for every panorama that insert and stitch make.
void dropLensTags(FileMetadata* meta);

// Where an image lies in a full equirectangular panorama, in pixels.
struct PanoramaArea {
    int64_t fullWidth;   // 360 degrees
    int64_t fullHeight;  // 180 degrees, fullWidth / 2
    int64_t left;        // of the image within the full panorama
    int64_t top;
    int64_t width;  // of the image
    int64_t height;
};

// The area of a width x height equirectangular image that spans hfov degrees
// across its width, centred on the horizon and on yaw 0. The full panorama
// is never smaller than the image.
PanoramaArea equirectangularArea(int32_t width, int32_t height, double hfovDegrees);

// The same for an image whose sphere radius is radius pixels (a full turn is
// 2 pi radius pixels) and whose top row lies topDegrees below the zenith
// (0: the top row is the zenith; centred on the horizon: 90 - half its height).
PanoramaArea equirectangularAreaOfRadius(int32_t width, int32_t height, double radius,
                                         double topDegrees);

// Sets the equirectangular panorama tags (replacing earlier ones).
void tagEquirectangular(FileMetadata* meta, const PanoramaArea& area);

// The projection number of an equirectangular panorama: the results that get
// the tags above.
inline constexpr int32_t kEquirectangularProjection = 4;

// The direction and field of view of a view taken out of a panorama.
struct ViewPose {
    double yaw;        // degrees, as --yaw
    double pitch;      // degrees, as --pitch
    double roll;       // degrees, as --roll
    double hfov;       // degrees across the view's width
    bool rectilinear;  // a normal (rectilinear) view
};

// Sets the view tags (replacing earlier ones); angles are brought into the
// tags' ranges (a pitch beyond 90 degrees looks the other way round).
void tagView(FileMetadata* meta, const ViewPose& pose);

// What the tags say; false when they are absent or cannot be read (a pose
// read back has rectilinear false: the tags do not record it).
bool panoramaAreaOf(const FileMetadata& meta, PanoramaArea* area);
bool viewPoseOf(const FileMetadata& meta, ViewPose* pose);

// A panorama's initial view (GPano InitialViewHeadingDegrees less
// PoseHeadingDegrees when that is there, InitialViewPitchDegrees,
// InitialHorizontalFOVDegrees): each output that the tags hold is set, the
// others are left as they are; the yaw comes in -180 .. 180.
void initialViewOf(const FileMetadata& meta, double* yaw, double* pitch, double* hfov);

}  // namespace kv::cli
