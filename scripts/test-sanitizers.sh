#!/usr/bin/env bash
# Builds the library, the command line and the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang) into ${SANITIZE_BUILD_DIR:-build-sanitize}
# and runs every test there; a finding fails its test. Benchmarks and fuzzers
# are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=${SANITIZE_BUILD_DIR:-build-sanitize}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKVFILTERS_SANITIZE=ON -DKVFILTERS_BUILD_TESTS=ON -DKVFILTERS_BUILD_BENCH=OFF \
    -DKVFILTERS_FUZZ=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure --no-tests=error -j "$(nproc)"
