#!/usr/bin/env bash
# End-to-end runs of the Windows build under wine, in scratch directories, with
# standard output redirected to a file and no console: what a user's batch
# job sees. The command interpreter is wine's own cmd.exe, from COMSPEC.
#   e2e_wine.sh CASE BUILD_DIR SOURCE_DIR
# Cases: success, bundled-interpreter, config-failure, source-failure,
# output-failure, two-runs, two-runs-apart, link-to-backup, closed-pipe,
# names-as-written, held-for-reading, held-for-reading-and-renaming,
# held-for-writing, backup-folder, backup-held, output-held, locked,
# changed-after-rename, device-folders, long-path, killed-run, host-words,
# check.
set -euo pipefail
case_name=$1
build=$2
source=$3
run="$source/tools/wine-run $build/wineprefix"

fail() {
  echo "FAIL ($case_name): $*" >&2
  exit 1
}

work=$(mktemp -d /tmp/talvero-wine-XXXXXX)
trap 'rm -rf "$work"' EXIT
win() { printf 'Z:%s' "${1//\//\\}"; }

# TALVERO.cfg naming PARCHLY and MAIL\SAVED.TXT below the directory, the
# bundled example as the source and an older backup beside it.
lay_out() {
  local dir=$1
  mkdir -p "$dir/MAIL" "$dir/PARCHLY"
  cp "$source/examples/SAVED.TXT" "$dir/MAIL/SAVED.TXT"
  printf 'an older backup\r\n' >"$dir/MAIL/talvero.bak"
  printf '%s\r\n%s\r\n' "$(win "$dir/PARCHLY")" "$(win "$dir/MAIL/SAVED.TXT")" >"$dir/TALVERO.cfg"
}

# Runs the program in a directory: status in $status, output in $dir/out.
run_in() {
  local dir=$1
  shift
  status=0
  (cd "$dir" && timeout 120 $run "$@" </dev/null >"$dir/out" 2>"$dir/err") || status=$?
}

expect_status() {
  [ "$status" -eq "$1" ] || fail "exit status $status, expected $1; stderr: $(cat "$2/err")"
}

expect_output() {
  local dir=$1 expected=$2
  cmp -s "$dir/out" <(printf '%b' "$expected") ||
    fail "standard output differs: $(od -c "$dir/out" | head -20)"
}

greeting='TALVERO.EXE - DYX file converter v1.00\r\n\r\n Hi ya!   :)\r\n\r\n Converting your DYX files now.\r\n'
thanks='\r\n  Thanks for using Parchly!  :)\r\n'
source_message='\r\n Either this file has already been converted or your TALVERO.CFG file is wrong.\r\n'
output_message='\r\n The path to your Parchly Directory is invalid!\r\n Please correct your TALVERO.CFG file.\r\n'
messages=$(grep -c '^=\{73\}.$' "$source/examples/SAVED.TXT" || true)
blank_lines=$(printf '\\r\\n%.0s' $(seq 1 "$messages"))

expect_converted() {
  local dir=$1
  cmp -s "$dir/PARCHLY/\$QX7.txt" "$source/tests/acceptance/example_QX7.txt" ||
    fail "PARCHLY/\$QX7.txt is not the example's conversion"
  cmp -s "$dir/MAIL/TALVERO.BAK" "$source/examples/SAVED.TXT" ||
    fail "MAIL/TALVERO.BAK is not the source"
  [ "$(ls "$dir/MAIL")" = "TALVERO.BAK" ] || fail "MAIL holds $(ls "$dir/MAIL" | tr '\n' ' ')"
}

# Another program holding a file open: hold-open MODE in the background
# until it has the file, for the given seconds; `release` waits for it.
hold() {
  local mode=$1 file=$2 seconds=$3
  $run "$build/tests/hold-open.exe" "$mode" "$(win "$file")" "$seconds" </dev/null \
    >"$work/held" 2>&1 &
  holder=$!
  local tries
  for tries in $(seq 1 200); do
    grep -q held "$work/held" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "hold-open $mode did not take $file: $(cat "$work/held")"
}
release() { wait "$holder" || true; }

# The diagnosis of a run in a directory, without its CR.
expect_diagnosis() {
  local dir=$1 expected=$2
  [ "$(tr -d '\r' <"$dir/err")" = "$expected" ] || fail "standard error says $(cat "$dir/err")"
}

# The same, with another file left in MAIL beside the backup.
expect_converted_beside() {
  local dir=$1 other=$2
  cmp -s "$dir/PARCHLY/\$QX7.txt" "$source/tests/acceptance/example_QX7.txt" ||
    fail "PARCHLY/\$QX7.txt is not the example's conversion"
  cmp -s "$dir/MAIL/TALVERO.BAK" "$source/examples/SAVED.TXT" ||
    fail "MAIL/TALVERO.BAK is not the source"
  [ "$(ls "$dir/MAIL" | tr '\n' ' ')" = "$other TALVERO.BAK " ] ||
    fail "MAIL holds $(ls "$dir/MAIL" | tr '\n' ' ')"
}

# Two runs of the configuration in a directory, the second started after
# the first by the given seconds, with COMSPEC naming the given interpreter
# (wine's own cmd.exe when none is given): whatever each of them is refused, the
# source is never lost (it is SAVED.TXT or TALVERO.BAK, byte for byte),
# $QX7.txt is whole, and exactly one run succeeds when it was put aside.
two_runs() {
  local dir=$1 delay=$2 interpreter=${3:-} n
  local program=("$build/talvero.exe")
  [ -z "$interpreter" ] || program=(cmd.exe /C "set ComSpec=$interpreter&& $(win "$build/talvero.exe")")
  for n in 1 2; do
    (
      cd "$dir"
      s=0
      $run "${program[@]}" </dev/null >"$dir/out$n" 2>&1 || s=$?
      echo "$s" >"$dir/st$n"
    ) &
    [ "$n" = 2 ] || sleep "$delay"
  done
  wait
  local s1 s2 s
  s1=$(cat "$dir/st1")
  s2=$(cat "$dir/st2")
  echo "second run after ${delay} s: statuses $s1 $s2"
  for s in "$s1" "$s2"; do
    case $s in 0 | 2 | 3) ;; *) fail "a run ended with $s" ;; esac
  done
  if [ -f "$dir/MAIL/TALVERO.BAK" ] && [ ! -f "$dir/MAIL/SAVED.TXT" ]; then
    cmp -s "$dir/MAIL/TALVERO.BAK" "$source/examples/SAVED.TXT" || fail "the backup is not the source"
    cmp -s "$dir/PARCHLY/\$QX7.txt" "$source/tests/acceptance/example_QX7.txt" ||
      fail "\$QX7.txt is not the conversion"
    [ "$s1" -eq 0 ] || [ "$s2" -eq 0 ] || fail "the source was put aside by no successful run"
    [ "$s1" -ne 0 ] || [ "$s2" -ne 0 ] || fail "both runs claim success"
  else
    cmp -s "$dir/MAIL/SAVED.TXT" "$source/examples/SAVED.TXT" || fail "the source is lost"
    [ "$s1" -ne 0 ] && [ "$s2" -ne 0 ] || fail "a run succeeded without putting the source aside"
  fi
}

# Every name below a directory with its size, time and bytes, but for the
# run's own out and err (which change the directory's own time).
snapshot() {
  (cd "$1" && find . -mindepth 1 ! -name out ! -name err -printf '%p %s %T@\n' | sort &&
    find . -type f ! -name out ! -name err -exec md5sum {} + | sort)
}

# Twenty messages of eight lines each, all well formed but three: message 4
# without its conference's tag, message 9 without its board line, message 15
# with a space where the tag belongs.
three_bad_messages() {
  local n
  for n in $(seq 1 20); do
    local conference='  Conf: Local News (NEWS)'
    [ "$n" != 4 ] || conference='  Conf: Local News'
    [ "$n" != 15 ] || conference='  Conf: Local News '
    printf '%s\r\n' "$(printf '=%.0s' $(seq 1 73))"
    [ "$n" = 9 ] || printf 'Saved by Ann from BOARD%s\r\n' "$n"
    printf '%s\r\n' 'From: ANN SMITH  To: ALL  Date: 03-12-94' "Subj: Note $n" "$conference" \
      "Msg: $n of 20" "Body of message $n" ''
  done
}

case $case_name in
  success)
    lay_out "$work"
    run_in "$work" "$build/talvero.exe"
    expect_status 0 "$work"
    expect_output "$work" "$greeting$blank_lines$thanks"
    expect_converted "$work"
    [ ! -s "$work/err" ] || fail "standard error after a success: $(cat "$work/err")"
    ;;
  bundled-interpreter)
    # Without COMSPEC the program names talvero-command.exe beside itself.
    lay_out "$work"
    mkdir -p "$work/bin"
    cp "$build/talvero.exe" "$build/talvero-command.exe" "$work/bin/"
    run_in "$work" cmd.exe /C "set ComSpec=&& $(win "$work/bin/talvero.exe")"
    expect_status 0 "$work"
    expect_converted "$work"
    ;;
  config-failure)
    mkdir -p "$work/MAIL"
    run_in "$work" "$build/talvero.exe"
    expect_status 1 "$work"
    ;;
  source-failure)
    lay_out "$work"
    rm "$work/MAIL/SAVED.TXT"
    run_in "$work" "$build/talvero.exe"
    expect_status 2 "$work"
    expect_output "$work" "$greeting$source_message"
    [ "$(cat "$work/MAIL/talvero.bak")" = $'an older backup\r' ] || fail "the older backup changed"
    ;;
  output-failure)
    lay_out "$work"
    rmdir "$work/PARCHLY"
    run_in "$work" "$build/talvero.exe"
    expect_status 3 "$work"
    expect_output "$work" "$greeting$output_message"
    cmp -s "$work/MAIL/SAVED.TXT" "$source/examples/SAVED.TXT" || fail "the source changed"
    ;;
  two-runs)
    # Two runs of the same configuration started together: whatever each
    # of them is refused, the source is never lost and $QX7.txt is whole.
    lay_out "$work"
    two_runs "$work" 0
    ;;
  two-runs-apart)
    # The same with the second run started 0 to 10 ms after the first and a
    # command interpreter that takes 0.3 s: the time in which, without a
    # claim, one run erases as its older backup what the other has just put
    # aside.
    for offset in 0 2 4 6 8 10; do
      dir=$work/$offset
      lay_out "$dir"
      two_runs "$dir" "0.0$(printf %02d "$offset")" "$(win "$build/tests/slow-command.exe")"
    done
    ;;
  link-to-backup)
    # SAVED.TXT a link (made on the host, which wine follows) to the backup
    # beside it, in either letter case: the source stage, nothing written,
    # neither file touched.
    for target in TALVERO.BAK talvero.bak; do
      dir=$work/$target
      lay_out "$dir"
      rm "$dir/MAIL/SAVED.TXT" "$dir/MAIL/talvero.bak"
      cp "$source/examples/SAVED.TXT" "$dir/MAIL/$target"
      ln -s "$target" "$dir/MAIL/SAVED.TXT"
      run_in "$dir" "$build/talvero.exe"
      expect_status 2 "$dir"
      expect_output "$dir" "$greeting$source_message"
      cmp -s "$dir/MAIL/$target" "$source/examples/SAVED.TXT" || fail "$target changed"
      [ -L "$dir/MAIL/SAVED.TXT" ] || fail "the link is gone"
      [ ! -e "$dir/PARCHLY/\$QX7.txt" ] || fail "\$QX7.txt was written"
    done
    ;;
  closed-pipe)
    # A reader of standard output that goes away after 10 bytes costs the
    # printed lines, never the run.
    lay_out "$work"
    set +o pipefail
    (
      cd "$work"
      ended=0
      $run "$build/talvero.exe" </dev/null 2>"$work/err" || ended=$?
      echo "$ended" >"$work/status"
    ) | head -c 10 >"$work/out"
    set -o pipefail
    status=$(cat "$work/status")
    expect_status 0 "$work"
    [ "$(cat "$work/out")" = "TALVERO.EX" ] || fail "the reader got $(cat "$work/out")"
    expect_converted "$work"
    ;;
  names-as-written)
    # Names reach the system as written, trailing dots and spaces included;
    # a name Windows cannot hold (a device's, with or without an extension;
    # a folder to make current that ends in a dot or a space) is refused on
    # the stage of its line, before anything is written, and the line says
    # why. No file is touched.
    #   line 1 | line 2 | status | the diagnosis after "talvero: "
    # The rows run side by side (each failure ending waits its 5 s).
    n=0
    pids=()
    while IFS='|' read -r line1 line2 expected diagnosis; do
      n=$((n + 1))
      (
        dir=$work/case$n
        lay_out "$dir"
        rm "$dir/MAIL/talvero.bak"
        printf '%s\r\n%s\r\n' "$line1" "$line2" >"$dir/TALVERO.cfg"
        run_in "$dir" "$build/talvero.exe"
        top=$(win "$dir" | tr 'a-z' 'A-Z')
        [ "$status" -eq "$expected" ] || fail "[$line1|$line2]: status $status, not $expected"
        [ "$(tr -d '\r' <"$dir/err")" = "talvero: ${diagnosis//@/$top}" ] ||
          fail "[$line1|$line2]: standard error says $(cat "$dir/err")"
        cmp -s "$dir/MAIL/SAVED.TXT" "$source/examples/SAVED.TXT" ||
          fail "[$line1|$line2]: source changed"
        [ -z "$(ls "$dir/PARCHLY")" ] || fail "[$line1|$line2]: PARCHLY holds $(ls "$dir/PARCHLY")"
      ) &
      pids+=($!)
    done <<'NAMES'
PARCHLY|MAIL\SAVED.TXT |2|source stage: File not found: @\MAIL\SAVED.TXT ; line 2 of TALVERO.cfg, "MAIL\SAVED.TXT ", ends in 1 space: spaces and tabs at the ends of a line are part of the name
PARCHLY|MAIL\SAVED.TXT.|2|source stage: File not found: @\MAIL\SAVED.TXT.
PARCHLY|MAIL.\SAVED.TXT|2|source stage: Bad file name: @\MAIL.\SAVED.TXT; the folder "MAIL." ends in a dot, which Windows drops from a current directory, so it cannot become current; nothing was written
PARCHLY.|MAIL\SAVED.TXT|3|output stage: Bad file name: @\PARCHLY.; the folder "PARCHLY." ends in a dot, which Windows drops from a current directory, so it cannot become current; nothing was written
PARCHLY |MAIL\SAVED.TXT|3|output stage: Bad file name: @\PARCHLY ; line 1 of TALVERO.cfg, "PARCHLY ", ends in 1 space: spaces and tabs at the ends of a line are part of the name
PARCHLY|MAIL\NUL|2|source stage: Bad file name: @\MAIL\NUL; NUL is the name of a device on Windows: no file or folder can be named so; nothing was written
PARCHLY|MAIL\CON|2|source stage: Bad file name: @\MAIL\CON; CON is the name of a device on Windows: no file or folder can be named so; nothing was written
PARCHLY|MAIL\COM1|2|source stage: Bad file name: @\MAIL\COM1; COM1 is the name of a device on Windows: no file or folder can be named so; nothing was written
PARCHLY|MAIL\nul.txt|2|source stage: Bad file name: @\MAIL\NUL.TXT; nul.txt is the device name nul with an extension, which Windows takes for the device: no file or folder can be named so; nothing was written
NUL|MAIL\SAVED.TXT|3|output stage: Bad file name: @\NUL; NUL is the name of a device on Windows: no file or folder can be named so; nothing was written
NAMES
    for pid in "${pids[@]}"; do wait "$pid" || fail "a name was not taken as written"; done
    # A file whose name ends in a space is the one line 2 names, not the
    # file of the name without it.
    dir=$work/spaced
    lay_out "$dir"
    mv "$dir/MAIL/SAVED.TXT" "$dir/MAIL/SAVED.TXT "
    printf 'not these messages\r\n' >"$dir/MAIL/SAVED.TXT"
    printf 'PARCHLY\r\nMAIL\\SAVED.TXT \r\n' >"$dir/TALVERO.cfg"
    run_in "$dir" "$build/talvero.exe"
    expect_status 0 "$dir"
    expect_converted_beside "$dir" SAVED.TXT
    ;;
  held-for-reading-and-renaming)
    # A reader that shares the right to rename (as the host lets a reader
    # do) is no reason to keep the source: the run converts and renames it.
    lay_out "$work"
    hold read-delete "$work/MAIL/SAVED.TXT" 12
    run_in "$work" "$build/talvero.exe"
    release
    expect_status 0 "$work"
    expect_converted "$work"
    ;;
  held-for-reading)
    # A reader that shares no renaming: the whole file converts, the
    # finishing work finds that the source cannot be renamed before it
    # erases the older backup, which stays, and the diagnosis says that
    # another program has it open (nothing changed it).
    lay_out "$work"
    hold read "$work/MAIL/SAVED.TXT" 12
    run_in "$work" "$build/talvero.exe"
    release
    expect_status 3 "$work"
    cmp -s "$work/PARCHLY/\$QX7.txt" "$source/tests/acceptance/example_QX7.txt" ||
      fail "PARCHLY/\$QX7.txt is not the example's conversion"
    cmp -s "$work/MAIL/SAVED.TXT" "$source/examples/SAVED.TXT" || fail "the source changed"
    [ "$(cat "$work/MAIL/talvero.bak")" = $'an older backup\r' ] || fail "the older backup changed"
    expect_diagnosis "$work" "talvero: output stage: Permission denied: $(win "$work" | tr 'a-z' 'A-Z')\\MAIL\\SAVED.TXT; another program has the file to convert open and does not let it be renamed; nothing was erased or renamed; it keeps its name, so the next run converts it again; \$QX7.txt is the new conversion already, so the next run converts the same messages again"
    ;;
  held-for-writing)
    # Another program that holds the source so that a run cannot claim it
    # (writing it, reading it alone, or open to erase it): waited for 5 s,
    # then the source stage, nothing written, and the diagnosis says how it
    # holds it (Windows names no program under wine).
    while IFS='|' read -r mode words; do
      dir=$work/$mode
      lay_out "$dir"
      hold "$mode" "$dir/MAIL/SAVED.TXT" 12
      run_in "$dir" "$build/talvero.exe"
      release
      expect_status 2 "$dir"
      expect_output "$dir" "$greeting$source_message"
      [ -z "$(ls "$dir/PARCHLY")" ] || fail "$mode: PARCHLY holds $(ls "$dir/PARCHLY")"
      [ "$(cat "$dir/MAIL/talvero.bak")" = $'an older backup\r' ] || fail "the older backup changed"
      expect_diagnosis "$dir" "talvero: source stage: Permission denied: $(win "$dir" | tr 'a-z' 'A-Z')\\MAIL\\SAVED.TXT; another program (Windows does not say which) $words (waited 5 seconds)"
    done <<'MODES'
write|has it open for writing
read-alone|has it open and lets no other program read it
delete|has it open to erase or rename it
MODES
    ;;
  backup-folder)
    # TALVERO.BAK a folder with a file in it: the erase would ask whether to
    # empty it. The finishing work finds it before the interpreter runs:
    # no question, no hang, the folder and its file kept, the source keeps
    # its name (status 3); --check says so too (status 3).
    lay_out "$work"
    rm "$work/MAIL/talvero.bak"
    mkdir "$work/MAIL/TALVERO.BAK"
    printf 'kept\r\n' >"$work/MAIL/TALVERO.BAK/file.txt"
    top=$(win "$work" | tr 'a-z' 'A-Z')
    line="talvero: output stage: File already exists: $top\\MAIL\\TALVERO.BAK; the older TALVERO.BAK in $top\\MAIL is a folder, which the erase would ask about and no rename can replace; nothing was erased or renamed: move or rename it"
    run_in "$work" "$build/talvero.exe" --check
    expect_status 3 "$work"
    [ "$(tr -d '\r' <"$work/out")" = "talvero --check: $top\\MAIL\\SAVED.TXT into $top\\PARCHLY\\\$QX7.TXT
$line
$messages messages would convert, but a run would stop in its finishing work, before it erased or renamed anything" ] ||
      fail "--check says $(cat "$work/out")"
    run_in "$work" "$build/talvero.exe"
    expect_status 3 "$work"
    expect_output "$work" "$greeting$blank_lines$output_message"
    expect_diagnosis "$work" "$line; \$QX7.txt is the new conversion already, so the next run converts the same messages again"
    [ "$(cat "$work/MAIL/TALVERO.BAK/file.txt")" = $'kept\r' ] || fail "the folder's file is gone"
    cmp -s "$work/MAIL/SAVED.TXT" "$source/examples/SAVED.TXT" || fail "the source changed"
    ;;
  backup-held)
    # The older backup held open by a program that does not share its
    # deletion: waited for 5 s, then nothing is erased or renamed, and the
    # line says why (the holder still holds it when the line is written,
    # after the failure's pause).
    lay_out "$work"
    hold read "$work/MAIL/talvero.bak" 20
    run_in "$work" "$build/talvero.exe"
    release
    expect_status 3 "$work"
    top=$(win "$work" | tr 'a-z' 'A-Z')
    expect_diagnosis "$work" "talvero: output stage: Permission denied: $top\\MAIL\\TALVERO.BAK; the older TALVERO.BAK in $top\\MAIL cannot be erased: another program has it open and does not let it be erased or renamed; nothing was erased or renamed; \$QX7.txt is the new conversion already, so the next run converts the same messages again"
    [ "$(cat "$work/MAIL/talvero.bak")" = $'an older backup\r' ] || fail "the older backup changed"
    cmp -s "$work/MAIL/SAVED.TXT" "$source/examples/SAVED.TXT" || fail "the source changed"
    ;;
  output-held)
    # $QX7.txt held open by another program (the printing program still
    # reading the last one), in each way of holding it: one that shares its
    # deletion is replaced; otherwise it is waited for 5 s, then status 3,
    # and nothing changed.
    while IFS='|' read -r mode expected; do
      dir=$work/$mode
      lay_out "$dir"
      printf 'the last output\r\n' >"$dir/PARCHLY/\$QX7.txt"
      hold "$mode" "$dir/PARCHLY/\$QX7.txt" 12
      run_in "$dir" "$build/talvero.exe"
      release
      [ "$status" -eq "$expected" ] || fail "$mode: status $status, not $expected: $(cat "$dir/err")"
      if [ "$expected" = 0 ]; then
        expect_converted "$dir"
        [ "$(ls "$dir/PARCHLY")" = "\$QX7.txt" ] || fail "$mode: PARCHLY holds $(ls "$dir/PARCHLY")"
        continue
      fi
      expect_diagnosis "$dir" "talvero: output stage: Permission denied: $(win "$dir" | tr 'a-z' 'A-Z')\\PARCHLY\\\$QX7.TXT; another program (Windows does not say which) has \$QX7.txt open and does not let it be replaced (waited 5 seconds): close it, or wait until it has printed; nothing was changed"
      [ "$(cat "$dir/PARCHLY/\$QX7.txt")" = $'the last output\r' ] || fail "$mode: \$QX7.txt changed"
      [ "$(ls "$dir/PARCHLY")" = "\$QX7.txt" ] || fail "$mode: PARCHLY holds $(ls "$dir/PARCHLY")"
      [ "$(cat "$dir/MAIL/talvero.bak")" = $'an older backup\r' ] || fail "$mode: the older backup changed"
      cmp -s "$dir/MAIL/SAVED.TXT" "$source/examples/SAVED.TXT" || fail "$mode: the source changed"
    done <<'MODES'
read|3
write|3
read-alone|3
delete|3
read-delete|0
MODES
    ;;
  locked)
    # Another program's lock over the whole source, or over the older
    # backup: waited for 5 s, then the stage of the lock, naming the
    # holder's kind (never another run of talvero); nothing erased or
    # renamed.
    while IFS='|' read -r file expected diagnosis; do
      dir=$work/$file
      lay_out "$dir"
      top=$(win "$dir" | tr 'a-z' 'A-Z')
      hold lock "$dir/MAIL/$file" 12
      started=$(date +%s%N)
      run_in "$dir" "$build/talvero.exe"
      took=$(( ($(date +%s%N) - started) / 1000000 ))
      release
      echo "$file locked: status $status after $took ms"
      expect_status "$expected" "$dir"
      [ "$took" -ge 5000 ] || fail "$file: the lock was not waited for ($took ms)"
      expect_diagnosis "$dir" "talvero: ${diagnosis//@/$top}"
      [ "$(cat "$dir/MAIL/talvero.bak")" = $'an older backup\r' ] || fail "$file: the older backup changed"
      cmp -s "$dir/MAIL/SAVED.TXT" "$source/examples/SAVED.TXT" || fail "$file: the source changed"
    done <<'LOCKS'
SAVED.TXT|2|source stage: Permission denied: @\MAIL\SAVED.TXT; another program (Windows does not say which) holds a lock on it (waited 5 seconds)
talvero.bak|3|output stage: Permission denied: @\MAIL\TALVERO.BAK; another program (Windows does not say which) holds a lock on @\MAIL\TALVERO.BAK (waited 5 seconds)
LOCKS
    ;;
  changed-after-rename)
    # A program that touches the source as soon as it is TALVERO.BAK (during
    # the farewell's pause): the run ends with status 5 and says that the
    # backup holds text that is not in $QX7.txt, which is the conversion.
    lay_out "$work"
    rm "$work/MAIL/talvero.bak"
    hold touch "$work/MAIL/TALVERO.BAK" 30
    run_in "$work" "$build/talvero.exe"
    release
    expect_status 5 "$work"
    cmp -s "$work/PARCHLY/\$QX7.txt" "$source/tests/acceptance/example_QX7.txt" ||
      fail "PARCHLY/\$QX7.txt is not the example's conversion"
    [ "$(tr -d '\r' <"$work/err" | tail -1)" = "talvero: the converted file was rewritten (to the same size) after its conversion, by a program that still had it open; $(win "$work" | tr 'a-z' 'A-Z')\\MAIL\\TALVERO.BAK holds text that is not in \$QX7.txt: convert a copy of it before the next run, which erases TALVERO.BAK" ] ||
      fail "standard error says $(cat "$work/err")"
    ;;
  device-folders)
    # Every device's name as the source's folder and as Parchly's folder,
    # the folders there on the disk: refused on the line's stage, nothing
    # written (side by side, as each ending waits its 5 s).
    pids=()
    n=0
    for device in NUL CON PRN AUX COM1 LPT1 'CONIN$' nul.txt COM1.TXT; do
      n=$((n + 1))
      (
        dir=$work/case$n
        lay_out "$dir"
        mkdir -p "$dir/$device" "$dir/P/$device"
        cp "$source/examples/SAVED.TXT" "$dir/$device/SAVED.TXT"
        printf '%s\r\n%s\r\n' "$(win "$dir/PARCHLY")" "$(win "$dir/$device/SAVED.TXT")" >"$dir/TALVERO.cfg"
        run_in "$dir" "$build/talvero.exe"
        expect_status 2 "$dir"
        grep -q "^talvero: source stage: Bad file name: .*; $device is the .*device" "$dir/err" ||
          fail "$device as the source's folder: $(cat "$dir/err")"
        printf '%s\r\n%s\r\n' "$(win "$dir/P/$device")" "$(win "$dir/MAIL/SAVED.TXT")" >"$dir/TALVERO.cfg"
        run_in "$dir" "$build/talvero.exe"
        expect_status 3 "$dir"
        grep -q "^talvero: output stage: Bad file name: .*; $device is the .*device" "$dir/err" ||
          fail "$device as Parchly's folder: $(cat "$dir/err")"
        [ -z "$(ls -A "$dir/PARCHLY")" ] && [ -z "$(ls -A "$dir/P/$device")" ] ||
          fail "$device: a file was written"
        cmp -s "$dir/MAIL/SAVED.TXT" "$source/examples/SAVED.TXT" || fail "$device: the source changed"
        [ "$(cat "$dir/MAIL/talvero.bak")" = $'an older backup\r' ] || fail "$device: the backup changed"
      ) &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || fail "a device's name was not refused"; done
    ;;
  long-path)
    # A full name of more than 300 characters converts (no MAX_PATH limit on
    # files); its folder, which becomes current, stays within MAX_PATH. A
    # folder too long to become current is refused before anything is
    # written.
    lay_out "$work"
    deep=$work/MAIL/$(printf 'a%.0s' $(seq 1 180))
    mkdir -p "$deep"
    name=$(printf 's%.0s' $(seq 1 110)).TXT
    mv "$work/MAIL/SAVED.TXT" "$deep/$name"
    [ "$(win "$deep/$name" | wc -c)" -gt 300 ] || fail "the name is too short"
    printf '%s\r\n%s\r\n' "$(win "$work/PARCHLY")" "$(win "$deep/$name")" >"$work/TALVERO.cfg"
    run_in "$work" "$build/talvero.exe"
    expect_status 0 "$work"
    cmp -s "$work/PARCHLY/\$QX7.txt" "$source/tests/acceptance/example_QX7.txt" || fail "not converted"
    cmp -s "$deep/TALVERO.BAK" "$source/examples/SAVED.TXT" || fail "the backup is not the source"
    deeper=$deep/$(printf 'b%.0s' $(seq 1 90))
    mkdir -p "$deeper"
    cp "$source/examples/SAVED.TXT" "$deeper/SAVED.TXT"
    rm "$work/PARCHLY/\$QX7.txt"
    printf '%s\r\n%s\r\n' "$(win "$work/PARCHLY")" "$(win "$deeper/SAVED.TXT")" >"$work/TALVERO.cfg"
    run_in "$work" "$build/talvero.exe"
    expect_status 2 "$work"
    grep -q "characters long, and Windows makes no folder of more than 258 current; nothing was written" \
      "$work/err" || fail "standard error says $(cat "$work/err")"
    [ -z "$(ls "$work/PARCHLY")" ] || fail "PARCHLY holds $(ls "$work/PARCHLY")"
    ;;
  killed-run)
    # A run killed while it writes leaves its temporary; the next run, which
    # fails, removes it, and leaves a user's file of a like name alone.
    lay_out "$work"
    {
      sed -n 1,7p "$source/examples/SAVED.TXT"
      awk 'BEGIN { for (i = 0; i < 4000000; i++) printf "a body line of a long message\r\n" }'
    } >"$work/MAIL/SAVED.TXT"
    printf 'mine\r\n' >"$work/PARCHLY/\$QX7.txt.talvero-zzz"
    (cd "$work" && exec $run "$build/talvero.exe" </dev/null >"$work/out" 2>"$work/err") &
    runner=$!
    for tries in $(seq 1 100); do
      ls "$work/PARCHLY" | grep -q 'talvero-[0-9a-f]\{6\}$' && break
      sleep 0.1
    done
    # The subshell became the run's own process (exec), which ends at once.
    kill -9 "$runner"
    wait "$runner" || true
    ls "$work/PARCHLY" | grep -q 'talvero-[0-9a-f]\{6\}$' ||
      fail "the killed run left no temporary: PARCHLY holds $(ls "$work/PARCHLY" | tr '\n' ' ')"
    sed -n 1,7p "$source/examples/SAVED.TXT" | sed 's/(/ /' >"$work/MAIL/SAVED.TXT"
    run_in "$work" "$build/talvero.exe"
    expect_status 3 "$work"
    [ "$(ls "$work/PARCHLY")" = "\$QX7.txt.talvero-zzz" ] || fail "PARCHLY holds $(ls "$work/PARCHLY")"
    [ "$(cat "$work/PARCHLY/\$QX7.txt.talvero-zzz")" = $'mine\r' ] || fail "the user's file changed"
    ;;
  host-words)
    # A TALVERO.cfg or a source saved as UTF-16 is told as such, before
    # anything is written; a device or a pipe as the source is no file; a
    # COMSPEC that names a missing program is told that Windows has cmd.exe.
    lay_out "$work"
    for encoding in UTF-16LE UTF-16BE; do
      cp "$work/TALVERO.cfg" "$work/cfg"
      { [ "$encoding" = UTF-16BE ] || printf '\xff\xfe'; iconv -f ascii -t "$encoding" "$work/cfg"; } >"$work/TALVERO.cfg"
      run_in "$work" "$build/talvero.exe"
      expect_status 2 "$work"
      tr -d '\r' <"$work/err" | grep -q '; TALVERO.cfg is saved as UTF-16 (Unicode): save it as ANSI/ASCII text$' ||
        fail "$encoding TALVERO.cfg: $(cat "$work/err")"
      mv "$work/cfg" "$work/TALVERO.cfg"
    done
    cp "$work/MAIL/SAVED.TXT" "$work/saved"
    { printf '\xff\xfe'; iconv -f ascii -t UTF-16LE "$work/saved"; } >"$work/MAIL/SAVED.TXT"
    run_in "$work" "$build/talvero.exe"
    expect_status 2 "$work"
    top=$(win "$work" | tr 'a-z' 'A-Z')
    expect_diagnosis "$work" "talvero: source stage: Bad file mode: $top\\MAIL\\SAVED.TXT; the file to convert is saved as UTF-16 (Unicode): save it as ANSI/ASCII text"
    [ -z "$(ls "$work/PARCHLY")" ] || fail "PARCHLY holds $(ls "$work/PARCHLY")"
    rm "$work/MAIL/SAVED.TXT"
    mkfifo "$work/MAIL/SAVED.TXT"
    run_in "$work" "$build/talvero.exe"
    expect_status 2 "$work"
    expect_diagnosis "$work" "talvero: source stage: Path/File access error: $top\\MAIL\\SAVED.TXT; it is a device, not a file"
    rm "$work/MAIL/SAVED.TXT"
    mv "$work/saved" "$work/MAIL/SAVED.TXT"
    run_in "$work" cmd.exe /C "set ComSpec=Z:\\nowhere\\cmd.exe&& $(win "$build/talvero.exe")"
    expect_status 3 "$work"
    expect_diagnosis "$work" "talvero: output stage: Illegal function call: Z:\\NOWHERE\\CMD.EXE; COMSPEC names Z:\\nowhere\\cmd.exe, which does not exist; the command interpreter of Windows is cmd.exe: set COMSPEC to C:\\Windows\\System32\\cmd.exe; \$QX7.txt is the new conversion already, so the next run converts the same messages again"
    ;;
  check)
    # talvero --check reads as a run reads and writes nothing: the example
    # converts whole (status 0); the three bad messages are listed in order,
    # each with the line a run writes for it but for its closing words on
    # $QX7.txt, and the count (status 3). A run then ends at the first.
    lay_out "$work"
    before=$(snapshot "$work")
    run_in "$work" "$build/talvero.exe" --check
    expect_status 0 "$work"
    top=$(win "$work" | tr 'a-z' 'A-Z')
    expect_output_lines() {
      [ "$(tr -d '\r' <"$work/out")" = "$1" ] || fail "--check says $(cat "$work/out")"
    }
    expect_output_lines "talvero --check: $top\\MAIL\\SAVED.TXT into $top\\PARCHLY\\\$QX7.TXT
$messages messages: a run would convert all of the file"
    [ ! -s "$work/err" ] || fail "standard error after a check: $(cat "$work/err")"
    [ "$(snapshot "$work")" = "$before" ] ||
      fail "the check changed the example's directory: $(diff <(echo "$before") <(snapshot "$work"))"

    three_bad_messages >"$work/MAIL/SAVED.TXT"
    before=$(snapshot "$work")
    run_in "$work" "$build/talvero.exe" --check
    expect_status 3 "$work"
    stage="talvero: output stage: Illegal function call: $top\\MAIL\\SAVED.TXT"
    sixth="each header's fifth line needs one, after the conference's name: \"  Conf: Local News (NEWS)\""
    first="$stage: message 4 (header from line 25): line 29, the conference line (header line 5), \"  Conf: Local News\", has no \"(\"; $sixth"
    expect_output_lines "talvero --check: $top\\MAIL\\SAVED.TXT into $top\\PARCHLY\\\$QX7.TXT
$first
$stage: message 9 (header from line 65): the conference line \"  Conf: Local News (NEWS)\" is line 68, header line 4: the header is short by a line; each header has six: the separator, the board line, From, Subj, Conf and Msg
$stage: message 15 (header from line 112): line 116, the conference line (header line 5), \"  Conf: Local News \", has no \"(\" (it ends in 1 space); $sixth
17 of 20 messages would convert; 3 stop a run, which would end at message 4 with 3 converted before it"
    [ "$(snapshot "$work")" = "$before" ] ||
      fail "the check changed the directory: $(diff <(echo "$before") <(snapshot "$work"))"
    run_in "$work" "$build/talvero.exe"
    expect_status 3 "$work"
    expect_diagnosis "$work" "$first (the conversion stopped there; \$QX7.txt is as before the run)"
    ;;
  *)
    fail "no such case"
    ;;
esac
echo "ok: $case_name"
