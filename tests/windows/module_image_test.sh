#!/usr/bin/env bash
# The Windows module as objdump reads it:
#   module_image_test.sh <objdump> <DRAVOLINPlugin.dlu> <win32_decl_names.h>
# - a PE32+ DLL;
# - its export table holds LibDescription, LibNumberClasses, LibClassDesc and
#   LibVersion, and nothing else;
# - its entry point is the C run-time's DLL start-up, which builds the
#   module's statics and calls the module's own DllMain (the one that turns
#   off thread calls, not the run-time's empty default);
# - its resources are dialog 103 and the string block of string 113, both
#   US English, with the panel's and the description's texts;
# - every Windows function it calls comes from Windows' own DLLs: none from
#   the host or device stand-ins.
set -uo pipefail
objdump=$1 dll=$2 names=$3
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
[ -f "$dll" ] || { echo "FAIL: no module at $dll"; exit 1; }
headers=$("$objdump" -p "$dll") || { echo "FAIL: objdump cannot read $dll"; exit 1; }

# PE32+ DLL.
grep -Eq '^Magic[[:space:]]+020b[[:space:]]+\(PE32\+\)' <<<"$headers" || fail "not PE32+"
sed -n '/^Characteristics/,/^$/p' <<<"$headers" | grep -qx $'\tDLL' || fail "not a DLL"

# Exports: exactly the four.
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort | tr '\n' ' ')
want="LibClassDesc LibDescription LibNumberClasses LibVersion "
[ "$exports" = "$want" ] || fail "exports are '${exports:0:200}', want '$want'"

# Entry point.
base=$(sed -n 's/^ImageBase[[:space:]]*\([0-9a-f]*\)$/\1/p' <<<"$headers")
entry=$(sed -n 's/^AddressOfEntryPoint[[:space:]]*\([0-9a-f]*\)$/\1/p' <<<"$headers")
if [ -z "$base" ] || [ -z "$entry" ]; then
  fail "no image base or entry point"
else
  start=$(printf '0x%x' $((0x$base + 0x$entry)))
  at_entry=$("$objdump" -d --start-address="$start" --stop-address="$((start + 16))" "$dll" |
    sed -n 's/^[0-9a-f]* <\(.*\)>:$/\1/p' | head -1)
  [ "$at_entry" = DllMainCRTStartup ] || fail "entry point $start is '$at_entry', not DllMainCRTStartup"
  startup=$("$objdump" -d --disassemble=__DllMainCRTStartup "$dll")
  grep -q 'call.*<DllMain>' <<<"$startup" || fail "the start-up does not call DllMain"
  dllmain=$("$objdump" -d --disassemble=DllMain "$dll")
  grep -q 'DisableThreadLibraryCalls' <<<"$dllmain" ||
    fail "DllMain is not the module's own (it does not turn off thread calls)"
fi

# Resources: type/name/language triples of the resource directory.
resources=$(sed -n '/^The .rsrc Resource Directory section:/,/Resources start at/p' <<<"$headers" |
  awk '/Entry: ID:/ {
         sub(/^[0-9a-f]+/, ""); match($0, /^ */); id = substr($3, 1, length($3) - 1)
         if (RLENGTH == 3) type = id; else if (RLENGTH == 5) name = id; else if (RLENGTH == 7) print type, name, id
       }' | while read -r t n l; do echo "$((t))/$((n))/$((l))"; done | sort | tr '\n' ' ')
# 5 is RT_DIALOG, 6 RT_STRING (strings 112..127 are block 8), 1033 US English.
want="5/103/1033 6/8/1033 "
[ "$resources" = "$want" ] || fail "resources are '$resources', want '$want'"
hex_of() { od -An -tx1 -v | tr -d ' \n'; }
rsrc=$(mktemp)
trap 'rm -f "$rsrc"' EXIT
"${objdump%objdump}objcopy" -O binary --only-section=.rsrc "$dll" "$rsrc" || fail "cannot read .rsrc"
rsrc_hex=$(hex_of <"$rsrc")
for text in "DRAVOLIN Motion Capture" "MS Sans Serif" "Bone Settings..." "Capture Start" \
  "Capture Stop" "Bone Settings Reset" "Accelerometer"; do
  pattern=$(printf '%s' "$text" | iconv -f UTF-8 -t UTF-16LE | hex_of)
  [[ $rsrc_hex == *"$pattern"* ]] || fail "the resources lack the text '$text'"
done

# Imports by DLL.
imports=$(sed -n '/^The Import Tables/,/^The Export Tables\|^PE File Base Relocations/p' <<<"$headers" |
  awk '/DLL Name:/ { dll = $3; next } dll != "" && NF >= 3 && $1 ~ /^[0-9a-f]+$/ { print dll, $3 }')
system_dlls="KERNEL32.dll USER32.dll WINMM.dll msvcrt.dll"
stand_ins="simhost.dll DvPdkDll.dll"
for d in $(awk '{print $1}' <<<"$imports" | sort -u); do
  [[ " $system_dlls $stand_ins " == *" $d "* ]] || fail "imports from an unexpected DLL $d"
done
for f in $(sed -n 's/^DV_FUNCTION(\(.*\))$/\1/p' "$names"); do
  from=$(awk -v f="$f" '$2 == f { print $1 }' <<<"$imports")
  [[ -z $from || " $system_dlls " == *" $from "* ]] || fail "$f comes from $from, not from Windows"
done
for pair in "USER32.dll MessageBoxW" "USER32.dll GetDlgItem" "WINMM.dll timeSetEvent" \
  "KERNEL32.dll DisableThreadLibraryCalls"; do
  grep -qx "$pair" <<<"$imports" || fail "does not import $pair"
done
[ "$(awk '$1 == "simhost.dll"' <<<"$imports" | wc -l)" -gt 0 ] || fail "does not import the host"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed for $dll"
  exit 1
fi
echo "$dll: PE32+ DLL, the four exports, entry DllMainCRTStartup -> DllMain," \
  "dialog 103 and string 113, Windows functions from Windows"
