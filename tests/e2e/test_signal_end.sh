#!/usr/bin/env bash
# Signals end the real demo in order: SIGTERM, SIGINT and SIGHUP while it
# runs, and a SIGTERM during its open wait, all end it with status 0 after
# it switched the mouse-port interface on again (0x1B2454 [01] at the
# stand-in daemon before the connection closes). A signal the demo
# inherited as ignored stays ignored. A signal during the wait for a
# settings file, and a second signal while the orderly end runs, end the
# process at once.
# Usage: test_signal_end.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
. "$SOURCE/scripts/lib/x11.sh"
. "$SOURCE/scripts/lib/private.sh"
DEMO="$BUILD/qtvexopaintdemo/qtvexopaintdemo"
VEXOSIM="$BUILD/tools/vexosim/vexosim"
OFF="code 0x1B2454 dev 0 in 1 out 0 data [00]"
ON="code 0x1B2454 dev 0 in 1 out 0 data [01]"
OPEN="code 0x1C2550 dev 0"

# An orderly end takes well under a second (the mouse-port request, the
# close, the library's 100 ms pause); the bound leaves room for a loaded
# machine and the sanitizer build. Ending at once is the signal's default
# action and takes no time at all.
ENDS_WITHIN=30

skip_unless_private

begin_run
CASE=""
fail() {
  echo "FAIL ($CASE): $*" >&2
  for f in demo.log sim.log; do
    [ -f "$WORK/$f" ] && { echo "--- $f" >&2; tail -n 30 "$WORK/$f" >&2; }
  done
  exit 1
}
line_of() { grep -nF "$1" "$WORK/sim.log" | head -1 | cut -d: -f1; }

qt_test_environment
start_xvfb "$WORK" || fail "no X server"
make_private_opt "$WORK/opt" "$VEXOSIM" || fail "no settings file"
mkdir -p "$WORK/empty-opt"
mkfifo "$WORK/commands" || fail "mkfifo"
exec 4<>"$WORK/commands"

# Starts the stand-in daemon (commands from the FIFO, and the arguments
# given) and the demo in one pair of namespaces, the demo with INT, TERM
# and HUP at their default as a terminal's foreground program has them (a
# script's background job has INT ignored), or with the ignore given.
# DEMO_PID is the demo's own process id; the run's status is the demo's.
start_run() { # opt-dir "env-options" daemon-arguments...
  local opt=$1 envopts=$2; shift 2
  : >"$WORK/sim.log"; : >"$WORK/demo.log"; rm -f "$WORK/demo.pid"
  timeout 120 unshare -m -n -- bash -c '
    ip link set lo up && mount --bind "$1" /opt || exit 90
    sim=$2 demo=$3 commands=$4 simlog=$5 demolog=$6 pidfile=$7 envopts=$8; shift 8
    "$sim" --stdin-commands "$@" <"$commands" >"$simlog" 2>&1 & SIM=$!
    for i in $(seq 100); do grep -q "listening on" "$simlog" 2>/dev/null && break; sleep 0.1; done
    env $envopts "$demo" >"$demolog" 2>&1 & DEMO=$!
    echo $DEMO >"$pidfile"
    wait $DEMO; rc=$?
    kill -TERM $SIM 2>/dev/null; wait $SIM
    exit $rc' bash "$opt" "$VEXOSIM" "$DEMO" "$WORK/commands" "$WORK/sim.log" "$WORK/demo.log" \
      "$WORK/demo.pid" "$envopts" "$@" &
  RUN_PID=$!
  local i
  for i in $(seq 100); do [ -s "$WORK/demo.pid" ] && break; sleep 0.1; done
  DEMO_PID=$(cat "$WORK/demo.pid" 2>/dev/null)
  [ -n "$DEMO_PID" ] || fail "the demo did not start"
}

ends_with() { # status
  wait_exit "$RUN_PID" "$ENDS_WITHIN" || fail "the demo did not end within $ENDS_WITHIN s"
  RUN_PID=""
  [ "$EXIT_STATUS" = "$1" ] || fail "the demo ended with status $EXIT_STATUS, not $1"
}

# The interface went off at the start and on again before the link closed.
switched_on_again() {
  local off on closed
  off=$(line_of "$OFF"); on=$(line_of "$ON"); closed=$(line_of " closed")
  [ -n "$off" ] || fail "the mouse-port interface was never switched off"
  [ -n "$on" ] || fail "the mouse-port interface was not switched on again"
  [ -n "$closed" ] || fail "the connection did not close"
  [ "$off" -lt "$on" ] && [ "$on" -lt "$closed" ] \
    || fail "the interface was switched on at line $on, the connection closed at line $closed"
}

running_demo() { # env-options
  start_run "$WORK/opt" "$1"
  MAIN=$(wait_window "Qt VEXO Paint Demo" 60)
  [ -n "$MAIN" ] || fail "main window did not appear"
  no_gl_driver_in "$MAIN" || fail "the demo loaded a GL driver"
  await_line "$WORK/sim.log" "$OFF" 30 || fail "the demo did not switch the mouse-port interface off"
}

DEFAULTS="--default-signal=INT,TERM,HUP"

for signal in TERM INT HUP; do
  CASE="SIG$signal while it runs"
  running_demo "$DEFAULTS"
  kill -"$signal" "$DEMO_PID"
  ends_with 0
  switched_on_again
  echo "$CASE: PASS"
done

# HUP inherited as ignored (nohup): the HUP changes nothing, so the INT
# after it is the first signal and ends the demo in order; had the HUP
# begun the end, the INT would end the process at once.
CASE="SIGHUP ignored from the start, then SIGINT"
running_demo "$DEFAULTS --ignore-signal=HUP"
kill -HUP "$DEMO_PID"
kill -INT "$DEMO_PID"
ends_with 0
switched_on_again
echo "$CASE: PASS"

# The daemon answers the open request 4 s late: the signal lands while
# the demo waits for it, before its event loop runs.
CASE="SIGTERM during the open wait"
start_run "$WORK/opt" "$DEFAULTS" --fault "delay-reply:4000@1C2550"
await_line "$WORK/sim.log" "$OPEN" 60 || fail "the demo did not send its open request"
kill -TERM "$DEMO_PID"
ends_with 0
switched_on_again
echo "$CASE: PASS"

# No settings file: the demo would wait for one for about 21 s; the signal
# ends it at once, as a signal's default action does.
CASE="SIGTERM during the wait for a settings file"
start_run "$WORK/empty-opt" "$DEFAULTS"
sleep 1
kill -TERM "$DEMO_PID"
ends_with $(( 128 + 15 ))
grep -q "accepted" "$WORK/sim.log" && fail "the demo connected without a settings file"
echo "$CASE: PASS"

# The reply to the demo's closing mouse-port request is held back, so the
# orderly end is still running when the second signal comes.
CASE="a second signal while the orderly end runs"
running_demo "$DEFAULTS"
echo "fault delay-reply:20000@1B2454" >&4
await_line "$WORK/sim.log" "command fault delay-reply:20000@1B2454: done" 30 || fail "the daemon took no fault"
kill -TERM "$DEMO_PID"
await_line "$WORK/sim.log" "$ON" 30 || fail "the orderly end did not begin"
kill -TERM "$DEMO_PID"
ends_with $(( 128 + 15 ))
echo "$CASE: PASS"
echo "PASS"
