#!/usr/bin/env bash
# The Debian package as the README makes it (tools/package), checked as a
# distribution would take it:
# - reproducible: built twice from this tree in two clean build directories,
#   the second under umask 077, the two .deb files are the same bytes, and
#   every folder and program in it is 0755, every other file 0644;
# - tools/package prints the package's path and nothing else;
# - lintian -I --pedantic reports no tag at all on either;
# - installed with dpkg -i, the installed program converts the installed
#   example (copied into a scratch directory) with no COMSPEC, through the
#   interpreter in /usr/libexec/talvero; the package is removed again
#   afterwards. This part needs root (CI runs as root) and a machine where no
#   talvero package is installed already; otherwise it is skipped, saying why.
#
# Usage: deb_test.sh SOURCE_DIR
set -euo pipefail

source=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/talvero-deb.XXXXXX")
installed_here=no
cleanup() {
  if [ "$installed_here" = yes ]; then dpkg --purge talvero >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Twice, each in a build directory of its own: once under the usual umask
# 022, once under a packager's umask 077 in a directory of another name and
# depth. tools/package prints the package's path and nothing else.
build1=$work/build-1
build2=$work/second/build-under-umask-077
for round in 1 2; do
  build=$build1 mask=022
  [ "$round" = 2 ] && build=$build2 mask=077
  (umask "$mask" && "$source/tools/package" "$build") >"$work/package-$round.out" 2>&1 || {
    cat "$work/package-$round.out" >&2
    echo "FAIL: tools/package failed (round $round, umask $mask)" >&2
    exit 1
  }
  [ "$(cat "$work/package-$round.out")" = "$(ls "$build"/talvero_*.deb)" ] ||
    fail "tools/package printed more than the package's path: $(cat "$work/package-$round.out")"
done
deb1=$(ls "$build1"/talvero_*.deb)
deb2=$(ls "$build2"/talvero_*.deb)
echo "built twice:"
(cd "$work" && sha256sum "${deb1#"$work"/}" "${deb2#"$work"/}") |
  sed -e 's/^/    /' -e 's/build-1.*/& (umask 022)/' -e 's/build-under-umask-077.*/& (umask 077)/'
if ! cmp -s "$deb1" "$deb2"; then
  fail "the two builds of one tree differ"
  diff <(dpkg-deb -c "$deb1") <(dpkg-deb -c "$deb2") >&2 || true
fi
# Whatever the umask: folders and programs 0755, every other file 0644.
modes=$(dpkg-deb -c "$deb2" | awk '
  $1 ~ /^d/ && $1 != "drwxr-xr-x" { print $1, $6 }
  $1 ~ /^-/ && $6 ~ /^\.\/usr\/(bin|libexec)\// && $1 != "-rwxr-xr-x" { print $1, $6 }
  $1 ~ /^-/ && $6 !~ /^\.\/usr\/(bin|libexec)\// && $1 != "-rw-r--r--" { print $1, $6 }')
[ -z "$modes" ] || fail "built under umask 077, the package holds entries of other modes: $modes"

# lintian on both: not one tag, not even an informational or a pedantic one.
# (As root it says on standard error that it would rather not be; that is no tag.)
for deb in "$deb1" "$deb2"; do
  lintian_output=$(lintian -I --pedantic "$deb" 2>"$work/lintian.err") ||
    fail "lintian failed on ${deb#"$work"/}: $(cat "$work/lintian.err")"
  echo "lintian -I --pedantic ${deb#"$work"/}: ${lintian_output:-(no tag)}"
  [ -z "$lintian_output" ] || fail "lintian reports tags on ${deb#"$work"/}"
done

# No path of the build machine in a binary.
dpkg-deb -x "$deb1" "$work/unpacked"
for program in usr/bin/talvero usr/libexec/talvero/talvero-command; do
  if grep -q -a -F -e "$source" -e "$work" "$work/unpacked/$program"; then
    fail "$program holds a path of the build machine"
  fi
done

install_and_run() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: dpkg -i needs root (CI runs as root)"
    return 0
  fi
  if dpkg-query -W -f='${Status}' talvero 2>/dev/null | grep -q 'installed'; then
    echo "SKIPPED: a talvero package is installed on this machine already; it is left alone"
    return 0
  fi
  installed_here=yes
  dpkg -i "$deb1" >"$work/dpkg.log" 2>&1 || {
    cat "$work/dpkg.log" >&2
    fail "dpkg -i failed"
    return 0
  }
  [ -e /usr/bin/talvero-command ] && fail "talvero-command is installed in /usr/bin"
  [ -x /usr/libexec/talvero/talvero-command ] || fail "no /usr/libexec/talvero/talvero-command"

  # The installed example, copied as the manual says, with an older backup
  # that only the interpreter can erase.
  local dir=$work/run examples=/usr/share/doc/talvero/examples
  mkdir -p "$dir/MAIL" "$dir/PARCHLY"
  cp "$examples/TALVERO.cfg" "$dir/"
  cp "$examples/SAVED.TXT" "$dir/MAIL/"
  printf 'an older backup\r\n' >"$dir/MAIL/TALVERO.BAK"
  local status=0
  (cd "$dir" && env -i PATH=/usr/bin:/bin /usr/bin/talvero </dev/null >"$dir/screen" 2>"$dir/errors") ||
    status=$?
  [ "$status" -eq 0 ] || fail "the installed program ended with status $status: $(cat "$dir/errors")"
  [ -s "$dir/errors" ] && fail "the installed program wrote to standard error: $(cat "$dir/errors")"
  cmp -s "$dir/PARCHLY/\$QX7.txt" "$source/tests/acceptance/example_QX7.txt" ||
    fail "PARCHLY/\$QX7.txt is not the example's conversion"
  cmp -s "$dir/MAIL/TALVERO.BAK" "$examples/SAVED.TXT" ||
    fail "MAIL/TALVERO.BAK is not the converted example (the older backup was not erased?)"
  [ -f /usr/share/man/man1/talvero.1.gz ] || fail "the manual page is not installed"

  dpkg --purge talvero >"$work/dpkg.log" 2>&1 || {
    cat "$work/dpkg.log" >&2
    fail "dpkg --purge failed"
  }
  installed_here=no
  [ -e /usr/bin/talvero ] && fail "/usr/bin/talvero stays after the package's removal"
  echo "installed with dpkg -i, converted the installed example, removed again"
}

# dpkg takes one installation at a time; runs of this test on one machine
# wait for each other rather than fail on dpkg's lock. They lock dpkg's own
# database folder with flock (dpkg itself locks files in it with fcntl, which
# this does not disturb), so that no lock file is left behind.
if [ -d /var/lib/dpkg ]; then
  exec 9</var/lib/dpkg
  flock 9
fi
install_and_run
[ -d /var/lib/dpkg ] && flock -u 9

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "ok: ${deb1##*/}, reproducible, lintian clean"
