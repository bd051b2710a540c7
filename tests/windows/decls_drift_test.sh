#!/usr/bin/env bash
# The drift check (win32_decls_check.cpp) fails when host/win32.h drifts
# from Windows: each case below edits a copy of the header, regenerates the
# list of names, compiles the check against Windows' headers and expects
# the build to stop with a message that names the culprit.
#   decls_drift_test.sh <mingw g++> <cmake> <source dir> <work dir>
set -uo pipefail
cxx=$1 cmake=$2 src=$3 work=$4
header="$src/host/win32.h"

# An edit (sed expression) and the word the compiler's message must contain.
cases=(
  's/^constexpr UINT WM_COMMAND = 0x0111;/constexpr UINT WM_COMMAND = 0x0112;/|constant WM_COMMAND differs'
  's/^using LONG = std::int32_t;/using LONG = long;/|type LONG differs'
  's/int nIDButton, UINT uCheck)/int nIDButton, int uCheck)/|function CheckDlgButton differs'
  's/DWORD_PTR dwUser, DWORD_PTR dw1,/DWORD_PTR dwUser, DWORD dw1,/|type LPTIMECALLBACK differs'
  's/^using HMODULE = HINSTANCE;/using HMODULE = HWND;/|type HMODULE differs'
  's/^constexpr int VK_ESCAPE = 0x1B;/constexpr int VK_ESCAPE = 0x1B;\nconstexpr int VK_NOT_IN_WINDOWS = 1;/|VK_NOT_IN_WINDOWS'
  's/^SHORT GetAsyncKeyState(int vKey);/SHORT GetAsyncKeyState(int vKey);\nint NotAWindowsFunction(int);/|NotAWindowsFunction'
  's/^struct HWND__;/struct HWND__;\nenum class Drift { A };/|does not know'
)

failures=0
for entry in "${cases[@]}"; do
  edit=${entry%|*} expect=${entry##*|}
  dir="$work/drift"
  rm -rf "$dir" && mkdir -p "$dir/host"
  cp "$src"/host/*.h "$dir/host/"
  sed -i "$edit" "$dir/host/win32.h"
  if cmp -s "$header" "$dir/host/win32.h"; then
    echo "FAIL: the edit '$edit' no longer applies to host/win32.h"
    failures=$((failures + 1))
    continue
  fi
  out=$("$cmake" -DHEADER="$dir/host/win32.h" -DOUT="$dir/win32_decl_names.h" \
    -P "$src/cmake/Win32DeclNames.cmake" 2>&1 &&
    "$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$dir" -I"$src" \
      "$src/tests/windows/win32_decls_check.cpp" 2>&1)
  rc=$?
  if [ $rc -eq 0 ]; then
    echo "FAIL: drift not caught: $edit"
    failures=$((failures + 1))
  elif ! grep -q -- "$expect" <<<"$out"; then
    echo "FAIL: drift '$edit' stopped the build without naming '$expect':"
    head -5 <<<"$out"
    failures=$((failures + 1))
  else
    echo "caught: $expect"
  fi
done
rm -rf "$work/drift"
[ $failures -eq 0 ] || { echo "$failures drift case(s) not caught"; exit 1; }
