// libFuzzer target: the command line's reader of layered PSD files, on files
// that a generator builds from the input: a canvas, up to eight layers with
// rectangles anywhere (inside, across, far outside the canvas, 2^31 rows
// tall), three to five channels each in every coding (raw, run-length, zip,
// zip with prediction), data that is right for the rectangle, short, or the
// input's own bytes, masks, opacity, hidden layers and groups, layers in the
// layer info or in an "Lr16" block, and a composite of the right length or
// none, in version 1 or as a large document (version 2, 8-byte lengths).
// Right channel data comes from a seed, so that a few input bytes make
// files of several MB. readImageHeader and readImage must agree, and a read
// image is as large as its fields say. Built with -DKVFILTERS_FUZZ=ON and
// clang; seed corpus in corpus/read_layered_psd/.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "image_reader_target.h"

namespace {

constexpr int64_t kMostDataBytes = int64_t(4) << 20;  // right channel data of one file

class Writer {
  public:
    void u8(unsigned v) { bytes.push_back(static_cast<char>(v)); }
    void u16(unsigned v) { u8(v >> 8), u8(v); }
    void u32(uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); }
    // A length of the layer section: 8 bytes in a large document, else 4.
    void length(uint64_t v, bool large) {
        if (large) u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void text(const std::string& s) { bytes += s; }
    std::string bytes;
};

struct Box {
    int32_t top, left, bottom, right;
    int64_t width() const { return int64_t{right} - left; }
    int64_t height() const { return int64_t{bottom} - top; }
    // The samples of a channel of the rectangle; 0 when it is empty or holds
    // more than 2^40 of them (such a channel can only be short).
    int64_t bytes(int depth) const {
        if (width() <= 0 || height() <= 0 || width() > (int64_t(1) << 40) / height()) return 0;
        return width() * height() * depth / 8;
    }
};

std::string zip(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 1);
    out.resize(size);
    return out;
}

// A zip stream of at least bytes zeros (a power of two from 4 KB to 4 MB),
// made once per size.
const std::string& zippedZeros(int64_t bytes) {
    static std::map<int64_t, std::string> made;
    int64_t size = 4096;
    while (size < bytes && size < (int64_t(1) << 22)) size *= 2;
    std::string& stream = made[size];
    if (stream.empty()) stream = zip(std::string(std::size_t(size), '\0'));
    return stream;
}

// Rows of rowBytes bytes, run-length coded: runs where the seed's rows repeat,
// literals elsewhere; the table of row lengths first (4 bytes each in a large
// document, else 2).
std::string runLength(const std::string& plain, int64_t rows, int64_t rowBytes, bool large) {
    Writer table;
    std::string packed;
    for (int64_t y = 0; y < rows; ++y) {
        std::string row;
        for (int64_t at = 0; at < rowBytes;) {
            const unsigned char c =
                static_cast<unsigned char>(plain[std::size_t(y * rowBytes + at)]);
            int64_t run = 1;
            while (run < 128 && at + run < rowBytes &&
                   static_cast<unsigned char>(plain[std::size_t(y * rowBytes + at + run)]) == c)
                ++run;
            if (run > 1) {
                row += static_cast<char>(1 - run);
                row += static_cast<char>(c);
            } else {
                row += '\0';
                row += static_cast<char>(c);
            }
            at += run;
        }
        if (large)
            table.u32(static_cast<uint32_t>(row.size()));
        else
            table.u16(static_cast<unsigned>(std::min<std::size_t>(row.size(), 0xFFFF)));
        packed += row;
    }
    return table.bytes + packed;
}

// A seed's samples: flat areas and ramps, so that the codings have runs.
std::string samples(int64_t bytes, uint32_t seed) {
    std::string out(static_cast<std::size_t>(bytes), '\0');
    for (int64_t i = 0; i < bytes; ++i)
        out[std::size_t(i)] =
            static_cast<char>((seed & 1) ? (i / 37 + seed) : (seed >> 3) * ((i >> 9) & 1));
    return out;
}

class Generator {
  public:
    Generator(const uint8_t* data, std::size_t size) : in_(data, size) {}

    std::string file() {
        // Canvases of up to 2048 x 2048 pixels, mostly small: every run reads
        // the whole canvas.
        const int32_t largest = in_.ConsumeIntegralInRange(0, 7) == 0 ? 2048 : 256;
        const int32_t width = in_.ConsumeIntegralInRange<int32_t>(1, largest);
        const int32_t height = in_.ConsumeIntegralInRange<int32_t>(1, largest);
        depth_ = in_.ConsumeBool() ? 16 : 8;
        large_ = in_.ConsumeIntegralInRange(0, 3) == 0;
        const int layers = in_.ConsumeIntegralInRange(1, 8);
        const bool deep = in_.ConsumeBool();
        Writer records, data;
        records.u16(static_cast<unsigned>(layers));
        for (int k = 0; k < layers; ++k) layer(width, height, &records, &data);
        std::string info = records.bytes + data.bytes;
        if (info.size() & 1) info += '\0';

        Writer w;
        w.text("8BPS");
        w.u16(large_ ? 2 : 1);
        w.text(std::string(6, '\0'));
        w.u16(3);
        w.u32(static_cast<uint32_t>(height));
        w.u32(static_cast<uint32_t>(width));
        w.u16(static_cast<unsigned>(depth_));
        w.u16(3);
        w.u32(0);
        w.u32(0);
        Writer section;
        if (deep) {
            section.length(0, large_);
            section.u32(0);
            section.text("8BIMLr16");
            section.length(info.size(), large_);
            section.text(info);
        } else {
            section.length(info.size(), large_);
            section.text(info);
            section.u32(0);
        }
        w.length(section.bytes.size(), large_);
        w.text(section.bytes);
        w.u16(0);
        const int64_t composite = int64_t{width} * height * 3 * depth_ / 8;
        if (in_.ConsumeBool() && budget(composite))
            w.text(std::string(std::size_t(composite), '\x55'));
        w.text(in_.ConsumeRemainingBytesAsString());
        return w.bytes;
    }

  private:
    bool budget(int64_t bytes) {
        if (bytes < 0 || bytes > kMostDataBytes - spent_) return false;
        spent_ += bytes;
        return true;
    }

    int32_t coordinate(int32_t side) {
        switch (in_.ConsumeIntegralInRange(0, 5)) {
            case 0:
                return in_.ConsumeIntegralInRange<int32_t>(0, side);
            case 1:
                return in_.ConsumeIntegralInRange<int32_t>(-side, 2 * side);
            case 2:
                return in_.ConsumeIntegralInRange<int32_t>(-100000, 100000);
            case 3:
                return in_.ConsumeBool() ? INT32_MIN + in_.ConsumeIntegral<uint8_t>()
                                         : INT32_MAX - in_.ConsumeIntegral<uint8_t>();
            default:
                return in_.ConsumeIntegral<int32_t>();
        }
    }

    Box box(int32_t width, int32_t height) {
        Box b;
        b.top = coordinate(height);
        b.left = coordinate(width);
        auto near = [this](int32_t from) {
            return static_cast<int32_t>(
                std::min<int64_t>(int64_t{from} + in_.ConsumeIntegralInRange(0, 64), INT32_MAX));
        };
        b.bottom = in_.ConsumeBool() ? coordinate(height) : near(b.top);
        b.right = in_.ConsumeBool() ? coordinate(width) : near(b.left);
        return b;
    }

    // Compression code and data of a channel of rectangle b.
    std::string channel(const Box& b) {
        const unsigned coding = in_.ConsumeIntegralInRange(0, 4);
        Writer w;
        w.u16(coding);
        const int kind = in_.ConsumeIntegralInRange(0, 3);
        const int64_t bytes = b.bytes(depth_);
        if (kind == 0 || bytes == 0 || coding > 3 || b.width() > (int64_t(1) << 24)) {
            w.text(in_.ConsumeBytesAsString(in_.ConsumeIntegralInRange<std::size_t>(0, 64)));
            return w.bytes;
        }
        const int64_t rowBytes = b.width() * depth_ / 8;
        // Zip streams of zeros stand for tall and wide layers without their bytes.
        if (coding >= 2 && kind == 3) {
            w.text(zippedZeros(bytes));
            return w.bytes;
        }
        const int64_t stored = coding == 1 ? bytes + 6 * b.height() : bytes;
        if (!budget(stored)) {
            w.text(in_.ConsumeBytesAsString(16));
            return w.bytes;
        }
        std::string plain = samples(bytes, in_.ConsumeIntegral<uint32_t>());
        std::string coded = coding == 0   ? plain
                            : coding == 1 ? runLength(plain, b.height(), rowBytes, large_)
                                          : zip(plain);
        if (kind == 2 && !coded.empty())  // cut short
            coded.resize(std::size_t(in_.ConsumeIntegralInRange<std::size_t>(0, coded.size() - 1)));
        w.text(coded);
        return w.bytes;
    }

    void layer(int32_t width, int32_t height, Writer* records, Writer* data) {
        const Box b = box(width, height);
        const Box mask = in_.ConsumeBool() ? box(width, height) : Box{0, 0, 0, 0};
        auto put = [](Writer* w, const Box& r) {
            w->u32(static_cast<uint32_t>(r.top));
            w->u32(static_cast<uint32_t>(r.left));
            w->u32(static_cast<uint32_t>(r.bottom));
            w->u32(static_cast<uint32_t>(r.right));
        };
        put(records, b);
        const int channels = in_.ConsumeIntegralInRange(0, 5);
        static constexpr int16_t kIds[5] = {0, 1, 2, -1, -2};
        records->u16(static_cast<unsigned>(channels));
        std::vector<std::string> coded;
        for (int c = 0; c < channels; ++c) {
            const int16_t id =
                in_.ConsumeIntegralInRange(0, 9) == 0 ? in_.ConsumeIntegral<int16_t>() : kIds[c];
            coded.push_back(channel(id == -2 ? mask : b));
            records->u16(static_cast<uint16_t>(id));
            records->length(coded.back().size(), large_);
        }
        records->text("8BIMnorm");
        records->u8(in_.ConsumeIntegral<uint8_t>());  // opacity
        records->u8(0);
        records->u8(in_.ConsumeIntegralInRange(0, 3) == 0 ? 2 : 0);  // hidden
        records->u8(0);
        Writer extra;
        if (mask.width() != 0 || mask.height() != 0) {
            extra.u32(20);
            put(&extra, mask);
            extra.u8(in_.ConsumeBool() ? 255 : 0);
            extra.u8(in_.ConsumeIntegralInRange(0, 3) == 0 ? 2 : 0);
            extra.u16(0);
        } else {
            extra.u32(0);
        }
        extra.u32(0);
        extra.u8(3);
        extra.text("Lyr");
        if (in_.ConsumeIntegralInRange(0, 4) == 0) {
            extra.text("8BIMlsct");
            extra.u32(4);
            extra.u32(in_.ConsumeIntegralInRange(0, 3));
        }
        records->u32(static_cast<uint32_t>(extra.bytes.size()));
        records->text(extra.bytes);
        for (const std::string& c : coded) data->text(c);
    }

    FuzzedDataProvider in_;
    int depth_ = 8;
    bool large_ = false;  // a large document (version 2)
    int64_t spent_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kv::fuzz::InputFile input = [] {
        kv::fuzz::dropMessages();
        kv::cli::setImageLimits({int64_t(1) << 22, int64_t(256) << 20}, true);
        return kv::fuzz::InputFile("fuzz_read_layered_psd");
    }();
    Generator generator(data, size);
    const std::string file = generator.file();
    input.write(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    kv::fuzz::readAndCompare(input.path());
    return 0;
}
