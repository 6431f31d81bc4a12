// Row forms on two lanes of SSE2 with the vector library's functions that give
// the same bits on every instruction set.
#include "kvfilters/geometry/row_targets.h"

#if defined(__x86_64__)

#include <emmintrin.h>
#include <sleef.h>

namespace kv::rows {
namespace {

struct Sse2Lanes {
    static constexpr int kLanes = 2;
    typedef double V __attribute__((vector_size(16)));
    typedef int64_t M __attribute__((vector_size(16)));

    static V sqrt(V a) { return _mm_sqrt_pd(a); }
    static V sin(V a) { return Sleef_cinz_sind2_u35sse2(a); }
    static V cos(V a) { return Sleef_cinz_cosd2_u35sse2(a); }
    static void sincos(V a, V* s, V* c) {
        const Sleef___m128d_2 r = Sleef_cinz_sincosd2_u35sse2(a);
        *s = r.x;
        *c = r.y;
    }
    static V tan(V a) { return Sleef_cinz_tand2_u35sse2(a); }
    static V atan(V a) { return Sleef_cinz_atand2_u35sse2(a); }
    static V atan2(V a, V b) { return Sleef_cinz_atan2d2_u35sse2(a, b); }
    static V asin(V a) { return Sleef_cinz_asind2_u35sse2(a); }
    static V log(V a) { return Sleef_cinz_logd2_u35sse2(a); }
    static V sinh(V a) { return Sleef_cinz_sinhd2_u35sse2(a); }
    static bool any(M m) { return _mm_movemask_pd(_mm_castsi128_pd(__m128i(m))) != 0; }
};

}  // namespace
}  // namespace kv::rows

#include "kvfilters/geometry/row_kernels.h"

namespace kv::rows {

RowTargetTable sse2RowTable() {
    return rowTable<Sse2Lanes>();
}

}  // namespace kv::rows

#else

namespace kv::rows {

RowTargetTable sse2RowTable() {
    return {};
}

}  // namespace kv::rows

#endif
