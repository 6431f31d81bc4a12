// Defaults of the sanitizer runtimes in a KVFILTERS_SANITIZE build, linked into
// the programs that run (the tests and the command line they start); the
// ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS variables still override them.
//
// Every finding ends the process with an error. Allocations the allocator
// cannot make return null, as they do from the C library, so that tests of
// impossible blocks see the library's own failure path.

#define KV_SANITIZER_HOOK extern "C" __attribute__((used, visibility("default")))

KV_SANITIZER_HOOK const char* __asan_default_options() {
    return "halt_on_error=1:allocator_may_return_null=1:detect_leaks=1";
}

KV_SANITIZER_HOOK const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1";
}

// Leaks of the C library itself: newlocale() keeps a copy of a composite
// locale name that it never frees (made by argz_add_sep, the only frame the
// fast unwinder sees inside the C library). The lens database library
// (liblensfun) leaks the lens it was reading from a file that is not well
// formed.
KV_SANITIZER_HOOK const char* __lsan_default_suppressions() {
    return "leak:__newlocale\nleak:argz_add_sep\nleak:liblensfun.so\n";
}
