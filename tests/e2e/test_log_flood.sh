#!/usr/bin/env bash
# A flood with the log window open: the real demo under Xvfb, fed 10 styli
# at 500 Hz for 20 s (100,000 records) by a flooding stand-in daemon on a
# private /opt and loopback. A mouse click three quarters into the flood
# shows on the canvas soon, and the exit record sent after the flood ends
# the demo soon, with the mouse-port interface switched on again.
# Usage: test_log_flood.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
. "$SOURCE/scripts/lib/x11.sh"
. "$SOURCE/scripts/lib/private.sh"
DEMO="$BUILD/qtvexopaintdemo/qtvexopaintdemo"
VEXOSIM="$BUILD/tools/vexosim/vexosim"
FLOOD="$BUILD/tests/e2e_touch_flood"

# 5,000 records a second: half of what the demo keeps up with on a loaded
# machine, twice what a demo that appends its log line by line did. The
# sanitizer build runs the demo several times slower (its allocations
# most of all), so it gets a fifth of the flood, which it handles with
# about the same room to spare.
HZ=500
if grep -q '^VEXO_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  HZ=100
fi

# What the demo promises while it keeps up with its input: a click shows
# within a few frames of the screen and the exit record ends it within a
# second or so; the bounds allow for a machine loaded several times over.
# A demo that falls behind the flood is 15 s or more behind by the click.
CLICK_SHOWN_WITHIN=5
EXIT_WITHIN=10

skip_unless_private

begin_run
fail() {
  echo "FAIL: $*" >&2
  for f in demo.log sim.log; do
    [ -f "$WORK/$f" ] && { echo "--- $f" >&2; grep -v "sent frame type 1" "$WORK/$f" | tail -n 30 >&2; }
  done
  exit 1
}
say() { echo "$1" >&4; }
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }
within() { awk -v t="$1" -v limit="$2" 'BEGIN { exit !(t <= limit) }'; }

qt_test_environment
start_xvfb "$WORK" 1480x620x24 || fail "no X server"
make_private_opt "$WORK/opt" "$VEXOSIM" || fail "no settings file"
mkfifo "$WORK/commands" || fail "mkfifo"
exec 4<>"$WORK/commands"
: >"$WORK/sim.log"

timeout 300 unshare -m -n -- bash -c '
  ip link set lo up && mount --bind "$1" /opt || exit 90
  "$2" --styli 10 --hz "$7" --seconds 20 <"$4" >"$5" 2>&1 & SIM=$!
  for i in $(seq 100); do grep -q "listening on" "$5" 2>/dev/null && break; sleep 0.1; done
  "$3" >"$6" 2>&1; rc=$?
  kill -TERM $SIM 2>/dev/null; wait $SIM
  exit $rc' bash "$WORK/opt" "$FLOOD" "$DEMO" "$WORK/commands" "$WORK/sim.log" "$WORK/demo.log" "$HZ" &
RUN_PID=$!

MAIN=$(wait_window "Qt VEXO Paint Demo" 60)
[ -n "$MAIN" ] || fail "main window did not appear"
no_gl_driver_in "$MAIN" || fail "the demo loaded a GL driver"
await_line "$WORK/sim.log" "data [01 82 00 40]" 30 || fail "the demo did not register for its record types"
open_log_window "$MAIN" || fail "log window did not appear"
timeout 10 xdotool windowmove "$LOG" 820 0 || fail "windowmove"

# A left click in the canvas's top left corner, which no stylus crosses,
# three quarters into the flood: its dark red dot must show soon.
say burst
await_line "$WORK/sim.log" "burst 3/4 sent" 60 || fail "the flood did not get three quarters through"
pointer_to "$MAIN" 40 80 || fail "pointer"
clicked=$(date +%s.%N)
timeout 10 xdotool click 1 || fail "click"
shown=""
while within "$(seconds_since "$clicked")" 60; do
  if [ "$(window_pixels "$MAIN" 37 77 6 6 980000)" -ge 4 ]; then
    shown=$(seconds_since "$clicked")
    break
  fi
  sleep 0.05
done
[ -n "$shown" ] || fail "the click did not show within 60 s"
echo "click shown after $shown s"
within "$shown" "$CLICK_SHOWN_WITHIN" || fail "the click took $shown s to show (bound $CLICK_SHOWN_WITHIN s)"

await_line "$WORK/sim.log" "burst sent" 120 || fail "the flood was not all sent"
say exit
sent=$(date +%s.%N)
wait_exit "$RUN_PID" 120 || fail "the demo did not end within 120 s of the exit record"
RUN_PID=""
ended=$(seconds_since "$sent")
echo "the demo ended $ended s after the exit record"
[ "$EXIT_STATUS" = 0 ] || fail "demo exit status $EXIT_STATUS"
within "$ended" "$EXIT_WITHIN" || fail "the demo ended $ended s after the exit record (bound $EXIT_WITHIN s)"
exit_at=$(grep -n "exit sent" "$WORK/sim.log" | head -1 | cut -d: -f1)
tail -n +"$exit_at" "$WORK/sim.log" | grep -q "code 0x1B2454 dev 0 in 1 out 0 data \[01\]" \
  || fail "the mouse-port interface was not switched on again"
echo "PASS"
