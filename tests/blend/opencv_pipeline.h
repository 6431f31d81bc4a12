// OpenCV's detail classes run on the same warped images the way its
// stitching sample runs them: block gains (its BlocksGainCompensator, or
// the same per channel), graph-cut seams (colour and gradient cost) on a
// reduced scale with the masks brought back to full scale, and its
// multi-band blender with the number of bands from its blend strength of
// 5 %. 8-bit only. Used by the blend tests and the benchmarks.
#pragma once

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>
#include <opencv2/stitching/detail/exposure_compensate.hpp>
#include <opencv2/stitching/detail/seam_finders.hpp>
#include <opencv2/stitching/detail/util.hpp>
#include <vector>

#include "kvfilters/image.h"

namespace kv::test {

struct OpenCvView {
    const Image* image;  // RGBA 8-bit
    int x, y;            // its top left pixel in the panorama
};

// The views as OpenCV takes them: BGR images, masks and corners.
struct OpenCvSet {
    std::vector<cv::UMat> images, masks;
    std::vector<cv::Point> corners;
    std::vector<cv::Size> sizes;
};

inline OpenCvSet openCvSet(const std::vector<OpenCvView>& views) {
    OpenCvSet set;
    for (const OpenCvView& view : views) {
        const Image& v = *view.image;
        cv::Mat bgr(v.height(), v.width(), CV_8UC3), mask(v.height(), v.width(), CV_8U);
        for (int y = 0; y < v.height(); ++y)
            for (int x = 0; x < v.width(); ++x) {
                const unsigned char* p = v.row(y) + std::size_t(x) * 4;
                bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(p[2], p[1], p[0]);
                mask.at<uchar>(y, x) = p[3] > 0 ? 255 : 0;
            }
        set.images.emplace_back();
        set.masks.emplace_back();
        bgr.copyTo(set.images.back());
        mask.copyTo(set.masks.back());
        set.corners.emplace_back(view.x, view.y);
        set.sizes.push_back(bgr.size());
    }
    return set;
}

// OpenCV's pipeline on a set: the panorama (BGR, 16-bit signed as its
// blender gives it) and its mask, over resultRoi(corners, sizes).
inline void openCvRun(const OpenCvSet& set, double seamScale, int compensation, cv::UMat* result,
                      cv::UMat* resultMask) {
    namespace d = cv::detail;
    const std::size_t n = set.images.size();
    std::vector<cv::UMat> smallImages(n), smallMasks(n);
    std::vector<cv::Point> smallCorners(n);
    for (std::size_t i = 0; i < n; ++i) {
        cv::resize(set.images[i], smallImages[i], cv::Size(), seamScale, seamScale,
                   cv::INTER_LINEAR_EXACT);
        cv::resize(set.masks[i], smallMasks[i], cv::Size(), seamScale, seamScale,
                   cv::INTER_NEAREST);
        smallCorners[i] = cv::Point(int(std::lround(set.corners[i].x * seamScale)),
                                    int(std::lround(set.corners[i].y * seamScale)));
    }
    cv::Ptr<d::ExposureCompensator> compensator =
        d::ExposureCompensator::createDefault(compensation);
    compensator->feed(smallCorners, smallImages, smallMasks);
    std::vector<cv::UMat> floats(n);
    for (std::size_t i = 0; i < n; ++i) smallImages[i].convertTo(floats[i], CV_32F);
    d::GraphCutSeamFinder seams(d::GraphCutSeamFinderBase::COST_COLOR_GRAD);
    seams.find(floats, smallCorners, smallMasks);

    const cv::Rect roi = d::resultRoi(set.corners, set.sizes);
    const double blendWidth = std::sqrt(double(roi.area())) * 5.0 / 100.0;
    const int bands = std::max(1, int(std::ceil(std::log(blendWidth) / std::log(2.0)) - 1));
    d::MultiBandBlender blender(false, bands);
    blender.prepare(roi);
    for (std::size_t i = 0; i < n; ++i) {
        cv::UMat img = set.images[i].clone(), mask = set.masks[i];
        compensator->apply(int(i), set.corners[i], img, mask);
        cv::UMat dilated, seamMask;
        cv::dilate(smallMasks[i], dilated, cv::Mat());
        cv::resize(dilated, seamMask, mask.size(), 0, 0, cv::INTER_LINEAR_EXACT);
        cv::bitwise_and(seamMask, mask, seamMask);
        cv::UMat shorts;
        img.convertTo(shorts, CV_16S);
        blender.feed(shorts, seamMask, set.corners[i]);
    }
    blender.blend(*result, *resultMask);
}

// The same as an RGBA panorama of width x height (alpha 255 where OpenCV
// gives pixels). compensation: cv::detail::ExposureCompensator::GAIN_BLOCKS
// (a gain per block) or CHANNELS_BLOCKS (one per block and channel).
inline Image openCvBlend(const std::vector<OpenCvView>& views, int width, int height,
                         double seamScale,
                         int compensation = cv::detail::ExposureCompensator::GAIN_BLOCKS) {
    const OpenCvSet set = openCvSet(views);
    cv::UMat result, resultMask;
    openCvRun(set, seamScale, compensation, &result, &resultMask);
    const cv::Rect roi = cv::detail::resultRoi(set.corners, set.sizes);
    cv::Mat r, m;
    result.convertTo(r, CV_8U);
    resultMask.copyTo(m);
    Image out = *Image::make(width, height, 4, SampleType::u8);
    for (int y = 0; y < r.rows; ++y)
        for (int x = 0; x < r.cols; ++x) {
            const int px = x + roi.x, py = y + roi.y;
            if (px < 0 || px >= width || py < 0 || py >= height || !m.at<uchar>(y, x)) continue;
            const cv::Vec3b c = r.at<cv::Vec3b>(y, x);
            unsigned char* o = out.row(py) + std::size_t(px) * 4;
            o[0] = c[2];
            o[1] = c[1];
            o[2] = c[0];
            o[3] = 255;
        }
    return out;
}

}  // namespace kv::test
