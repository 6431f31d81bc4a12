// Row forms on four lanes of AVX with the vector library's functions that give
// the same bits on every instruction set. This file alone is built for AVX;
// row_table.cpp hands its forms out only where the processor has it.
#include "kvfilters/geometry/row_targets.h"

#if defined(__x86_64__) && defined(__AVX__)

#include <immintrin.h>
#include <sleef.h>

namespace kv::rows {
namespace {

struct AvxLanes {
    static constexpr int kLanes = 4;
    typedef double V __attribute__((vector_size(32)));
    typedef int64_t M __attribute__((vector_size(32)));

    static V sqrt(V a) { return _mm256_sqrt_pd(a); }
    static V sin(V a) { return Sleef_cinz_sind4_u35avx(a); }
    static V cos(V a) { return Sleef_cinz_cosd4_u35avx(a); }
    static void sincos(V a, V* s, V* c) {
        const Sleef___m256d_2 r = Sleef_cinz_sincosd4_u35avx(a);
        *s = r.x;
        *c = r.y;
    }
    static V tan(V a) { return Sleef_cinz_tand4_u35avx(a); }
    static V atan(V a) { return Sleef_cinz_atand4_u35avx(a); }
    static V atan2(V a, V b) { return Sleef_cinz_atan2d4_u35avx(a, b); }
    static V asin(V a) { return Sleef_cinz_asind4_u35avx(a); }
    static V log(V a) { return Sleef_cinz_logd4_u35avx(a); }
    static V sinh(V a) { return Sleef_cinz_sinhd4_u35avx(a); }
    static bool any(M m) { return _mm256_movemask_pd(_mm256_castsi256_pd(__m256i(m))) != 0; }
};

}  // namespace
}  // namespace kv::rows

#include "kvfilters/geometry/row_kernels.h"

namespace kv::rows {

RowTargetTable avxRowTable() {
    return rowTable<AvxLanes>();
}

}  // namespace kv::rows

#else

namespace kv::rows {

RowTargetTable avxRowTable() {
    return {};
}

}  // namespace kv::rows

#endif
