// Reading the blender's sources: rows of RGBA samples of any type as floats
// of 0 .. 1 (alpha included), and the gamma of the samples as a table.
// Internal to the blend folder.
#pragma once

#include <cstdint>
#include <vector>

#include "kvfilters/blend/blend.h"
#include "kvfilters/blend/buffer.h"

namespace kv::blend_detail {

inline float fullScale(SampleType type) {
    return type == SampleType::u8 ? 255.0f : type == SampleType::u16 ? 65535.0f : 1.0f;
}

// n RGBA pixels of type at in to n x 4 floats at out, each sample over its
// full scale.
void samplesToFloat(const unsigned char* in, SampleType type, int n, float* out);

// Encoded sample (0 .. 1) -> linear light, v ^ gamma: a table for 8- and
// 16-bit samples, pow for float ones (negative samples give 0).
class Linearizer {
  public:
    Linearizer(SampleType type, double gamma);
    float operator()(float encoded) const {
        if (!table_.empty()) return table_[int(encoded * scale_ + 0.5f)];
        return linearFloat(encoded);
    }
    // Per 8- or 16-bit sample value; empty for float samples.
    const float* table() const { return table_.empty() ? nullptr : table_.data(); }

  private:
    float linearFloat(float encoded) const;
    std::vector<float> table_;
    float scale_ = 0.0f;
    double gamma_;
};

// Pixels of one source as floats: a scratch buffer reused from call to call.
class RowReader {
  public:
    // Columns x .. x + columns - 1 of rows y .. y + rows - 1 of source as
    // floats, rows packed (columns x 4).
    Expected<const float*> read(const BlendSource& source, int x, int y, int columns, int rows);
    // Whole rows.
    Expected<const float*> read(const BlendSource& source, int y, int rows) {
        return read(source, 0, y, source.width(), rows);
    }
    // The same as the source gives them, rows packed.
    Expected<const unsigned char*> readRaw(const BlendSource& source, int x, int y, int columns,
                                           int rows);
    Expected<const unsigned char*> readRaw(const BlendSource& source, int y, int rows) {
        return readRaw(source, 0, y, source.width(), rows);
    }

  private:
    Buffer<unsigned char> raw_;
    Buffer<float> rows_;
};

}  // namespace kv::blend_detail
