#!/bin/sh
# Installs the npm packages pinned by SRC's package.json and package-lock.json into DIR, with
# npm ci from the npm registry, once per lock file (again only when the lock changes); the other
# FILEs of SRC are copied beside them. npm-ci.sh SRC DIR [FILE...]. Whoever runs two of these at
# once for one DIR holds a lock around them.
set -e
src=$1
dir=$2
[ -n "$src" ] && [ -n "$dir" ] || { echo "usage: npm-ci.sh SRC DIR [FILE...]" >&2; exit 2; }
shift 2
mkdir -p "$dir"
# A file is replaced only when it changed, and whole (a new copy renamed over it): others may be
# running the installed scripts meanwhile, outside the lock.
for f in package.json package-lock.json "$@"; do
  if ! cmp -s "$src/$f" "$dir/$f"; then
    cp "$src/$f" "$dir/.$f.$$"
    mv -f "$dir/.$f.$$" "$dir/$f"
  fi
done
if ! cmp -s "$src/package-lock.json" "$dir/node_modules/.installed-lock" 2>/dev/null; then
  command -v npm >/dev/null || { echo "npm is not installed" >&2; exit 1; }
  npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
  cp "$src/package-lock.json" "$dir/node_modules/.installed-lock"
fi
