// The "C" locale for the calling thread while the object lives: numbers in
// scripts are read and written with a point as the decimal separator whatever
// the user's locale. Only the calling thread is switched (uselocale), so the
// process's locale, and other threads, never see the change; the thread's
// previous locale comes back when the object goes. Nests.
#pragma once

#include <locale.h>

namespace kv {

class ScopedCLocale {
  public:
    ScopedCLocale();
    ~ScopedCLocale();
    ScopedCLocale(const ScopedCLocale&) = delete;
    ScopedCLocale& operator=(const ScopedCLocale&) = delete;

  private:
    locale_t previous_;
};

}  // namespace kv
