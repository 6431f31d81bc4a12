/*
 * Lets images be read on several threads without their messages and progress reaching the front
 * end. fileSource() points the thread's readMessage at a local string, the handler installed by
 * WorkerReports fills it, and the text returns as the read's error.
 */
#include "commands/point_images.h"

#include "kvfilters/core/image_records.h"
#include "kvfilters/io/image_io.h"
#include "kvfilters/platform/interrupt.h"

namespace kv::cli {
namespace {

// The message of the read that runs on this thread, when a source runs one.
thread_local std::string* readMessage = nullptr;

}  // namespace

WorkerReports::WorkerReports() : owner_(std::this_thread::get_id()) {
    previousMessages_ = setMessageHandler([this](const char* text) {
        if (readMessage) {
            // The first message of a read is kept; later ones are dropped.
            if (readMessage->empty()) *readMessage = text;
        } else if (std::this_thread::get_id() == owner_ && previousMessages_) {
            previousMessages_(text);
        }
    });
    previousProgress_ = setProgressHandler([this](int32_t command, const char* text) -> int32_t {
        if (std::this_thread::get_id() != owner_ || readMessage)
            return command == 1 && interruptRequested() ? 0 : 1;
        return previousProgress_ ? previousProgress_(command, text) : 1;
    });
}

WorkerReports::~WorkerReports() {
    // Both handlers capture this, so they must be replaced before the object is gone.
    setProgressHandler(std::move(previousProgress_));
    setMessageHandler(std::move(previousMessages_));
}

features::ImageSource fileSource(const std::vector<std::string>& paths) {
    // paths is held by reference and must outlive the returned source.
    return [&paths](int32_t k) -> Expected<Image> {
        std::string message;
        readMessage = &message;
        LoadedImage loaded;
        const int read = readImage(paths[std::size_t(k)].c_str(), &loaded);
        readMessage = nullptr;
        if (read != 0) {
            // An interrupt takes precedence, so a read stopped by Ctrl-C counts as cancelled, not
            // as a bad file.
            if (interruptRequested()) return cancellation();
            return invalidInput(message.empty() ? "cannot read '" + paths[std::size_t(k)] + "'"
                                                : message);
        }
        return imageFromRecord(loaded.record);
    };
}

}  // namespace kv::cli
