#!/usr/bin/env bash
# Live touch painting: the real demo and the stand-in daemon on a private
# /opt and loopback, under Xvfb. Styli 0..6 paint in their colours, a
# gesture shows in the bottom strip, the log window gets red and black
# lines, and the exit record ends the demo with status 0 after it switched
# the mouse-port interface on again. Then a run with no daemon: the one
# failure message, the window after the open wait, mouse drawing.
# Usage: test_live_touch.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
. "$SOURCE/scripts/lib/x11.sh"
. "$SOURCE/scripts/lib/private.sh"
DEMO="$BUILD/qtvexopaintdemo/qtvexopaintdemo"
VEXOSIM="$BUILD/tools/vexosim/vexosim"
MESSAGE="Critical error: HxApiOpen failure.  Cannot receive touch events from the VEXO."

skip_unless_private

begin_run
fail() {
  echo "FAIL: $*" >&2
  for f in demo.log sim.log demo2.log; do
    [ -f "$WORK/$f" ] && { echo "--- $f" >&2; tail -n 40 "$WORK/$f" >&2; }
  done
  exit 1
}
say() { echo "$1" >&4; }

qt_test_environment
# Wide enough for the main window and the log window side by side.
start_xvfb "$WORK" 1480x620x24 || fail "no X server"
make_private_opt "$WORK/opt" "$VEXOSIM" || fail "no settings file"

# The daemon takes its commands from a FIFO in our private work folder.
mkfifo "$WORK/commands" || fail "mkfifo"
exec 4<>"$WORK/commands"

# Both programs in one pair of namespaces; the demo's status is the run's.
timeout 120 unshare -m -n -- bash -c '
  ip link set lo up && mount --bind "$1" /opt || exit 90
  "$2" --stdin-commands --styli 7 --interval 15 <"$4" >"$5" 2>&1 & SIM=$!
  for i in $(seq 50); do grep -q "listening on" "$5" 2>/dev/null && break; sleep 0.1; done
  "$3" >"$6" 2>&1; rc=$?
  kill -TERM $SIM 2>/dev/null; wait $SIM
  exit $rc' bash "$WORK/opt" "$VEXOSIM" "$DEMO" "$WORK/commands" "$WORK/sim.log" "$WORK/demo.log" &
RUN_PID=$!

MAIN=$(wait_window "Qt VEXO Paint Demo" 30)
[ -n "$MAIN" ] || fail "main window did not appear"
no_gl_driver_in "$MAIN" || fail "the demo loaded a GL driver"
grep -q "code 0x1B2464 dev 0 in 4 out 0 data \[01 82 00 40\]" "$WORK/sim.log" \
  || fail "the demo did not register for its record types"

open_log_window "$MAIN" || fail "log window did not appear"
timeout 10 xdotool windowmove "$LOG" 820 0 || fail "windowmove"
sleep 0.5

# The touch session, then a jump of stylus 0 (a red log line), then a
# gesture that no end follows, so its words stay in the strip.
say session
frames=""
for i in $(seq 50); do
  frames=$(sed -n 's/^touch session: \([0-9]*\) frames.*/\1/p' "$WORK/sim.log")
  [ -n "$frames" ] && break
  sleep 0.1
done
[ -n "$frames" ] || fail "the session did not start"
sleep "$(awk -v n="$frames" 'BEGIN { print n * 0.015 + 2 }')"
say "xy 0 6553 6553"; say "touch 0 1"; say "xy 0 32767 6553"; say "touch 0 0"
sleep 1.5   # earlier gesture texts are cleared by now
timeout 30 import -window root "$WORK/before.png" || fail "screenshot"
say "gesture 5 1 3"
sleep 1
timeout 30 import -window root "$WORK/shot.png" || fail "screenshot"

# Each stylus's colour, counted in the canvas only: the main window below
# its menu bar (the log window's red lines would count as stylus 0's).
# Stylus 6 draws black, counted in the canvas right of the gesture text's
# box. A slow machine may still be painting the strokes or the gesture
# text: the screenshot is taken again until everything is there or time
# is up.
read -r MAIN_X MAIN_Y MAIN_W MAIN_H <<<"$(window_geometry "$MAIN")"
[ -n "$MAIN_H" ] || fail "no geometry of the main window"
read -r LOG_X LOG_Y LOG_W LOG_H <<<"$(window_geometry "$LOG")"
[ -n "$LOG_H" ] || fail "no geometry of the log window"
[ "$LOG_X" -ge $(( MAIN_X + MAIN_W )) ] || fail "the log window overlaps the canvas"
MENU_H=30
canvas_of() { # screenshot canvas-image
  convert "$1" -crop "${MAIN_W}x$(( MAIN_H - MENU_H ))+${MAIN_X}+$(( MAIN_Y + MENU_H ))" +repage "$2"
}
colours=(ff0000 0000ff 00ff00 ffff00 ff00ff 00ffff)
strokes_complete() {
  local s n report=""
  STROKES_OK=yes
  canvas_of "$WORK/shot.png" "$WORK/canvas.png"
  for s in 0 1 2 3 4 5; do
    n=$(count_pixels "$WORK/canvas.png" "#${colours[$s]}")
    report+="stylus $s (#${colours[$s]}): $n pixels; "
    [ "$n" -ge 1000 ] || STROKES_OK=no
  done
  convert "$WORK/canvas.png" -crop 280x560+520+0 +repage "$WORK/right.png"
  n=$(count_pixels "$WORK/right.png" "#000000")
  report+="stylus 6 (black, right part of the canvas): $n pixels"
  [ "$n" -ge 300 ] || STROKES_OK=no
  STROKES_REPORT=$report
}
# The gesture text: the bottom strip of the canvas (the main window's last
# 40 rows, the text from x 15) changed when the gesture came.
convert "$WORK/before.png" -crop 500x40+15+560 +repage "$WORK/strip0.png"
gesture_shown() {
  convert "$WORK/shot.png" -crop 500x40+15+560 +repage "$WORK/strip1.png"
  STRIP_CHANGED=$(compare -metric AE "$WORK/strip0.png" "$WORK/strip1.png" null: 2>&1 | cut -d' ' -f1)
  [ "${STRIP_CHANGED%.*}" -ge 150 ] 2>/dev/null
}
for attempt in $(seq 15); do
  strokes_complete
  GESTURE_OK=no
  gesture_shown && GESTURE_OK=yes
  [ "$STROKES_OK" = yes ] && [ "$GESTURE_OK" = yes ] && break
  sleep 1
  timeout 30 import -window root "$WORK/shot.png" || fail "screenshot"
done
echo "$STROKES_REPORT"
[ "$STROKES_OK" = yes ] || fail "a stylus's strokes are missing"
echo "gesture strip: $STRIP_CHANGED pixels changed"
[ "$GESTURE_OK" = yes ] || fail "no gesture text in the strip"

# The log window (right of the main window) has red and black lines.
convert "$WORK/shot.png" -crop "${LOG_W}x${LOG_H}+${LOG_X}+${LOG_Y}" +repage "$WORK/log.png"
red=$(count_pixels "$WORK/log.png" "#ff0000")
logblack=$(count_pixels "$WORK/log.png" "#000000")
echo "log window: $red red, $logblack black pixels"
[ "$red" -ge 20 ] && [ "$logblack" -ge 200 ] || fail "log lines in red and black are missing"

# The exit record: the demo ends with 0 and switched the mouse port on again.
# What the daemon logs from here on follows the exit command; the command's
# own "done" line may come after the demo's answer to the record.
exit_from=$(( $(wc -l <"$WORK/sim.log") + 1 ))
say exit
wait_exit "$RUN_PID" 30 || fail "the demo did not exit after the exit record"
RUN_PID=""
[ "$EXIT_STATUS" = 0 ] || fail "demo exit status $EXIT_STATUS"
tail -n +"$exit_from" "$WORK/sim.log" >"$WORK/sim-exit.log"
grep -q "command exit: done" "$WORK/sim-exit.log" || fail "the daemon did not send the exit record"
grep -q "code 0x1B2454 dev 0 in 1 out 0 data \[01\]" "$WORK/sim-exit.log" \
  || fail "the mouse-port interface was not switched on again"
grep -q "closed" "$WORK/sim-exit.log" || fail "the link was not closed"
exec 4>&-
echo "live run: PASS"

# No daemon: the window opens after the library's open wait, the message
# is written once, and the mouse still draws.
started=$(date +%s.%N)
run_private "$WORK/opt" timeout 120 "$DEMO" >"$WORK/demo2.log" 2>&1 &
RUN_PID=$!
MAIN=$(wait_window "Qt VEXO Paint Demo" 40)
[ -n "$MAIN" ] || fail "main window did not appear without a daemon"
no_gl_driver_in "$MAIN" || fail "the demo loaded a GL driver"
waited=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%d", b - a }')
echo "window after ${waited} s"
[ "$waited" -ge 8 ] || fail "the window appeared before the open wait ended"
count=$(grep -cxF "$MESSAGE" "$WORK/demo2.log")
[ "$count" = 1 ] || fail "the failure message appeared $count times"
sleep 0.5
drag "$MAIN" 1 100 200 250 200 400 200 || fail "left drag"
sleep 0.5
for attempt in $(seq 15); do   # until the stroke is painted or time is up
  timeout 30 import -window root "$WORK/shot2.png" || fail "screenshot"
  left=$(count_pixels "$WORK/shot2.png" "#980000")
  [ "$left" -ge 1000 ] && break
  sleep 1
done
echo "mouse stroke: $left pixels"
[ "$left" -ge 1000 ] || fail "the mouse did not draw"
close_window "$MAIN" || fail "could not send WM_DELETE_WINDOW"
wait_exit "$RUN_PID" 30 || fail "the demo did not exit after WM_DELETE_WINDOW"
RUN_PID=""
[ "$EXIT_STATUS" = 0 ] || fail "demo exit status $EXIT_STATUS"
count=$(grep -cxF "$MESSAGE" "$WORK/demo2.log")
[ "$count" = 1 ] || fail "the failure message appeared $count times"
echo "PASS"
