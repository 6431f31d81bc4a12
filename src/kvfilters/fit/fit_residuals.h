// The fitter's residuals: every control point position mapped through its
// image's stacks, with its derivatives by each variable of that image, and
// the points' residual pairs, their derivatives by the chain rule, and the
// normal equations they add up to (fitter.h describes the error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/project_data.h"
#include "kvfilters/fit/fit_variables.h"

namespace kv::fit {

// The Gauss-Newton model of the error at a point: A = J^T J, g = J^T r and
// cost = r^T r. A is dense (n x n, row major), or, when sparse, its lower
// triangle as entries, where entries of one place
// add up and only places a point or the field-of-view term reaches appear.
struct NormalEquations {
    struct Entry {
        int32_t row, column;
        double value;
    };
    bool sparse = false;
    std::vector<double> dense;
    std::vector<Entry> entries;
    std::vector<double> diagonal;  // the diagonal of A
    std::vector<double> g;
    double cost = 0.0;

    void add(std::size_t n, int32_t row, int32_t column, double value) {
        if (!sparse)
            dense[std::size_t(row) * n + std::size_t(column)] += value;
        else if (row >= column)
            entries.push_back({row, column, value});
        if (row == column) diagonal[std::size_t(row)] += value;
    }
};

class Residuals {
  public:
    // project and layout must outlive this; referenceFov is the images'
    // average hfov that shrinking fields of view are measured against.
    Residuals(const ProjectData& project, const Layout& layout, double robustWidth,
              double referenceFov);

    // Maps every position with images' values; with derivatives when asked.
    // Images are mapped on the pool's threads.
    void map(const std::vector<ImageRecord>& images, bool derivatives);

    // The error of the points marked in active, at the last map().
    double cost(const std::vector<ImageRecord>& images, const std::vector<uint8_t>& active) const;

    // The normal equations at the last map(derivatives = true), sparse or
    // dense.
    void normalEquations(const std::vector<ImageRecord>& images, const std::vector<uint8_t>& active,
                         bool sparse, NormalEquations* out) const;

    // Per point: the scalar distance at the last map() (panorama pixels).
    std::vector<double> distances() const;

    // Whether a point contributes residuals at all (a straight-line point
    // without a partner does not).
    bool measurable(int32_t point) const { return blockOf_[std::size_t(point)] >= 0; }

    // The images whose positions point j's residuals read.
    int32_t pointImages(int32_t point, int32_t images[4]) const;

  private:
    struct Position {
        int32_t image;
        double x, y;
        bool degrees;  // normal points are measured in the degree panorama
    };
    struct Block {
        int32_t point;
        int32_t type;
        int32_t count;  // positions: 2, or 4 for a straight-line pair
        int32_t positions[4];
    };
    struct BlockValue;
    struct MapSlot;

    void mapImage(int32_t image, MapSlot* slot, const std::vector<ImageRecord>& images,
                  bool derivatives);
    void mapPositions(int32_t image, MapSlot* slot, double* out);
    void evaluate(const Block& block, bool jacobian, BlockValue* out) const;
    double fovRatio(const std::vector<ImageRecord>& images) const;

    const ProjectData& project_;
    const Layout& layout_;
    double robustWidth_;
    double referenceFov_;
    double scale_;  // panorama pixels per radian
    std::vector<Position> positions_;
    std::vector<std::vector<int32_t>> imagePositions_;  // per image
    std::vector<std::size_t> derivativeOffset_;         // per position, into derivatives_
    std::vector<double> values_;                        // X, Y per position
    std::vector<double> derivatives_;                   // dX, dY per position and image term
    std::vector<Block> blocks_;
    std::vector<int32_t> blockOf_;  // per point, -1 without a block
};

}  // namespace kv::fit
