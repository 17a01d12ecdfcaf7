# Helpers for running the demo and the stand-in daemon with a private /opt
# and a private loopback, so that they never touch the machine's own driver
# settings or port 4141. Sourced by scripts/run-demo and the end-to-end tests.

# True when this shell may make mount and network namespaces (root).
can_run_private() {
  [ "$(id -u)" = 0 ] && timeout 10 unshare -m -n true 2>/dev/null
}

# Ends a test that needs the namespaces with SKIP and status 0 where this
# shell may not make them: the program would read the real /opt and port.
skip_unless_private() {
  can_run_private && return 0
  echo "SKIP: needs root for a private /opt and loopback (unshare -m -n); not run"
  exit 0
}

# Waits for a line holding the text in a program's log, within the bound;
# gives up early when the process given has ended.
await_line() { # file text seconds [pid]
  local i
  for i in $(seq $(( $3 * 10 ))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null && return 1
    sleep 0.1
  done
  return 1
}

# Makes DIR/hxvexolx/hxvexo.ini, a valid settings file for the demo, with
# the stand-in daemon's writer.
make_private_opt() { # dir vexosim
  mkdir -p "$1/hxvexolx" && "$2" --write-settings "$1/hxvexolx/hxvexo.ini" >/dev/null
}

# Runs a command in new mount and network namespaces with DIR bound on /opt
# and the loopback up. unshare and bash exec into the command, so $! of a
# background run is the command's own process id.
run_private() { # dir command...
  local dir=$1; shift
  unshare -m -n -- bash -c 'ip link set lo up && mount --bind "$0" /opt && exec "$@"' "$dir" "$@"
}

