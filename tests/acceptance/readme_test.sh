#!/usr/bin/env bash
# The README's worked example, as written: every fenced block whose info
# string is "sh runnable" runs, in order, in one bash (set -euo pipefail)
# started at the top of the tree, and every line of the blocks marked
# "text output" must appear in what they print, in the same order.
#
# Usage: readme_test.sh SOURCE_DIR [BUILD_DIR]
#   With only SOURCE_DIR the blocks run there, as a user runs them after
#   tools/demo (CI does so in a fresh clone). With BUILD_DIR they run at a
#   scratch top whose build/demo/talvero is that build's program and whose
#   examples/ is the source's, so that ctest checks the README against the
#   program it has just built.
set -euo pipefail
source=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/talvero-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT

top=$source
if [ $# -ge 2 ]; then
  top=$work/top
  mkdir -p "$top/build/demo"
  ln -s "$(cd "$2" && pwd)/talvero" "$top/build/demo/talvero"
  ln -s "$source/examples" "$top/examples"
fi

# The blocks of one kind, joined in order.
blocks() {
  awk -v kind="$1" '
    /^```/ && inside { inside = 0; next }
    /^```/ { inside = ($0 == "```" kind); next }
    inside { print }' "$source/README.md"
}
blocks "sh runnable" >"$work/script.sh"
blocks "text output" >"$work/expected"
[ -s "$work/script.sh" ] || { echo "FAIL: the README has no runnable block" >&2; exit 1; }

status=0
(cd "$top" && TMPDIR=$work bash -euo pipefail "$work/script.sh" </dev/null >"$work/out" 2>"$work/err") ||
  status=$?
tr -d '\r' <"$work/out" >"$work/printed"
if [ "$status" -ne 0 ]; then
  echo "FAIL: the README's runnable blocks ended with status $status" >&2
  cat "$work/script.sh" "$work/printed" "$work/err" >&2
  exit 1
fi
# Each expected line, in order, somewhere after the one before.
awk 'NR == FNR { want[++n] = $0; next }
     i < n && $0 == want[i + 1] { i++ }
     END { if (i < n) { print "FAIL: not printed: " want[i + 1] > "/dev/stderr"; exit 1 } }' \
  "$work/expected" "$work/printed" || {
  echo "---- printed:" >&2
  cat "$work/printed" "$work/err" >&2
  exit 1
}
echo "ok: the README's $(grep -c '^```sh runnable$' "$source/README.md") runnable blocks ran as written"
