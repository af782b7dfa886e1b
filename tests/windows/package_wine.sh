#!/usr/bin/env bash
# What cpack -G ZIP makes of the Windows build: a zip with both programs, the
# README and the manual as text, and the programs need no DLL beside them:
# unpacked anywhere, the program converts the bundled example under wine.
#   package_wine.sh BUILD_DIR SOURCE_DIR CPACK
set -euo pipefail
build=$1
source=$2
cpack=$3
fail() {
  echo "FAIL (package): $*" >&2
  exit 1
}
work=$(mktemp -d /tmp/talvero-zip-XXXXXX)
trap 'rm -rf "$work"' EXIT

(cd "$build" && "$cpack" -G ZIP -B "$work/out" >/dev/null) || fail "cpack failed"
zip=$(ls "$work"/out/talvero-*-windows-x64.zip)
unzip -q "$zip" -d "$work/unpacked"
top=$(ls "$work/unpacked")
listing=$(cd "$work/unpacked/$top" && ls | tr '\n' ' ')
[ "$listing" = "README.md talvero-command.exe talvero-manual.txt talvero.exe " ] ||
  fail "the zip holds $listing"
grep -q "^NAME" "$work/unpacked/$top/talvero-manual.txt" || fail "the manual is not text"
for program in talvero.exe talvero-command.exe; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$work/unpacked/$top/$program" | sed -n 's/.*DLL Name: //p' |
    tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
  # Only the system's own DLLs.
  for dll in $dlls; do
    case $dll in kernel32.dll | msvcrt.dll | winmm.dll | user32.dll | advapi32.dll) ;;
      *) fail "$program needs $dll" ;; esac
  done
done

# The unpacked program converts the example, with the interpreter beside it
# standing in for a missing COMSPEC.
dir=$work/run
mkdir -p "$dir/MAIL" "$dir/PARCHLY"
cp "$source/examples/SAVED.TXT" "$dir/MAIL/"
printf 'an older backup\r\n' >"$dir/MAIL/TALVERO.BAK"
win() { printf 'Z:%s' "${1//\//\\}"; }
printf '%s\r\n%s\r\n' "$(win "$dir/PARCHLY")" "$(win "$dir/MAIL/SAVED.TXT")" >"$dir/TALVERO.cfg"
status=0
(cd "$dir" && "$source/tools/wine-run" "$build/wineprefix" cmd.exe /C \
  "set ComSpec=&& $(win "$work/unpacked/$top/talvero.exe")" </dev/null >"$dir/out" 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "the unpacked program ended with $status: $(cat "$dir/out")"
cmp -s "$dir/PARCHLY/\$QX7.txt" "$source/tests/acceptance/example_QX7.txt" ||
  fail "\$QX7.txt is not the example's conversion"
cmp -s "$dir/MAIL/TALVERO.BAK" "$source/examples/SAVED.TXT" || fail "the backup is not the source"
echo "ok: $(basename "$zip")"
