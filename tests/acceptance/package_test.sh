#!/usr/bin/env bash
# What a user installs: `cmake --install` into a scratch prefix and the Debian
# package from `cpack -G DEB`, unpacked with dpkg-deb -x. Both must hold
# exactly talvero, talvero-command (in libexec/talvero), their manual pages,
# the changelog and the README (compressed), the copyright and the example,
# and the program must run from where it lies, with no COMSPEC, erasing the
# older backup through the interpreter installed in libexec/talvero and
# converting the bundled example. (tests/acceptance/deb_test.sh checks the
# package as the distribution builds it: reproducible, lintian, dpkg -i.)
#
# Usage: package_test.sh BUILD_DIR SOURCE_DIR PART
#   PART: install (cmake --install, the prefix moved, the manual pages) or
#         deb (cpack -G DEB, unpacked and run); the two run side by side.
set -euo pipefail

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
part=$3
case "$part" in
  install | deb) ;;
  *)
    echo "unknown part $part" >&2
    exit 2
    ;;
esac
work=$(mktemp -d "${TMPDIR:-/tmp}/talvero-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The files under a directory, one relative path a line, sorted.
files_under() { (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort); }

expect_files() {
  local what=$1 root=$2 expected=$3 actual
  actual=$(files_under "$root")
  if [ "$actual" != "$expected" ]; then
    fail "$what holds other files than expected"
    diff <(echo "$expected") <(echo "$actual") >&2 || true
  fi
}

# Runs a program on the bundled example in a fresh directory beside an older
# backup, with a bare environment (no COMSPEC, no TERM, nothing on PATH that
# leads to the build tree), and checks what the run leaves.
run_example() {
  local what=$1 program=$2 dir=$3
  mkdir -p "$dir/MAIL" "$dir/PARCHLY"
  cp "$source/examples/SAVED.TXT" "$dir/MAIL/SAVED.TXT"
  printf 'an older backup\r\n' >"$dir/MAIL/TALVERO.BAK"
  local dos
  dos=$(printf 'C:%s' "$dir" | tr '/' '\\')
  printf '%s\r\n%s\r\n' "$dos\\PARCHLY" "$dos\\MAIL\\SAVED.TXT" >"$dir/TALVERO.cfg"
  local status=0
  (cd "$dir" && env -i PATH=/usr/bin:/bin "$program" </dev/null >"$dir/screen" 2>"$dir/errors") ||
    status=$?
  [ "$status" -eq 0 ] || fail "$what: the run ended with status $status, not 0"
  [ -s "$dir/errors" ] && fail "$what: the run wrote to standard error: $(cat "$dir/errors")"
  cmp -s "$dir/PARCHLY/\$QX7.txt" "$source/tests/acceptance/example_QX7.txt" ||
    fail "$what: PARCHLY/\$QX7.txt is not the example's conversion"
  cmp -s "$dir/MAIL/TALVERO.BAK" "$source/examples/SAVED.TXT" ||
    fail "$what: MAIL/TALVERO.BAK is not the converted source (the older backup was not erased?)"
  [ -e "$dir/MAIL/SAVED.TXT" ] && fail "$what: MAIL/SAVED.TXT still bears its old name"
  return 0
}

installed="bin/talvero
libexec/talvero/talvero-command
share/doc/talvero/README.md.gz
share/doc/talvero/changelog.gz
share/doc/talvero/copyright
share/doc/talvero/examples/SAVED.TXT
share/doc/talvero/examples/TALVERO.cfg
share/man/man1/talvero-command.1.gz
share/man/man1/talvero.1.gz"

# The compressed documents must be those of doc/, compressed with no name or
# time stamp inside.
expect_docs() {  # expect_docs WHAT ROOT
  local page
  for page in man/man1/talvero.1 man/man1/talvero-command.1 doc/talvero/changelog \
    doc/talvero/README.md; do
    local doc=$source/doc/${page##*/}
    gzip -dc "$2/share/$page.gz" | cmp -s - "$doc" ||
      fail "$1: share/$page.gz is not ${doc#"$source"/}"
    # Bytes 4 to 7 of a gzip file are its time stamp; flag 8 (byte 3) a name.
    [ "$(od -An -tu1 -j3 -N5 "$2/share/$page.gz" | tr -s ' ')" = " 0 0 0 0 0" ] ||
      fail "$1: share/$page.gz keeps a name or a time stamp"
  done
  # The installed README is the user's: no developer tool, no link to a file
  # the package does not ship.
  if gzip -dc "$2/share/doc/talvero/README.md.gz" | grep -n -E 'tools/|\]\(|ARCHITECTURE' >&2; then
    fail "$1: the installed README names a developer tool or links a file it does not ship"
  fi
  cmp -s "$2/share/doc/talvero/copyright" "$source/doc/copyright" ||
    fail "$1: share/doc/talvero/copyright is not doc/copyright"
  local example
  for example in SAVED.TXT TALVERO.cfg; do
    cmp -s "$2/share/doc/talvero/examples/$example" "$source/examples/$example" ||
      fail "$1: share/doc/talvero/examples/$example is not examples/$example"
  done
}

# What cmake --install puts on a machine, and the same moved elsewhere.
check_install() {
  # cmake --install into a scratch prefix, under a packager's umask 077: the
  # folders it makes are 0755 all the same, the files 0644, the programs 0755.
  (umask 077 && cmake --install "$build" --prefix "$work/prefix" >/dev/null)
  wrong_modes=$(cd "$work/prefix" && find . \( -type d ! -perm 0755 \) -o \
    \( -type f -path './bin/*' ! -perm 0755 \) -o \( -type f -path './libexec/*' ! -perm 0755 \) -o \
    \( -type f ! -path './bin/*' ! -path './libexec/*' ! -perm 0644 \) | LC_ALL=C sort)
  [ -z "$wrong_modes" ] || fail "installed under umask 077, these have other modes: $wrong_modes"
  expect_files "the installed prefix" "$work/prefix" "$installed"
  expect_docs "the installed prefix" "$work/prefix"
  run_example "installed program" "$work/prefix/bin/talvero" "$work/run-installed"

  # The same prefix moved elsewhere still runs: nothing of the install path or
  # of the build tree is built into the program.
  mv "$work/prefix" "$work/moved"
  run_example "moved installation" "$work/moved/bin/talvero" "$work/run-moved"

  # The manual pages read without a warning.
  for page in talvero.1 talvero-command.1; do
    if ! warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$source/doc/$page" 2>&1) ||
      [ -n "$warnings" ]; then
      fail "groff warns about doc/$page: $warnings"
    fi
  done
}

# cpack -G DEB, then the package's contents unpacked and run.
check_deb() {
  (cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log" >&2
    fail "cpack -G DEB failed"
    exit 1
  }
  debs=("$work"/package/*.deb)
  [ "${#debs[@]}" -eq 1 ] || fail "cpack made ${#debs[@]} packages, not one"
  deb=${debs[0]}
  [ "$(dpkg-deb -f "$deb" Package)" = talvero ] || fail "the package is not named talvero"
  dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "the package does not depend on libc6"
  dpkg-deb -x "$deb" "$work/unpacked"
  expect_files "the package" "$work/unpacked" "$(sed 's|^|usr/|' <<<"$installed")"
  expect_docs "the package" "$work/unpacked/usr"
  # One version everywhere: the package's is the program's and the manual's.
  version=$("$work/unpacked/usr/bin/talvero" --version | head -n 1)
  [ "$version" = "talvero $(dpkg-deb -f "$deb" Version)" ] ||
    fail "the package's version $(dpkg-deb -f "$deb" Version) is not the program's ($version)"
  grep -q "^\.TH TALVERO 1 .* \"$version\" " "$source/doc/talvero.1" ||
    fail "the manual page does not name $version"

  # The unpacked program must start the interpreter unpacked in
  # libexec/talvero, with the erase command: a stand-in there notes the call and
  # hands it on.
  bin="$work/unpacked/usr/libexec/talvero"
  mv "$bin/talvero-command" "$bin/talvero-command.real"
  cat >"$bin/talvero-command" <<EOF
#!/bin/sh
printf '%s\n' "\$0 \$*" >>"$work/interpreter.log"
exec "$bin/talvero-command.real" "\$@"
EOF
  chmod +x "$bin/talvero-command"
  run_example "unpacked package" "$work/unpacked/usr/bin/talvero" "$work/run-package"
  expected_call="$bin/talvero-command /C ERASE TALVERO.bak"
  actual_call=$(cat "$work/interpreter.log" 2>/dev/null || true)
  [ "$actual_call" = "$expected_call" ] ||
    fail "the interpreter beside the unpacked program was called as '$actual_call', not '$expected_call'"

  echo "the package holds:"
  dpkg-deb -c "$deb" | awk '{print "    " $6}'
}

check_$part
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
case "$part" in
  install) echo "installed and moved talvero each converted the example" ;;
  deb) echo "the packaged talvero converted the example" ;;
esac
