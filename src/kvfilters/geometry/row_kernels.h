// Row forms of the coordinate functions, written once over a pack of lanes and
// compiled once per instruction set (row_forms_sse2.cpp, row_forms_avx.cpp),
// the table that pairs each coordinate function with its row form, and the
// sphere cores that fuse the rotation with the steps around it. Internal to
// the geometry: each of those files defines its lane type L and then includes
// this header. Everything here has internal linkage, so the two builds never
// meet at link time.
//
// A row form of one step evaluates its function's formula in the same order
// of operations, with the same branches as selections. Additions,
// multiplications, divisions and square roots are those of the function, bit
// for bit; the trigonometric, inverse trigonometric, logarithm and hyperbolic
// functions come from L (a vector library, at most a few units in the last
// place from the C library's). The sphere cores take directions where the
// steps take angles, and agree with them within rounding. Lanes whose branch
// is rare or awkward in a pack (fmod of far-off points, a missing record,
// points that are not finite in a sphere core) are handed to the function
// itself. A point's result depends on its inputs only: the last points of a
// row run as a whole pack of copies, not through a different code path.
//
// The lane type L provides:
//   kLanes                    lanes per pack
//   V, M                      kLanes doubles; kLanes 64-bit integers, a lane all
//                             ones or zero (what comparing two V gives)
//   sqrt, sin, cos, tan, atan, asin, log, sinh (V) -> V; atan2 (V, V) -> V;
//   sincos (V, V* s, V* c)
//   any (M) -> bool           some lane set
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <tuple>
#include <utility>

#include "kvfilters/core/transform_stack.h"
#include "kvfilters/geometry/corrections.h"
#include "kvfilters/geometry/projections.h"
#include "kvfilters/geometry/row_table.h"
#include "kvfilters/geometry/row_targets.h"

namespace kv::rows {
namespace {

// Maps rows of points through the coordinate functions a pack of lanes at a time. A row form reads
// its parameter block once, builds a kernel from it and passes that to run, which cuts the row
// into packs; pack applies the kernel, stores the lanes that are still valid and sends the lanes
// the kernel marks to the point function. Sphere cores take the same path, but chain an In-form,
// the matrix and an Out-form inside one kernel. rowTable gathers both sorts for one lane type. A
// point already flagged invalid stays invalid and keeps its outputs.
constexpr double kPi = std::numbers::pi;

// The kernels for one lane type, all of them static and without state, so rows can be mapped
// concurrently as long as their output ranges and parameter blocks are not being changed
// elsewhere. Branches become selections: both sides are computed for the whole pack, so a side
// that divides by zero in some lane does no harm as long as the selection drops it there.
template <class L>
struct Rows {
    using V = typename L::V;
    using M = typename L::M;
    static constexpr int kLanes = L::kLanes;

    // Broadcasts by adding to a zero pack, so a negative zero comes out as positive zero; other
    // values pass unchanged.
    static V splat(double v) { return V{} + v; }
    static M allLanes() { return ~M{}; }
    // Clears the sign bit through an integer view of the lanes: INT64_MAX has every bit set but
    // the top one. Infinities become positive and a not-a-number stays one.
    static V abs(V a) { return (V)((M)a & (M{} + INT64_MAX)); }
    // Finite: neither infinite nor not-a-number.
    static M finite(V a) { return (a - a) == splat(0.0); }

    static V load(const double* p) {
        // The copy through memcpy asks for no alignment, so a pack may start at any element of a
        // row.
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(double* p, V v) { std::memcpy(p, &v, sizeof v); }

    // What a kernel gives for a pack: the outputs (both written), the lanes
    // whose function returns non-zero, and the lanes the function itself is
    // to map instead.
    struct Out {
        // A kernel fills x and y in all lanes, even those it refuses or marks.
        V x, y;
        // Starts as all set; a kernel clears the lanes its function refuses. Its value is ignored
        // in lanes marked scalar, where the point function's own return value decides.
        M ok = allLanes();
        M scalar = M{};
    };

    // The function's (0, 0) with 0 (noPoint) in the lanes of m.
    static void noPoint(Out& o, M m) {
        // Overwrites what the formula left in these lanes, a not-a-number from an arc sine for
        // instance, so it has to come after the outputs are computed.
        o.x = m ? splat(0.0) : o.x;
        o.y = m ? splat(0.0) : o.y;
        o.ok = o.ok & ~m;
    }

    // The valid flags of a pack as a mask, and back; all set is the common case.
    static constexpr uint64_t kAllFlags = 0x0101010101010101ull >> (64 - 8 * kLanes);
    // Compares the flag bytes of the pack as one integer first: with 4 lanes, four bytes of 1 read
    // as 0x01010101, which equals kAllFlags. A flag that is non-zero but not 1 misses this
    // shortcut and still counts as valid in the loop below.
    static M activeLanes(const unsigned char* valid) {
        uint64_t flags = 0;
        std::memcpy(&flags, valid, kLanes);
        if (flags == kAllFlags) return allLanes();
        M active;
        for (int k = 0; k < kLanes; ++k) active[k] = valid[k] ? -1 : 0;
        return active;
    }

    // Maps one pack in one of three ways: it leaves at once when no lane is valid, stores whole
    // packs when all lanes are valid and none is marked scalar, and otherwise blends the new
    // values with the old outputs and calls the point function for the marked lanes. The kernel
    // sees the inputs of invalid lanes too, so it must cope with any value there.
    template <class Kernel>
    static void pack(const double* x, const double* y, double* ox, double* oy, unsigned char* valid,
                     void* params, CoordFunc point, Kernel& kernel) {
        const M active = activeLanes(valid);
        if (!L::any(active)) return;
        const Out o = kernel(load(x), load(y));
        // The lanes the vector result may be stored into: valid on entry and not left to the point
        // function.
        const M write = active & ~o.scalar;
        if (!L::any(~write)) {
            store(ox, o.x);
            store(oy, o.y);
            if (!L::any(~o.ok)) {
                // Writes a byte of 1 per lane, the pattern activeLanes recognises, so the next
                // step over this row takes the shortcut again.
                std::memcpy(valid, &kAllFlags, kLanes);
                return;
            }
            for (int k = 0; k < kLanes; ++k) valid[k] = o.ok[k] != 0;
            return;
        }
        // Loaded before either store: ox may be x itself.
        const V oldX = load(ox), oldY = load(oy);
        // Invalid and marked lanes get back the value they held, which is what makes the later
        // call of the point function correct in place.
        store(ox, write ? o.x : oldX);
        store(oy, write ? o.y : oldY);
        // Flags of invalid lanes are not touched, so they remain 0 and a refusal by an earlier
        // step survives.
        for (int k = 0; k < kLanes; ++k)
            if (write[k]) valid[k] = o.ok[k] != 0;
        // In place, these lanes still hold their inputs: nothing was stored
        // into them above.
        const M redo = active & o.scalar;
        // The coordinates are passed by value, so the point function may write to the same memory
        // they came from. Its outputs and its verdict replace the kernel's in these lanes.
        if (L::any(redo))
            for (int k = 0; k < kLanes; ++k)
                if (redo[k]) valid[k] = point(x[k], y[k], &ox[k], &oy[k], params) != 0;
    }

    // Runs the kernel over n points, whole packs first and then the remainder through temporary
    // arrays of one pack. With n = 10 and 4 lanes, packs start at 0 and 4, and points 8 and 9 go
    // through the arrays. An n of 0 does nothing.
    template <class Kernel>
    static void run(const double* x, const double* y, double* ox, double* oy, unsigned char* valid,
                    int32_t n, void* params, CoordFunc point, Kernel kernel) {
        int32_t j = 0;
        for (; j + kLanes <= n; j += kLanes)
            pack(x + j, y + j, ox + j, oy + j, valid + j, params, point, kernel);
        const int32_t m = n - j;
        if (m <= 0) return;
        // The last points are copied out because a full pack at j would read and write past the
        // end of the row. The old outputs are copied as well: pack keeps them in invalid lanes,
        // and the loop at the end writes them back unchanged.
        double tx[kLanes], ty[kLanes], tox[kLanes], toy[kLanes];
        unsigned char tv[kLanes];
        for (int k = 0; k < kLanes; ++k) {
            // Spare lanes repeat the last real point; in the example above they read indices 8, 9,
            // 9, 9. A repeated point needs as many rounds in a kernel's loop as its original, so
            // the spare lanes add none.
            const int32_t s = j + (k < m ? k : m - 1);
            tx[k] = x[s];
            ty[k] = y[s];
            tox[k] = ox[s];
            toy[k] = oy[s];
            // Spare lanes are flagged invalid, so their results are dropped and the point function
            // is not called for them.
            tv[k] = k < m ? valid[s] : 0;
        }
        pack(tx, ty, tox, toy, tv, params, point, kernel);
        for (int k = 0; k < m; ++k) {
            ox[j + k] = tox[k];
            oy[j + k] = toy[k];
            valid[j + k] = tv[k];
        }
    }

    // Reads the first double of the block, so it suits any block that starts with the sphere
    // radius.
    static double radius(void* params) { return *static_cast<const double*>(params); }

    // polarOut: radius r' in the direction of (x, y).
    static void polar(V x, V y, V r, Out& o) {
        // Takes the direction from the angle rather than from x / r, so the centre needs no test:
        // atan2(0, 0) is 0 and a radius of 0 then gives (0, 0). For (3, 4) and r' = 10 the result
        // is (6, 8).
        V s, c;
        L::sincos(L::atan2(y, x), &s, &c);
        o.x = r * c;
        o.y = r * s;
    }

    // poleAngles: longitude and the angle from the upper pole, folded over a pole.
    static void poleAngles(V x, V y, double d, V* lambda, V* c) {
        // Two folds in turn, each adding half a turn to the longitude. The angle is 0 at y = d *
        // pi / 2 and pi at y = -d * pi / 2.
        V l = x / d;
        V a = kPi / 2.0 - y / d;
        // Past the first pole: y / d = 2 gives a = -0.43, which becomes 0.43 on the opposite
        // meridian.
        const M below = a < 0.0;
        a = below ? -a : a;
        l = below ? l + kPi : l;
        // Past the other pole: y / d = -2 gives a = 3.57, which becomes 2.71. The test comes after
        // the first fold, since an angle turned positive there may itself exceed pi.
        const M over = a > kPi;
        l = over ? l + kPi : l;
        a = over ? 2.0 * kPi - a : a;
        *lambda = l;
        *c = a;
    }

    // detail::beyondAntipode
    static M beyondAntipode(V rho) { return ~(rho <= kPi * (1.0 + 1e-12)); }

    // ---- Lens and plane corrections (corrections.cpp) ----------------------

#define KV_ROW_FORM(name)                                                      \
    static void name(const double* x, const double* y, double* ox, double* oy, \
                     unsigned char* valid, int32_t n, void* params)

    KV_ROW_FORM(scale) {
        const auto* p = static_cast<const ScaleParams*>(params);
        const double sx = p->scaleX, sy = p->scaleY;
        run(x, y, ox, oy, valid, n, params, scaleStep, [&](V px, V py) {
            return Out{px * sx, py * sy};
        });
    }

    KV_ROW_FORM(horizontalShift) {
        const double s = static_cast<const ShiftParams*>(params)->shift;
        run(x, y, ox, oy, valid, n, params, horizontalShiftStep, [&](V px, V py) {
            return Out{px + s, py};
        });
    }

    KV_ROW_FORM(verticalShift) {
        const double s = static_cast<const ShiftParams*>(params)->shift;
        run(x, y, ox, oy, valid, n, params, verticalShiftStep, [&](V px, V py) {
            return Out{px, py + s};
        });
    }

    // Both outputs use the unsheared inputs. With shearX = 0.5 and shearY = 0.1 the point (10, 20)
    // goes to (20, 21).
    KV_ROW_FORM(shear) {
        const auto* p = static_cast<const ShearParams*>(params);
        const double sx = p->shearX, sy = p->shearY;
        run(x, y, ox, oy, valid, n, params, shearStep, [&](V px, V py) {
            return Out{px + py * sx, py + px * sy};
        });
    }

    KV_ROW_FORM(shearInverse) {
        const auto* p = static_cast<const ShearParams*>(params);
        const double sx = p->shearX, sy = p->shearY;
        // The determinant of the shear, the same for the whole row. It is 0 when the two shears
        // multiply to 1; the division then gives infinities or not-a-number.
        const double den = 1.0 - sy * sx;
        run(x, y, ox, oy, valid, n, params, kv::shearInverse, [&](V px, V py) {
            // Solves for y first and puts it back into the x equation. Undoing the example of
            // shear: (21 - 0.1 * 20) / 0.95 = 20, then 20 - 20 * 0.5 = 10.
            const V sourceY = (py - sy * px) / den;
            return Out{px - sourceY * sx, sourceY};
        });
    }

    // f(p) = k0 + k1*p + k2*p^2 + k3*p^3
    static V radialFactor(const double k[4], V rho) {
        // Horner's scheme, from the highest coefficient down. Regrouping the terms could change
        // the last bits and break the agreement with the point function.
        return ((k[3] * rho + k[2]) * rho + k[1]) * rho + k[0];
    }

    // Newton's method for h with h*f(h) = rho, lane by lane as sourceRadius.
    static V sourceRadius(const double k[4], V rho) {
        // Starts from the given radius, which is close to the answer when the correction is mild.
        V h = rho;
        M going = allLanes();
        // Coefficients of the derivative of h * f(h), which is k0 + 2 k1 h + 3 k2 h^2 + 4 k3 h^3.
        const double k3x4 = 4.0 * k[3], k2x3 = 3.0 * k[2], k1x2 = 2.0 * k[1];
        // At most 100 corrections; a lane that has not settled by then keeps its last estimate.
        // With k = (0.9, 0, 0.1, 0) and rho = 2 the first round has g = 0.6 and a slope of 2.1, so
        // h goes from 2 to 1.714.
        for (int corrections = 0; corrections < 100; ++corrections) {
            const V g = h * (k[0] + h * (k[1] + h * (k[2] + h * k[3]))) - rho;
            // A lane leaves once its error is within 1e-6 and does not come back. A not-a-number
            // error compares false and leaves too, so it cannot keep the loop running.
            going = going & (abs(g) > 1e-6);
            if (!L::any(going)) break;
            const V step = g / ((((k3x4 * h + k2x3) * h + k1x2) * h) + k[0]);
            // Settled lanes are frozen while others go on, so a point's result does not depend on
            // its neighbours in the pack.
            h = going ? h - step : h;
        }
        return h;
    }

    KV_ROW_FORM(radial) {
        const auto* p = static_cast<const RadialParams*>(params);
        const double* k = p->radial;
        const double R = p->radialRadius, limit = p->radialLimit;
        run(x, y, ox, oy, valid, n, params, radialStep, [&](V px, V py) {
            const V rho = L::sqrt(px * px + py * py) / R;
            // At the limit or beyond it the polynomial is not used; the factor 1000 throws the
            // point far out instead. With R = 100 and a limit of 1.5, (200, 0) has rho = 2 and
            // lands at (200000, 0). The lane still counts as mapped.
            const V f = limit > rho ? radialFactor(k, rho) : splat(1000.0);
            return Out{f * px, f * py};
        });
    }

    // Scales y by a factor that depends on y alone and leaves x as it is. Unlike radial, it
    // applies no limit.
    KV_ROW_FORM(verticalRadial) {
        const auto* p = static_cast<const RadialParams*>(params);
        const double* k = p->radial;
        const double R = p->radialRadius;
        run(x, y, ox, oy, valid, n, params, verticalRadialStep, [&](V px, V py) {
            const V rho = abs(py / R);
            return Out{px, radialFactor(k, rho) * py};
        });
    }

    KV_ROW_FORM(horizontalRadial) {
        const auto* p = static_cast<const RadialParams*>(params);
        const double* k = p->radial;
        const double R = p->radialRadius;
        run(x, y, ox, oy, valid, n, params, horizontalRadialStep, [&](V px, V py) {
            const V rho = abs(py / R);
            // Moves x by |y| (k1 + k2 rho + k3 rho^2), which equals R (f(rho) - k0). Rows at equal
            // distance above and below the centre therefore shift the same way, and the centre row
            // does not move. With k1 = 0.1 alone, y = -50 gives a shift of 5.
            return Out{px + abs(py) * ((k[3] * rho + k[2]) * rho + k[1]), py};
        });
    }

    // Scales the point by h / rho, where h is the radius that the forward polynomial sends to rho.
    // With R = 100 and k = (0.5, 0, 0, 0), the point (50, 0) has rho = 0.5 and h = 1, so it goes
    // to (100, 0). The forward form's limit is not consulted.
    KV_ROW_FORM(radialInverse) {
        const auto* p = static_cast<const RadialParams*>(params);
        const double* k = p->radial;
        const double R = p->radialRadius;
        run(x, y, ox, oy, valid, n, params, kv::radialInverse, [&](V px, V py) {
            const V rho = L::sqrt(px * px + py * py) / R;
            // The quotient below can be 0 / 0 here; the selection replaces it with the centre
            // itself.
            const M centre = rho == 0.0;
            const V scale = sourceRadius(k, rho) / rho;
            return Out{centre ? splat(0.0) : scale * px, centre ? splat(0.0) : scale * py};
        });
    }

    KV_ROW_FORM(verticalRadialInverse) {
        const auto* p = static_cast<const RadialParams*>(params);
        const double* k = p->radial;
        const double R = p->radialRadius;
        run(x, y, ox, oy, valid, n, params, kv::verticalRadialInverse, [&](V px, V py) {
            const V rho = abs(py) / R;
            const V h = sourceRadius(k, rho);
            // As in radialInverse, the centre row has to be selected apart because h / rho can be
            // 0 / 0 there.
            return Out{px, rho == 0.0 ? splat(0.0) : h / rho * py};
        });
    }

    // The tilt's constants, as tiltStep computes them for every point.
    struct Tilt {
        // F is the distance to the image plane in pixels, followed by cosines, sines and tangents
        // of the tilt angles. A width of 1000, an hfov of 90 degrees and a tiltScale of 1 give F =
        // 500 / tan(45 degrees) = 500.
        double F, cz, sz, cx, sx, cy, sy, tx, ty;
        // Dereferences the image record, so the row forms test for a null record before they build
        // one.
        explicit Tilt(const TransformParams* p)
            : F(static_cast<double>(p->image->width / 2) /
                std::tan(p->image->hfov / p->tiltScale * kPi / 360.0)),
              cz(std::cos(p->tiltZ)),
              sz(std::sin(p->tiltZ)),
              cx(std::cos(p->tiltX)),
              sx(std::sin(p->tiltX)),
              cy(std::cos(p->tiltY)),
              sy(std::sin(p->tiltY)),
              tx(std::tan(p->tiltX)),
              ty(std::tan(p->tiltY)) {}
    };

    KV_ROW_FORM(tilt) {
        const auto* p = static_cast<const TransformParams*>(params);
        if (!p->image) {
            // Without an image record there are no constants to compute. The kernel marks every
            // lane scalar, so tiltStep itself decides what each valid point becomes.
            run(x, y, ox, oy, valid, n, params, tiltStep, [](V, V) {
                return Out{V{}, V{}, M{}, allLanes()};
            });
            return;
        }
        const Tilt t(p);
        run(x, y, ox, oy, valid, n, params, tiltStep, [&](V px, V py) {
            // Turns the point within its plane by tiltZ, tilts that plane about the other two axes
            // and projects it back to depth F. With F = 500 and tiltY = 30 degrees alone, x = 100
            // has X = 86.6 and Z = 550 and comes out at 78.7.
            const V u = t.cz * px + t.sz * py;
            const V v = -t.sz * px + t.cz * py;
            const V X = u * t.cy;
            const V Y = v * t.cx;
            const V Z = t.F + u * t.sy - v * t.sx;
            return Out{t.F * X / Z, t.F * Y / Z};
        });
    }

    KV_ROW_FORM(tiltInverse) {
        const auto* p = static_cast<const TransformParams*>(params);
        if (!p->image) {
            run(x, y, ox, oy, valid, n, params, kv::tiltInverse, [](V, V) {
                return Out{V{}, V{}, M{}, allLanes()};
            });
            return;
        }
        const Tilt t(p);
        run(x, y, ox, oy, valid, n, params, kv::tiltInverse, [&](V px, V py) {
            // D equals F * F / Z with the Z of the forward tilt, found here from the projected
            // point alone. For 78.73 from the forward example, D = 454.5 and u = 500 * 78.73 /
            // 454.5 / cos(30 degrees) = 100. The turn by tiltZ is undone last, with the opposite
            // sign of its sine.
            const V D = t.F + py * t.tx - px * t.ty;
            const V u = t.F * px / D / t.cy;
            const V v = t.F * py / D / t.cx;
            return Out{t.cz * u - t.sz * v, t.sz * u + t.cz * v};
        });
    }

    // ---- Sphere rotations (sphere.cpp) -------------------------------------

    KV_ROW_FORM(yaw) {
        const auto* p = static_cast<const YawBlock*>(params);
        const double h = p->halfTurn, shift = p->yawShift;
        run(x, y, ox, oy, valid, n, params, yawEquirect, [&](V px, V py) {
            V xp = px + shift;
            Out o{xp, py};
            // Written as a negation so that a not-a-number half turn is refused along with zero
            // and negative ones. It also keeps the loops below from running with a step that gets
            // them nowhere.
            if (!(h > 0.0)) {
                o.ok = M{};
                return o;
            }
            const M isFinite = finite(xp);
            o.ok = isFinite;
            // Beyond four full turns the point function takes over, which bounds the loops below
            // to four rounds.
            o.scalar = isFinite & (abs(xp) > 8.0 * h);
            const M wrap = isFinite & ~o.scalar;
            // The wrap mask is needed for the loop to end: adding 2h to an infinity leaves it
            // where it is. With h = 100, an x of 80 and a shift of 150 give 230, which the second
            // loop brings to 30. A value of exactly h or -h stays.
            for (M m = wrap & (xp < -h); L::any(m); m = wrap & (xp < -h))
                xp = m ? xp + 2.0 * h : xp;
            for (M m = wrap & (xp > h); L::any(m); m = wrap & (xp > h)) xp = m ? xp - 2.0 * h : xp;
            o.x = xp;
            return o;
        });
    }

    // Lifts the equidistant point to a unit direction, multiplies it as a row vector by the
    // matrix, and flattens the result to an equidistant point again. With d = 100 and a matrix
    // from a quarter turn about the vertical axis, (0, 0) becomes the direction (1, 0, 0) and then
    // (157.08, 0).
    KV_ROW_FORM(rotate) {
        const auto* p = static_cast<const RotationBlock*>(params);
        const double(*m)[3] = p->matrix;
        const double d = *p->distance;
        const double m00 = m[0][0], m01 = m[0][1], m02 = m[0][2];
        const double m10 = m[1][0], m11 = m[1][1], m12 = m[1][2];
        const double m20 = m[2][0], m21 = m[2][1], m22 = m[2][2];
        run(x, y, ox, oy, valid, n, params, rotateSphere, [&](V px, V py) {
            const V r = L::sqrt(px * px + py * py);
            const V theta = r / d;
            V sinTheta, cosTheta;
            L::sincos(theta, &sinTheta, &cosTheta);
            // At the centre the quotient would be 0 / 0. Zero serves as well, since both sideways
            // parts are 0 and the cosine already gives the axis.
            const V s = r == 0.0 ? splat(0.0) : sinTheta / r;
            const V v0 = s * px, v1 = s * py, v2 = cosTheta;
            const V w0 = v0 * m00 + v1 * m10 + v2 * m20;
            const V w1 = v0 * m01 + v1 * m11 + v2 * m21;
            const V w2 = v0 * m02 + v1 * m12 + v2 * m22;
            const V rho = L::sqrt(w0 * w0 + w1 * w1);
            // With no sideways part left there is no direction to lay the radius along, so both
            // the axis and its antipode end at (0, 0).
            const V k = rho == 0.0 ? splat(0.0) : L::atan2(rho, w2) * d / rho;
            return Out{k * w0, k * w1};
        });
    }

    // ---- Equirectangular, rectilinear, cylindrical (cylindrical.cpp) --------

    KV_ROW_FORM(rectilinearToEquirect) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::rectilinearToEquirect, [&](V px, V py) {
            // The plane lies at depth d, so a point on it is the direction (x, y, d): longitude
            // from x against d, latitude from y against the horizontal distance. With d = 100,
            // (100, 0) is 45 degrees, or 78.54 pixels.
            return Out{d * L::atan2(px, splat(d)), d * L::atan2(py, L::sqrt(d * d + px * px))};
        });
    }

    KV_ROW_FORM(equirectToRectilinear) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::equirectToRectilinear, [&](V px, V py) {
            V lambda, c;
            poleAngles(px, py, d, &lambda, &c);
            // Uses the longitude before it is wrapped, which is fine because full turns do not
            // alter a tangent or cosine beyond rounding. The wrap below serves the visibility test
            // alone.
            Out o{d * L::tan(lambda), d / (L::tan(c) * L::cos(lambda))};
            // Far-off or not finite longitudes: the function's loops.
            o.scalar = ~(abs(lambda) <= 8.0 * kPi);
            // Restricts the loops to lanes with a bounded longitude; an infinite one would never
            // come into range.
            const M near = ~o.scalar;
            for (M m = near & (lambda <= -kPi); L::any(m); m = near & (lambda <= -kPi))
                lambda = m ? lambda + 2.0 * kPi : lambda;
            for (M m = near & (lambda > kPi); L::any(m); m = near & (lambda > kPi))
                lambda = m ? lambda - 2.0 * kPi : lambda;
            // Visible when within 90 degrees of the axis on either side. A longitude of 5.5 wraps
            // to -0.78 and passes. Refused lanes keep their computed outputs.
            o.ok = (lambda >= -kPi / 2.0) & (lambda <= kPi / 2.0);
            return o;
        });
    }

    KV_ROW_FORM(cylindricalToEquirect) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::cylindricalToEquirect, [&](V px, V py) {
            return Out{px, d * L::atan(py / d)};
        });
    }

    KV_ROW_FORM(equirectToCylindrical) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::equirectToCylindrical, [&](V px, V py) {
            return Out{px, d * L::tan(py / d)};
        });
    }

    KV_ROW_FORM(mercatorToEquirect) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::mercatorToEquirect, [&](V px, V py) {
            return Out{px, d * L::atan(L::sinh(py / d))};
        });
    }

    KV_ROW_FORM(equirectToMercator) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::equirectToMercator, [&](V px, V py) {
            const V phi = py / d;
            // ln(sec + tan) undoes atan(sinh) of mercatorToEquirect. At 45 degrees and d = 100 it
            // is 100 * ln(2.414) = 88.1. Just beyond a pole the argument is negative and the
            // result is not-a-number, with the lane still flagged as mapped.
            return Out{px, d * L::log(1.0 / L::cos(phi) + L::tan(phi))};
        });
    }

    // ---- Sinusoidal (pseudocylindrical.cpp) --------------------------------

    KV_ROW_FORM(sinusoidalToEquirect) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::sinusoidalToEquirect, [&](V px, V py) {
            // A parallel is drawn shortened by the cosine of its latitude, so dividing restores
            // the longitude. With d = 100 at 60 degrees, x = 100 gives longitude 2 and is
            // accepted, while x = 200 gives 4, more than pi, and is refused.
            Out o{px / L::cos(py / d), py};
            const V lambda = o.x / d;
            o.ok = (lambda >= -kPi) & (lambda <= kPi);
            return o;
        });
    }

    KV_ROW_FORM(equirectToSinusoidal) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::equirectToSinusoidal, [&](V px, V py) {
            // The d * (px / d) must stay: it can differ from px in the last bit, and the point
            // function rounds the same way.
            return Out{d * (px / d) * L::cos(py / d), py};
        });
    }

    // ---- Equidistant and the fisheyes (azimuthal.cpp) ----------------------

    KV_ROW_FORM(equirectToEquidistant) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::equirectToEquidistant, [&](V px, V py) {
            V lambda, c;
            poleAngles(px, py, d, &lambda, &c);
            V sinLambda, cosLambda, sinC, cosC;
            L::sincos(lambda, &sinLambda, &cosLambda);
            L::sincos(c, &sinC, &cosC);
            // The unit direction: p0 to the right, p1 downwards, p2 along the viewing axis. The
            // angle to the axis then becomes the radius. On the equator this returns x itself up
            // to half a turn.
            const V p0 = sinLambda * sinC;
            const V p1 = cosC;
            const V p2 = cosLambda * sinC;
            const V rho = L::sqrt(p0 * p0 + p1 * p1);
            const M centre = rho == 0.0;
            const V k = L::atan2(rho, p2) * d / rho;
            return Out{centre ? splat(0.0) : p0 * k, centre ? splat(0.0) : p1 * k};
        });
    }

    KV_ROW_FORM(equidistantToEquirect) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::equidistantToEquirect, [&](V px, V py) {
            const V r = L::sqrt(px * px + py * py);
            const V rho = r / d;
            V sinRho, c;
            L::sincos(rho, &sinRho, &c);
            // sin(rho) / r turns the pixel offset into the sideways part of a unit direction. At
            // the centre its limit 1/d replaces 0 / 0.
            const V s = rho == 0.0 ? splat(1.0 / d) : sinRho / r;
            const V bigX = s * px;
            Out o{d * L::atan2(bigX, c), d * L::atan(s * py / L::sqrt(c * c + bigX * bigX))};
            // Past the antipode the sine changes sign and the formula would land on points that
            // already have a smaller radius. The test is a negated comparison, so a not-a-number
            // radius is refused as well.
            noPoint(o, beyondAntipode(rho));
            return o;
        });
    }

    KV_ROW_FORM(equidistantToRectilinear) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::equidistantToRectilinear, [&](V px, V py) {
            const V rho = L::sqrt(px * px + py * py) / d;
            // The first test has to win: beyond 90 degrees the tangent is negative and would place
            // the point on the opposite side, perhaps inside the image. At rho = 2 it is -2.19.
            // The centre takes the limit 1 in place of 0 / 0.
            const V s = rho >= kPi / 2.0 ? splat(1.6e16)
                        : rho == 0.0     ? splat(1.0)
                                         : L::tan(rho) / rho;
            return Out{s * px, s * py};
        });
    }

    KV_ROW_FORM(rectilinearToEquidistant) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::rectilinearToEquidistant, [&](V px, V py) {
            const V rho = L::sqrt(px * px + py * py) / d;
            const V s = rho == 0.0 ? splat(1.0) : L::atan(rho) / rho;
            return Out{s * px, s * py};
        });
    }

    KV_ROW_FORM(equidistantToCylindrical) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::equidistantToCylindrical, [&](V px, V py) {
            const V r = L::sqrt(px * px + py * py);
            const V rho = r / d;
            V sinRho, c;
            L::sincos(rho, &sinRho, &c);
            const V s = rho == 0.0 ? splat(1.0 / d) : sinRho / r;
            const V bigX = s * px;
            // The height on the cylinder is the direction's downward part over its distance from
            // the vertical axis, times d.
            Out o{d * L::atan2(bigX, c), s * d * py / L::sqrt(c * c + bigX * bigX)};
            noPoint(o, beyondAntipode(rho));
            return o;
        });
    }

    KV_ROW_FORM(cylindricalToEquidistant) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::cylindricalToEquidistant, [&](V px, V py) {
            const V a = px / d;
            V sinA, cosA;
            L::sincos(a, &sinA, &cosA);
            // The point on a cylinder of radius d is (d sin a, y, d cos a). It is not of unit
            // length, which does not matter because atan2 uses the ratio of its arguments.
            const V bigX = d * sinA;
            const V rho = L::sqrt(bigX * bigX + py * py);
            const M centre = rho == 0.0;
            const V k = L::atan2(rho, d * cosA) * d / rho;
            return Out{centre ? splat(0.0) : bigX * k, centre ? splat(0.0) : py * k};
        });
    }

    KV_ROW_FORM(equisolidToEquidistant) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::equisolidToEquidistant, [&](V px, V py) {
            const V q = L::sqrt(px * px + py * py) / (2.0 * d);
            Out o{};
            // q is the sine of half the angle off the axis. With d = 100, a radius of 141.42 gives
            // q = 0.7071 and comes out at 157.08, which is 90 degrees.
            polar(px, py, 2.0 * d * L::asin(q), o);
            noPoint(o, ~(q <= 1.0));
            return o;
        });
    }

    KV_ROW_FORM(equidistantToEquisolid) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::equidistantToEquisolid, [&](V px, V py) {
            const V r = L::sqrt(px * px + py * py);
            Out o{};
            polar(px, py, 2.0 * d * L::sin(r / (2.0 * d)), o);
            // The sine falls again beyond the antipode, so without the refusal two radii would
            // share one place on the fisheye.
            noPoint(o, beyondAntipode(r / d));
            return o;
        });
    }

    KV_ROW_FORM(orthographicToEquidistant) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::orthographicToEquidistant, [&](V px, V py) {
            const V q = L::sqrt(px * px + py * py) / d;
            Out o{};
            polar(px, py, d * L::asin(q), o);
            noPoint(o, ~(q <= 1.0));
            return o;
        });
    }

    KV_ROW_FORM(equidistantToOrthographic) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::equidistantToOrthographic, [&](V px, V py) {
            const V r = L::sqrt(px * px + py * py);
            Out o{};
            polar(px, py, d * L::sin(r / d), o);
            // The disc ends at 90 degrees, where the sine peaks; directions behind it would fall
            // back onto points in front. Unlike beyondAntipode, this limit has no tolerance.
            noPoint(o, ~(r <= kPi / 2.0 * d));
            return o;
        });
    }

    KV_ROW_FORM(stereographicToEquidistant) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::stereographicToEquidistant, [&](V px, V py) {
            Out o{};
            // The arc tangent stays below a quarter turn, so any finite radius lands inside the
            // antipode and nothing needs refusing.
            polar(px, py, 2.0 * d * L::atan(L::sqrt(px * px + py * py) / (2.0 * d)), o);
            return o;
        });
    }

    KV_ROW_FORM(equidistantToStereographic) {
        const double d = radius(params);
        run(x, y, ox, oy, valid, n, params, kv::equidistantToStereographic, [&](V px, V py) {
            const V r = L::sqrt(px * px + py * py);
            Out o{};
            polar(px, py, 2.0 * d * L::tan(r / (2.0 * d)), o);
            // The comparison is strict because the tangent has no finite value at the antipode.
            noPoint(o, ~(r < kPi * d));
            return o;
        });
    }

    // ---- The sphere core: the rotation fused with its neighbours -----------
    //
    // In every builder stack the rotation sits between a step into the
    // equidistant plane (the panorama's equirectangular one forward, the
    // image's projection inverse) and a step out of it (the image's
    // projection forward, the equirectangular one inverse). The rotation
    // turns equidistant points into directions, rotates them and turns them
    // back; fused with its neighbours, a point goes straight from its plane to
    // a direction and from the rotated direction to the next plane, without
    // the angles in between. The equidistant plane's quirks are kept: its
    // centre (a direction with no sideways part, the antipode too) is the
    // point (0, 0), and the steps' refusals are the same tests.
    //
    // An In-form gives the unit direction of a point of its plane (and the
    // lanes its function refuses, with (0, 0)); an Out-form the point of its
    // plane of a unit direction w, and the lanes its function refuses. The
    // None forms are the rotation's own halves.

    struct Direction {
        // Right, down and along the viewing axis. The equisolid, orthographic and stereographic
        // Out-forms read w2 as the cosine of the angle off the axis, so they rely on unit length
        // and on a matrix that preserves it.
        V w0, w1, w2;
    };

    // Stands for a run that starts with the rotation itself: the input is already equidistant, and
    // the radius comes from the rotation's block.
    struct InNone {
        // The step this form replaces, listed in kInFunctions; null because nothing precedes the
        // rotation.
        static constexpr CoordFunc function = nullptr;
        // How many steps the form takes up before the rotation; sphereCore finds the rotation's
        // parameters at this index.
        static constexpr int kSteps = 0;
        double d;
        explicit InNone(const RotationBlock* rotation) : d(*rotation->distance) {}
        M direction(V x, V y, Direction* v) const {
            const V r = L::sqrt(x * x + y * y);
            V sinTheta, cosTheta;
            L::sincos(r / d, &sinTheta, &cosTheta);
            const V s = r == 0.0 ? splat(0.0) : sinTheta / r;
            *v = {s * x, s * y, cosTheta};
            return M{};
        }
    };

    // The equidistant point (0, 0) is the direction (0, 0, 1).
    static void centreAtAxis(M centre, Direction* v) {
        // An antipodal direction (0, 0, -1) is turned to (0, 0, 1) here, because the separate
        // steps pass it on as the equidistant centre, from which the rotation cannot tell the two
        // apart.
        v->w0 = centre ? splat(0.0) : v->w0;
        v->w1 = centre ? splat(0.0) : v->w1;
        v->w2 = centre ? splat(1.0) : v->w2;
    }

    struct InEquirect {
        static constexpr CoordFunc function = kv::equirectToEquidistant;
        static constexpr int kSteps = 1;
        double d;
        explicit InEquirect(void* params) : d(radius(params)) {}
        M direction(V x, V y, Direction* v) const {
            V lambda, c;
            poleAngles(x, y, d, &lambda, &c);
            V sinLambda, cosLambda, sinC, cosC;
            L::sincos(lambda, &sinLambda, &cosLambda);
            L::sincos(c, &sinC, &cosC);
            *v = {sinLambda * sinC, cosC, cosLambda * sinC};
            // The same condition as the centre test in equirectToEquidistant, on the square
            // instead of the root.
            centreAtAxis((v->w0 * v->w0 + v->w1 * v->w1) == 0.0, v);
            return M{};
        }
    };

    struct InRectilinear {
        static constexpr CoordFunc function = kv::rectilinearToEquidistant;
        static constexpr int kSteps = 1;
        double d;
        explicit InRectilinear(void* params) : d(radius(params)) {}
        M direction(V x, V y, Direction* v) const {
            // The plane point (x, y, d) scaled to length 1. With d = 100, (100, 0) becomes (0.707,
            // 0, 0.707). The centre comes out on the axis by itself.
            const V scale = 1.0 / L::sqrt(x * x + y * y + d * d);
            *v = {x * scale, y * scale, d * scale};
            return M{};
        }
    };

    struct InCylindrical {
        static constexpr CoordFunc function = kv::cylindricalToEquidistant;
        static constexpr int kSteps = 1;
        double d;
        explicit InCylindrical(void* params) : d(radius(params)) {}
        M direction(V x, V y, Direction* v) const {
            V sinA, cosA;
            L::sincos(x / d, &sinA, &cosA);
            const V bigX = d * sinA, bigZ = d * cosA;
            // Kept apart from the full length because the centre test needs just the part across
            // the axis.
            const V sideways = bigX * bigX + y * y;
            const V scale = 1.0 / L::sqrt(sideways + bigZ * bigZ);
            *v = {bigX * scale, y * scale, bigZ * scale};
            centreAtAxis(sideways == 0.0, v);
            return M{};
        }
    };

    struct InEquisolid {
        static constexpr CoordFunc function = kv::equisolidToEquidistant;
        static constexpr int kSteps = 1;
        double d;
        explicit InEquisolid(void* params) : d(radius(params)) {}
        M direction(V x, V y, Direction* v) const {
            const V q = L::sqrt(x * x + y * y) / (2.0 * d);
            // From the half-angle formulas: with q = sin(t/2), sin(t) / r is sqrt(1 - q^2) / d and
            // cos(t) is 1 - 2 q^2. No division by r is left, so the centre needs no selection.
            // With d = 100 and r = 141.42 the direction has length 1 across the axis and 0 along
            // it.
            const V side = L::sqrt(1.0 - q * q) / d;
            *v = {x * side, y * side, 1.0 - 2.0 * (q * q)};
            return ~(q <= 1.0);
        }
    };

    struct InOrthographic {
        static constexpr CoordFunc function = kv::orthographicToEquidistant;
        static constexpr int kSteps = 1;
        double d;
        explicit InOrthographic(void* params) : d(radius(params)) {}
        M direction(V x, V y, Direction* v) const {
            // An orthographic image shows x / d and y / d of the direction unchanged, so just the
            // depth is missing. Beyond the disc the root is not-a-number, and the lane is refused.
            const V q = L::sqrt(x * x + y * y) / d;
            *v = {x / d, y / d, L::sqrt(1.0 - q * q)};
            return ~(q <= 1.0);
        }
    };

    struct InStereographic {
        static constexpr CoordFunc function = kv::stereographicToEquidistant;
        static constexpr int kSteps = 1;
        double d;
        explicit InStereographic(void* params) : d(radius(params)) {}
        M direction(V x, V y, Direction* v) const {
            // The squared tangent of half the angle off the axis, from which sine and cosine
            // follow without trigonometry. With d = 100 and r = 200 it is 1: side is 0.005, and
            // the direction is (1, 0, 0) for x = 200. If it overflows, the direction is not finite
            // and sphereCore hands the lane to the steps.
            const V tt = (x * x + y * y) / (4.0 * d * d);
            const V side = 1.0 / (d * (1.0 + tt));
            *v = {x * side, y * side, (1.0 - tt) / (1.0 + tt)};
            return M{};
        }
    };

    // Out-forms: rho = |(w0, w1)| is 0 only where the rotation gives (0, 0),
    // which every Out-form's function maps to (0, 0).
    struct OutNone {
        static constexpr CoordFunc function = nullptr;
        static constexpr int kSteps = 0;
        double d;
        explicit OutNone(const RotationBlock* rotation) : d(*rotation->distance) {}
        void point(const Direction& w, V rho, Out& o) const {
            // The rotation's own way back to the plane. At rho = 0 this divides by zero;
            // sphereCore overwrites those lanes.
            const V k = L::atan2(rho, w.w2) * d / rho;
            o.x = k * w.w0;
            o.y = k * w.w1;
        }
    };

    struct OutEquirect {
        static constexpr CoordFunc function = kv::equidistantToEquirect;
        static constexpr int kSteps = 1;
        double d;
        explicit OutEquirect(void* params) : d(radius(params)) {}
        void point(const Direction& w, V, Out& o) const {
            // No refusal is needed: an angle computed from a rotated direction cannot exceed half
            // a turn, so the antipode test of the replaced step would not fire.
            o.x = d * L::atan2(w.w0, w.w2);
            o.y = d * L::atan2(w.w1, L::sqrt(w.w0 * w.w0 + w.w2 * w.w2));
        }
    };

    struct OutRectilinear {
        static constexpr CoordFunc function = kv::equidistantToRectilinear;
        static constexpr int kSteps = 1;
        double d;
        explicit OutRectilinear(void* params) : d(radius(params)) {}
        void point(const Direction& w, V rho, Out& o) const {
            // Perspective division, valid in front of the camera. Lanes at or behind 90 degrees
            // are replaced below.
            const V k = d / w.w2;
            o.x = k * w.w0;
            o.y = k * w.w1;
            // 90 degrees or more off the axis: the function's far-off point.
            const M behind = ~(w.w2 > 0.0);
            // The arc tangent is paid for just when some lane of the pack points sideways or
            // backwards.
            if (L::any(behind)) {
                const V far = 1.6e16 * (L::atan2(rho, w.w2) * d / rho);
                o.x = behind ? far * w.w0 : o.x;
                o.y = behind ? far * w.w1 : o.y;
            }
        }
    };

    struct OutCylindrical {
        static constexpr CoordFunc function = kv::equidistantToCylindrical;
        static constexpr int kSteps = 1;
        double d;
        explicit OutCylindrical(void* params) : d(radius(params)) {}
        void point(const Direction& w, V, Out& o) const {
            o.x = d * L::atan2(w.w0, w.w2);
            o.y = d * w.w1 / L::sqrt(w.w0 * w.w0 + w.w2 * w.w2);
        }
    };

    struct OutEquisolid {
        static constexpr CoordFunc function = kv::equidistantToEquisolid;
        static constexpr int kSteps = 1;
        double d;
        explicit OutEquisolid(void* params) : d(radius(params)) {}
        void point(const Direction& w, V rho, Out& o) const {
            // 2d sin(theta/2) along (w0, w1) / rho, from whichever half-angle
            // formula does not cancel.
            const M front = w.w2 >= 0.0;
            // Both forms equal 2d sin(t/2) / sin(t). The front one has no rho in it and is exact
            // at the axis, where 1 - w2 would lose its digits; the back one avoids 1 + w2, which
            // cancels towards the antipode. For the direction (1, 0, 0) either gives 1.414 d.
            const V k = front ? d * L::sqrt(2.0 / (1.0 + w.w2))
                              : 2.0 * d * L::sqrt((1.0 - w.w2) / 2.0) / rho;
            o.x = k * w.w0;
            o.y = k * w.w1;
        }
    };

    struct OutOrthographic {
        static constexpr CoordFunc function = kv::equidistantToOrthographic;
        static constexpr int kSteps = 1;
        double d;
        explicit OutOrthographic(void* params) : d(radius(params)) {}
        void point(const Direction& w, V, Out& o) const {
            o.x = d * w.w0;
            o.y = d * w.w1;
            // Also refuses the exact antipode, which sphereCore then restores as the centre, since
            // the rotation would have given (0, 0) there.
            noPoint(o, w.w2 < 0.0);
        }
    };

    struct OutStereographic {
        static constexpr CoordFunc function = kv::equidistantToStereographic;
        static constexpr int kSteps = 1;
        double d;
        explicit OutStereographic(void* params) : d(radius(params)) {}
        void point(const Direction& w, V, Out& o) const {
            // 2d tan(t/2) / sin(t) simplifies to 2d / (1 + cos t): at 90 degrees the point lies at
            // 2d. Where w2 rounds to -1 the quotient is infinite, and sphereCore replaces it with
            // the centre or leaves the lane to the steps.
            const V k = 2.0 * d / (1.0 + w.w2);
            o.x = k * w.w0;
            o.y = k * w.w1;
        }
    };

    // The steps of a fused run one by one: the function the lanes that the
    // vector code leaves alone are handed to. params: the steps.
    template <int Count>
    static int32_t stepsPoint(double x, double y, double* outX, double* outY, void* params) {
        const auto* steps = static_cast<const TransformStep*>(params);
        for (int k = 0; k < Count; ++k) {
            // Stops at the first refusal, leaving in the outputs what that step wrote.
            if (!steps[k].function(x, y, outX, outY, steps[k].params)) return 0;
            x = *outX;
            y = *outY;
        }
        return 1;
    }

    // [In] rotateSphere [Out]; params: the steps of the run.
    template <class In, class Output>
    static void sphereCore(const double* x, const double* y, double* ox, double* oy,
                           unsigned char* valid, int32_t n, void* params) {
        // Here params is the array of consecutive steps, not one parameter block. For an
        // equirectangular In-form and a rectilinear Out-form, kIn is 1 and kCount is 3: steps[0]
        // goes to the In-form, steps[1] holds the rotation and steps[2] goes to the Out-form.
        const auto* steps = static_cast<const TransformStep*>(params);
        constexpr int kIn = In::kSteps;
        constexpr int kCount = kIn + 1 + Output::kSteps;
        const auto* rotation = static_cast<const RotationBlock*>(steps[kIn].params);
        // A None form takes the rotation's block where the others take their own step's; the
        // compile-time branch keeps the array index within the run.
        const In in = [&] {
            if constexpr (kIn)
                return In(steps[0].params);
            else
                return In(rotation);
        }();
        const Output out = [&] {
            if constexpr (kCount > kIn + 1)
                return Output(steps[kIn + 1].params);
            else
                return Output(rotation);
        }();
        const double(*m)[3] = rotation->matrix;
        const double m00 = m[0][0], m01 = m[0][1], m02 = m[0][2];
        const double m10 = m[1][0], m11 = m[1][1], m12 = m[1][2];
        const double m20 = m[2][0], m21 = m[2][1], m22 = m[2][2];
        run(x, y, ox, oy, valid, n, params, stepsPoint<kCount>, [&](V px, V py) {
            Direction v;
            const M refused = in.direction(px, py, &v);
            // Row vector times matrix, as in rotate: each component sums over a column.
            const Direction w{v.w0 * m00 + v.w1 * m10 + v.w2 * m20,
                              v.w0 * m01 + v.w1 * m11 + v.w2 * m21,
                              v.w0 * m02 + v.w1 * m12 + v.w2 * m22};
            const V rho = L::sqrt(w.w0 * w.w0 + w.w1 * w.w1);
            Out o{};
            out.point(w, rho, o);
            const M centre = rho == 0.0;
            // Replaces the Out-form's possible 0 / 0. Multiplying by zero keeps the sign of the
            // component, as rotateSphere's factor of 0 does.
            o.x = centre ? 0.0 * w.w0 : o.x;
            o.y = centre ? 0.0 * w.w1 : o.y;
            // The centre has an image in all the output planes, so a refusal by the Out-form is
            // taken back, as for the antipode in the orthographic one.
            o.ok = o.ok | centre;
            // Comes after the centre is handled, so that a refusal by the first step is final.
            // Refused lanes are also left out of the scalar mask below, although their direction
            // may be not-a-number.
            noPoint(o, refused);
            // Not-a-number or infinite points, and what they lead to: the steps.
            o.scalar = ~refused & ~(finite(px) & finite(py) & finite(w.w0 + w.w1 + w.w2) &
                                    finite(o.x) & finite(o.y));
            return o;
        });
    }

#undef KV_ROW_FORM
};

// clang-format off
template <class L>
constexpr RowForm kRowForms[] = {
    {scaleStep,                      Rows<L>::scale,           true},
    {horizontalShiftStep,            Rows<L>::horizontalShift, true},
    {verticalShiftStep,              Rows<L>::verticalShift,   true},
    {shearStep,                      Rows<L>::shear},
    {kv::shearInverse,               Rows<L>::shearInverse},
    {radialStep,                     Rows<L>::radial},
    {verticalRadialStep,             Rows<L>::verticalRadial},
    {horizontalRadialStep,           Rows<L>::horizontalRadial},
    {kv::radialInverse,              Rows<L>::radialInverse},
    {kv::verticalRadialInverse,      Rows<L>::verticalRadialInverse},
    {tiltStep,                       Rows<L>::tilt},
    {kv::tiltInverse,                Rows<L>::tiltInverse},
    {yawEquirect,                    Rows<L>::yaw},
    {rotateSphere,                   Rows<L>::rotate},
    {kv::rectilinearToEquirect,      Rows<L>::rectilinearToEquirect},
    {kv::equirectToRectilinear,      Rows<L>::equirectToRectilinear},
    {kv::cylindricalToEquirect,      Rows<L>::cylindricalToEquirect},
    {kv::equirectToCylindrical,      Rows<L>::equirectToCylindrical},
    {kv::mercatorToEquirect,         Rows<L>::mercatorToEquirect},
    {kv::equirectToMercator,         Rows<L>::equirectToMercator},
    {kv::sinusoidalToEquirect,       Rows<L>::sinusoidalToEquirect},
    {kv::equirectToSinusoidal,       Rows<L>::equirectToSinusoidal},
    {kv::equirectToEquidistant,      Rows<L>::equirectToEquidistant},
    {kv::equidistantToEquirect,      Rows<L>::equidistantToEquirect},
    {kv::equidistantToRectilinear,   Rows<L>::equidistantToRectilinear},
    {kv::rectilinearToEquidistant,   Rows<L>::rectilinearToEquidistant},
    {kv::equidistantToCylindrical,   Rows<L>::equidistantToCylindrical},
    {kv::cylindricalToEquidistant,   Rows<L>::cylindricalToEquidistant},
    {kv::equisolidToEquidistant,     Rows<L>::equisolidToEquidistant},
    {kv::equidistantToEquisolid,     Rows<L>::equidistantToEquisolid},
    {kv::orthographicToEquidistant,  Rows<L>::orthographicToEquidistant},
    {kv::equidistantToOrthographic,  Rows<L>::equidistantToOrthographic},
    {kv::stereographicToEquidistant, Rows<L>::stereographicToEquidistant},
    {kv::equidistantToStereographic, Rows<L>::equidistantToStereographic},
};
// clang-format on

// The sphere cores: every [in] rotateSphere [out] of the forms above.
template <class L>
struct SphereCores {
    using R = Rows<L>;
    using Ins = std::tuple<typename R::InNone, typename R::InEquirect, typename R::InRectilinear,
                           typename R::InCylindrical, typename R::InEquisolid,
                           typename R::InOrthographic, typename R::InStereographic>;
    using Outs =
        std::tuple<typename R::OutNone, typename R::OutEquirect, typename R::OutRectilinear,
                   typename R::OutCylindrical, typename R::OutEquisolid,
                   typename R::OutOrthographic, typename R::OutStereographic>;
    static constexpr std::size_t kIns = std::tuple_size_v<Ins>;
    static constexpr std::size_t kOuts = std::tuple_size_v<Outs>;

    // The pointer's type alone selects this overload or the one for Outs; it is null and is not
    // read. Entry 0 of the result is the null function of the None form.
    template <std::size_t... I>
    static constexpr std::array<CoordFunc, sizeof...(I)> functionsOf(std::index_sequence<I...>,
                                                                     const Ins*) {
        return {std::tuple_element_t<I, Ins>::function...};
    }
    template <std::size_t... I>
    static constexpr std::array<CoordFunc, sizeof...(I)> functionsOf(std::index_sequence<I...>,
                                                                     const Outs*) {
        return {std::tuple_element_t<I, Outs>::function...};
    }
    // K counts through the pairs with the Out-form running fastest. With 7 Out-forms, K = 9 has i
    // = 1 and j = 2: equirectangular in, rectilinear out. The pair of two None forms is null, as a
    // lone rotation has its own row form.
    template <std::size_t K>
    static constexpr RowFunc form() {
        constexpr std::size_t i = K / kOuts, j = K % kOuts;
        if constexpr (i == 0 && j == 0) {
            return nullptr;
        } else {
            return R::template sphereCore<std::tuple_element_t<i, Ins>,
                                          std::tuple_element_t<j, Outs>>;
        }
    }
    template <std::size_t... K>
    static constexpr std::array<RowFunc, sizeof...(K)> formsOf(std::index_sequence<K...>) {
        return {form<K>()...};
    }

    static constexpr auto kInFunctions =
        functionsOf(std::make_index_sequence<kIns>(), static_cast<const Ins*>(nullptr));
    static constexpr auto kOutFunctions =
        functionsOf(std::make_index_sequence<kOuts>(), static_cast<const Outs*>(nullptr));
    // The index is i * kOuts + j, where i and j are positions in kInFunctions and kOutFunctions.
    // The order of the two tuples therefore fixes all three tables together, and a new form has to
    // be added to its tuple alone.
    static constexpr auto kForms = formsOf(std::make_index_sequence<kIns * kOuts>());
};

// Naming these tables instantiates the row forms and sphere cores for L, so the file that calls
// this must be built for the instruction set of L. The pointer to the cores refers to a static
// constant and stays valid for the whole run of the program.
template <class L>
RowTargetTable rowTable() {
    using C = SphereCores<L>;
    return {kRowForms<L>, C::kInFunctions, C::kOutFunctions, C::kForms.data()};
}

}  // namespace
}  // namespace kv::rows
