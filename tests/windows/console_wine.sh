#!/usr/bin/env bash
# The Windows build in a real console window: wine's wineconsole on a private
# X server (Xvfb), keys typed into the window with xdotool, the console read
# back cell by cell by console-probe, which is also the console's own process
# (it runs talvero.exe in it and keeps the console open afterwards).
#   console_wine.sh CASE BUILD_DIR SOURCE_DIR
# Cases:
#   banner-key  the banner black on cyan on a 40 x 25 console; a key typed
#               during the banner pause ends it within a tick and is still
#               waiting after the run; the console as before after the end
#   failure     the output stage's failure: its message stays visible after
#               the end, black on cyan, below what the console showed before
#   ctrl-c      Ctrl-C during the banner: the console as before, status 130,
#               and nothing of the 40-column screen below what it showed, as
#               after a successful end
#   ctrl-c-failure
#               Ctrl-C during the failure's pause: the console as after the
#               failure's own end, its message kept below what it showed
#   ctrl-c-conversion
#               Ctrl-C in the middle of a 56 MB conversion: the run ends at
#               its next safe point with status 130, the earlier $QX7.txt is
#               as it was and nothing else is left beside it (the new output
#               is written under a name of its own until it is complete), the
#               source keeps its name and every byte, the console is as before,
#               with nothing of the greeting below what it showed
#   ctrl-c-lock-wait
#               Ctrl-C while the finishing work waits for another program's
#               lock on the older TALVERO.BAK: the wait ends at once (well
#               within its 5 s), status 130, the older backup and the
#               source's name kept, the new $QX7.txt in place
# With TALVERO_SCREENSHOTS set to a directory, pictures of the window go there.
set -euo pipefail
case_name=$1
build=$2
source=$3
# A prefix of its own, one case at a time (CTest's resource lock): wine's
# desktop process belongs to the prefix's running wineserver and draws on the
# display it was started with, so the console window needs a wineserver
# started on this case's X server, which no other wine program may share.
export WINEPREFIX=$build/wineprefix-console WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine="$source/tools/wine-run $WINEPREFIX"
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
probe=$build/tests/console-probe.exe

fail() {
  echo "FAIL ($case_name): $*" >&2
  exit 1
}

work=$(mktemp -d /tmp/talvero-console-XXXXXX)
xvfb=""
console=""
cleanup() {
  touch "$work/probe.quit"
  [ -z "$console" ] || { sleep 0.5; kill "$console" 2>/dev/null || true; }
  "$wineserver" -k 2>/dev/null || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
win() { printf 'Z:%s' "${1//\//\\}"; }

# A private X server on the first free display.
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
read -r -t 20 display <&3 || fail "Xvfb did not start"
export DISPLAY=":$display"

# The prefix's wineserver starts afresh on this display (and the prefix is
# made now, not while the clock runs).
"$wineserver" -k 2>/dev/null || true
$wine cmd.exe /C exit 0 </dev/null >/dev/null 2>&1 || true

mkdir -p "$work/MAIL" "$work/PARCHLY"
cp "$source/examples/SAVED.TXT" "$work/MAIL/SAVED.TXT"
if [ "$case_name" = ctrl-c-conversion ]; then
  # The example 60000 times over, and an earlier $QX7.txt.
  for _ in $(seq 1 20); do cat "$source/examples/SAVED.TXT"; done >"$work/part.txt"
  for _ in $(seq 1 3000); do cat "$work/part.txt"; done >"$work/MAIL/SAVED.TXT"
  cp "$work/MAIL/SAVED.TXT" "$work/source.copy"
  printf 'the earlier output\r\n' >"$work/PARCHLY/\$QX7.txt"
fi
if [ "$case_name" = ctrl-c-lock-wait ]; then
  # An older backup that another program locks whole, in this prefix's
  # wineserver, where the run's locks are.
  printf 'an older backup\r\n' >"$work/MAIL/TALVERO.BAK"
  $wine "$build/tests/hold-open.exe" lock "$(win "$work/MAIL/TALVERO.BAK")" 60 </dev/null \
    >"$work/held" 2>&1 &
  for _ in $(seq 1 200); do grep -q held "$work/held" 2>/dev/null && break; sleep 0.05; done
  grep -q held "$work/held" || fail "hold-open did not lock TALVERO.BAK: $(cat "$work/held")"
fi
printf '%s\r\n%s\r\n' "$(win "$work/PARCHLY")" "$(win "$work/MAIL/SAVED.TXT")" >"$work/TALVERO.cfg"
case $case_name in failure | ctrl-c-failure) rmdir "$work/PARCHLY" ;; esac
cp "$build/talvero.exe" "$probe" "$work/"

wait_for() {
  local what=$1 seconds=$2
  for _ in $(seq 1 $((seconds * 20))); do
    [ -e "$what" ] && return 0
    sleep 0.05
  done
  fail "no $what after ${seconds}s"
}

# The values after a key in the probe's first line ("buffer 80 150 ...").
field() {
  awk -v key="$2" 'NR == 1 {
    out = ""
    for (i = 1; i <= NF; i++) if ($i == key) {
      for (j = i + 1; j <= NF && $j !~ /^[a-z]/; j++) out = out (out == "" ? "" : " ") $j
    }
    print out
  }' "$1"
}
row() { grep -a "^row $2 " "$1" | sed 's/^row [0-9]* |\(.*\)|$/\1/'; }
attrs() { grep -a "^attr $2 " "$1" | cut -d' ' -f3-; }

screenshot() {
  [ -n "${TALVERO_SCREENSHOTS:-}" ] || return 0
  local window
  window=$(xdotool search --onlyvisible --name "console-probe" | head -1)
  import -window "$window" "$TALVERO_SCREENSHOTS/$1.png"
}

type_into_console() {
  local window
  window=$(xdotool search --sync --onlyvisible --name "console-probe" | head -1)
  # Without a window manager the keyboard follows the focus or the pointer:
  # both go to the console window.
  xdotool mousemove --window "$window" 20 20 2>/dev/null || true
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  xdotool key --window "$window" "$@"
}

# The same console before and after: buffer, window, attributes, modes.
expect_console_as_before() {
  for f in buffer window attributes input-mode output-mode visible; do
    [ "$(field "$work/probe.before" "$f")" = "$(field "$work/probe.after" "$f")" ] ||
      fail "$f: before $(field "$work/probe.before" "$f"), after $(field "$work/probe.after" "$f")"
  done
  [ "$(row "$work/probe.after" 1 | cut -c1-14)" = "Before the run" ] ||
    fail "what the console showed before the run is gone: $(row "$work/probe.after" 1)"
}

# Types Ctrl-C until the run ends (a window that has only just appeared may
# miss a key), waits up to $1 seconds for its status, which must be 130, and
# checks that the console is given back as it was, cursor shown.
end_with_ctrl_c() {
  for _ in 1 2 3 4; do
    type_into_console ctrl+c
    for _ in $(seq 1 8); do [ -e "$work/probe.status" ] && break; sleep 0.05; done
    [ -e "$work/probe.status" ] && break
  done
  wait_for "$work/probe.status" "$1"
  [ "$(cat "$work/probe.status")" = 130 ] || fail "status $(cat "$work/probe.status"), not 130"
  expect_console_as_before
  [ "$(field "$work/probe.after" visible)" = 1 ] || fail "the cursor stays hidden"
}

banner="TALVERO.EXE - DYX file converter v1.00"
expect_banner() {
  local dump=$1
  [ "$(field "$dump" buffer)" = "40 25" ] || fail "buffer $(field "$dump" buffer), not 40 x 25"
  [ "$(field "$dump" window)" = "0 0 39 24" ] || fail "window $(field "$dump" window)"
  [ "$(field "$dump" visible)" = 0 ] || fail "the cursor is shown during the run"
  [ "$(row "$dump" 1 | cut -c1-38)" = "$banner" ] || fail "row 1: $(row "$dump" 1)"
  [ "$(attrs "$dump" 1 | cut -c1-113)" = "$(printf '30 %.0s' $(seq 1 37))30" ] ||
    fail "the banner is not black on cyan: $(attrs "$dump" 1)"
}

cd "$work"
(cd "$work" && exec $wine wineconsole console-probe.exe run talvero.exe "$(win "$work/probe")" \
  >/dev/null 2>&1) &
console=$!

case $case_name in
  banner-key)
    $wine "$probe" watch talvero.exe "$(win "$work/watch")" "$banner" " Hi ya!" 30 \
      >"$work/watch.out" 2>&1 &
    watcher=$!
    for _ in $(seq 1 600); do grep -q seen "$work/watch.out" 2>/dev/null && break; sleep 0.05; done
    grep -q seen "$work/watch.out" || fail "the banner never showed"
    screenshot windows-banner
    # A window that has only just appeared may not take the first key yet:
    # typed again until the console has it, well within the 2 s pause.
    for _ in 1 2 3 4; do
      type_into_console x
      for _ in $(seq 1 8); do grep -q '^key' "$work/watch.out" && break; sleep 0.05; done
      grep -q '^key' "$work/watch.out" && break
    done
    wait "$watcher" || fail "the key did not end the banner pause"
    wait_for "$work/probe.status" 30
    expect_banner "$work/watch.first"
    read -r _ ms <"$work/watch.timing"
    [ "$ms" != -1 ] || fail "the key never reached the console (xdotool found no focused window)"
    echo "key to the screen after it: ${ms} ms (one tick is 55 ms)"
    [ "$ms" -ge 0 ] && [ "$ms" -lt 1000 ] || fail "the key took ${ms} ms to end the 2 s pause"
    [ "$(field "$work/watch" waiting)" -ge 1 ] || fail "the pause read the key"
    [ "$(cat "$work/probe.status")" = 0 ] || fail "status $(cat "$work/probe.status")"
    [ "$(field "$work/probe.after" waiting)" -ge 1 ] || fail "the key is gone after the run"
    expect_console_as_before
    ;;
  failure)
    wait_for "$work/probe.status" 40
    # The window shows the console given back once it has drawn it again.
    [ -z "${TALVERO_SCREENSHOTS:-}" ] || sleep 1
    screenshot windows-failure
    [ "$(cat "$work/probe.status")" = 3 ] || fail "status $(cat "$work/probe.status")"
    expect_console_as_before
    message=" The path to your Parchly Directory is invalid!"
    found=$(grep -a -n "^row [0-9]* |$message " "$work/probe.after" | head -1 | sed 's/^[0-9]*:row \([0-9]*\) .*/\1/')
    [ -n "$found" ] || fail "the message is not visible after the end"
    [ "$(attrs "$work/probe.after" "$found" | cut -c1-140)" = "$(printf '30 %.0s' $(seq 1 46))30" ] ||
      fail "the message is not black on cyan: $(attrs "$work/probe.after" "$found")"
    [ "$(row "$work/probe.after" $((found + 1)) | cut -c1-38)" = " Please correct your TALVERO.CFG file." ] ||
      fail "the second line is missing"
    ;;
  ctrl-c)
    for _ in $(seq 1 100); do
      $wine "$probe" dump talvero.exe "$(win "$work/during")" >/dev/null 2>&1 || true
      [ -f "$work/during" ] && [ "$(row "$work/during" 1 | cut -c1-38)" = "$banner" ] && break
      rm -f "$work/during"
      sleep 0.05
    done
    [ -f "$work/during" ] || fail "the banner never showed"
    expect_banner "$work/during"
    end_with_ctrl_c 30
    [ -z "$(row "$work/probe.after" 2 | tr -d ' ')" ] && [[ "$(attrs "$work/probe.after" 2)" != *30* ]] ||
      fail "the banner's row stays below what the console showed: $(row "$work/probe.after" 2)"
    cmp -s "$work/MAIL/SAVED.TXT" "$source/examples/SAVED.TXT" || fail "the source is lost"
    ;;
  ctrl-c-failure)
    message=" The path to your Parchly Directory is invalid!"
    for _ in $(seq 1 200); do
      $wine "$probe" dump talvero.exe "$(win "$work/during")" >/dev/null 2>&1 || true
      [ -f "$work/during" ] && grep -a -q "^row [0-9]* |$message " "$work/during" && break
      rm -f "$work/during"
      sleep 0.05
    done
    [ -f "$work/during" ] || fail "the failure's message never showed"
    end_with_ctrl_c 30
    found=$(grep -a -n "^row [0-9]* |$message " "$work/probe.after" | head -1 | sed 's/^[0-9]*:row \([0-9]*\) .*/\1/')
    [ -n "$found" ] || fail "the message is not visible after Ctrl-C"
    [ "$(attrs "$work/probe.after" "$found" | cut -c1-140)" = "$(printf '30 %.0s' $(seq 1 46))30" ] ||
      fail "the message is not black on cyan: $(attrs "$work/probe.after" "$found")"
    [ "$(row "$work/probe.after" $((found + 1)) | cut -c1-38)" = " Please correct your TALVERO.CFG file." ] ||
      fail "the second line is missing"
    ;;
  ctrl-c-conversion)
    # The new output grows under its temporary name beside $QX7.txt.
    growing() { find "$work/PARCHLY" -name '$QX7.txt.talvero-*' -size +1k | head -1; }
    for _ in $(seq 1 600); do [ -n "$(growing)" ] && break; sleep 0.05; done
    [ -n "$(growing)" ] || fail "the conversion never began"
    end_with_ctrl_c 60
    # As after Ctrl-C in a pause: nothing of the 40-column greeting below what
    # the console showed, as after a successful end.
    [[ "$(attrs "$work/probe.after" 2)" != *30* ]] ||
      fail "the greeting's cyan rows stay below what the console showed: $(attrs "$work/probe.after" 2)"
    cmp -s "$work/MAIL/SAVED.TXT" "$work/source.copy" || fail "the source is lost or changed"
    [ "$(ls "$work/MAIL")" = SAVED.TXT ] || fail "MAIL holds $(ls "$work/MAIL" | tr '\n' ' ')"
    [ "$(ls -A "$work/PARCHLY")" = '$QX7.txt' ] ||
      fail "PARCHLY holds $(ls -A "$work/PARCHLY" | tr '\n' ' ')"
    [ "$(cat "$work/PARCHLY/\$QX7.txt")" = "$(printf 'the earlier output\r')" ] ||
      fail "the earlier \$QX7.txt is not as it was"
    ;;
  ctrl-c-lock-wait)
    # The new $QX7.txt takes its name just before the backups are guarded:
    # from then on the run waits for the lock.
    wait_for "$work/PARCHLY/\$QX7.txt" 30
    started=$(date +%s%N)
    end_with_ctrl_c 30
    took=$(( ($(date +%s%N) - started) / 1000000 ))
    echo "Ctrl-C in the wait for the lock to the end of the run: ${took} ms (the wait is 5000 ms)"
    [ "$took" -lt 2500 ] || fail "the wait went on after Ctrl-C (${took} ms)"
    [ "$(cat "$work/MAIL/TALVERO.BAK")" = $'an older backup\r' ] || fail "the older backup changed"
    cmp -s "$work/MAIL/SAVED.TXT" "$source/examples/SAVED.TXT" || fail "the source lost its name"
    cmp -s "$work/PARCHLY/\$QX7.txt" "$source/tests/acceptance/example_QX7.txt" ||
      fail "\$QX7.txt is not the new conversion"
    ;;
  *)
    fail "no such case"
    ;;
esac
echo "ok: $case_name"
