// A panorama record with the TransformParams that points at it, for the
// projections that read the whole parameter record (Albers, two- and
// three-plane).
#pragma once

#include <cstring>
#include <initializer_list>
#include <numbers>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/geometry/projections.h"

namespace kv::test {

inline constexpr double kDeg = std::numbers::pi / 180.0;

struct PanoFixture {
    ImageRecord pano;
    TransformParams params;

    PanoFixture(int32_t format, std::initializer_list<double> formatParams) {
        std::memset(&pano, 0, sizeof pano);
        setImageDefaults(&pano);
        pano.format = format;
        pano.formatParamCount = static_cast<int32_t>(formatParams.size());
        int i = 0;
        for (double p : formatParams) pano.formatParam[i++] = p;
        std::memset(&params, 0, sizeof params);
        params.pano = &pano;
    }
    PanoFixture(const PanoFixture&) = delete;
    PanoFixture& operator=(const PanoFixture&) = delete;
};

}  // namespace kv::test
