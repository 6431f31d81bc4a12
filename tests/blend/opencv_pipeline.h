// OpenCV's detail classes run on the same warped images the way its
// stitching sample runs them: block gains (its BlocksGainCompensator, or
// the same per channel), graph-cut seams (colour and
// gradient cost) on a reduced scale with the masks brought back to full
// scale, and its multi-band blender with the number of bands from its blend
// strength of 5 %. 8-bit only. The panorama comes back as RGBA of the given
// size (alpha 255 where OpenCV gives pixels).
#pragma once

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>
#include <opencv2/stitching/detail/exposure_compensate.hpp>
#include <opencv2/stitching/detail/seam_finders.hpp>
#include <opencv2/stitching/detail/util.hpp>
#include <vector>

#include "kvfilters/blend/blend.h"
#include "kvfilters/image.h"

namespace kv::test {

struct OpenCvView {
    const Image* image;  // RGBA 8-bit
    int x, y;
};

// compensation: cv::detail::ExposureCompensator::GAIN_BLOCKS (a gain per
// block) or CHANNELS_BLOCKS (one per block and channel).
inline Image openCvBlend(const std::vector<OpenCvView>& views, int width, int height,
                         double seamScale,
                         int compensation = cv::detail::ExposureCompensator::GAIN_BLOCKS) {
    namespace d = cv::detail;
    const int n = int(views.size());
    std::vector<cv::UMat> images(n), masks(n), smallImages(n), smallMasks(n);
    std::vector<cv::Point> corners(n), smallCorners(n);
    std::vector<cv::Size> sizes(n);
    for (int i = 0; i < n; ++i) {
        const Image& v = *views[std::size_t(i)].image;
        cv::Mat bgr(v.height(), v.width(), CV_8UC3), mask(v.height(), v.width(), CV_8U);
        for (int y = 0; y < v.height(); ++y)
            for (int x = 0; x < v.width(); ++x) {
                const unsigned char* p = v.row(y) + std::size_t(x) * 4;
                bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(p[2], p[1], p[0]);
                mask.at<uchar>(y, x) = p[3] > 0 ? 255 : 0;
            }
        bgr.copyTo(images[std::size_t(i)]);
        mask.copyTo(masks[std::size_t(i)]);
        corners[std::size_t(i)] = cv::Point(views[std::size_t(i)].x, views[std::size_t(i)].y);
        sizes[std::size_t(i)] = bgr.size();
        cv::resize(images[std::size_t(i)], smallImages[std::size_t(i)], cv::Size(), seamScale,
                   seamScale, cv::INTER_LINEAR_EXACT);
        cv::resize(masks[std::size_t(i)], smallMasks[std::size_t(i)], cv::Size(), seamScale,
                   seamScale, cv::INTER_NEAREST);
        smallCorners[std::size_t(i)] =
            cv::Point(int(std::lround(corners[std::size_t(i)].x * seamScale)),
                      int(std::lround(corners[std::size_t(i)].y * seamScale)));
    }
    cv::Ptr<d::ExposureCompensator> compensator =
        d::ExposureCompensator::createDefault(compensation);
    compensator->feed(smallCorners, smallImages, smallMasks);
    std::vector<cv::UMat> floats(n);
    for (int i = 0; i < n; ++i)
        smallImages[std::size_t(i)].convertTo(floats[std::size_t(i)], CV_32F);
    d::GraphCutSeamFinder seams(d::GraphCutSeamFinderBase::COST_COLOR_GRAD);
    seams.find(floats, smallCorners, smallMasks);

    const cv::Rect roi = d::resultRoi(corners, sizes);
    const double blendWidth = std::sqrt(double(roi.area())) * 5.0 / 100.0;
    const int bands = std::max(1, int(std::ceil(std::log(blendWidth) / std::log(2.0)) - 1));
    d::MultiBandBlender blender(false, bands);
    blender.prepare(roi);
    for (int i = 0; i < n; ++i) {
        cv::UMat img = images[std::size_t(i)].clone(), mask = masks[std::size_t(i)];
        compensator->apply(i, corners[std::size_t(i)], img, mask);
        cv::UMat dilated, seamMask;
        cv::dilate(smallMasks[std::size_t(i)], dilated, cv::Mat());
        cv::resize(dilated, seamMask, mask.size(), 0, 0, cv::INTER_LINEAR_EXACT);
        cv::bitwise_and(seamMask, mask, seamMask);
        cv::UMat shorts;
        img.convertTo(shorts, CV_16S);
        blender.feed(shorts, seamMask, corners[std::size_t(i)]);
    }
    cv::UMat result, resultMask;
    blender.blend(result, resultMask);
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
