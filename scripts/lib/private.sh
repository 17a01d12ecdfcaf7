# Helpers for running the demo and the stand-in daemon with a private /opt
# and a private loopback, so that they never touch the machine's own driver
# settings or port 4141. Sourced by scripts/run-demo and the end-to-end tests.

# True when this shell may make mount and network namespaces (root).
can_run_private() {
  [ "$(id -u)" = 0 ] && timeout 10 unshare -m -n true 2>/dev/null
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

