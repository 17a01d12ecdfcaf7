#!/usr/bin/env bash
# The shared library's interface is its header: libvexoip.so exports exactly
# the names vexoip/Hxapi.h declares plus the host variables libvexoip.map
# names, and every C-linkage function the library defines is declared in the
# header (an entry point without a declaration, or an internal name leaking
# out, fails here).
# Usage: test_exports.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
lib=$build/vexoip/libvexoip.so
archive=$build/vexoip/libvexoip_internal.a
map=$src/vexoip/libvexoip.map
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$src/tests/abi/header_names.py" "$src/vexoip/Hxapi.h" "${CXX:-c++}" >"$work/header"
sed -n '/BEGIN host variables/,/END host variables/p' "$map" |
  grep -oE '^ +"?[A-Za-z_][A-Za-z0-9_:]*"?;' | tr -d ' ";' | sort -u >"$work/host"
[ -s "$work/header" ] || { echo "no names read from the header"; exit 1; }
[ -s "$work/host" ] || { echo "no host variables read from $map"; exit 1; }
sort -u "$work/header" "$work/host" >"$work/expected"

# Exported names without version and argument list; the version node itself
# is an absolute symbol and not a name of the library.
nm -D --defined-only -C "$lib" | awk '$2 != "A"' | cut -d' ' -f3- |
  sed -e 's/@.*$//' -e 's/(.*$//' | sort -u >"$work/exported"

status=0
if ! diff -u "$work/expected" "$work/exported" >"$work/diff"; then
  echo "libvexoip.so exports differ from Hxapi.h + host variables (- missing, + extra):"
  grep -E '^[-+][^-+]' "$work/diff" || true
  status=1
fi

# C-linkage functions keep their plain name: every one the library defines
# must be declared in the header.
nm --defined-only "$archive" 2>/dev/null | awk '$2 == "T" && $3 !~ /^_Z/ {print $3}' |
  sort -u >"$work/cfunctions"
if ! comm -23 "$work/cfunctions" "$work/header" >"$work/undeclared" || [ -s "$work/undeclared" ]; then
  echo "C-linkage functions the header does not declare:"
  cat "$work/undeclared"
  status=1
fi

[ $status -eq 0 ] && echo "exports: $(wc -l <"$work/exported") names, as declared"
exit $status
