#include "kvfilters/geometry/row_table.h"

#include "kvfilters/geometry/projections.h"
#include "kvfilters/geometry/row_targets.h"

namespace kv {

namespace {

rows::RowTargetTable tableOf(RowTarget target) {
    switch (target) {
        case RowTarget::Avx512:
            return rows::avx512RowTable();
        case RowTarget::Avx:
            return rows::avxRowTable();
        default:
            return rows::sse2RowTable();
    }
}

bool processorHas(RowTarget target) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (target == RowTarget::Sse2) return true;
    __builtin_cpu_init();
    if (target == RowTarget::Avx512) return __builtin_cpu_supports("avx512f");
    return __builtin_cpu_supports("avx");
#else
    (void)target;
    return false;
#endif
}

RowTarget widestTarget() {
    if (rowTargetAvailable(RowTarget::Avx512)) return RowTarget::Avx512;
    return rowTargetAvailable(RowTarget::Avx) ? RowTarget::Avx : RowTarget::Sse2;
}

// Position of function in a list whose entry 0 stands for none; 0 when absent.
std::size_t indexIn(std::span<const CoordFunc> functions, CoordFunc function) {
    for (std::size_t i = 1; i < functions.size(); ++i)
        if (functions[i] == function) return i;
    return 0;
}

RowRun lookUp(const TransformStep* steps) {
    return geometryRowRun(steps);
}

// Installed when the program starts, so that every run of a program maps the
// same steps alike, whichever tool ran first (the lookup's store is
// constant-initialized: no order among files matters).
[[maybe_unused]] const bool kInstalledAtStart = (setRowFormLookup(lookUp), true);

}  // namespace

bool rowTargetAvailable(RowTarget target) {
    return processorHas(target) && !tableOf(target).singles.empty();
}

namespace {

const RowForm* findRowForm(CoordFunc function, RowTarget target) {
    if (!function || !rowTargetAvailable(target)) return nullptr;
    for (const RowForm& form : tableOf(target).singles)
        if (form.function == function) return &form;
    return nullptr;
}

}  // namespace

RowFunc geometryRowForm(CoordFunc function, RowTarget target) {
    const RowForm* form = findRowForm(function, target);
    return form ? form->row : nullptr;
}

RowRun geometryRowRun(const TransformStep* steps, RowTarget target) {
    if (!steps || !steps[0].function || !rowTargetAvailable(target)) return {nullptr, 0};
    const rows::RowTargetTable table = tableOf(target);
    const std::size_t outs = table.sphereOuts.size();
    // [in] rotateSphere [out]: a step after the rotation reads steps[1] or
    // steps[2] only where the steps before it are not the terminator.
    std::size_t in = 0;
    const TransformStep* rotation = steps;
    if (steps[0].function != rotateSphere) {
        in = indexIn(table.sphereIns, steps[0].function);
        rotation = in ? steps + 1 : nullptr;
    }
    if (rotation && rotation->function == rotateSphere) {
        const std::size_t out = indexIn(table.sphereOuts, rotation[1].function);
        if (in || out)
            return {table.sphereCores[in * outs + out],
                    static_cast<int32_t>(rotation - steps) + (out ? 2 : 1)};
    }
    if (const RowForm* form = findRowForm(steps[0].function, target))
        return {form->row, 1, form->separable};
    return {nullptr, 0};
}

RowFunc geometryRowForm(CoordFunc function) {
    return geometryRowForm(function, widestTarget());
}

RowRun geometryRowRun(const TransformStep* steps) {
    return geometryRowRun(steps, widestTarget());
}

void installGeometryRowForms() {
    setRowFormLookup(lookUp);
}

}  // namespace kv
