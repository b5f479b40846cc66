#!/bin/sh
# Installs a build tree into a temporary prefix and checks the layout:
#   install-test.sh <cmake> <build directory>
set -eu
cmake=$1
build=$2

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || {
  cat "$prefix.log"; rm -f "$prefix.log"; exit 1
}
rm -f "$prefix.log"

status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for program in pizarra pizarra-board; do
  [ -x "$prefix/bin/$program" ] || fail "no executable bin/$program"
  [ -f "$prefix/share/man/man1/$program.1.gz" ] || [ -f "$prefix/share/man/man1/$program.1" ] ||
    fail "no share/man/man1/$program.1(.gz)"
done
[ -f "$prefix/share/doc/pizarra/README.md" ] || fail "no share/doc/pizarra/README.md"
[ -f "$prefix/share/doc/pizarra/copyright" ] || fail "no share/doc/pizarra/copyright"
[ ! -e "$prefix/bin/pizarra-bench" ] || fail "bin/pizarra-bench installed outside its component"

unit=$prefix/lib/systemd/system/pizarra@.service
if [ -f "$unit" ]; then
  grep -qx "ExecStart=$prefix/bin/pizarra %i /var/lib/pizarra/%i.pz" "$unit" ||
    fail "the unit's ExecStart does not name $prefix/bin/pizarra: $(grep ExecStart= "$unit")"
  if grep -q '@[A-Z_][A-Z_]*@' "$unit"; then fail "the unit holds an unreplaced @VARIABLE@"; fi
else
  fail "no lib/systemd/system/pizarra@.service"
fi

# Nothing outside the prefix: every installed path lies under it.
outside=$(grep -v "^$prefix/" "$build/install_manifest.txt" || true)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

find "$prefix" -type f | sed "s|^$prefix/||" | sort
exit $status
