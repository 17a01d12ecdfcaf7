#!/usr/bin/env bash
# The real program on a real X server: mouse strokes in three buttons'
# colours, the log window through the "Windows" menu (twice in a row), a
# graceful close.
# Usage: test_paint_window.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
. "$SOURCE/scripts/lib/x11.sh"
. "$SOURCE/scripts/lib/private.sh"

# The program reads the real /opt and port 4141 unless it runs in private
# namespaces, which only root may make; a user's test run leaves it out.
skip_unless_private

WORK=$(mktemp -d)
DEMO_PID=""
finish() {
  [ -n "$DEMO_PID" ] && kill "$DEMO_PID" 2>/dev/null
  stop_xvfb
  rm -rf "$WORK"
}
trap finish EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$WORK/demo.log" ] && cat "$WORK/demo.log" >&2; exit 1; }

qt_test_environment
start_xvfb "$WORK" || fail "no X server"

# The program loads /opt/hxvexolx/hxvexo.ini and connects to 127.0.0.1:4141:
# give it a private /opt with a valid settings file and a private loopback
# with the stand-in daemon on it.
mkdir -p "$WORK/opt/hxvexolx"
cp "$SOURCE/tests/data/settings_golden.ini" "$WORK/opt/hxvexolx/hxvexo.ini"
timeout 120 unshare -m -n sh -c '
  ip link set lo up && mount --bind "$1" /opt || exit 90
  "$2" --port 4141 --quiet & SIM=$!
  "$3"; rc=$?
  kill $SIM 2>/dev/null; wait $SIM 2>/dev/null
  exit $rc' sh "$WORK/opt" "$BUILD/tools/vexosim/vexosim" \
  "$BUILD/qtvexopaintdemo/qtvexopaintdemo" >"$WORK/demo.log" 2>&1 &
DEMO_PID=$!
MAIN=$(wait_window "Qt VEXO Paint Demo" 30)
[ -n "$MAIN" ] || fail "main window did not appear"
no_gl_driver_in "$MAIN" || fail "the demo loaded a GL driver"
sleep 0.5

# Left, right and middle button strokes, one row each.
drag "$MAIN" 1 100 200 250 200 400 200 || fail "left drag"
drag "$MAIN" 3 100 300 250 300 400 300 || fail "right drag"
drag "$MAIN" 2 100 400 250 400 400 400 || fail "middle drag"
# A slow machine may still be painting: the screenshot is taken again
# until every stroke is there or time is up.
sleep 0.5
for attempt in $(seq 15); do
  timeout 30 import -window root "$WORK/shot.png" || fail "screenshot"
  left=$(count_pixels "$WORK/shot.png" "#980000")
  right=$(count_pixels "$WORK/shot.png" "#000098")
  middle=$(count_pixels "$WORK/shot.png" "#008000")
  [ "$left" -ge 1000 ] && [ "$right" -ge 1000 ] && [ "$middle" -ge 1000 ] && break
  sleep 1
done
echo "pixels: left $left, right $right, middle $middle"
# Each 300-pixel stroke with a 4-pixel pen covers about 1200 pixels.
for n in "$left" "$right" "$middle"; do
  [ "$n" -ge 1000 ] && [ "$n" -le 1400 ] || fail "stroke pixel counts off: $left $right $middle"
done

open_log_window "$MAIN" || fail "log window did not appear"
# Closed and opened again at once: the pointer is still on the menu.
close_window "$LOG" || fail "could not close the log window"
log_visible() { timeout 5 xdotool search --onlyvisible --name "^VEXO Touch Log\$" >/dev/null 2>&1; }
for i in $(seq 50); do
  log_visible || break
  sleep 0.1
done
! log_visible || fail "the log window did not close"
started=$(date +%s)
open_log_window "$MAIN" || fail "the log window did not open a second time in a row"
[ $(( $(date +%s) - started )) -lt 10 ] || fail "the second opening took more than 10 s"

close_window "$MAIN" || fail "could not send WM_DELETE_WINDOW"
wait_exit "$DEMO_PID" 30 || fail "demo did not exit after WM_DELETE_WINDOW"
DEMO_PID=""
[ "$EXIT_STATUS" = 0 ] || fail "demo exit status $EXIT_STATUS"
echo "PASS"
