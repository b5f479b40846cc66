#!/usr/bin/env bash
# Checks the Debian package: its name and fields, that it holds the binaries
# (the server and pizarra-web), their manual pages, their systemd units (the
# server's socket unit too) and the documentation (and not the benchmarks), what its maintainer scripts
# do, that the manual pages render without warnings, that the units pass
# systemd-analyze verify and keep their security rating, and lintian.
# Tools that are missing (mandoc, lintian, systemd-analyze, apt-get, unshare)
# are reported and skipped; dpkg-deb and groff are required.
#
#   packaging/check-package.sh [package.deb]   (default: build/release/pizarra_*.deb)
set -euo pipefail

# The rating the README gives: systemd-analyze security's exposure, in tenths,
# and the only settings it counts against each unit (a network server on the
# host's network and root directory; ProtectClock= leaves /dev/rtc readable;
# the server also has a local socket, to tell systemd it is ready).
security_threshold=11
web_exposed='DeviceAllow= IPAddressDeny= PrivateNetwork= RestrictAddressFamilies=~AF_(INET|INET6) RootDirectory=/RootImage='
server_exposed='DeviceAllow= IPAddressDeny= PrivateNetwork= RestrictAddressFamilies=~AF_(INET|INET6) RestrictAddressFamilies=~AF_UNIX RootDirectory=/RootImage='

if (($# > 1)); then
  echo "usage: $0 [package.deb]" >&2
  exit 2
fi
if (($# == 1)); then
  deb=$1
else
  shopt -s nullglob
  debs=("$(dirname "$0")"/../build/release/pizarra_*.deb)
  shopt -u nullglob
  if ((${#debs[@]} != 1)); then
    echo "$0: expected one build/release/pizarra_*.deb, found ${#debs[@]}; name the package" >&2
    exit 2
  fi
  deb=${debs[0]}
fi
deb=$(realpath "$deb")

failures=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
skip() { echo "skipped: $*"; }
# run_check [--quiet] WHAT COMMAND...: passes when COMMAND succeeds and, with
# --quiet, prints nothing; otherwise fails and shows what it printed.
run_check() {
  local quiet=0
  [[ $1 == --quiet ]] && { quiet=1; shift; }
  local what=$1 log
  shift
  log=$(mktemp "$work/check.XXXXXX")
  if "$@" >"$log" 2>&1 && { ((quiet == 0)) || [[ ! -s $log ]]; }; then
    ok "$what"
  else
    fail "$what:"; cat "$log" >&2
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== $deb"
field() { dpkg-deb -f "$deb" "$1"; }
package=$(field Package)
version=$(field Version)
architecture=$(field Architecture)
maintainer=$(field Maintainer)
depends=$(field Depends)
[[ $package == pizarra ]] && ok "Package: $package" || fail "Package is '$package'"
[[ -n $version ]] && ok "Version: $version" || fail "no Version"
[[ $(basename "$deb") == "${package}_${version}_${architecture}.deb" ]] &&
  ok "file name $(basename "$deb")" || fail "file name $(basename "$deb") is not ${package}_${version}_${architecture}.deb"
[[ -n $maintainer ]] && ok "Maintainer: $maintainer" || fail "no Maintainer"
[[ $depends == *libc6* && $depends == *libstdc++6* && $depends == *libhiredis0.14* ]] &&
  ok "Depends: $depends" || fail "Depends lacks libc6, libstdc++6 or libhiredis0.14: '$depends'"

# The file list.
dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./|/|' >"$work/files"
has() { grep -qxF "$1" "$work/files"; }
for file in /usr/bin/pizarra /usr/bin/pizarra-board /usr/bin/pizarra-web /usr/sbin/pizarra-nueva \
            /usr/share/man/man8/pizarra-nueva.8.gz /etc/pizarra/pizarras.conf /etc/pizarra/claves/ \
            /usr/share/doc/pizarra/README.md /usr/share/doc/pizarra/docs/usage.md /usr/share/doc/pizarra/copyright \
            /usr/share/doc/pizarra/changelog.gz; do
  has "$file" && ok "holds $file" || fail "does not hold $file"
done
# manpage_of PROGRAM, unit_of PROGRAM: where the package holds them, or empty.
manpage_of() {
  local file
  for file in /usr/share/man/man1/$1.1.gz /usr/share/man/man1/$1.1; do
    has "$file" && { echo "$file"; return; }
  done
}
# unit_of PROGRAM [TYPE]: its service unit, or with TYPE (socket) that unit.
unit_of() {
  local file type=${2:-service}
  for file in /lib/systemd/system/$1@.$type /usr/lib/systemd/system/$1@.$type; do
    has "$file" && { echo "$file"; return; }
  done
}
file=$(manpage_of pizarra-board)
[[ -n $file ]] && ok "holds $file" || fail "does not hold the manual page pizarra-board.1"
for program in pizarra pizarra-web; do
  file=$(manpage_of $program)
  [[ -n $file ]] && ok "holds $file" || fail "does not hold the manual page $program.1"
  file=$(unit_of $program)
  [[ -n $file ]] && ok "holds $file" || fail "does not hold $program@.service in /lib or /usr/lib/systemd/system"
done
file=$(unit_of pizarra socket)
[[ -n $file ]] && ok "holds $file" || fail "does not hold pizarra@.socket in /lib or /usr/lib/systemd/system"
manpage=$(manpage_of pizarra)
unit=$(unit_of pizarra)
socket_unit=$(unit_of pizarra socket)
web_unit=$(unit_of pizarra-web)
if grep -q -- '-bench' "$work/files"; then fail "holds a benchmark"; else ok "leaves out the benchmarks"; fi

root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"

# The programs name the package's own version.
for program in pizarra pizarra-web pizarra-board; do
  shown=$("$root/usr/bin/$program" --version 2>&1) || true
  [[ $shown == "$program $version" ]] && ok "$program --version: $shown" ||
    fail "$program --version says '$shown', not '$program $version'"
done
# The boards file is the operator's: a conffile, kept across upgrades.
if [[ $(cat "$work/control/conffiles" 2>/dev/null) == /etc/pizarra/pizarras.conf ]]; then
  ok "conffiles: /etc/pizarra/pizarras.conf"
else
  fail "conffiles is not /etc/pizarra/pizarras.conf: '$(cat "$work/control/conffiles" 2>/dev/null)'"
fi

# The unit runs the packaged binary, with the options of PIZARRA_OPTIONS.
if [[ -n $unit ]]; then
  server_exec='ExecStart=/usr/bin/pizarra $PIZARRA_OPTIONS %i /var/lib/pizarra/%i.pz'
  grep -qxF "$server_exec" "$root$unit" && ok "$server_exec" ||
    fail "ExecStart is '$(grep ExecStart= "$root$unit")'"
fi

# The socket unit: the instance's port on every address, the server's listen
# queue, for the service of the same instance.
if [[ -n $socket_unit ]]; then
  for setting in ListenStream=%i BindIPv6Only=both Backlog=4096 Service=pizarra@%i.service WantedBy=sockets.target; do
    grep -qxF "$setting" "$root$socket_unit" || { fail "pizarra@.socket lacks $setting"; socket_lacking=1; }
  done
  [[ -n ${socket_lacking:-} ]] || ok "pizarra@.socket listens on its port, on every address, for pizarra@%i.service"
fi

if [[ -n $web_unit ]]; then
  web_exec='ExecStart=/usr/bin/pizarra-web $PIZARRA_WEB_OPTIONS ${PIZARRA_WEB_PORT} ${PIZARRA_SERVER} ${PIZARRA_BOARD}'
  grep -qxF "$web_exec" "$root$web_unit" && ok "$web_exec" ||
    fail "pizarra-web's ExecStart is '$(grep ExecStart= "$root$web_unit")'"
  # The board of pizarra@%i, read as the server's own dynamic user, read-only.
  for setting in Environment=PIZARRA_WEB_PORT=8080 Environment=PIZARRA_SERVER=127.0.0.1:%i Environment=PIZARRA_BOARD=/var/lib/pizarra/%i.pz \
                 DynamicUser=yes User=pizarra 'StateDirectory=pizarra pizarra-web' ReadOnlyPaths=/var/lib/private/pizarra \
                 KillSignal=SIGTERM Restart=on-failure \
                 LimitNOFILE=16416 StandardOutput=journal PrivateUsers=yes CapabilityBoundingSet= ProtectSystem=strict \
                 'RestrictAddressFamilies=AF_INET AF_INET6' SystemCallFilter=@system-service WantedBy=multi-user.target \
                 LogRateLimitIntervalSec=1s LogRateLimitBurst=100000000; do
    grep -qxF "$setting" "$root$web_unit" || { fail "pizarra-web's unit lacks $setting"; web_lacking=1; }
  done
  [[ -n ${web_lacking:-} ]] || ok "pizarra-web's unit sets its server and board, the server's user, Restart, limits and sandbox"
fi

# The settings the README describes.
if [[ -n $unit ]]; then
  for setting in Type=notify Environment=PIZARRA_OPTIONS= DynamicUser=yes StateDirectory=pizarra UMask=0077 KillSignal=SIGTERM \
                 Restart=on-failure RestartSec=1s LimitNOFILE=8192 TasksMax=1200 StandardOutput=journal \
                 LogRateLimitIntervalSec=1s LogRateLimitBurst=100000000 PrivateUsers=yes CapabilityBoundingSet= \
                 'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' SystemCallFilter=@system-service \
                 WantedBy=multi-user.target; do
    grep -qxF "$setting" "$root$unit" || { fail "the unit lacks $setting"; lacking=1; }
  done
  [[ -n ${lacking:-} ]] || ok "the unit sets Type=notify, DynamicUser, StateDirectory, Restart, limits, journal and sandbox as described"
fi

# The maintainer scripts: shell scripts that, where systemd seems to run (a
# /run/systemd/system of their own, in a mount namespace), call stand-ins
# for systemctl and deb-systemd-invoke that log their calls, with an
# instance of each unit running and enable links in an /etc/systemd/system
# of their own; and that call nothing where systemd does not run.
for script in postinst prerm postrm; do
  path=$work/control/$script
  if [[ ! -f $path ]]; then fail "no $script"; continue; fi
  [[ -x $path ]] || fail "$script is not executable"
  sh -n "$path" || fail "$script: syntax error"
done
cat >"$work/scripts.sh" <<'SCRIPTS'
set -eu
control=$1 stand_ins=$2
mount -t tmpfs tmpfs /etc/systemd/system
mount -t tmpfs tmpfs /run
mkdir /run/systemd /run/systemd/system
export PATH=$stand_ins:$PATH CALLS=/run/calls
for name in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$name" >"$stand_ins/$name"
done
# list-units lists the units below that match its patterns.
cat >>"$stand_ins/systemctl" <<'STAND_IN'
if [ "$1" = list-units ]; then
  shift
  while read -r unit rest; do
    for pattern in "$@"; do
      case $unit in $pattern) echo "$unit $rest"; break ;; esac
    done
  done <<'UNITS'
pizarra@3000.socket loaded active listening pizarra shared drawing board's TCP port 3000
pizarra@1025.service loaded active running pizarra shared drawing board on TCP port 1025
pizarra@2000.service loaded activating auto-restart pizarra shared drawing board on TCP port 2000
pizarra-web@1025.service loaded active running pizarra-web, the drawing board in a browser, for 1025
UNITS
fi
STAND_IN
chmod 755 "$stand_ins"/*
failures=0
# expect SCRIPT ARGUMENTS... -- CALLS...: the calls the script makes.
expect() {
  local script=$1 arguments=() expected shown
  shift
  while [ "$1" != -- ]; do arguments+=("$1"); shift; done
  shift
  expected=$(printf '%s\n' "$@")
  printf -v shown '%q ' "${arguments[@]}"
  : >"$CALLS"
  sh "$control/$script" "${arguments[@]}"
  if [ "$(cat "$CALLS")" = "$expected" ]; then
    echo "ok: $script ${shown% }: $(printf '%s; ' "${@:-no call}" | sed 's/; $//')"
  else
    echo "FAIL: $script ${shown% } calls:"; cat "$CALLS"; echo "instead of:"; printf '%s\n' "$@"
    failures=$((failures + 1))
  fi
}
# An upgrade restarts the services that run (a socket keeps listening
# meanwhile); a removal stops the sockets too, which would start a service
# whose binary is gone.
list="systemctl list-units --plain --no-legend pizarra@*.service pizarra-web@*.service"
services='pizarra@1025.service pizarra@2000.service pizarra-web@1025.service'
list_all="systemctl list-units --plain --no-legend pizarra@*.socket pizarra@*.service pizarra-web@*.service"
expect postinst configure '' -- 'systemctl --system daemon-reload'
expect postinst configure 1.0.0 -- 'systemctl --system daemon-reload' "$list" "deb-systemd-invoke try-restart $services"
expect prerm upgrade 1.0.1 --
expect prerm remove -- "$list_all" "deb-systemd-invoke stop pizarra@3000.socket $services"
for wants in multi-user.target.wants sockets.target.wants; do
  mkdir /etc/systemd/system/$wants
  for unit in pizarra@1025.service pizarra-web@1025.service other.service pizarra@3000.socket other.socket; do
    ln -s "/lib/systemd/system/$unit" "/etc/systemd/system/$wants/$unit"
  done
done
expect postrm remove -- 'systemctl --system daemon-reload'
[ -L /etc/systemd/system/multi-user.target.wants/pizarra@1025.service ] ||
  { echo "FAIL: postrm remove removes the enable links"; failures=$((failures + 1)); }
expect postrm purge -- 'systemctl --system daemon-reload'
links=$(cd /etc/systemd/system && echo */*)
[ "$links" = 'multi-user.target.wants/other.service multi-user.target.wants/other.socket sockets.target.wants/other.service sockets.target.wants/other.socket' ] &&
  echo "ok: postrm purge removes the enable links of pizarra@ and pizarra-web@ instances and no other" ||
  { echo "FAIL: after postrm purge, the links are: $links"; failures=$((failures + 1)); }
rmdir /run/systemd/system
for call in 'postinst configure 1.0.0' 'prerm remove' 'postrm purge'; do
  expect $call --
done
exit $((failures > 0))
SCRIPTS
if ((EUID == 0)) && command -v unshare >/dev/null && [[ -d /etc/systemd/system ]]; then
  mkdir "$work/stand-ins"
  if unshare --mount --propagation private bash "$work/scripts.sh" "$work/control" "$work/stand-ins" \
       >"$work/scripts.log" 2>&1; then
    cat "$work/scripts.log"
  else
    grep '^ok' "$work/scripts.log" || true
    fail "the maintainer scripts:"; grep -v '^ok' "$work/scripts.log" >&2
  fi
else
  skip "what the maintainer scripts do (needs root, unshare and /etc/systemd/system)"
fi

# The changelog's latest entry is this version.
if [[ -f $root/usr/share/doc/pizarra/changelog.gz ]]; then
  head=$(gzip -dc "$root/usr/share/doc/pizarra/changelog.gz" | head -n 1)
  [[ $head == "pizarra ($version) "* ]] && ok "changelog: $head" ||
    fail "the changelog's latest entry is not $version: $head"
fi

# The manual pages render without warnings.
for manpage in $(manpage_of pizarra) $(manpage_of pizarra-board) $(manpage_of pizarra-web) \
               /usr/share/man/man8/pizarra-nueva.8.gz; do
  page=$work/$(basename "$manpage" .gz)
  case $manpage in
    *.gz) gzip -dc "$root$manpage" >"$page" ;;
    *) cp "$root$manpage" "$page" ;;
  esac
  if command -v groff >/dev/null; then
    run_check --quiet "groff -man -ww renders $manpage without warnings" groff -man -ww -z -t "$page"
  else
    fail "groff is missing (package groff-base)"
  fi
  if command -v mandoc >/dev/null; then
    run_check --quiet "mandoc -T lint finds nothing in $manpage" mandoc -T lint -W warning "$page"
  else
    skip "mandoc -T lint (no mandoc)"
  fi
done

# Each service, as an instance (pizarra@1025, pizarra-web@1025), against the
# package's own binary and manual pages: it passes verify, and its security
# rating and the settings counted against it are those above.
check_unit() {
  local program=$1 instance=$2 unit=$3 security_exposed=$4
  local staged=$work/units/$program@$instance.service
  mkdir -p "$work/units"
  sed "s|^ExecStart=/usr/bin/$program |ExecStart=$root/usr/bin/$program |" "$root$unit" >"$staged"
  if MANPATH=$root/usr/share/man systemd-analyze verify "$staged" >"$work/verify.log" 2>&1 &&
     [[ ! -s $work/verify.log ]]; then
    ok "systemd-analyze verify $program@$instance.service"
  else
    fail "systemd-analyze verify $program@$instance.service:"; cat "$work/verify.log" >&2
  fi
  if LC_ALL=C.UTF-8 systemd-analyze security --offline=yes --threshold="$security_threshold" "$staged" \
       >"$work/security.log" 2>&1; then
    ok "systemd-analyze security: $(grep -o 'exposure level for .*' "$work/security.log")"
  else
    cat "$work/security.log" >&2
    fail "systemd-analyze security rates $program@$instance over $security_threshold tenths"
  fi
  local exposed
  exposed=$(awk '$1 == "✗" { print $2 }' "$work/security.log" | LC_ALL=C sort | xargs)
  [[ $exposed == "$security_exposed" ]] && ok "systemd-analyze security counts only: $exposed ($program)" ||
    fail "systemd-analyze security counts '$exposed' for $program, not '$security_exposed'"
}
# The socket unit passes verify beside the service it starts, staged above.
check_socket() {
  local staged=$work/units/pizarra@1025.socket
  cp "$root$socket_unit" "$staged"
  if MANPATH=$root/usr/share/man systemd-analyze verify "$staged" >"$work/verify.log" 2>&1 &&
     [[ ! -s $work/verify.log ]]; then
    ok "systemd-analyze verify pizarra@1025.socket"
  else
    fail "systemd-analyze verify pizarra@1025.socket:"; cat "$work/verify.log" >&2
  fi
}
if command -v systemd-analyze >/dev/null; then
  [[ -z $unit ]] || check_unit pizarra 1025 "$unit" "$server_exposed"
  [[ -z $unit || -z $socket_unit ]] || check_socket
  [[ -z $web_unit ]] || check_unit pizarra-web 1025 "$web_unit" "$web_exposed"
else
  skip "systemd-analyze verify and security (no systemd-analyze)"
fi

# Its dependencies can be met here (a simulation: nothing is installed).
if command -v apt-get >/dev/null; then
  run_check "apt-get install -s can install it" apt-get install -s "$deb"
else
  skip "apt-get install -s (no apt-get)"
fi

# lintian: without an address in the Maintainer field (the default), the two
# tags that ask for one are expected: for the Maintainer field and for the
# changelog's signature, whose address is then empty.
if command -v lintian >/dev/null; then
  suppress=()
  [[ $maintainer == *"<"*@*">"* ]] ||
    suppress=(--suppress-tags malformed-contact,bogus-mail-host-in-debian-changelog)
  if lintian --fail-on error,warning "${suppress[@]}" "$deb" >"$work/lintian.log" 2>&1; then
    ok "lintian${suppress:+ (the Maintainer field has no address: its two tags are left out)}"
    grep -v 'running with root privileges' "$work/lintian.log" || true
  else
    fail "lintian:"; grep -v 'running with root privileges' "$work/lintian.log" >&2 || true
  fi
else
  skip "lintian (no lintian)"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the package checks passed"
