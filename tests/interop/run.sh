#!/usr/bin/env bash
# make interop: every kind of take the CTest interop cases make (kept in BUILD/interop-takes),
# read into Debian's Blender headless and compared bone by bone with poses.csv. Fails on any case
# that fails, on an import that did not finish, and on a Blender run that did not get to its end.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
jobs=${JOBS:-$(nproc)}
takes="$(pwd)/$build/interop-takes"
rm -rf "$takes"
mkdir -p "$takes"
DV_KEEP_TAKES="$takes" ctest --test-dir "$build" -R '^EveryKindOfTake/' -j "$jobs" \
  --output-on-failure --no-tests=error
mapfile -t folders < <(find "$takes" -mindepth 1 -maxdepth 1 -type d | sort)
if [ "${#folders[@]}" -lt 6 ]; then
  echo "interop: only ${#folders[@]} takes were kept" >&2
  exit 1
fi
log="$build/interop-blender.log"
blender -b --factory-startup --python-exit-code 1 \
  --python tests/interop/blender_check.py -- "${folders[@]}" >"$log" 2>&1 || {
  grep -E "FAIL|Error|Traceback" -A3 "$log" >&2 || tail -20 "$log" >&2
  exit 1
}
grep -E "worst bone" "$log"
# Blender exits 0 after a script that stopped early; the last line says the check got to its end.
grep -q "^all ${#folders[@]} takes read right in Blender$" "$log" || {
  echo "interop: the Blender check did not finish (see $log)" >&2
  exit 1
}
echo "interop: ${#folders[@]} takes read right in Blender"
