#!/usr/bin/env bash
# scripts/run-demo on a display, as a user runs it from a terminal: a
# private Xvfb is the display and the programs come from this build folder
# (nothing is built). The log window opens beside the paint window, the
# saved picture shows both side by side, and Ctrl-C ends the demo in order
# (the mouse-port interface switched on again) and then the command.
# Usage: test_run_demo.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
. "$SOURCE/scripts/lib/x11.sh"
. "$SOURCE/scripts/lib/private.sh"

# The command starts both programs and plays its touch session in about
# ten seconds; Ctrl-C ends it in well under a second. The bounds leave room
# for a loaded machine and the sanitizer build.
READY_WITHIN=120
ENDS_WITHIN=60

skip_unless_private

WORK=$(mktemp -d)
RUN_PID=""
finish() {
  [ -n "$RUN_PID" ] && kill -TERM -- "-$RUN_PID" 2>/dev/null
  [ -n "$RUN_PID" ] && timeout 30 tail --pid="$RUN_PID" -f /dev/null
  stop_xvfb
  rm -rf "$WORK"
}
trap finish EXIT
fail() { echo "FAIL: $*" >&2; echo "--- run-demo's output" >&2; cat "$WORK/run.log" >&2; exit 1; }

qt_test_environment
start_xvfb "$WORK" 1480x620x24 || fail "no X server"

# As a terminal runs a command: in a process group of its own, which a
# Ctrl-C reaches as a whole, with INT at its default.
: >"$WORK/run.log"
setsid env --default-signal=INT,TERM "$SOURCE/scripts/run-demo" --build "$BUILD" \
  --screenshot "$WORK/demo.png" >"$WORK/run.log" 2>&1 &
RUN_PID=$!
await_line "$WORK/run.log" "close its window (or press Ctrl-C) to end" "$READY_WITHIN" "$RUN_PID" \
  || fail "run-demo did not get to its waiting point"
grep -qF "Xvfb" "$WORK/run.log" && fail "run-demo did not use the display"
grep -qE "^\[[0-9/]+\]|Building|Linking" "$WORK/run.log" && fail "run-demo built something"

MAIN=$(wait_window "Qt VEXO Paint Demo" 10)
LOG=$(wait_window "VEXO Touch Log" 10)
[ -n "$MAIN" ] && [ -n "$LOG" ] || fail "the two windows are not both shown"
no_gl_driver_in "$MAIN" || fail "the demo loaded a GL driver"
read -r MAIN_X MAIN_Y MAIN_W MAIN_H <<<"$(window_geometry "$MAIN")"
read -r LOG_X LOG_Y LOG_W LOG_H <<<"$(window_geometry "$LOG")"
[ -n "$MAIN_H" ] && [ -n "$LOG_H" ] || fail "no geometry of the windows"
echo "paint window ${MAIN_W}x${MAIN_H}+${MAIN_X}+${MAIN_Y}, log window ${LOG_W}x${LOG_H}+${LOG_X}+${LOG_Y}"
[ "$LOG_X" -ge $(( MAIN_X + MAIN_W )) ] && [ "$LOG_Y" = "$MAIN_Y" ] \
  || fail "the log window is not beside the paint window"

# The picture: the paint window, 20 pixels, the log window.
[ -s "$WORK/demo.png" ] || fail "no picture saved"
size=$(identify -format "%wx%h" "$WORK/demo.png")
tallest=$(( MAIN_H > LOG_H ? MAIN_H : LOG_H ))
echo "picture $size"
[ "$size" = "$(( MAIN_W + 20 + LOG_W ))x$tallest" ] || fail "the picture is $size, not both windows side by side"
convert "$WORK/demo.png" -crop "${MAIN_W}x${MAIN_H}+0+0" +repage "$WORK/paint.png"
convert "$WORK/demo.png" -crop "${LOG_W}x${LOG_H}+$(( MAIN_W + 20 ))+0" +repage "$WORK/log.png"
for colour in ff0000 0000ff 00ff00 ffff00 ff00ff 00ffff; do
  n=$(count_pixels "$WORK/paint.png" "#$colour")
  [ "$n" -ge 500 ] || fail "the paint window's part of the picture has $n pixels of #$colour"
done
red=$(count_pixels "$WORK/log.png" "#ff0000")
black=$(count_pixels "$WORK/log.png" "#000000")
echo "log window's part: $red red, $black black pixels"
[ "$red" -ge 20 ] && [ "$black" -ge 200 ] || fail "the log window's part of the picture shows no log lines"

# Ctrl-C: the whole group gets INT.
kill -INT -- "-$RUN_PID"
wait_exit "$RUN_PID" "$ENDS_WITHIN" || fail "run-demo did not end within $ENDS_WITHIN s of Ctrl-C"
RUN_PID=""
[ "$EXIT_STATUS" = 130 ] || fail "run-demo ended with status $EXIT_STATUS, not 130"
grep -qF "run-demo: the demo ended with status 0" "$WORK/run.log" || fail "the demo did not end in order"
grep -qF "run-demo: the demo switched the mouse-port interface on again" "$WORK/run.log" \
  || fail "the mouse-port interface was not switched on again"
timeout 5 xdotool search --onlyvisible --name "^Qt VEXO Paint Demo\$" >/dev/null 2>&1 \
  && fail "the paint window is still there"
echo "PASS"
