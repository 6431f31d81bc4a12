#include "kvfilters/script/c_locale.h"

namespace kv {
namespace {

// One "C" locale object for the process; uselocale lets each thread adopt it.
locale_t cLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c;
}

}  // namespace

ScopedCLocale::ScopedCLocale() : previous_(locale_t(0)) {
    if (const locale_t c = cLocale()) previous_ = uselocale(c);
}

ScopedCLocale::~ScopedCLocale() {
    if (previous_) uselocale(previous_);
}

}  // namespace kv
