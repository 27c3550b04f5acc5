#!/usr/bin/env bash
# Installs the built package on this machine as a user would, checks what it put in place, runs
# both daemons from it in a network namespace of the test's own, then removes and purges it:
# nothing of it may remain running, no firewall chain, and no file but the shared directory
# (until the purge removes that too). Leaves the machine as it found it.
#
#   tests/packaging/package_test.sh PACKAGE.deb SOURCE_DIR
# Needs root. The host's own firewall and cgroups are never touched: the daemons run in the
# namespace, FlowSieve without its kernel programs.
set -euo pipefail

# /run/velto is the machine's, and other programs and tests may use it meanwhile: the package
# makes and removes its own, in a /run of this test's own (a mount namespace).
if [[ -z ${VELTO_PACKAGE_TEST_NAMESPACE-} ]]; then
  VELTO_PACKAGE_TEST_NAMESPACE=1 exec unshare --mount --propagation private \
    sh -c 'mount -t tmpfs -o mode=0755 velto-package-test /run && exec "$0" "$@"' "$0" "$@"
fi

deb=$(realpath "$1")
source_dir=$(realpath "$2")
version=$(dpkg-deb -f "$deb" Version)
namespace=velto-package-$$
work=$(mktemp -d)
failures=0
checks=0
group_existed=$(getent group velto >/dev/null && echo yes || echo no)

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
  checks=$((checks + 1))
  "${@:2}" >/dev/null 2>&1 || fail "$1"
}
mode_of() { stat -c '%a %U:%G' "$1" 2>/dev/null; }

cleanup() {
  local pid
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
  ip netns delete "$namespace" 2>/dev/null || true
  if dpkg-query -W -f='${Status}' velto 2>/dev/null | grep -q installed; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq velto >/dev/null || true
  fi
  [[ $group_existed == yes ]] || groupdel velto 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if dpkg-query -W -f='${Status}' velto 2>/dev/null | grep -q "install ok installed"; then
  echo "package: velto is installed already; purge it first (apt-get purge velto)"
  exit 1
fi

# Waits (at most 30 s) for a line containing TEXT on the daemon's standard error, which arrives
# through the FIFO on descriptor FD; the rest of its output then goes to LOG.
await_line() {  # await_line FD TEXT LOG
  local line
  while IFS= read -r -t 30 -u "$1" line; do
    echo "$line" >>"$3"
    if [[ $line == *"$2"* ]]; then
      cat <&"$1" >>"$3" &
      return 0
    fi
  done
  return 1
}

echo "== install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
dpkg -L velto | sort >"$work/files"

for program in /usr/sbin/flowsieve /usr/sbin/namesieve /usr/bin/velto /usr/bin/velto-notify; do
  check "$program is not installed" test -x "$program"
  name=$(basename "$program")
  checks=$((checks + 1))
  [[ "$("$program" --version)" == "$name (Velto) ${version%-*}" ]] ||
    fail "$program --version says $("$program" --version)"
  check "no completion for $name" test -f "/usr/share/bash-completion/completions/$name"
done
for page in flowsieve.8 namesieve.8 velto.1 velto-notify.1; do
  check "no manual page $page" test -f "/usr/share/man/man${page##*.}/$page.gz"
done
check "man cannot find flowsieve(8)" man -w 8 flowsieve
for unit in "$source_dir"/packaging/systemd/*.service; do
  [[ -e $unit ]] || continue
  check "unit $(basename "$unit") is not installed" test -f "/lib/systemd/system/$(basename "$unit")"
  check "unit $(basename "$unit") does not verify" systemd-analyze verify \
    "/lib/systemd/system/$(basename "$unit")"
done
check "no group velto" getent group velto
for expected in "/run/velto 755 root:root" "/run/velto/notify 2770 root:velto" \
                "/var/lib/velto 2770 root:velto"; do
  checks=$((checks + 1))
  [[ "$(mode_of "${expected%% *}")" == "${expected#* }" ]] ||
    fail "${expected%% *} is $(mode_of "${expected%% *}"), not ${expected#* }"
done

echo "== run both daemons from the package, in a network namespace"
ip netns add "$namespace"
ip netns exec "$namespace" ip link set lo up
mkfifo "$work/flowsieve.fifo" "$work/namesieve.fifo"
declare -A pids
VELTO_SHARED_DIR=/var/lib/velto ip netns exec "$namespace" \
  /usr/sbin/flowsieve --no-bpf 2>"$work/flowsieve.fifo" &
pids[flowsieve]=$!
exec 3<"$work/flowsieve.fifo"
VELTO_SHARED_DIR=/var/lib/velto ip netns exec "$namespace" \
  /usr/sbin/namesieve --listen 127.0.0.1:53 --network-threads 1 2>"$work/namesieve.fifo" &
pids[namesieve]=$!
exec 4<"$work/namesieve.fifo"
checks=$((checks + 2))
await_line 3 "filter started" "$work/flowsieve.log" ||
  { cat "$work/flowsieve.log"; fail "flowsieve did not start"; }
await_line 4 "serving DNS" "$work/namesieve.log" ||
  { cat "$work/namesieve.log"; fail "namesieve did not start"; }
check "flowsieve installed no chain" ip netns exec "$namespace" iptables -S VELTO-FLOWSIEVE

echo "== remove"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq velto >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "apt-get remove failed"; }
for daemon in flowsieve namesieve; do
  checks=$((checks + 1))
  if timeout 40 tail --pid="${pids[$daemon]}" -f /dev/null; then
    wait "${pids[$daemon]}" || fail "$daemon stopped with status $?: $(cat "$work/$daemon.log")"
  else
    fail "$daemon still runs after removal"
    kill "${pids[$daemon]}"
  fi
done
checks=$((checks + 1))
! ip netns exec "$namespace" iptables -S VELTO-FLOWSIEVE >/dev/null 2>&1 ||
  fail "flowsieve's chain is still there"
checks=$((checks + 1))
[[ "$(mode_of /var/lib/velto/filter-stats.json)" == "640 root:velto" ]] ||
  fail "filter-stats.json is $(mode_of /var/lib/velto/filter-stats.json), not 640 root:velto"
check "the shared directory went on removal" test -d /var/lib/velto
check "/run/velto stayed after removal" test ! -e /run/velto

echo "== purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq velto >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log"; fail "apt-get purge failed"; }
while IFS= read -r file; do
  [[ -d $file ]] && continue
  checks=$((checks + 1))
  [[ ! -e $file ]] || fail "$file remains after the purge"
done <"$work/files"
check "/var/lib/velto remains after the purge" test ! -e /var/lib/velto
checks=$((checks + 1))
leftover=$(find /etc/systemd /var/lib/systemd -name 'velto*' 2>/dev/null)
[[ -z $leftover ]] || fail "left in systemd's folders: $leftover"
checks=$((checks + 1))
for pid in $(pgrep -x flowsieve || true) $(pgrep -x namesieve || true); do
  exe=$(readlink "/proc/$pid/exe" || true)
  [[ $exe != /usr/sbin/* ]] || fail "$exe (pid $pid) still runs"
done

echo "package: $checks checks"
echo "package: $((failures == 0 ? 1 : 0)) passed, $((failures == 0 ? 0 : 1)) failed"
((failures == 0))
