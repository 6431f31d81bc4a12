// The library's few per-thread variables live in static TLS (initial-exec),
// also where the library is linked into a loadable module: their bytes fit the
// room the loader keeps for modules, and no thread then carries dynamically
// allocated TLS, which the leak checker's scan of threads cannot walk.
#pragma once

#define KV_STATIC_TLS __attribute__((tls_model("initial-exec")))
