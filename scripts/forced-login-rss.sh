#!/usr/bin/env bash
# Forced logins over a connected network: one tarnwick-daemon in a network and
# mount namespace of its own, the stand-in control server (scenario mode) and a
# fake relay in a second namespace, and a second daemon as the network's peer.
# The first daemon is logged in again with `login --force` and reconnected,
# CYCLES times (60 by default), and its resident memory, threads and
# descriptors are printed every STEP cycles (10), again SETTLE s (30) after the
# last cycle; then one more forced login, and 2 s later SIGTERM: the time it
# takes to stop the daemon and whether the runtime found tasks that did not end
# after abort. With SILENT_DNS=1 the first daemon's system resolver asks a name
# server on its namespace's loopback that never answers (a resolv.conf bound
# over /etc/resolv.conf in its mount namespace), as the P2P server lookups of
# each login then hang.
#
#   scripts/forced-login-rss.sh [BUILD_DIR]     (default build/release)
#
# BUILD_DIR holds tarnwick-daemon, tarnwick-cli, control-server and fake-relay
# (scripts/build-release.sh builds them into build/release). Addresses are of
# 198.18.0.0/15 only, and everything it makes is removed on exit. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-pki.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "forced-login-rss.sh needs root: it creates network namespaces" >&2
  exit 1
fi

build="${1:-build/release}"
build="$(cd "$build" && pwd)"
daemon="$build/desktop-bin/bin/daemon/tarnwick-daemon"
cli="$build/desktop-bin/bin/client/tarnwick-cli"
control_server="$build/testing/control_server/control-server"
relay="$build/testing/fake_relay/fake-relay"
for program in "$daemon" "$cli" "$control_server"; do
  [ -x "$program" ] || { echo "missing $program" >&2; exit 1; }
done
cycles="${CYCLES:-60}"
step="${STEP:-10}"
settle="${SETTLE:-30}"

work="$(mktemp -d /tmp/tw-rss-XXXXXX)"
ns_c="tw-rss-c-$$"  # control server and relay: 198.18.40.1
ns_a="tw-rss-a-$$"  # the daemon whose logins are forced: 198.18.41.1
ns_b="tw-rss-b-$$"  # its peer: 198.18.42.1
net="0a0b0c0d"
pids=()

cleanup() {
  local s
  for s in a b; do
    [ -f "$work/d$s.pid" ] && kill -KILL "$(cat "$work/d$s.pid")" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns delete "$ns_a" 2>/dev/null || true
  ip netns delete "$ns_b" 2>/dev/null || true
  ip netns delete "$ns_c" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {  # file, text, seconds
  local deadline=$((SECONDS + ${3:-20}))
  while ((SECONDS < deadline)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

cli() {  # side, arguments...
  local ns_var="ns_$1"
  shift
  NO_COLOR=1 timeout 300 ip netns exec "${!ns_var}" "$cli" "$@" >>"$work/cli.log" 2>&1
}

# "rss_kb threads fds" of the daemon on side $1.
usage() {
  local pid
  pid="$(cat "$work/d$1.pid")"
  printf '%s %s %s' "$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")" \
    "$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")" "$(ls "/proc/$pid/fd" | wc -l)"
}
report() {  # label
  local rss threads fds
  read -r rss threads fds <<<"$(usage a)"
  printf '  %-22s RSS %7.1f MB  threads %3s  fds %3s\n' "$1" "$(echo "$rss / 1024" | bc -l)" "$threads" "$fds"
}

for ns in "$ns_c" "$ns_a" "$ns_b"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
ip -n "$ns_c" addr add 198.18.40.1/32 dev lo
ip -n "$ns_c" link add veth-a type veth peer name veth0 netns "$ns_a"
ip -n "$ns_c" link add veth-b type veth peer name veth0 netns "$ns_b"
ip -n "$ns_c" addr add 198.18.41.254/24 dev veth-a
ip -n "$ns_a" addr add 198.18.41.1/24 dev veth0
ip -n "$ns_c" addr add 198.18.42.254/24 dev veth-b
ip -n "$ns_b" addr add 198.18.42.1/24 dev veth0
for l in "$ns_c veth-a" "$ns_c veth-b" "$ns_a veth0" "$ns_b veth0"; do
  set -- $l
  ip -n "$1" link set "$2" up
done
ip -n "$ns_a" route add 198.18.40.1/32 via 198.18.41.254
ip -n "$ns_b" route add 198.18.40.1/32 via 198.18.42.254

write_test_pki "$work" 198.18.40.1

token="$(session_token rss)"
relays='[]'
if [ -x "$relay" ]; then
  relays='[{"id": 1, "name": "rss", "relays": [{"id": 11, "endpoints": ["198.18.40.1:7011"]}]}]'
  ip netns exec "$ns_c" "$relay" --listen 198.18.40.1:7011 --orb-id 11 --run-for 3600 >"$work/relay.out" 2>&1 &
  pids+=($!)
fi
cat >"$work/scenario.json" <<EOF
{"networks": [{"id": "$net", "name": "rss", "subnet": "198.19.88.0/24",
               "acl": [{"source": "*", "destination": "*", "protocol": 0, "action": true}]}],
 "relay_groups": $relays,
 "credentials": [{"user_token": "$token", "user": "rss"}]}
EOF
ip netns exec "$ns_c" "$control_server" --listen 198.18.40.1:7443 --cert "$work/server.pem" \
  --key "$work/server.key" --scenario "$work/scenario.json" >"$work/cs.out" 2>&1 &
pids+=($!)
wait_for "$work/cs.out" "ready" 10 || { cat "$work/cs.out"; exit 1; }

resolv=""
if [ "${SILENT_DNS:-0}" = 1 ]; then
  printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
  resolv="mount --bind '$work/resolv.conf' /etc/resolv.conf &&"
  # Takes the queries and answers none.
  ip netns exec "$ns_a" python3 -c 'import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 53)); time.sleep(3600)' &
  pids+=($!)
fi
for s in a b; do
  ns_var="ns_$s"
  mkdir -p "$work/d$s"/{lib,log,cache,run}
  own_resolv=""
  [ "$s" = a ] && own_resolv="$resolv"
  env -u NOTIFY_SOCKET NO_COLOR=1 TARNWICK_CA_FILE="$work/ca.pem" \
    ip netns exec "${!ns_var}" unshare -m --propagation private sh -c \
    "mount --bind '$work/d$s/lib' /var/lib && mount --bind '$work/d$s/log' /var/log &&
     mount --bind '$work/d$s/cache' /var/cache && mount --bind '$work/d$s/run' /run && $own_resolv
     echo \$\$ >'$work/d$s.pid' && exec \"\$0\" -c '$work/none.toml'" "$daemon" >"$work/d$s.log" 2>&1 &
  pids+=($!)
  wait_for "$work/d$s.log" "api running" 30 || { cat "$work/d$s.log"; exit 1; }
done
url="https://198.18.40.1:7443"
cli b login --token "$token" --url "$url" --skip-connect
cli b connect "$net"
cli a login --token "$token" --url "$url" --skip-connect
cli a connect "$net"

echo "== $cycles forced logins of a connected daemon, each followed by a connect ($(basename "$(dirname "$build")")/$(basename "$build"))"
report "before"
started=$SECONDS
for i in $(seq "$cycles"); do
  cli a login --force --token "$token" --url "$url" --skip-connect || { echo "login $i failed"; tail -5 "$work/cli.log"; exit 1; }
  cli a connect "$net" || { echo "connect $i failed"; tail -5 "$work/cli.log"; exit 1; }
  if ((i % step == 0)); then report "after $i"; fi
done
echo "  ($((SECONDS - started)) s for the cycles)"
sleep "$settle"
report "$settle s later"

cli a login --force --token "$token" --url "$url" --skip-connect
sleep 2
pid="$(cat "$work/da.pid")"
t0="$(date +%s.%N)"
kill -TERM "$pid"
for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
t1="$(date +%s.%N)"
if kill -0 "$pid" 2>/dev/null; then
  echo "  SIGTERM: still running after 30 s"
else
  printf '  SIGTERM 2 s after a forced login: stopped in %.1f s\n' "$(echo "$t1 - $t0" | bc -l)"
fi
if grep -q "did not end after abort" "$work/da.log"; then
  echo "  runtime: $(grep -m1 "did not end after abort" "$work/da.log")"
else
  echo "  runtime: every task ended after abort"
fi
rm -f "$work/da.pid"
