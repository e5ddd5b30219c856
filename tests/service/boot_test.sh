#!/usr/bin/env bash
# The program installed into a folder of its own and started as systemd
# starts the unit: installs the build into a temporary prefix, starts the
# installed program there, then runs the installed unit's ExecStart line the
# way systemd does (a session of its own, no input, the runtime and log
# folders in the environment), types commands through the console socket
# and stops it as systemd stops the unit, expecting the ordered stop in the
# console log. Usage: boot_test.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
for tool in procServ socat setsid; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup test)"; exit 1; }
done
tmp=$(mktemp -d /tmp/zavor-boot-XXXXXX)
main_pid=""
cleanup() {
  # Only what this test started, by their ids: the unit's main process,
  # procServ and the program.
  local f
  if [ -n "$main_pid" ]; then kill -KILL "$main_pid" 2>/dev/null || true; fi
  for f in server.pid program.pid; do
    if [ -s "$tmp/run/$f" ]; then kill -KILL "$(cat "$tmp/run/$f")" 2>/dev/null || true; fi
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$tmp"/out "$tmp"/run/program.status "$tmp"/log/console.log; do
    [ -f "$f" ] && { echo "--- $f"; tail -40 "$f"; }
  done
  exit 1
}
# wait_for <seconds> <command...>: true once the command succeeds.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
# A process that has ended, also one not yet reaped, is not alive.
alive() { [ -e "/proc/$1/stat" ] && ! sed 's/^.*) //' "/proc/$1/stat" | grep -q '^Z'; }
log_has() { tr -d '\r' <"$tmp/log/console.log" 2>/dev/null | grep -qF -- "$1"; }
log_count() { tr -d '\r' <"$tmp/log/console.log" 2>/dev/null | grep -cF -- "$1" || true; }

prefix=$tmp/opt/zavor
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/zavor lib/zavor/zavor-service lib/systemd/system/zavor.service; do
  [ -e "$prefix/$f" ] || fail "the install has no $f"
done

# --- The installed program works in its own folder, wherever it is started.
printf '>>>I have read the safety disclaimer and accept it\n\\\\\\dimnew n=BOOT t=STR s=1\n' >"$prefix/bin/zavor.ini"
out=$(cd / && printf 'finish\nY\n' | "$prefix/bin/zavor" LOGO=0 2>&1) || true
for want in "... set current directory \"$prefix/bin\"" "...loading macro file $prefix/bin/zavor.ini ..." \
  "...new DIM BOOT:STR created." "ZAVOR session end."; do
  grep -qF -- "$want" <<<"$out" || {
    echo "$out" | tail -30
    fail "the installed program did not print: $want"
  }
done

# --- The unit, as systemd runs it.
unit=$prefix/lib/systemd/system/zavor.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ -n "$exec_start" ] || fail "the unit has no ExecStart"
kill_mode=$(sed -n 's/^KillMode=//p' "$unit")
[ "$kill_mode" = mixed ] || fail "the unit's KillMode is '$kill_mode': a stop signal to every process would let procServ kill the program at once"
read -r -a exec_argv <<<"$exec_start"
mkdir -p "$tmp/run" "$tmp/log"

# launch_unit [NAME=value ...]: the main process in a session and process
# group of its own, input from /dev/null, a minimal environment (and the
# settings given), the working folder /.
launch_unit() {
  rm -f "$tmp/log/console.log"
  (cd / && exec env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
    RUNTIME_DIRECTORY="$tmp/run" LOGS_DIRECTORY="$tmp/log" "$@" \
    setsid "${exec_argv[@]}" </dev/null >"$tmp/out" 2>&1) &
  main_pid=$!
}
# start_unit: launch_unit, and its console is there.
start_unit() {
  launch_unit
  wait_for 60 test -S "$tmp/run/console" || fail "no console socket"
  [ "$(stat -c %a "$tmp/run/console")" = 660 ] || fail "the console socket is not mode 660"
}
# type_line <text> <expected text>: types the line at the console and keeps
# the connection until the expected text is in the log.
type_line() {
  local want=$2 before
  before=$(log_count "$want")
  { printf '%s\r' "$1"; wait_for 60 eval '[ "$(log_count "$want")" -gt "$before" ]' || true; } |
    socat - "UNIX-CONNECT:$tmp/run/console" >/dev/null
  [ "$(log_count "$want")" -gt "$before" ] || fail "typed '$1', the log never showed '$want'"
}
# unit_ended: waits for the main process's end, with the status it reports.
unit_ended() {
  local status=0
  wait_for 60 eval '! alive "$main_pid"' || fail "the service did not end"
  wait "$main_pid" || status=$?
  main_pid=""
  return "$status"
}
no_process_left() {
  local pid pids
  # procServ, and every program the service started (each named in its
  # last log line).
  pids="$(cat "$tmp/run/server.pid") $(tr -d '\r' <"$tmp/log/console.log" | sed -n 's/^@@@ zavor (pid \([0-9]*\)) ended.*/\1/p')"
  for pid in $pids; do
    wait_for 10 eval '! alive "$pid"' || fail "process $pid is still running after the service ended"
  done
}

# A stop at boot's end: SIGTERM to the main process's group, as systemd
# sends it with KillMode=mixed.
start_unit
wait_for 60 log_has "...new DIM BOOT:STR created." || fail "zavor.ini did not run under the service"
type_line "dimnew n=L t=STR s=1" "...new DIM L:STR created."
port=$((20000 + RANDOM % 20000))
type_line "com dim=L conn on tx UDP 127.0.0.1 $port rx UDP ANY $port" "...starting RX process for DIM L"
# Ctrl+\ typed at the console stops nothing there: it never reaches the program.
type_line $'\x1c'"printline still here" "still here"
log_has "SIGQUIT" && fail "Ctrl+\\ typed at the console reached the program"
kill -TERM -- "-$main_pid"
status=0
unit_ended || status=$?
[ "$status" -eq 0 ] || fail "the service ended with status $status after SIGTERM"
for want in "...SIGTERM received: stopping" "... stopping DIMs RX/TX process" "... disconnecting DIMs RX/TX process" \
  "... releasing DIMs memory" "...DIM L:STR deleted" "ZAVOR session end." "ended with status 0"; do
  log_has "$want" || fail "the console log has no '$want' after SIGTERM"
done
no_process_left

# FINISH typed at the console ends the service; without zavor.ini the
# disclaimer is asked there first. A reply other than YES (here the Enter of
# someone who connected after the question was asked, and saw nothing)
# does not end the service: the question is asked again.
rm -f "$prefix/bin/zavor.ini"
start_unit
wait_for 60 log_has 'enter "YES"' || fail "the disclaimer was not asked at the console"
type_line "" 'Your reply is "NO"'
wait_for 60 eval '[ "$(log_count "enter \"YES\"")" -ge 2 ]' || fail "after a refusal the disclaimer was not asked again"
log_has "the safety disclaimer was not accepted; it is asked again" || fail "the log does not say why the program started again"
alive "$main_pid" || fail "a refused disclaimer ended the service"
type_line "YES" 'Your reply is "YES"'
type_line "finish" "Exit ? (Y/N)"
type_line "Y" "ZAVOR session end."
status=0
unit_ended || status=$?
[ "$status" -eq 0 ] || fail "the service ended with status $status after FINISH"
no_process_left

# An error that escapes the program (a stand-in program here, which ends as
# the program body does after its report) ends the service with a failure,
# which the unit restarts on, and the report is in the log.
grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart a service that failed"
printf '#!/bin/sh\nprintf "\\nError:\\n- console\\n- EStandIn\\n- the console went away\\n\\n"\nexit 1\n' >"$tmp/failing"
chmod +x "$tmp/failing"
launch_unit ZAVOR_BIN="$tmp/failing"
status=0
unit_ended || status=$?
[ "$status" -eq 1 ] || fail "an escaped error ended the service with status $status"
for want in "Error:" "- the console went away" "ended with status 1"; do
  log_has "$want" || fail "the console log has no '$want' after an escaped error"
done
no_process_left
echo "boot test passed"
