#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on the built-in
# sample into ${1:-demo-out}. What the package manager and the build print
# goes to ${BUILD_DIR:-build}/demo.log; the terminal gets one line per step,
# the demo's own lines, and the log's path when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
out=${1:-demo-out}
mkdir -p "$build"
log="$build/demo.log"
: >"$log"

step() {
    local what=$1 start=$SECONDS
    shift
    printf '%s ... ' "$what"
    if "$@" >>"$log" 2>&1; then
        echo "done ($((SECONDS - start)) s)"
    else
        echo "failed"
        echo "demo.sh: $what failed; its output is in $log" >&2
        exit 1
    fi
}

step "installing missing packages" scripts/deps.sh
step "building kvfilters in $build" \
    scripts/build.sh -DKVFILTERS_BUILD_TESTS=OFF -DKVFILTERS_BUILD_BENCH=OFF
"$build/kvfilters" demo "$out"
echo "kvfilters is $build/kvfilters; 'cmake --install $build --prefix DIR' installs it"
