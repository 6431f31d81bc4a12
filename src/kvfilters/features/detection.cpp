/*
 * Turns an image into keypoints with byte descriptors, plus a grey copy kept for refinement. The
 * pixels become 8-bit grey and a mask of where points may lie, and both are reduced to the
 * detection size. A detector from the table runs with its first threshold and, if too few points
 * come back, its second; SIFT is then topped up with corners. The points are sorted by strength,
 * thinned over a grid and written in full-image pixels, point k beside descriptor row k.
 * detectFeatures leaves OpenCV's thread count alone; a SerialDetectors held around the calls sets
 * it.
 */
#include "kvfilters/features/detection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <tuple>

namespace kv::features {
namespace {

// Pass t of detectFeatures uses thresholds[t] together with edges[t], so the second entry has to
// be the more permissive one.
struct DetectorEntry {
    Detector detector;
    const char* name;
    // Thresholds tried in turn until enough points are found (a pass costs
    // a whole scale space): SIFT's contrast threshold, ORB's FAST threshold,
    // AKAZE's response threshold; with the edge threshold of SIFT (on smooth
    // scenes most of what is left lies along curves).
    double thresholds[2];
    // Only the SIFT branch of makeDetector uses these; a larger value lets more points along edges
    // through.
    double edges[2];
};

// clang-format off
constexpr DetectorEntry kDetectors[] = {
    {Detector::sift,  "sift",  {0.01, 0.0015},    {12, 40}},
    {Detector::orb,   "orb",   {12, 3},          {0, 0}},
    {Detector::akaze, "akaze", {0.0003, 0.00003}, {0, 0}},
};
// clang-format on

const DetectorEntry& entryOf(Detector detector) {
    for (const DetectorEntry& entry : kDetectors)
        if (entry.detector == detector) return entry;
    // A value outside the enum falls back to SIFT, as it does in makeDetector.
    return kDetectors[0];
}

// Grey levels 0..255 (Rec. 601 weights) and, where the image has alpha, a
// mask of its opaque pixels.
void greyOf(const Image& image, cv::Mat* grey, cv::Mat* mask) {
    const int w = image.width(), h = image.height(), n = image.channels();
    *grey = cv::Mat(h, w, CV_8U);
    const bool alpha = image.hasAlpha();
    if (alpha) *mask = cv::Mat(h, w, CV_8U);
    // Float samples are taken as 0 to 1 already, so the three types share one scale before the
    // weights apply.
    const double full = image.sampleType() == SampleType::u8    ? 255.0
                        : image.sampleType() == SampleType::u16 ? 65535.0
                                                                : 1.0;
    for (int y = 0; y < h; ++y) {
        uint8_t* out = grey->ptr<uint8_t>(y);
        uint8_t* m = alpha ? mask->ptr<uint8_t>(y) : nullptr;
        for (int x = 0; x < w; ++x) {
            double s[4] = {0.0, 0.0, 0.0, 0.0};
            for (int c = 0; c < n; ++c) {
                const std::size_t i = std::size_t(x) * n + c;
                switch (image.sampleType()) {
                    case SampleType::u8:
                        s[c] = image.row(y)[i];
                        break;
                    case SampleType::u16:
                        s[c] = image.rowAs<uint16_t>(y)[i];
                        break;
                    case SampleType::f32:
                        s[c] = image.rowAs<float>(y)[i];
                        break;
                }
                s[c] /= full;
            }
            const double v =
                image.colourChannels() >= 3 ? 0.299 * s[0] + 0.587 * s[1] + 0.114 * s[2] : s[0];
            // Float samples may exceed the range, so the level is clamped before it is narrowed to
            // a byte: 1.2 gives 306, stored as 255.
            out[x] = static_cast<uint8_t>(std::clamp(std::lround(v * 255.0), 0L, 255L));
            // Alpha is the last channel, and anything above 0 counts, so a nearly transparent
            // pixel still admits points.
            if (m) m[x] = s[n - 1] > 0.0 ? 255 : 0;
        }
    }
}

cv::Ptr<cv::Feature2D> makeDetector(Detector detector, double threshold, double edge,
                                    int32_t points) {
    switch (detector) {
        case Detector::orb:
            // ORB caps its own output, so it is asked for four times the number wanted, which
            // leaves spread a choice.
            return cv::ORB::create(points * 4, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31,
                                   int(threshold));
        case Detector::akaze:
            return cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, float(threshold));
        case Detector::sift:
            break;
    }
    // The first argument, 0, makes SIFT keep every point that passes both thresholds; thinning is
    // left to spread.
    return cv::SIFT::create(0, 3, threshold, edge, 1.6);
}

// One order for every run: strongest first, ties by place and shape.
bool strongerFirst(const cv::KeyPoint& a, const cv::KeyPoint& b) {
    // The response is negated so that the smaller tuple is the stronger point. The further keys
    // matter for the added corners, which all share one response.
    return std::make_tuple(-a.response, a.pt.y, a.pt.x, a.size, a.angle, a.octave) <
           std::make_tuple(-b.response, b.pt.y, b.pt.x, b.size, b.angle, b.octave);
}

// The indexes of at most count of the points (sorted strongest first),
// spread over a grid of about count / 20 cells: each cell gives its strongest
// in turn, a round at a time, so that no corner holds them all.
std::vector<int32_t> spread(const std::vector<cv::KeyPoint>& sorted, int32_t count, int width,
                            int height) {
    std::vector<int32_t> chosen;
    if (int32_t(sorted.size()) <= count) {
        for (std::size_t k = 0; k < sorted.size(); ++k) chosen.push_back(int32_t(k));
        return chosen;
    }
    // Cells come out roughly square. For 1000 points on 894 x 671 pixels, cells is 50, columns is
    // sqrt(50 * 894 / 671) = 8.2, so 8, and rows is 50 / 8 = 6.25, so 6.
    const double cells = std::max(4.0, count / 20.0);
    const int columns = std::max(1, int(std::lround(std::sqrt(cells * width / height))));
    const int rows = std::max(1, int(std::lround(cells / columns)));
    std::vector<std::vector<int32_t>> members(std::size_t(columns) * rows);
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        const int cx = std::clamp(int(sorted[k].pt.x * columns / width), 0, columns - 1);
        const int cy = std::clamp(int(sorted[k].pt.y * rows / height), 0, rows - 1);
        // The points arrive strongest first, so each cell's list is in that order too and
        // cell[round] is its strongest one not yet taken.
        members[std::size_t(cy) * columns + cx].push_back(int32_t(k));
    }
    // Cells that run out drop from later rounds and the fuller ones supply the rest. The last
    // round may stop part way, which favours the upper rows of cells.
    for (std::size_t round = 0; int32_t(chosen.size()) < count; ++round) {
        bool any = false;
        for (const auto& cell : members) {
            if (round >= cell.size()) continue;
            any = true;
            chosen.push_back(cell[round]);
            if (int32_t(chosen.size()) == count) break;
        }
        if (!any) break;
    }
    // Indexes rise as strength falls, so sorting them restores the order strongest first.
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

}  // namespace

// The old count must be read before it is set to 1. Nested instances work if destroyed in reverse
// order: the inner one puts back 1, the outer one the original count.
SerialDetectors::SerialDetectors() : previous_(cv::getNumThreads()) {
    cv::setNumThreads(1);
}

SerialDetectors::~SerialDetectors() {
    cv::setNumThreads(previous_);
}

const char* detectorName(Detector detector) {
    return entryOf(detector).name;
}

// Names must match exactly, case included; on false *detector is left as it was.
bool detectorOfName(const char* name, Detector* detector) {
    for (const DetectorEntry& entry : kDetectors)
        if (std::strcmp(entry.name, name) == 0) {
            *detector = entry.detector;
            return true;
        }
    return false;
}

Expected<ImageFeatures> detectFeatures(const Image& image, const DetectOptions& options) {
    if (image.empty()) return invalidInput("an image without pixels has no features");
    const int32_t wanted = std::max<int32_t>(16, options.points);
    cv::Mat grey, mask;
    greyOf(image, &grey, &mask);
    const int w = image.width(), h = image.height();
    if (options.circle) {
        if (mask.empty()) mask = cv::Mat(h, w, CV_8U, cv::Scalar(255));
        cv::Mat circle(h, w, CV_8U, cv::Scalar(0));
        // The margin is a fiftieth of the shorter side, at least 4 pixels: 1000 x 800 gives 400 -
        // 16 = 384. The outer max keeps the radius positive on tiny images.
        const int radius = std::max(1, std::min(w, h) / 2 - std::max(4, std::min(w, h) / 50));
        cv::circle(circle, cv::Point(w / 2, h / 2), radius, cv::Scalar(255), cv::FILLED);
        cv::bitwise_and(mask, circle, mask);
    }
    // Moves the border of the allowed area inwards by 3 full-size pixels, so that points keep a
    // distance from the step to the masked-out part.
    if (!mask.empty())
        cv::erode(mask, mask, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7)));
    // The image for refining positions (finer) and the one for detecting.
    const double pixels = double(w) * h;
    // Scales to about most pixels, keeping the proportions: 4000 x 3000 with most = 600000 gives f
    // = sqrt(20) = 4.47 and 894 x 671. Smaller images come back unreduced, sharing their data with
    // from.
    auto reduced = [&](const cv::Mat& from, int64_t most, int interpolation) {
        if (pixels <= double(std::max<int64_t>(most, 10000))) return from;
        const double f = std::sqrt(pixels / double(most));
        cv::Mat small;
        cv::resize(
            from, small,
            cv::Size(std::max(16, int(std::lround(w / f))), std::max(16, int(std::lround(h / f)))),
            0, 0, interpolation);
        return small;
    };
    // Has to be taken while grey still has its full size, as the next statement replaces it.
    const cv::Mat fine =
        reduced(grey, std::max(options.refinePixels, options.detectionPixels), cv::INTER_AREA);
    grey = reduced(grey, options.detectionPixels, cv::INTER_AREA);
    // Averaging leaves in-between values along the mask's border, and only 255 passes the
    // threshold. Using the same limit as for grey gives the mask the same size, which the
    // detectors need.
    if (!mask.empty())
        cv::threshold(reduced(mask, options.detectionPixels, cv::INTER_AREA), mask, 254, 255,
                      cv::THRESH_BINARY);
    // Taken from the rounded sizes, so the two directions may differ slightly: 4000 / 894 = 4.474,
    // 3000 / 671 = 4.471.
    const double sx = double(w) / grey.cols, sy = double(h) / grey.rows;

    ImageFeatures features;
    try {
        const DetectorEntry& entry = entryOf(options.detector);
        // Points and their descriptors in one pass over the scale space.
        std::vector<cv::KeyPoint> found;
        cv::Mat described;
        for (int t = 0; t < 2; ++t) {
            found.clear();
            described.release();
            features.threshold = entry.thresholds[t];
            makeDetector(options.detector, features.threshold, entry.edges[t], wanted)
                ->detectAndCompute(grey, mask, found, described);
            // Seven tenths of the wanted number is enough, 700 for 1000. After the second pass the
            // result stands, whatever its size.
            if (10 * int32_t(found.size()) >= 7 * wanted) break;
        }
        features.detected = int32_t(found.size());
        // A smooth scene leaves SIFT few points even at its lowest threshold:
        // corners (well placed both ways) make up the rest, described
        // upright by SIFT too.
        std::vector<cv::KeyPoint> corners;
        cv::Mat cornerDescriptors;
        if (options.detector == Detector::sift && int32_t(found.size()) < wanted) {
            std::vector<cv::Point2f> at;
            cv::goodFeaturesToTrack(grey, at, wanted - int32_t(found.size()), 0.005, 6.0, mask, 5);
            // The response 1e-6 lies far below what the SIFT thresholds let through, so within a
            // grid cell corners give way to detected points.
            for (const cv::Point2f& c : at) corners.emplace_back(c, 12.0f, 0.0f, 1e-6f, 0, -1);
            if (!corners.empty())
                makeDetector(options.detector, features.threshold, entry.edges[1], wanted)
                    ->compute(grey, corners, cornerDescriptors);
        }
        // Every point with its descriptor's row, strongest first.
        struct Entry {
            const cv::KeyPoint* point;
            const cv::Mat* rows;
            int row;
        };
        // Entries point into found, corners and both descriptor matrices, so none of these may
        // change while entries is in use.
        std::vector<Entry> entries;
        for (int k = 0; k < int(found.size()) && k < described.rows; ++k)
            entries.push_back({&found[std::size_t(k)], &described, k});
        for (int k = 0; k < int(corners.size()) && k < cornerDescriptors.rows; ++k)
            entries.push_back({&corners[std::size_t(k)], &cornerDescriptors, k});
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& x, const Entry& y) { return strongerFirst(*x.point, *y.point); });
        std::vector<cv::KeyPoint> sorted;
        for (const Entry& e : entries) sorted.push_back(*e.point);
        // sorted has the same order as entries, so the chosen indexes are valid for both.
        const std::vector<int32_t> chosen = spread(sorted, wanted, grey.cols, grey.rows);
        std::vector<cv::KeyPoint> kept;
        cv::Mat descriptors;
        for (int32_t k : chosen) {
            kept.push_back(*entries[std::size_t(k)].point);
            descriptors.push_back(entries[std::size_t(k)].rows->row(entries[std::size_t(k)].row));
        }
        // SIFT detects on the image enlarged twice and halves the positions
        // it finds there; pixel u of that image lies at u / 2 - 1/4 of ours.
        const double shift = options.detector == Detector::sift ? -0.25 : 0.0;
        features.points.reserve(kept.size());
        // Whole numbers are pixel centres, hence the half pixel added before scaling and removed
        // after: with sx = 4 and no shift, x = 10 becomes 10.5 * 4 - 0.5 = 41.5, the middle of
        // pixels 40 to 43.
        for (const cv::KeyPoint& k : kept)
            features.points.push_back({(k.pt.x + shift + 0.5) * sx - 0.5,
                                       (k.pt.y + shift + 0.5) * sy - 0.5, k.response,
                                       float(k.size * std::sqrt(sx * sy))});
        features.dimension = descriptors.cols;
        if (descriptors.empty()) {
            // dimension is 0 here as well, and matchFeatures then returns no matches.
            features.points.clear();
        } else if (descriptors.type() == CV_32F) {
            features.bytes.resize(std::size_t(descriptors.rows) * descriptors.cols);
            for (int r = 0; r < descriptors.rows; ++r) {
                const float* d = descriptors.ptr<float>(r);
                double sum = 0.0;
                for (int c = 0; c < descriptors.cols; ++c) sum += std::abs(d[c]);
                uint8_t* out = features.bytes.data() + std::size_t(r) * descriptors.cols;
                for (int c = 0; c < descriptors.cols; ++c) {
                    // An entry holding 0.04 of the sum gives 0.2 * 280 = 56; the cap acts from
                    // about a fifth of the sum. It keeps the bytes below 128, which the AVX2 dot
                    // product in matching relies on. A row of zeros stays zero.
                    const double root = sum > 0.0 ? std::sqrt(std::abs(d[c]) / sum) : 0.0;
                    out[c] = static_cast<uint8_t>(std::min(127L, std::lround(root * 280.0)));
                }
            }
        } else {
            // Binary rows are packed bits already and are copied as they are, so dimension counts
            // bytes, not bits.
            features.binary = true;
            features.bytes.resize(std::size_t(descriptors.rows) * descriptors.cols);
            for (int r = 0; r < descriptors.rows; ++r)
                std::memcpy(features.bytes.data() + std::size_t(r) * descriptors.cols,
                            descriptors.ptr<uint8_t>(r), std::size_t(descriptors.cols));
        }
        if (int32_t(features.points.size()) != descriptors.rows) features.points.resize(0);
        Expected<Image> copy = Image::make(fine.cols, fine.rows, 1, SampleType::u8);
        if (!copy) return copy.error();
        // Copied row by row, because the strides of the two images need not agree.
        for (int y = 0; y < fine.rows; ++y)
            std::memcpy(copy->row(y), fine.ptr<uint8_t>(y), std::size_t(fine.cols));
        features.grey = std::move(*copy);
        features.scaleX = double(w) / fine.cols;
        features.scaleY = double(h) / fine.rows;
        features.detectionScale = std::sqrt(sx * sy);
    } catch (const cv::Exception& e) {
        return failure(std::string("feature detection failed: ") + e.what());
    }
    return features;
}

}  // namespace kv::features
