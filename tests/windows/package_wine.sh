#!/usr/bin/env bash
# What cpack -G ZIP makes of the Windows build: talvero-<version>-windows-x64.zip
# with both programs, the Windows README and manual and the licence as text,
# and the example; the programs need no DLL beside them. Every text file in
# it has CR LF line ends and no word of Linux in it; talvero.exe /? and --help
# print the Windows help; unpacked anywhere, the program converts the bundled
# example under wine, as it stands in the zip.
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
version=$(sed -n 's/^project(talvero VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
zip=$work/out/talvero-$version-windows-x64.zip
[ -f "$zip" ] || fail "no talvero-$version-windows-x64.zip but $(ls "$work/out")"
unzip -q "$zip" -d "$work/unpacked"
top=$(ls "$work/unpacked")
folder=$work/unpacked/$top
listing=$(cd "$folder" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
expected="LICENSE.txt MANUAL.txt README.txt example example/MAIL example/MAIL/SAVED.TXT "
expected+="example/PARCHLY example/TALVERO.cfg talvero-command.exe talvero.exe "
[ "$listing" = "$expected" ] || fail "the zip holds $listing"
grep -q "^NAME" "$folder/MANUAL.txt" || fail "the manual is not the manual"
cmp -s "$folder/LICENSE.txt" <(sed 's/$/\r/' "$source/LICENSE") || fail "LICENSE.txt is not LICENSE"

# Every text file: each line ended by CR LF, and nothing that speaks of Linux
# (its paths, its manual pages, its tools, its signals).
while IFS= read -r -d '' text; do
  name=${text#"$folder"/}
  [ -s "$text" ] || fail "$name is empty"
  [ "$(tail -c 2 "$text" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "$name does not end in CR LF"
  if grep -n -v $'\r$' "$text" >"$work/bare"; then
    fail "$name has lines without CR: $(head -3 "$work/bare")"
  fi
  for word in /home man sed SIGHUP; do
    if grep -n -w -F -e "$word" "$text" >"$work/found"; then
      fail "$name speaks of $word: $(head -3 "$work/found")"
    fi
  done
done < <(find "$folder" -type f ! -name '*.exe' -print0)

# The help, as a Windows user asks for it: /? and --help print the same
# Windows text, and the help's words are checked as above.
for argument in '/?' --help; do
  status=0
  "$source/tools/wine-run" "$build/wineprefix" "$folder/talvero.exe" "$argument" </dev/null \
    >"$work/help" 2>"$work/help-errors" || status=$?
  [ "$status" -eq 0 ] || fail "talvero.exe $argument ended with $status: $(cat "$work/help-errors")"
  for words in 'talvero /? | --help | --version' "this machine's drive letters" \
    '130 Ctrl-C, 131 Ctrl-Break, 129 the console window' 'MANUAL.txt'; do
    grep -q -F -e "$words" "$work/help" || fail "talvero.exe $argument does not say '$words': $(cat "$work/help")"
  done
  for word in /home man sed; do
    if grep -q -w -F -e "$word" "$work/help"; then fail "talvero.exe $argument speaks of $word"; fi
  done
done

for program in talvero.exe talvero-command.exe; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$work/unpacked/$top/$program" | sed -n 's/.*DLL Name: //p' |
    tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
  # Only the system's own DLLs.
  for dll in $dlls; do
    case $dll in kernel32.dll | msvcrt.dll | winmm.dll | user32.dll | advapi32.dll) ;;
      *) fail "$program needs $dll" ;; esac
  done
done

# The unpacked example, as it lies in the zip, converted by the unpacked
# program run from the example's folder, with the interpreter beside the
# program standing in for a missing COMSPEC; then once more with cmd.exe as
# COMSPEC, after an older backup has been put beside the source.
dir=$folder/example
win() { printf 'Z:%s' "${1//\//\\}"; }
status=0
(cd "$dir" && "$source/tools/wine-run" "$build/wineprefix" cmd.exe /C \
  "set ComSpec=&& $(win "$folder/talvero.exe")" </dev/null >"$work/run-out" 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "the unpacked program ended with $status: $(cat "$work/run-out")"
cmp -s "$dir/PARCHLY/\$QX7.txt" "$source/tests/acceptance/example_QX7.txt" ||
  fail "\$QX7.txt is not the example's conversion"
cmp -s "$dir/MAIL/TALVERO.BAK" "$source/examples/SAVED.TXT" || fail "the backup is not the source"
mv "$dir/MAIL/TALVERO.BAK" "$dir/MAIL/SAVED.TXT"
printf 'an older backup\r\n' >"$dir/MAIL/talvero.bak"
status=0
(cd "$dir" && "$source/tools/wine-run" "$build/wineprefix" "$folder/talvero.exe" </dev/null \
  >"$work/run-out" 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "the unpacked program with cmd.exe ended with $status: $(cat "$work/run-out")"
cmp -s "$dir/MAIL/TALVERO.BAK" "$source/examples/SAVED.TXT" ||
  fail "with cmd.exe the older backup was not replaced by the source"
echo "ok: $(basename "$zip")"
