/*
 * Reads an image file into an Image with its metadata, and writes one back, through the readers
 * and writers of the cli namespace. Since their settings are shared by the process, each call
 * first makes a FileTurn, which locks a mutex and swaps the settings in, then a CallScope, which
 * gathers messages and progress. Pixels cross between Image and ImageRecord on the way, and a
 * non-zero result becomes an Error carrying the gathered messages.
 */
#include "kvfilters/image_file.h"

#include <mutex>

#include "kvfilters/io/image_io.h"
#include "kvfilters/tools/tool_call.h"

namespace kv {
namespace {

// The readers' and writers' settings are the process's: calls take turns,
// each with its own settings, which are put back after it.
class FileTurn {
  public:
    // lock_ is declared first and so initialised first: the settings are saved only once the turn
    // is held. Saved earlier, they could be another call's temporary values, which the destructor
    // would then make permanent. The mutex is not recursive, so a thread must not make a second
    // FileTurn while it has one.
    FileTurn(bool autoOrient, const WriteOptions& write, int64_t maxPixels)
        : lock_(turn()),
          autoOrient_(cli::autoOrient()),
          layeredPsd_(cli::layeredPsd()),
          quality_(cli::jpegQuality()),
          background_(cli::background()),
          limits_(cli::imageLimits()) {
        cli::setAutoOrient(autoOrient);
        cli::setLayeredPsd(write.layeredPsd);
        cli::setJpegQuality(write.jpegQuality);
        cli::setBackground({write.background[0], write.background[1], write.background[2]});
        // Starts from the current limits so that only maxPixels changes.
        cli::ImageLimits limits = limits_;
        limits.maxPixels = maxPixels;
        cli::setImageLimits(limits);
    }
    // The body runs before lock_ is destroyed, so the old settings are back before the next call
    // gets its turn.
    ~FileTurn() {
        cli::setAutoOrient(autoOrient_);
        cli::setLayeredPsd(layeredPsd_);
        cli::setJpegQuality(quality_);
        cli::setBackground(background_);
        cli::setImageLimits(limits_);
    }
    FileTurn(const FileTurn&) = delete;
    FileTurn& operator=(const FileTurn&) = delete;

  private:
    static std::mutex& turn() {
        static std::mutex files;
        return files;
    }
    std::unique_lock<std::mutex> lock_;
    bool autoOrient_;
    bool layeredPsd_;
    int32_t quality_;
    cli::Colour background_;
    cli::ImageLimits limits_;
};

}  // namespace

Expected<ImageFile> readImageFile(const std::string& path, const ReadOptions& options,
                                  const RunControl& control) {
    // Refused before the turn is taken, so a bad option neither waits nor touches the settings.
    if (options.maxPixels < 1) return invalidInput("max-pixels: expected at least 1");
    FileTurn turn(options.autoOrient, WriteOptions{}, options.maxPixels);
    tools::CallScope scope(control);
    cli::LoadedImage loaded;
    cli::FileFormat format = cli::FileFormat::unknown;
    // A cancelled read also comes back as non-zero; the scope tells it from a file that could not
    // be read.
    if (cli::readImage(path.c_str(), &loaded, &format) != 0)
        return scope.error(scope.cancelled() ? ErrorCode::cancelled : ErrorCode::invalid);
    Expected<Image> image = imageFromRecord(loaded.record);
    if (!image) return image.error();
    // Notes are passed on only after success; after a failed read the messages travel in the
    // error.
    scope.passNotes();
    ImageFile file;
    file.image = std::move(*image);
    file.metadata.icc = std::move(loaded.icc);
    file.metadata.exif = std::move(loaded.meta.exif);
    file.metadata.xmp = std::move(loaded.meta.xmp);
    file.format = cli::formatName(format);
    file.orientation = loaded.orientation;
    file.upright = loaded.upright;
    return file;
}

Expected<void> writeImageFile(const std::string& path, const Image& image,
                              const ImageFileMetadata& metadata, const WriteOptions& options,
                              const RunControl& control) {
    if (image.empty()) return invalidInput("cannot write '" + path + "': the image has no pixels");
    // Holds an error merely as a starting value. It is declared outside the block because `pixels`
    // may point into it until the record is made.
    Expected<Image> colour = invalidInput("");
    const Image* pixels = &image;
    if (image.colourChannels() == 1) {
        colour = tools::colourOf(image);
        if (!colour) return colour.error();
        pixels = &*colour;
    }
    Expected<OwnedRecord> record = recordFromImage(*pixels);
    if (!record) return invalidInput("cannot write '" + path + "': " + record.error().message);
    if (options.jpegQuality < 1 || options.jpegQuality > 100)
        return invalidInput("quality: expected 1 to 100, got " +
                            std::to_string(options.jpegQuality));
    FileTurn turn(true, options, cli::imageLimits().maxPixels);
    tools::CallScope scope(control);
    // Both checks come before any writing, so a refused path or format is reported as invalid, and
    // a failure of the write itself as failed.
    if (cli::checkOutputPath(path.c_str()) != 0 ||
        cli::checkWritable(path.c_str(), &record->record) != 0)
        return scope.error(ErrorCode::invalid);
    // A copy, because the record wants a pointer to non-const bytes. It must live until writeImage
    // returns.
    std::vector<unsigned char> icc = metadata.icc;
    record->record.metadata.iccSize = static_cast<int32_t>(icc.size());
    record->record.metadata.iccProfile = icc.empty() ? nullptr : icc.data();
    cli::FileMetadata meta;
    meta.exif = metadata.exif;
    meta.xmp = metadata.xmp;
    const int written = cli::writeImage(path.c_str(), &record->record, &meta);
    // The vector owns the profile and is destroyed before the record, so the pointer is cleared,
    // whether or not the write succeeded.
    record->record.metadata.iccSize = 0;
    record->record.metadata.iccProfile = nullptr;
    if (written != 0) return scope.error(ErrorCode::failed);
    scope.passNotes();
    return {};
}

}  // namespace kv
