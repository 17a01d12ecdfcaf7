# Shell helpers for running the demo on an X server: sourced by
# scripts/run-demo and the end-to-end tests. Every wait is bounded.

X11_HELPERS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
XVFB_PID=""

# The environment the tests run Qt programs in: on X11, and without the
# GL integration that Qt's xcb plugin would otherwise load. The demo paints
# with QPainter into a QImage and needs no GL; the GL driver it would pull in
# is unloaded before LeakSanitizer reports, so that a leak inside it shows as
# an unknown module no suppression can name. Qt reads the variable; the
# program itself reads none.
qt_test_environment() {
  unset QT_QPA_PLATFORM
  export QT_XCB_GL_INTEGRATION=none
}

# Prints the GL driver modules that a running process has mapped, one a line:
# a vendor library (libGLX_mesa), a DRI driver, Qt's GLX integration. The
# dispatcher libGLX.so, which Qt's GUI library links, is no driver.
gl_modules_of() { # pid
  awk '$6 ~ /(libGLX_[^\/]*|_dri\.so|libqxcb-glx-integration\.so)$/ { print $6 }' "/proc/$1/maps" \
    2>/dev/null | sort -u
}

# Fails unless the process that owns a window could be read and maps no GL
# driver; prints what it found either way.
no_gl_driver_in() { # window
  local pid gl
  pid=$(timeout 10 xdotool getwindowpid "$1" 2>/dev/null)
  [ -n "$pid" ] && [ -r "/proc/$pid/maps" ] || { echo "no process for window $1"; return 1; }
  gl=$(gl_modules_of "$pid")
  [ -z "$gl" ] || { echo "process $pid maps a GL driver:" $gl; return 1; }
  echo "process $pid maps no GL driver"
}

# Starts a private Xvfb on the first free display and exports DISPLAY.
# The server picks the number itself, so parallel runs never collide.
start_xvfb() { # work dir [screen size, default 1024x768x24]
  local dir=$1 numfile="$1/xvfb.display"
  : >"$numfile"
  Xvfb -displayfd 3 -screen 0 "${2:-1024x768x24}" -nolisten tcp 3>"$numfile" >"$dir/xvfb.log" 2>&1 &
  XVFB_PID=$!
  local i
  for i in $(seq 100); do
    if [ -s "$numfile" ]; then
      export DISPLAY=":$(tr -d '[:space:]' <"$numfile")"
      if timeout 5 xdpyinfo >/dev/null 2>&1; then return 0; fi
    fi
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "Xvfb did not start:" >&2; cat "$dir/xvfb.log" >&2
  return 1
}

stop_xvfb() {
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null
    timeout 10 tail --pid="$XVFB_PID" -f /dev/null 2>/dev/null
    XVFB_PID=""
  fi
}

# A run's work folder, WORK, and its clean-up when the shell exits: the
# process in RUN_PID (when one is set) is ended, the command FIFO on
# descriptor 4 closed, the Xvfb stopped and the folder removed.
begin_run() {
  WORK=$(mktemp -d)
  RUN_PID=""
  trap end_run EXIT
}

end_run() {
  [ -n "$RUN_PID" ] && kill "$RUN_PID" 2>/dev/null
  exec 4>&- 2>/dev/null
  stop_xvfb
  rm -rf "$WORK"
}

# Prints the id of the visible window with exactly this title.
wait_window() { # title [seconds]
  timeout "${2:-20}" xdotool search --sync --onlyvisible --name "^$1\$" 2>/dev/null | head -1
}

# A window's own area, border excluded, as "x y width height" in root
# coordinates; x and y are the origin that xdotool's "--window" moves count
# from.
window_geometry() { # window
  timeout 10 xwininfo -id "$1" 2>/dev/null | awk '
    /Absolute upper-left X:/ { x = $NF }
    /Absolute upper-left Y:/ { y = $NF }
    /^ *Width:/ { w = $NF }
    /^ *Height:/ { h = $NF }
    END { if (x != "" && y != "" && w != "" && h != "") print x, y, w, h }'
}

# Puts the second window to the right of the first, 20 pixels apart with
# their tops level, as far as the screen's width allows: without a window
# manager every window opens at (0, 0), the later one over the earlier.
# Waits until the window is there.
place_beside() { # window window
  local x y w h lx ly lw lh screen tx i
  read -r x y w h <<<"$(window_geometry "$1")"
  read -r lx ly lw lh <<<"$(window_geometry "$2")"
  [ -n "$h" ] && [ -n "$lh" ] || return 1
  screen=$(timeout 10 xdpyinfo 2>/dev/null | awk '/dimensions:/ { split($2, d, "x"); print d[1]; exit }')
  tx=$(( x + w + 20 ))
  if [ -n "$screen" ] && [ $(( tx + lw )) -gt "$screen" ]; then
    tx=$(( screen - lw > 0 ? screen - lw : 0 ))
  fi
  timeout 10 xdotool windowmove "$2" "$tx" "$y" || return 1
  for i in $(seq 50); do
    read -r lx ly lw lh <<<"$(window_geometry "$2")"
    [ "$lx" = "$tx" ] && return 0
    sleep 0.1
  done
  # A window manager may have framed it a little elsewhere.
  return 0
}

# Saves one picture of windows side by side, tops level, 20 black pixels
# apart: each window is grabbed by itself, not the screen around it.
side_by_side() { # work-dir output window...
  local dir=$1 out=$2 n=0 window parts=()
  shift 2
  for window in "$@"; do
    [ "$n" -gt 0 ] && parts+=(-size 20x1 xc:black)
    timeout 30 import -window "$window" "$dir/window$n.png" || return 1
    parts+=("$dir/window$n.png")
    n=$((n + 1))
  done
  timeout 60 convert -background black "${parts[@]}" -gravity North +append "$out"
}

# Moves the pointer to a point of a window and waits until it is there.
# xdotool's "mousemove --sync" waits for the pointer to move, so it never
# returns when the pointer is at that point already (the same menu clicked
# twice in a row); this compares positions instead.
pointer_to() { # window x y
  local x y w h tx ty i
  read -r x y w h <<<"$(window_geometry "$1")"
  [ -n "$h" ] || return 1
  tx=$(( x + $2 )); ty=$(( y + $3 ))
  timeout 10 xdotool mousemove "$tx" "$ty" || return 1
  for i in $(seq 100); do
    [ "$(timeout 5 xdotool getmouselocation 2>/dev/null | cut -d' ' -f1-2)" = "x:$tx y:$ty" ] \
      && return 0
    sleep 0.05
  done
  return 1
}

# Drags with one mouse button through the points given, relative to a window.
drag() { # window button x0 y0 [x y]...
  local window=$1 button=$2; shift 2
  pointer_to "$window" "$1" "$2" || return 1
  timeout 10 xdotool mousedown "$button" || return 1
  shift 2
  while [ $# -ge 2 ]; do
    pointer_to "$window" "$1" "$2" || return 1
    sleep 0.05
    shift 2
  done
  timeout 10 xdotool mouseup "$button"
}

# Opens the log window through "Windows" > "Log Window" of the paint window
# and sets LOG to its id. A slow machine may not have the menu open when the
# keys arrive, so the choice is tried a few times.
open_log_window() { # paint window
  local attempt
  LOG=""
  for attempt in 1 2 3; do
    pointer_to "$1" 25 10 || return 1
    timeout 10 xdotool click 1 || return 1
    sleep 0.5
    timeout 10 xdotool key Down Return || return 1
    LOG=$(wait_window "VEXO Touch Log" 10)
    [ -n "$LOG" ] && return 0
    timeout 10 xdotool key Escape
  done
  return 1
}

# Asks a window to close as a window manager would (WM_DELETE_WINDOW).
close_window() { # window
  timeout 10 python3 "$X11_HELPERS_DIR/wm-close.py" "$1"
}

# Waits for a child process to end and sets EXIT_STATUS (124 on time-out).
# Not for $( ): a subshell cannot wait for its parent's children.
wait_exit() { # pid seconds
  local pid=$1 i
  EXIT_STATUS=124
  for i in $(seq $(( $2 * 10 ))); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"; EXIT_STATUS=$?; return 0
    fi
    sleep 0.1
  done
  return 1
}

# Number of pixels of an exact colour (rrggbb) in an area of a window as it
# is on the screen now, read from the X server directly: quick enough to
# ask again and again while a program paints.
window_pixels() { # window x y width height colour
  timeout 10 python3 "$X11_HELPERS_DIR/window-pixels.py" "$@"
}

# Number of pixels of an exact colour (#rrggbb) in an image.
count_pixels() { # image colour
  timeout 60 convert "$1" -format %c histogram:info:- 2>/dev/null \
    | awk -v c="$2" 'toupper($0) ~ toupper(c) " " { gsub(":", "", $1); n += $1 } END { print n + 0 }'
}
