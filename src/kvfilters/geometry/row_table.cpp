#include "kvfilters/geometry/row_table.h"

#include <span>

#include "kvfilters/geometry/row_targets.h"

namespace kv {

namespace {

std::span<const RowForm> formsOf(RowTarget target) {
    return target == RowTarget::Avx ? rows::avxRowForms() : rows::sse2RowForms();
}

bool processorHas(RowTarget target) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    return target == RowTarget::Sse2 || __builtin_cpu_supports("avx");
#else
    (void)target;
    return false;
#endif
}

RowFunc lookUp(CoordFunc function) {
    return geometryRowForm(function);
}

}  // namespace

bool rowTargetAvailable(RowTarget target) {
    return processorHas(target) && !formsOf(target).empty();
}

RowFunc geometryRowForm(CoordFunc function, RowTarget target) {
    if (!function || !rowTargetAvailable(target)) return nullptr;
    for (const RowForm& form : formsOf(target))
        if (form.function == function) return form.row;
    return nullptr;
}

RowFunc geometryRowForm(CoordFunc function) {
    const RowTarget target =
        rowTargetAvailable(RowTarget::Avx) ? RowTarget::Avx : RowTarget::Sse2;
    return geometryRowForm(function, target);
}

void installGeometryRowForms() {
    setRowFormLookup(lookUp);
}

}  // namespace kv
