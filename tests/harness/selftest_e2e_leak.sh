#!/usr/bin/env bash
# The end-to-end tests' leak check, checked: a small Qt program that leaks
# on purpose runs as those tests run the demo (the same environment, under a
# private Xvfb, closed by WM_DELETE_WINDOW, its status judged), and must fail
# there. Registered in the sanitizer build only, with WILL_FAIL: CTest counts
# it passed only when this script fails because of the leak report. Anything
# else going wrong passes the script, so that CTest fails it.
# Usage: selftest_e2e_leak.sh PROGRAM SOURCE_DIR
set -uo pipefail
PROGRAM=$1
SOURCE=$(cd "$2" && pwd)
. "$SOURCE/scripts/lib/x11.sh"

WORK=$(mktemp -d)
RUN_PID=""
finish() {
  [ -n "$RUN_PID" ] && kill "$RUN_PID" 2>/dev/null
  stop_xvfb
  rm -rf "$WORK"
}
trap finish EXIT
fail() { echo "FAIL: $*"; cat "$WORK/program.log"; exit 1; }
broken() { echo "SELFTEST BROKEN: $*"; [ -f "$WORK/program.log" ] && cat "$WORK/program.log"; exit 0; }

qt_test_environment
start_xvfb "$WORK" || broken "no X server"
timeout 120 "$PROGRAM" >"$WORK/program.log" 2>&1 &
RUN_PID=$!
WINDOW=$(wait_window "Qt Leak Selftest" 30)
[ -n "$WINDOW" ] || broken "the window did not appear"
no_gl_driver_in "$WINDOW" || broken "the program loaded a GL driver"
close_window "$WINDOW" || broken "could not send WM_DELETE_WINDOW"
wait_exit "$RUN_PID" 60 || broken "the program did not exit after WM_DELETE_WINDOW"
RUN_PID=""
if [ "$EXIT_STATUS" != 0 ]; then
  grep -q "LeakSanitizer: detected memory leaks" "$WORK/program.log" \
    || broken "exit status $EXIT_STATUS without a leak report"
  fail "exit status $EXIT_STATUS"
fi
echo "PASS: the program ended with status 0; its leak went unreported"
