#!/bin/sh
# Installs the pinned checking tools (package-lock.json) into DIR, once: npm ci from the npm
# registry. Run under a lock by whoever needs them (the tests, make interop).
set -e
here=$(cd "$(dirname "$0")" && pwd)
[ -n "$1" ] || { echo "usage: install.sh DIR" >&2; exit 2; }
exec sh "$here/../../cmake/npm-ci.sh" "$here" "$1" validate.js
