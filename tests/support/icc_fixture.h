// A small well-formed RGB display profile of 300 bytes: the header, the media
// white point and a private tag of patterned bytes (libpng drops profiles that
// compress to almost nothing, as no real one does). The command-line tests
// and the fuzz seed corpora carry the same one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kv::test {

inline constexpr int32_t kIccFixtureSize = 300;

inline std::vector<unsigned char> makeIccProfile() {
    std::vector<unsigned char> icc(kIccFixtureSize, 0);
    auto put32 = [&](std::size_t at, uint32_t v) {
        icc[at] = static_cast<unsigned char>(v >> 24);
        icc[at + 1] = static_cast<unsigned char>(v >> 16);
        icc[at + 2] = static_cast<unsigned char>(v >> 8);
        icc[at + 3] = static_cast<unsigned char>(v);
    };
    put32(0, kIccFixtureSize);
    put32(8, 0x02100000);
    std::memcpy(&icc[12], "mntrRGB XYZ ", 12);
    std::memcpy(&icc[36], "acsp", 4);
    put32(68, 0x0000f6d6);  // D50 illuminant
    put32(72, 0x00010000);
    put32(76, 0x0000d32d);
    put32(128, 2);  // tags: 'wtpt' at 156 (20 bytes), 'kvtt' at 176 (124 bytes)
    std::memcpy(&icc[132], "wtpt", 4);
    put32(136, 156);
    put32(140, 20);
    std::memcpy(&icc[144], "kvtt", 4);
    put32(148, 176);
    put32(152, 124);
    std::memcpy(&icc[156], "XYZ ", 4);
    put32(164, 0x0000f6d6);
    put32(168, 0x00010000);
    put32(172, 0x0000d32d);
    for (int i = 176; i < kIccFixtureSize; ++i)
        icc[i] = static_cast<unsigned char>(i * 37 + (i >> 3));
    return icc;
}

}  // namespace kv::test
