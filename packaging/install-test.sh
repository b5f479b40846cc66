#!/bin/sh
# Installs a build tree into a temporary prefix and checks the layout:
#   install-test.sh <cmake> <build directory> [program...]
# where the programs (pizarra, and pizarra-web when it was built) each have
# a manual page and a unit; the server also has its socket unit.
set -eu
cmake=$1
build=$2
shift 2
[ $# -gt 0 ] || set -- pizarra

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || {
  cat "$prefix.log"; rm -f "$prefix.log"; exit 1
}
rm -f "$prefix.log"

status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for program in "$@"; do
  [ -x "$prefix/bin/$program" ] || fail "no executable bin/$program"
  [ -f "$prefix/share/man/man1/$program.1.gz" ] || [ -f "$prefix/share/man/man1/$program.1" ] ||
    fail "no share/man/man1/$program.1(.gz)"
done
[ -x "$prefix/bin/pizarra-board" ] || fail "no executable bin/pizarra-board"
[ -f "$prefix/share/man/man1/pizarra-board.1.gz" ] || [ -f "$prefix/share/man/man1/pizarra-board.1" ] ||
  fail "no share/man/man1/pizarra-board.1(.gz)"
[ -f "$prefix/share/doc/pizarra/README.md" ] || fail "no share/doc/pizarra/README.md"
[ -f "$prefix/share/doc/pizarra/docs/usage.md" ] || fail "no share/doc/pizarra/docs/usage.md"

# Each manual page shows the version and names the other two.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
pages="$* pizarra-board"
for page in $pages; do
  file=$prefix/share/man/man1/$page.1
  if [ -f "$file.gz" ]; then text=$(gzip -dc "$file.gz"); elif [ -f "$file" ]; then text=$(cat "$file"); else continue; fi
  if printf '%s\n' "$text" | grep -q '@[A-Z_][A-Z_]*@'; then fail "$page.1 holds an unreplaced @VARIABLE@"; fi
  printf '%s\n' "$text" | head -n 1 | grep -qF "\"pizarra $version\"" || fail "$page.1 does not show the version $version"
  for other in $pages; do
    [ "$other" = "$page" ] || printf '%s\n' "$text" | grep -qx "\.BR $other (1),\{0,1\}" ||
      fail "$page.1 does not name $other(1)"
  done
done
[ -f "$prefix/share/doc/pizarra/copyright" ] || fail "no share/doc/pizarra/copyright"

# Every program names the build's version (PIZARRA_VERSION, given by CMake).
if [ -n "${PIZARRA_VERSION:-}" ]; then
  for program in "$@" pizarra-board; do
    shown=$("$prefix/bin/$program" --version) || fail "$program --version failed"
    [ "$shown" = "$program $PIZARRA_VERSION" ] || fail "$program --version says '$shown', not '$program $PIZARRA_VERSION'"
  done
fi

# With the bridge: the operator's command for a new board, the boards file
# and the keys' directory, under the prefix.
case " $* " in
  *" pizarra-web "*)
    [ -x "$prefix/sbin/pizarra-nueva" ] || fail "no executable sbin/pizarra-nueva"
    [ -f "$prefix/etc/pizarra/pizarras.conf" ] || fail "no etc/pizarra/pizarras.conf"
    [ -d "$prefix/etc/pizarra/claves" ] || fail "no directory etc/pizarra/claves"
    ;;
esac
for bench in pizarra-bench pizarra-web-bench; do
  [ ! -e "$prefix/bin/$bench" ] || fail "bin/$bench installed outside its component"
done

for program in "$@"; do
  unit=$prefix/lib/systemd/system/$program@.service
  case $program in
    pizarra) exec_start="ExecStart=$prefix/bin/pizarra \$PIZARRA_OPTIONS %i /var/lib/pizarra/%i.pz" ;;
    pizarra-web) exec_start="ExecStart=$prefix/bin/pizarra-web \$PIZARRA_WEB_OPTIONS \${PIZARRA_WEB_PORT} \${PIZARRA_SERVER} \${PIZARRA_BOARD}" ;;
  esac
  if [ -f "$unit" ]; then
    grep -qxF "$exec_start" "$unit" ||
      fail "the unit's ExecStart does not name $prefix/bin/$program: $(grep ExecStart= "$unit")"
    if grep -q '@[A-Z_][A-Z_]*@' "$unit"; then fail "$program@.service holds an unreplaced @VARIABLE@"; fi
  else
    fail "no lib/systemd/system/$program@.service"
  fi
done

# The server's socket unit, beside its service: the instance's port, for the
# service of the same instance.
socket_unit=$prefix/lib/systemd/system/pizarra@.socket
if [ -f "$socket_unit" ]; then
  for setting in ListenStream=%i BindIPv6Only=both Backlog=4096 Service=pizarra@%i.service WantedBy=sockets.target; do
    grep -qxF "$setting" "$socket_unit" || fail "pizarra@.socket lacks $setting"
  done
  if grep -q '@[A-Z_][A-Z_]*@' "$socket_unit"; then fail "pizarra@.socket holds an unreplaced @VARIABLE@"; fi
else
  fail "no lib/systemd/system/pizarra@.socket"
fi

# Nothing outside the prefix: every installed path lies under it.
outside=$(grep -v "^$prefix/" "$build/install_manifest.txt" || true)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

find "$prefix" -type f | sed "s|^$prefix/||" | sort
exit $status
