/*
 * Defines the one table of interpolators and the ways to find an entry in it. A number indexes the
 * table directly, while a text is first tried as a short decimal number and otherwise compared
 * with the short names. Plain entries carry weights, per-sample-size kernels and a row sampler;
 * anti-aliased entries leave those null and carry a filter instead, so callers must know which
 * kind they hold.
 */
#include "kvfilters/engine/interpolators.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "kvfilters/engine/aa_kernels.h"
#include "kvfilters/engine/kernels.h"
#include "kvfilters/engine/resample_aa_search.h"
#include "kvfilters/engine/resample_rows.h"

namespace kv {

// clang-format off
#define KV_PLAIN(W) W::size, &W::fill, {&applyKernel<W, uint8_t>, &applyKernel<W, uint16_t>, &applyKernel<W, float>}, &detail::rowSamplerFor<W>, {0.0, nullptr, nullptr}
// The values are positional and must follow the fields of Interpolator after shortName. Kernel
// size 0 marks the entry as anti-aliased, and aaKernel adds the support test that the filter's own
// weight may lack.
#define KV_AA(K) 0, nullptr, {nullptr, nullptr, nullptr}, nullptr, {K::kSupport, &detail::aaKernel<K>, &detail::aaRowLoopFor<K>}
#define KV_END 0, nullptr, {nullptr, nullptr, nullptr}, nullptr, {0.0, nullptr, nullptr}

// Row i must hold number i, and the plain rows must come first, because the find functions index
// by number without reading the number field. The last row's null name stops the name search.
const Interpolator interpolators[kInterpolatorCount + 1] = {
    {"polynomial  \t16 pixels",            0, "poly3",              KV_PLAIN(Poly3Weights)},
    {"Spline      \t16 pixels",            1, "spline16",           KV_PLAIN(Spline16Weights)},
    {"Spline      \t36 pixels",            2, "spline36",           KV_PLAIN(Spline36Weights)},
    {"Sinc        \t256 pixels",           3, "sinc256",            KV_PLAIN(Sinc256Weights)},
    {"Spline      \t64 pixels",            4, "spline64",           KV_PLAIN(Spline64Weights)},
    {"Bilinear    \t9 pixels",             5, "bilinear",           KV_PLAIN(BilinearWeights)},
    {"Nearest neighbor 1 pixels",          6, "nearest",            KV_PLAIN(NearestWeights)},
    {"Sinc        \t1024 pixels",          7, "sinc1024",           KV_PLAIN(Sinc1024Weights)},
    {"AA Box      \tsmooth 0.5",           8, "aa-box",             KV_AA(detail::AABox)},
    {"AA Bartlett/Triangle smooth 1.0",    9, "aa-triangle",        KV_AA(detail::AATriangle)},
    {"AA Hermite  \tsmooth 1.0",          10, "aa-hermite",         KV_AA(detail::AAHermite)},
    {"AA Hanning  \tsmooth 1.0",          11, "aa-hanning",         KV_AA(detail::AAHanning)},
    {"AA Hamming  \tsmooth 1.0",          12, "aa-hamming",         KV_AA(detail::AAHamming)},
    {"AA Blackmann\tsmooth 1.0",          13, "aa-blackman",        KV_AA(detail::AABlackman)},
    {"AA Gaussian 1/sqrt(2) smooth 1.0",  14, "aa-gaussian",        KV_AA(detail::AAGaussianWide)},
    {"AA Gaussian 1/2 smooth 1.0",        15, "aa-gaussian2",       KV_AA(detail::AAGaussianNarrow)},
    {"AA Quadardic  \tsmooth 1.0",        16, "aa-quadratic",       KV_AA(detail::AAQuadratic)},
    {"AA Cubic      \tsmooth 1.0",        17, "aa-cubic",           KV_AA(detail::AACubicSpline)},
    {"AA Catmull-Rom\tsharp 1.0",         18, "aa-catmull-rom",     KV_AA(detail::AACatmullRom)},
    {"AA Mitchell   \tsharp 1.0",         19, "aa-mitchell",        KV_AA(detail::AAMitchell)},
    {"AA Lanczos2   \tsharp 1.0",         20, "aa-lanczos2",        KV_AA(detail::AALanczos2)},
    {"AA Lanczos3   \tsharp 1.0",         21, "aa-lanczos3",        KV_AA(detail::AALanczos3)},
    {"AA Blackman/Bessel sharp 1.0",      22, "aa-blackman-bessel", KV_AA(detail::AABlackmanBessel)},
    {"AA Blackman/sinc  sharp 1.0",       23, "aa-blackman-sinc",   KV_AA(detail::AABlackmanSinc)},
    {nullptr,                             -1, nullptr,              KV_END},
};
// clang-format on

#undef KV_PLAIN
#undef KV_AA
#undef KV_END

const Interpolator* findInterpolator(int32_t number) {
    if (number < 0 || number >= kInterpolatorCount) return nullptr;
    return &interpolators[number];
}

const AAFilter* findAAFilter(int32_t number) {
    // Plain entries are refused because their filter is empty: 7 gives null, 8 gives the box
    // filter, 24 gives null.
    if (number < kPlainInterpolatorCount || number >= kInterpolatorCount) return nullptr;
    return &interpolators[number].filter;
}

namespace {

bool equalIgnoringCase(const char* a, const char* b) {
    // The cast matters: tolower is undefined for negative char values.
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    // Equal only if both ended together, so "aa-lanczos" does not match "aa-lanczos2".
    return *a == *b;
}

}  // namespace

const Interpolator* lookupInterpolator(const char* nameOrNumber) {
    if (!nameOrNumber || !*nameOrNumber) return nullptr;
    // At most three digits keeps atoi far from overflow. "007" finds entry 7, while "0007" and
    // "-1" are searched as names and find nothing.
    bool digits = std::strlen(nameOrNumber) <= 3;
    for (const char* p = nameOrNumber; *p && digits; ++p)
        digits = std::isdigit(static_cast<unsigned char>(*p)) != 0;
    // An all-digit text is settled here: "99" gives null without a name search.
    if (digits) return findInterpolator(static_cast<int32_t>(std::atoi(nameOrNumber)));
    for (const Interpolator* entry = interpolators; entry->name; ++entry)
        if (equalIgnoringCase(entry->shortName, nameOrNumber)) return entry;
    return nullptr;
}

// The slots follow the order in KV_PLAIN: uint8_t, uint16_t, float. A supported size can still
// give null, since anti-aliased entries have empty slots.
KernelFunc kernelFor(const Interpolator& interpolator, int32_t bytesPerSample) {
    switch (bytesPerSample) {
        case 1:
            return interpolator.kernels[0];
        case 2:
            return interpolator.kernels[1];
        case 4:
            return interpolator.kernels[2];
        default:
            return nullptr;
    }
}

}  // namespace kv
