#!/usr/bin/env bash
# Builds the Windows module and the drift check in the windows tree, for the
# checks of the Linux suite:  build_module.sh <cmake> <source dir> <tree>
set -euo pipefail
cmake=$1 src=$2 tree=$3
cd "$src"
if [ ! -f "$tree/CMakeCache.txt" ]; then
  "$cmake" --preset windows >/dev/null
fi
"$cmake" --build "$tree" --target DRAVOLINPlugin win32_decls_check
