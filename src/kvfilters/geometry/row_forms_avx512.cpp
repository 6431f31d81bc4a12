// Row forms on eight lanes of AVX-512 with the vector library's functions that
// give the same bits on every instruction set (its variants without fused
// multiply-add). This file alone is built for AVX-512; row_table.cpp hands its
// forms out only where the processor has it.
#include "kvfilters/geometry/row_targets.h"

#if defined(__x86_64__) && defined(__AVX512F__)

#include <immintrin.h>
#include <sleef.h>

// The compiler's AVX-512 intrinsics start from an undefined register, which it
// then takes for an uninitialised one (GCC's warnings; clang has neither).
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kv::rows {
namespace {

struct Avx512Lanes {
    static constexpr int kLanes = 8;
    typedef double V __attribute__((vector_size(64)));
    typedef int64_t M __attribute__((vector_size(64)));

    static V sqrt(V a) { return _mm512_sqrt_pd(a); }
    static V sin(V a) { return Sleef_cinz_sind8_u35avx512fnofma(a); }
    static V cos(V a) { return Sleef_cinz_cosd8_u35avx512fnofma(a); }
    static void sincos(V a, V* s, V* c) {
        const Sleef___m512d_2 r = Sleef_cinz_sincosd8_u35avx512fnofma(a);
        *s = r.x;
        *c = r.y;
    }
    static V tan(V a) { return Sleef_cinz_tand8_u35avx512fnofma(a); }
    static V atan(V a) { return Sleef_cinz_atand8_u35avx512fnofma(a); }
    static V atan2(V a, V b) { return Sleef_cinz_atan2d8_u35avx512fnofma(a, b); }
    static V asin(V a) { return Sleef_cinz_asind8_u35avx512fnofma(a); }
    static V log(V a) { return Sleef_cinz_logd8_u35avx512fnofma(a); }
    static V sinh(V a) { return Sleef_cinz_sinhd8_u35avx512fnofma(a); }
    static bool any(M m) { return _mm512_test_epi64_mask(__m512i(m), __m512i(m)) != 0; }
};

}  // namespace
}  // namespace kv::rows

#include "kvfilters/geometry/row_kernels.h"

namespace kv::rows {

RowTargetTable avx512RowTable() {
    return rowTable<Avx512Lanes>();
}

}  // namespace kv::rows

#else

namespace kv::rows {

RowTargetTable avx512RowTable() {
    return {};
}

}  // namespace kv::rows

#endif
