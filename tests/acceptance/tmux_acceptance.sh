#!/usr/bin/env bash
# Acceptance in a real terminal: runs the built talvero from an interactive
# shell in a tmux pane of 80 x 25 and reads the screen back, cell by cell with
# its colours (capture-pane -e), together with the cursor's visibility and
# place, the bell, the exit status and the terminal modes the run leaves.
#
# Usage: tmux_acceptance.sh SCENARIO TALVERO
#   SCENARIO: success, key-during-banner, config-failure, source-failure,
#             output-failure, ctrl-c-banner, ctrl-c-failure, ctrl-c-conversion,
#             resize, scrollback, scrollback-redirected-input,
#             scrollback-redirected-output, scrollback-typed-ahead, ctrl-z, bells,
#             bells-dumb, wide (a pane of 132 x 60)
#   TALVERO:  the program; its interpreter talvero-command lies beside it.
# With TALVERO_CAPTURES set to a directory, each screen is also saved there
# as text (SCENARIO-NAME.txt) and with its colour codes (SCENARIO-NAME.ansi).
#
# Every wait polls the screen until what is awaited shows, with a deadline
# that only guards against a hang. Runs as root or not, with or without TERM
# and a terminal of its own: the tmux server has its own socket and sets its
# own TERM in the pane.
set -euo pipefail

scenario=$1
talvero="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/talvero-tmux.XXXXXX")
socket="talvero-acceptance-$$"
unset TMUX TMUX_PANE
tm() { tmux -L "$socket" -f "$work/tmux.conf" "$@"; }
cleanup() {
  tm kill-server >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL [$scenario]: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL [$scenario]: $*" >&2
  echo "The screen:" >&2
  tm capture-pane -p -N -t acc 2>/dev/null | sed 's/^/    |/' >&2 || true
  exit 1
}

# ---- the screen ---------------------------------------------------------

# The pane: 80 x 25, or 132 x 60 for a terminal larger than the screen.
pane_columns=80 pane_rows=25
if [ "$scenario" = wide ]; then pane_columns=132 pane_rows=60; fi

# TEXT[r], BG[r], FG[r]: row r (1 to $pane_rows) of the last capture,
# $pane_columns cells each (see cells.awk for the colour letters).
declare -a TEXT BG FG
capture() {
  local row text bg fg
  while IFS='|' read -r row text bg fg; do
    TEXT[row]=$text
    BG[row]=$bg
    FG[row]=$fg
  done < <(tm capture-pane -p -e -N -t acc | awk -v WIDTH="$pane_columns" -f "$here/cells.awk")
}

# CURSOR_SHOWN (1 or 0), CURSOR_ROW and CURSOR_COLUMN (1-based).
cursor() {
  local flag x y
  read -r flag x y < <(tm display -p -t acc '#{cursor_flag} #{cursor_x} #{cursor_y}')
  CURSOR_SHOWN=$flag
  CURSOR_ROW=$((y + 1))
  CURSOR_COLUMN=$((x + 1))
}

# n copies of a character.
rep() { local s; printf -v s '%*s' "$2" ''; printf '%s' "${s// /$1}"; }
# A text padded with spaces to 80 cells.
row80() { printf '%-80s' "$1"; }

now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

# wait_for WHAT CHECK...: runs CHECK on fresh captures until it succeeds.
wait_for() {
  local what=$1
  shift
  local deadline=$(($(now_ms) + 30000))
  until capture && "$@"; do
    (($(now_ms) < deadline)) || die "no $what on the screen after 30 s"
    sleep 0.02
  done
}

# save NAME: keeps the last capture for the README, when asked to.
save() {
  [ -n "${TALVERO_CAPTURES:-}" ] || return 0
  mkdir -p "$TALVERO_CAPTURES"
  tm capture-pane -p -N -t acc >"$TALVERO_CAPTURES/$scenario-$1.txt"
  tm capture-pane -p -e -N -t acc >"$TALVERO_CAPTURES/$scenario-$1.ansi"
}

expect_row() {  # expect_row WHAT ROW TEXT BACKGROUNDS FOREGROUNDS
  local what=$1 row=$2
  [ "${TEXT[row]}" = "$3" ] || fail "$what: row $row reads '${TEXT[row]}', not '$3'"
  [ "${BG[row]}" = "$4" ] || fail "$what: row $row backgrounds are
    ${BG[row]}, not
    $4"
  [ -z "${5:-}" ] || [ "${FG[row]}" = "$5" ] || fail "$what: row $row foregrounds are
    ${FG[row]}, not
    $5"
}

expect_cursor() {  # expect_cursor WHAT SHOWN [ROW COLUMN]
  cursor
  [ "$CURSOR_SHOWN" = "$2" ] || fail "$1: the cursor flag is $CURSOR_SHOWN, not $2"
  if [ $# -ge 4 ] && { [ "$CURSOR_ROW" != "$3" ] || [ "$CURSOR_COLUMN" != "$4" ]; }; then
    fail "$1: the cursor stands at row $CURSOR_ROW, column $CURSOR_COLUMN, not $3, $4"
  fi
}

cursor_at() {  # cursor_at SHOWN ROW COLUMN
  cursor
  [ "$CURSOR_SHOWN" = "$1" ] && [ "$CURSOR_ROW" = "$2" ] && [ "$CURSOR_COLUMN" = "$3" ]
}

expect_bell() {  # expect_bell WHAT 1|0
  local flag
  flag=$(tm display -p -t acc '#{window_bell_flag}')
  [ "$flag" = "$2" ] || fail "$1: the bell flag is $flag, not $2"
}

# ---- what the user sees -------------------------------------------------

banner="TALVERO.EXE - DYX file converter v1.00"
# The PC's default colours (light grey on black) are drawn in the terminal's
# own, so a blank screen of the run is all "." like a cell nothing was written to.
plain_eighty=$(rep . 80)
cyan_forty="$(rep 6 40)$(rep . 40)"   # cells 1-40 cyan, the rest untouched

banner_shown() { [ "${TEXT[1]:0:38}" = "$banner" ]; }
greeting_shown() { [ "${TEXT[4]}" = "$(row80 ' Converting your DYX files now.')" ]; }
farewell_shown() { [ "${TEXT[2]}" = "$(row80 '  Thanks for using Parchly!  :)')" ]; }
row_shows() { [ "${TEXT[$1]}" = "$(printf '%-*s' "$pane_columns" "$2")" ]; }

# The run has ended and the shell's prompt stands on the cursor's row.
prompt_back() {
  [ -e "$work/ended" ] || return 1
  cursor
  [ "${TEXT[CURSOR_ROW]:0:2}" = '$ ' ]
}

check_banner() {
  expect_row "banner" 1 "$(row80 "$banner")" "$(rep 6 38)$(rep . 42)" "$(rep 0 38)$(rep . 42)"
  local row
  for row in $(seq 2 25); do
    expect_row "banner screen" "$row" "$(row80 '')" "$plain_eighty" "$plain_eighty"
  done
  expect_cursor "banner" 0
}

# The greeting and the farewell: an all-cyan 40-column screen, black text.
check_cyan_screen() {  # check_cyan_screen WHAT ROW=TEXT...
  local what=$1 row
  shift
  declare -A lines=()
  local pair
  for pair in "$@"; do lines[${pair%%=*}]=${pair#*=}; done
  for row in $(seq 1 25); do
    expect_row "$what" "$row" "$(row80 "${lines[$row]:-}")" "$cyan_forty" "$(rep 0 40)$(rep . 40)"
  done
}

# After a failure: one blank row, the message lines black on cyan exactly as
# long as their texts, then the prompt; the rest of the 80 x 25 screen blank,
# all in the terminal's own colours.
check_failure_screen() {  # check_failure_screen LINE...
  local row=2 line
  expect_row "failure screen" 1 "$(row80 '')" "$plain_eighty" "$plain_eighty"
  for line in "$@"; do
    expect_row "failure screen" "$row" "$(row80 "$line")" \
      "$(rep 6 ${#line})$(rep . $((80 - ${#line})))" "$(rep 0 ${#line})$(rep . $((80 - ${#line})))"
    row=$((row + 1))
  done
  # The prompt, in the terminal's own colours, stands below the message.
  [ "${TEXT[row]:0:2}" = '$ ' ] || fail "failure screen: no prompt on row $row"
  [ "${BG[row]:0:2}" = '..' ] || fail "failure screen: the prompt is not in the terminal's colours"
  for row in $(seq $((row + 1)) 25); do
    expect_row "failure screen" "$row" "$(row80 '')" "$plain_eighty" "$plain_eighty"
  done
}

# How the run ended, as the driver noted it: "status|modes".
expect_ending() {  # expect_ending STATUS
  local ended status modes
  ended=$(cat "$work/ended")
  status=${ended%%|*}
  modes=${ended#*|}
  [ "$status" = "$1" ] || fail "talvero ended with status $status, not $1"
  [ "$modes" = "icanon echo" ] || fail "talvero left the terminal in modes '$modes', not 'icanon echo'"
}

# What the run wrote on standard error: nothing, or the one line that says
# why it failed.
expect_errors() {  # expect_errors LINE  (empty: nothing)
  local errors
  errors=$(cat "$work/errors" 2>/dev/null || true)
  [ "$errors" = "$1" ] || fail "standard error holds '$errors', not '$1'"
}

# ---- the terminal ----------------------------------------------------------

# A scratch machine: MAIL/SAVED.TXT, PARCHLY/ and TALVERO.cfg naming both.
home="$work/home"
mkdir -p "$home/MAIL" "$home/PARCHLY"
cp "$source/examples/SAVED.TXT" "$home/MAIL/SAVED.TXT"
dos_home=$(printf 'C:%s' "$home" | tr '/' '\\')
configure() { printf '%s\r\n%s\r\n' "$1" "$2" >"$home/TALVERO.cfg"; }
configure "$dos_home\\PARCHLY" "$dos_home\\MAIL\\SAVED.TXT"

# The driver runs talvero as typed at the prompt and notes, before anything
# else touches the terminal, its exit status and the modes it left. It does
# not read the keyboard, so a key left waiting goes to the shell. It survives
# the Ctrl-C that ends talvero (a trap, not an ignored signal, which talvero
# would inherit); an interactive shell would put its own modes back after a
# program ended by a signal and hide what the program left.
# With an argument, the driver hands talvero that COMSPEC. Standard error goes
# to a file of its own, so that the screen holds only what the run drew.
write_driver() {
  cat >"$work/run-talvero" <<EOF
#!/usr/bin/env bash
trap : INT
${1:+export COMSPEC=$(printf '%q' "${1:-}")}
$(printf '%q' "$talvero") 2>$(printf '%q' "$work/errors") <"\${TALVERO_INPUT:-/dev/stdin}" >"\${TALVERO_OUTPUT:-/dev/stdout}"
status=\$?
modes=\$(stty -a | tr ' ;' '\n\n' | grep -x -e '-\?icanon' -e '-\?echo' | tr '\n' ' ')
printf '%s|%s\n' "\$status" "\${modes% }" >$(printf '%q' "$work/ended")
EOF
  chmod +x "$work/run-talvero"
}
write_driver

cat >"$work/tmux.conf" <<'EOF'
set -g status off
set -g monitor-bell on
set -g bell-action any
set -g history-limit 2000
EOF

# An interactive shell with a plain prompt and a bare environment: no COMSPEC,
# no colour settings; tmux gives it TERM, TMUX and TMUX_PANE.
tm new-session -d -s acc -x "$pane_columns" -y "$pane_rows" -c "$home" \
  "env -i PATH=/usr/bin:/bin HISTFILE= HOME=$(printf '%q' "$work") TERM=\"\$TERM\" TMUX=\"\$TMUX\" TMUX_PANE=\"\$TMUX_PANE\" PS1='\$ ' bash --norc --noprofile -i"
size=$(tm display -p -t acc '#{pane_width}x#{pane_height}')
[ "$size" = "${pane_columns}x$pane_rows" ] || die "the pane is $size, not ${pane_columns}x$pane_rows"
wait_for "first prompt" row_shows 1 '$'

# Types the driver's name at the prompt: a short command, so that nothing of
# it stands beside the 40-column screen.
start_talvero() {
  rm -f "$work/ended"
  tm send-keys -t acc -l ../run-talvero
  tm send-keys -t acc Enter
}

wait_file() {  # wait_file WHAT PATH
  local deadline=$(($(now_ms) + 30000))
  until [ -e "$2" ]; do
    (($(now_ms) < deadline)) || die "no $1 after 30 s"
    sleep 0.02
  done
}

# Lines from before the run: a script prints N numbered lines of W
# characters, which fill the terminal beside and below the screen to come.
print_earlier_lines() {  # print_earlier_lines N W
  printf '#!/bin/sh\nfor i in $(seq -w 1 %s); do printf "earlier-%%s-%s\\n" "$i"; done\n' \
    "$1" "$(rep '#' $(($2 - 11)))" >"$work/earlier"
  chmod +x "$work/earlier"
  tm send-keys -t acc -l ../earlier
  tm send-keys -t acc Enter
  wait_for "earlier lines" earlier_printed "$1"
}
earlier_printed() {
  [[ "${TEXT[*]}" == *"earlier-$1-"* ]] || return 1
  cursor
  [ "${TEXT[CURSOR_ROW]:0:2}" = '$ ' ]
}

# What the terminal showed before the run went up into its scrollback: every
# one of the N earlier lines is there after the run.
expect_earlier_in_scrollback() {  # expect_earlier_in_scrollback N
  local found
  found=$(tm capture-pane -p -S - -E - -t acc | grep -c '^earlier-[0-9]*-#' || true)
  [ "$found" = "$1" ] || fail "after the run $found of the $1 earlier lines are in the scrollback"
}

# A client attached to the session, as a user's terminal is, of the pane's
# size; what tmux sends it is kept in client.out.
attach_client() {
  mkfifo "$work/client-keys"
  TERM=xterm script -qfc "stty rows $pane_rows cols $pane_columns; $(printf '%q ' tmux -L "$socket" -f "$work/tmux.conf") attach -t acc" \
    /dev/null <"$work/client-keys" >"$work/client.out" 2>&1 &
  exec 3>"$work/client-keys"
  local deadline=$(($(now_ms) + 30000))
  until [ "$(tm display -p -t acc '#{session_attached}')" = 1 ]; do
    (($(now_ms) < deadline)) || die "no client attached after 30 s"
    sleep 0.02
  done
}

# The bells that reached the attached client.
client_bells() { tr -cd '\a' <"$work/client.out" | wc -c; }

# wait_bells N: until the attached terminal has had at least N bells (tmux
# passes a bell on in its next turn), with a deadline; prints the count.
wait_bells() {
  local deadline=$(($(now_ms) + 10000)) count
  until count=$(client_bells); ((count >= $1)); do
    (($(now_ms) < deadline)) || break
    sleep 0.02
  done
  echo "$count"
}

# A run typed at the prompt of a cleared terminal whose history is empty,
# with keys typed ahead (AHEAD, echoed by the terminal below the prompt):
# afterwards the history holds that prompt line (and the keys' line) and
# nothing else, and the keys wait at the shell's prompt.
run_after_clear() {  # run_after_clear COMMAND...
  tm send-keys -t acc -l clear
  tm send-keys -t acc Enter
  wait_for "cleared terminal" eval 'row_shows 1 "\$" && cursor_at 1 1 3'
  tm clear-history -t acc
  rm -f "$work/ended" "$home/MAIL/TALVERO.BAK"
  cp "$source/examples/SAVED.TXT" "$home/MAIL/SAVED.TXT"
  tm send-keys -t acc -l "$*"
  tm send-keys -t acc Enter
  local expected="\$ $*" lines=1
  if [ -n "${AHEAD:-}" ]; then
    tm send-keys -t acc -l "$AHEAD"
    expected+=$'\n'$AHEAD lines=2
  elif [[ "$*" != TALVERO_OUTPUT=* ]]; then
    # The run has its own modes once the banner stands: keys typed then are
    # not echoed, and end the banner's pause. (A run whose lines go to a file
    # draws no banner on the terminal to wait for.)
    wait_for "banner" banner_shown
    hurry "the banner's end" 300 eval '! banner_shown'
  fi
  wait_for "prompt after the run" prompt_back
  expect_ending 0
  # Counted, since a capture drops the blank lines at its end.
  local history size
  history=$(tm capture-pane -p -S - -E -1 -t acc)
  size=$(tm display -p -t acc '#{history_size}')
  # Keys typed ahead that reach the terminal before the run takes its modes
  # are echoed on the line below the command and scrolled away with it; keys
  # that come after wait unechoed until the shell reads them. Either way no
  # blank line is pushed, and the keys reach the shell (below).
  if [ -n "${AHEAD:-}" ] && [ "$history" = "\$ $*" ] && [ "$size" = 1 ]; then
    expected=$history lines=1
  fi
  [ "$history" = "$expected" ] && [ "$size" = "$lines" ] || fail "after '$*' the scrollback holds $size lines
$(printf '%s\n' "$history" | sed 's/^/    |/')
    not just the prompt line${AHEAD:+ and the keys typed ahead}"
  take_back_keys
  # The shell shows them once it has read them, a moment after its prompt.
  if [ -n "${AHEAD:-}" ]; then
    wait_for "the keys typed ahead at the shell's prompt" keys_at_prompt "$AHEAD"
    cursor
    [ "${TEXT[CURSOR_ROW]}" = "$(row80 "\$ $AHEAD")" ] ||
      fail "the keys typed ahead did not reach the shell: '${TEXT[CURSOR_ROW]}'"
    tm send-keys -t acc C-u
  fi
}

# What the run writes, as the pane receives it: the bells are counted there.
watch_pane() { tm pipe-pane -t acc -o "cat >>$(printf '%q' "$work/pane.out")"; }
pane_bells() { tr -cd '\a' <"$work/pane.out" 2>/dev/null | wc -c; }
has_bells() { (($(pane_bells) >= $1)); }
keys_at_prompt() {  # keys_at_prompt KEYS: the shell shows them after its prompt
  cursor
  [ "${TEXT[CURSOR_ROW]:0:$((2 + ${#1}))}" = "\$ $1" ]
}

# Keys typed to end a pause, as a user who has read the screen does. A key
# that comes before the pause has begun ends nothing, so `hurry` types one
# now and another every INTERVAL ms until what it waits for has come: short
# while the run goes on in its own modes afterwards (the banner), a second
# where the key ends the run (a key after the run's end would be echoed by
# the terminal, in the modes the run gave back). The keys stay for the
# shell, which shows them after its prompt once the run has ended;
# take_back_keys sees them there and takes them back (Ctrl-U), so that the
# screen is checked as the run left it.
typed_keys=''
hurry() {  # hurry WHAT INTERVAL CHECK...
  local what=$1 interval=$2 next=0 deadline=$(($(now_ms) + 30000))
  shift 2
  until capture && "$@"; do
    if (($(now_ms) >= next)); then
      tm send-keys -t acc -l k
      typed_keys+=k next=$(($(now_ms) + interval))
    fi
    (($(now_ms) < deadline)) || die "no $what after the keys '$typed_keys'"
    sleep 0.02
  done
}
run_ended() { [ -e "$work/ended" ]; }
prompt_alone() {
  cursor
  [ "${TEXT[CURSOR_ROW]}" = "$(printf "%-*s" "$pane_columns" '$')" ]
}
take_back_keys() {
  [ -n "$typed_keys" ] || return 0
  echo "the pauses ended after ${#typed_keys} key(s)"
  wait_for "the keys that ended the pauses, at the prompt" keys_at_prompt "$typed_keys"
  tm send-keys -t acc C-u
  wait_for "the prompt with the keys taken back" prompt_alone
  typed_keys=''
}

# A failure's pause ended by a key once the pane has had the failure's three
# bells (the pause begins after the last of them).
end_failure_pause() {
  wait_for "the failure's three bells" has_bells 3
  hurry "end of the run" 1000 run_ended
  take_back_keys
}

# ---- the scenarios ---------------------------------------------------------

case "$scenario" in
  success)
    # An interpreter that waits at a gate before it erases, so that the
    # greeting, which stands only while the files are converted and finished,
    # can be read.
    cat >"$work/gate" <<EOF
#!/bin/sh
: >$(printf '%q' "$work/gate-entered")
while [ ! -e $(printf '%q' "$work/gate-open") ]; do sleep 0.02; done
exec $(printf '%q' "$(dirname "$talvero")/talvero-command") "\$@"
EOF
    chmod +x "$work/gate"
    write_driver "$(printf 'C:%s' "$work/gate" | tr '/' '\\')"
    # Lines as wide as the terminal stand on it before the run: the banner
    # check below finds nothing of them beside the screen, and they are in
    # the scrollback after the run.
    print_earlier_lines 30 78
    start_talvero
    wait_for "banner" banner_shown
    save banner
    check_banner
    expect_bell "banner" 0

    hurry "greeting" 300 greeting_shown
    wait_file "call of the interpreter" "$work/gate-entered"
    # The interpreter has the terminal, with the cursor shown below the
    # greeting and one blank line for each of the three messages.
    wait_for "cursor for the interpreter" cursor_at 1 8 1
    save greeting
    check_cyan_screen "greeting" "2= Hi ya!   :)" "4= Converting your DYX files now."
    : >"$work/gate-open"

    wait_for "farewell" farewell_shown
    save farewell
    check_cyan_screen "farewell" "2=  Thanks for using Parchly!  :)"
    expect_cursor "farewell" 0

    wait_for "prompt after the run" prompt_back
    take_back_keys
    save end
    # Every cell in the terminal's own colours: a light theme stays light.
    expect_row "after the run" 1 "$(row80 '$')" "$plain_eighty" "$plain_eighty"
    for row in $(seq 2 25); do
      expect_row "after the run" "$row" "$(row80 '')" "$plain_eighty" "$plain_eighty"
    done
    expect_cursor "after the run" 1 1 3
    expect_bell "after the run" 0
    expect_ending 0
    expect_errors ""
    cmp -s "$home/PARCHLY/\$QX7.txt" "$here/example_QX7.txt" ||
      fail "PARCHLY/\$QX7.txt is not the example's conversion"
    [ -e "$home/MAIL/TALVERO.BAK" ] && [ ! -e "$home/MAIL/SAVED.TXT" ] ||
      fail "MAIL/SAVED.TXT was not renamed TALVERO.BAK"
    expect_earlier_in_scrollback 30
    ;;

  key-during-banner)
    start_talvero
    wait_for "banner" banner_shown
    typed=$(now_ms)
    tm send-keys -t acc -l x
    wait_for "farewell" farewell_shown
    seen=$(now_ms)
    echo "the next screen stood $((seen - typed)) ms after the key (the banner's pause alone lasts at least 1920 ms)"
    # A generous bound: without the key the banner cannot go before 1920 ms.
    ((seen - typed < 1500)) || fail "the key did not end the banner's pause ($((seen - typed)) ms)"
    wait_for "prompt after the run" prompt_back
    save end
    expect_ending 0
    # The key is still there for the shell, which shows it after its prompt.
    expect_row "after the run" 1 "$(row80 '$ x')" "$plain_eighty"
    expect_cursor "after the run" 1 1 4
    ;;

  config-failure)
    rm "$home/TALVERO.cfg"
    watch_pane
    start_talvero
    wait_for "banner" banner_shown
    line=" Cannot find TALVERO.CFG file in this directory!"
    hurry "failure message" 300 row_shows 2 "$line"
    save message
    expect_cursor "failure message" 0
    end_failure_pause
    wait_for "prompt after the run" prompt_back
    save end
    check_failure_screen "$line"
    expect_cursor "after the run" 1 3 3
    expect_bell "after the run" 1
    expect_ending 1
    expect_errors "talvero: configuration stage: File not found: ${dos_home^^}\\TALVERO.CFG"
    [ -z "$(ls "$home/PARCHLY")" ] || fail "the failed run wrote into PARCHLY"
    ;;

  source-failure)
    # Already converted: the source bears the backup name.
    mv "$home/MAIL/SAVED.TXT" "$home/MAIL/TALVERO.BAK"
    watch_pane
    start_talvero
    line=" Either this file has already been converted or your TALVERO.CFG file is wrong."
    wait_for "banner" banner_shown
    hurry "failure message" 300 row_shows 2 "$line"
    save message
    end_failure_pause
    wait_for "prompt after the run" prompt_back
    save end
    check_failure_screen "$line"
    expect_cursor "after the run" 1 3 3
    expect_bell "after the run" 1
    expect_ending 2
    expect_errors "talvero: source stage: File not found: ${dos_home^^}\\MAIL\\SAVED.TXT; TALVERO.BAK stands beside it: it may have been converted already"
    ;;

  output-failure)
    configure "$dos_home\\NOWHERE" "$dos_home\\MAIL\\SAVED.TXT"
    watch_pane
    start_talvero
    first=" The path to your Parchly Directory is invalid!"
    second=" Please correct your TALVERO.CFG file."
    wait_for "banner" banner_shown
    hurry "failure message" 300 row_shows 3 "$second"
    save message
    end_failure_pause
    wait_for "prompt after the run" prompt_back
    save end
    check_failure_screen "$first" "$second"
    expect_cursor "after the run" 1 4 3
    expect_bell "after the run" 1
    expect_ending 3
    expect_errors "talvero: output stage: Path not found: ${dos_home^^}\\NOWHERE\\\$QX7.TXT"
    [ -e "$home/MAIL/SAVED.TXT" ] || fail "the source lost its name"
    ;;

  ctrl-c-banner)
    start_talvero
    wait_for "banner" banner_shown
    tm send-keys -t acc C-c
    wait_for "prompt after Ctrl-C" prompt_back
    save end
    expect_ending 130
    # The prompt stands where the console's cursor was, below the banner, in
    # the terminal's own colours.
    expect_cursor "after Ctrl-C" 1 2 3
    [ "${BG[2]:0:2}" = ".." ] || fail "after Ctrl-C the prompt is drawn in the run's colours"
    [ -e "$home/MAIL/SAVED.TXT" ] || fail "the source lost its name"
    ;;

  ctrl-c-failure)
    rm "$home/TALVERO.cfg"
    start_talvero
    line=" Cannot find TALVERO.CFG file in this directory!"
    wait_for "failure message" row_shows 2 "$line"
    tm send-keys -t acc C-c
    wait_for "prompt after Ctrl-C" prompt_back
    save end
    expect_ending 130
    check_failure_screen "$line"
    expect_cursor "after Ctrl-C" 1 3 3
    ;;

  ctrl-c-conversion)
    # Ctrl-C while the run converts and finishes (here while its interpreter
    # waits at a gate): the run ends at its next safe point with status 130,
    # and what it drew stays, as after Ctrl-C in a pause: the greeting's cyan
    # screen with one blank line per message, the prompt below it.
    cat >"$work/gate" <<EOF
#!/bin/sh
: >$(printf '%q' "$work/gate-entered")
while [ ! -e $(printf '%q' "$work/gate-open") ]; do sleep 0.02; done
EOF
    chmod +x "$work/gate"
    write_driver "$(printf 'C:%s' "$work/gate" | tr '/' '\\')"
    start_talvero
    wait_for "greeting" greeting_shown
    wait_file "call of the interpreter" "$work/gate-entered"
    wait_for "cursor for the interpreter" cursor_at 1 8 1
    tm send-keys -t acc C-c
    # The interpreter had the terminal in the user's modes, which echo the
    # Ctrl-C as ^C where its cursor stood; the prompt follows.
    wait_file "end of the run" "$work/ended"
    wait_for "prompt after Ctrl-C" eval '[ "${TEXT[8]:0:4}" = "^C\$ " ] && cursor_at 1 8 5'
    save end
    expect_ending 130
    for row in $(seq 1 7); do
      case $row in
        2) text=' Hi ya!   :)' ;;
        4) text=' Converting your DYX files now.' ;;
        *) text='' ;;
      esac
      expect_row "after Ctrl-C" "$row" "$(row80 "$text")" "$cyan_forty" "$(rep 0 40)$(rep . 40)"
    done
    [ "${BG[8]:0:4}" = "...." ] || fail "after Ctrl-C the prompt is drawn in the run's colours"
    for row in $(seq 9 25); do
      expect_row "after Ctrl-C" "$row" "$(row80 '')" "$cyan_forty"
    done
    [ -e "$home/MAIL/SAVED.TXT" ] || fail "the source lost its name"
    ;;

  resize)
    # The pane resized during the banner (tmux sends SIGWINCH, as a window
    # dragged bigger does): the banner screen is drawn again at once, the
    # rest of the larger terminal blank, and the run goes on to its end.
    rm "$home/TALVERO.cfg"
    watch_pane
    start_talvero
    wait_for "banner" banner_shown
    pane_columns=100 pane_rows=30
    tm resize-window -t acc -x 100 -y 30
    wait_for "banner screen of the new size" eval '[ "$(tm display -p -t acc "#{pane_width}x#{pane_height}")" = 100x30 ] && banner_shown'
    expect_row "banner after the resize" 1 "$(printf '%-100s' "$banner")" "$(rep 6 38)$(rep . 62)"
    for row in $(seq 2 30); do
      expect_row "banner after the resize" "$row" "$(printf '%100s' '')" "$(rep . 100)"
    done
    line=" Cannot find TALVERO.CFG file in this directory!"
    wait_for "failure message" eval 'row_shows 2 "$line"'
    end_failure_pause
    wait_for "prompt after the run" prompt_back
    expect_ending 1
    ;;

  scrollback)
    # The rows the terminal has in use go to its scrollback before the run
    # draws, never a screen of blanks: after `clear` the history holds the
    # prompt line that started the run, and nothing else.
    run_after_clear ../run-talvero
    ;;

  scrollback-redirected-input | scrollback-redirected-output)
    # The same with standard input from /dev/null, or standard output to a
    # file: the run still asks the terminal (through /dev/tty) where its
    # cursor stands, and pushes no blank line into the scrollback.
    if [ "$scenario" = scrollback-redirected-input ]; then
      run_after_clear TALVERO_INPUT=/dev/null ../run-talvero
    else
      run_after_clear TALVERO_OUTPUT=$(printf '%q' "$work/out") ../run-talvero
    fi
    ;;

  scrollback-typed-ahead)
    # Nor with keys typed ahead: the terminal is not asked (its answer would
    # come behind them), tmux says where the cursor stands.
    AHEAD=xyz run_after_clear ../run-talvero
    ;;

  ctrl-z)
    # Ctrl-Z during the banner: the shell gets the terminal with its cursor
    # shown; fg gives it back to the run in the run's modes, so that a key
    # ends the failure pause without being echoed, and stays for the shell.
    rm "$home/TALVERO.cfg"
    watch_pane
    start_talvero
    wait_for "banner" banner_shown
    tm send-keys -t acc C-z
    wait_for "stopped job" eval '[[ "${TEXT[*]}" == *Stopped* ]]'
    cursor
    [ "$CURSOR_SHOWN" = 1 ] || fail "the shell got the terminal of the stopped run with the cursor hidden"
    tm send-keys -t acc -l fg
    tm send-keys -t acc Enter
    line=" Cannot find TALVERO.CFG file in this directory!"
    wait_for "failure message" row_shows 2 "$line"
    # Stopped again during the failure's pause, which begins after the last of
    # the three bells (250 ms apart from the first): after fg the whole
    # failure screen is drawn again, and the shell's "Stopped" and "fg" lines
    # are gone.
    wait_for "third bell" has_bells 3
    tm send-keys -t acc C-z
    wait_for "stopped job" eval '[[ "${TEXT[*]}" == *Stopped* ]]'
    tm send-keys -t acc -l fg
    tm send-keys -t acc Enter
    wait_for "failure screen drawn again" eval '[[ "${TEXT[*]}" != *Stopped* ]] && row_shows 2 "$line"'
    expect_row "failure screen after fg" 1 "$(row80 '')" "$plain_eighty"
    for row in $(seq 3 25); do
      expect_row "failure screen after fg" "$row" "$(row80 '')" "$plain_eighty"
    done
    expect_cursor "failure screen after fg" 0
    typed=$(now_ms)
    tm send-keys -t acc -l k
    wait_for "prompt after the run" prompt_back
    seen=$(now_ms)
    echo "the run ended $((seen - typed)) ms after the key (the failure's pause alone lasts at least 4940 ms)"
    ((seen - typed < 4000)) || fail "after fg a key did not end the pause ($((seen - typed)) ms)"
    save end
    check_failure_screen "$line"
    expect_row "after the run" 3 "$(row80 '$ k')" "$plain_eighty"
    expect_ending 1
    ;;

  bells)
    # The failure's three bells reach a terminal attached to the session as
    # three rings (tmux merges bells that come together, xterm drops one
    # within 200 ms of another).
    rm "$home/TALVERO.cfg"
    attach_client
    watch_pane
    start_talvero
    line=" Cannot find TALVERO.CFG file in this directory!"
    wait_for "banner" banner_shown
    hurry "failure message" 300 row_shows 2 "$line"
    end_failure_pause
    wait_for "prompt after the run" prompt_back
    expect_ending 1
    first=$(wait_bells 3)
    [ "$first" = 3 ] || fail "$first bells reached the attached terminal, not 3"
    ;;

  bells-dumb)
    # The same from a run under TERM=dumb, which draws no screen but still
    # has a bell.
    rm "$home/TALVERO.cfg"
    attach_client
    watch_pane
    tm send-keys -t acc -l 'TERM=dumb ../run-talvero'
    tm send-keys -t acc Enter
    end_failure_pause
    wait_file "end of the run under TERM=dumb" "$work/ended"
    expect_ending 1
    dumb=$(wait_bells 3)
    [ "$dumb" = 3 ] || fail "$dumb bells of the run under TERM=dumb reached the attached terminal, not 3"
    ;;

  wide)
    # A terminal larger than the screen (132 x 60: the screen has 50 rows),
    # full of earlier lines: during the run nothing of them stands beside or
    # below the screen, and after it they are all in the scrollback.
    print_earlier_lines 70 130
    start_talvero
    wait_for "banner" banner_shown
    outside=$(rep . 92)
    expect_row "banner" 1 "$(printf '%-132s' "$banner")" "$(rep 6 38)..$outside"
    for row in $(seq 2 50); do
      expect_row "banner screen" "$row" "$(printf '%132s' '')" "$(rep . 40)$outside"
    done
    for row in $(seq 51 60); do
      expect_row "below the banner screen" "$row" "$(printf '%132s' '')" "$(rep . 132)"
    done
    hurry "the banner's end" 300 eval '! banner_shown'
    wait_for "farewell" eval '[ "${TEXT[2]:0:31}" = "  Thanks for using Parchly!  :)" ]'
    for row in $(seq 1 50); do
      beside=${TEXT[row]:40}
      [ "${BG[row]}" = "$(rep 6 40)$outside" ] && [ -z "${beside// /}" ] ||
        fail "beside the farewell: row $row holds '$beside' on ${BG[row]}"
    done
    for row in $(seq 51 60); do
      expect_row "below the farewell" "$row" "$(printf '%132s' '')" "$(rep . 132)"
    done
    wait_for "prompt after the run" prompt_back
    take_back_keys
    expect_ending 0
    expect_earlier_in_scrollback 70
    ;;

  *)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac

if ((failures)); then
  echo "The screen:" >&2
  tm capture-pane -p -N -t acc | sed 's/^/    |/' >&2
  exit 1
fi
echo "PASS [$scenario]"
