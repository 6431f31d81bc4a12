#!/usr/bin/env bash
# scripts/demo.sh in a copy of the repository whose deps.sh, build.sh and
# kvfilters are stand-ins: what they print goes to the log, the terminal gets
# the steps, and a failing step names the log.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp "$source_dir/scripts/demo.sh" "$work/scripts/"
cat >"$work/scripts/deps.sh" <<'STUB'
#!/usr/bin/env bash
for i in $(seq 1 200); do echo "Selecting previously unselected package $i"; done
STUB
cat >"$work/scripts/build.sh" <<'STUB'
#!/usr/bin/env bash
for i in $(seq 1 300); do echo "[ $i%] Building CXX object $i.o"; done
[ -n "${FAIL_BUILD:-}" ] && { echo "error: the build broke" >&2; exit 2; }
mkdir -p build
printf '#!/usr/bin/env bash\necho "wrote $2/sample.png"\n' >build/kvfilters
chmod +x build/kvfilters
STUB
chmod +x "$work/scripts/"*.sh
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$(bash "$work/scripts/demo.sh" there 2>&1) || fail "demo.sh failed: $out"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 4 ] || fail "four lines expected, got: $out"
printf '%s\n' "$out" | grep -q '^installing missing packages \.\.\. done' || fail "$out"
printf '%s\n' "$out" | grep -q '^building kvfilters in build \.\.\. done' || fail "$out"
printf '%s\n' "$out" | grep -qx 'wrote there/sample.png' || fail "$out"
printf '%s\n' "$out" | grep -q "cmake --install build --prefix DIR" || fail "$out"
grep -q 'Selecting previously unselected package 200' "$work/build/demo.log" || fail "no deps log"
grep -q 'Building CXX object 300.o' "$work/build/demo.log" || fail "no build log"

if out=$(FAIL_BUILD=1 bash "$work/scripts/demo.sh" 2>&1); then fail "a failed build passed"; fi
printf '%s\n' "$out" | grep -q "building kvfilters in build ... failed" || fail "$out"
printf '%s\n' "$out" | grep -q "its output is in build/demo.log" || fail "$out"
grep -q 'error: the build broke' "$work/build/demo.log" || fail "the error is not in the log"
echo "1 passed, 0 failed"
