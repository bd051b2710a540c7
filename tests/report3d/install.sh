#!/bin/sh
# Installs the pinned report checker (package-lock.json: playwright-core, which drives the machine's
# own Chromium and downloads no browser) into DIR, once: npm ci from the npm registry. Run under a
# lock by whoever needs it (tests/integration/report_view3d_test.cpp).
set -e
here=$(cd "$(dirname "$0")" && pwd)
[ -n "$1" ] || { echo "usage: install.sh DIR" >&2; exit 2; }
exec sh "$here/../../cmake/npm-ci.sh" "$here" "$1" check_report.js
