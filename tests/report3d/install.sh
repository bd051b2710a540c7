#!/bin/sh
# Installs the pinned report checker (package-lock.json: playwright-core, which drives the machine's
# own Chromium and downloads no browser) into DIR, once: npm ci from the npm registry. Run under a
# lock by whoever needs it (tests/integration/report_view3d_test.cpp).
set -e
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
[ -n "$dir" ] || { echo "usage: install.sh DIR" >&2; exit 2; }
mkdir -p "$dir"
cp "$here/package.json" "$here/package-lock.json" "$here/check_report.js" "$dir/"
if ! cmp -s "$here/package-lock.json" "$dir/node_modules/.installed-lock" 2>/dev/null; then
  command -v npm >/dev/null || { echo "npm is not installed" >&2; exit 1; }
  npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
  cp "$here/package-lock.json" "$dir/node_modules/.installed-lock"
fi
