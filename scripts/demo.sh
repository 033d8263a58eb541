#!/usr/bin/env bash
# The main job: installs what is needed, builds the release build, then runs the
# stand-in control server (scenario mode) and two tarnwick-daemon processes in
# namespaces of their own, logs them in and connects them to one network with
# tarnwick-cli only (each command is printed), and shows ping and the iperf3 TCP
# figure through the overlay next to the bare veth pair between the same
# namespaces; then the stop socket logs one daemon out and SIGTERM stops both.
# After that, the overlay engine on its own: two
# overlay devices (overlay-node) in two network namespaces joined by a veth pair
# with 198.18.0.0/15 addresses. They exchange encrypted Ethernet frames (a
# broadcast, a unicast reply once the MAC was learned, a TCP SYN that the
# receiver's ACL refuses and one it admits), then the same devices exchange
# frames through a relay (fake-relay in a third namespace); last two devices behind their own NAT routers start on a
# relay and move to a direct pair once their routers can reach each other.
# Everything it creates is removed on exit, whatever happens. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh needs root: it creates network namespaces" >&2
  exit 1
fi

bash scripts/build-release.sh
node="$PWD/build/release/testing/overlay-node"
relay="$PWD/build/release/testing/fake_relay/fake-relay"
p2p_server="$PWD/build/release/testing/fake_p2p_server/fake-p2p-server"
daemon="$PWD/build/release/desktop-bin/bin/daemon/tarnwick-daemon"
cli="$PWD/build/release/desktop-bin/bin/client/tarnwick-cli"
control_server="$PWD/build/release/testing/control_server/control-server"

ns_a="tw-demo-a-$$"
ns_b="tw-demo-b-$$"
ns_r="tw-demo-r-$$"
work="$(mktemp -d /tmp/tw-demo-XXXXXX)"
pids=()
nat_ns=()  # the NAT section's namespaces

cleanup() {
  exec 4>&- 5>&- 6>&- 7>&-
  daemon_pair_cleanup
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns delete "$ns_a" 2>/dev/null || true
  ip netns delete "$ns_b" 2>/dev/null || true
  ip netns delete "$ns_r" 2>/dev/null || true
  for ns in "${nat_ns[@]}"; do ip netns delete "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits (at most $3 seconds) until file $1 holds a line matching $2 exactly
# (-x) or containing it.
wait_for() {
  local file="$1" text="$2" limit="${3:-20}" mode="${4:-}"
  local deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    if grep -qF $mode -- "$text" "$file" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

source scripts/veth-pair.sh
source scripts/test-pki.sh
source scripts/daemon-pair.sh

iperf_gbits() {  # namespace, target address
  ip netns exec "$1" iperf3 -c "$2" -t "$iperf_seconds" -f g 2>&1 |
    awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i == "Gbits/sec") v = $(i - 1) } END { print (v == "" ? "failed" : v) }'
}

daemon_section() {
  echo "== two daemons: control server and relay in $ns_dc, daemons in $ns_da and $ns_db"
  iperf_seconds="${DEMO_IPERF_SECONDS:-5}"
  start_daemon_pair
  local ok=0 _
  for _ in $(seq 30); do
    if ip netns exec "$ns_da" ping -c 1 -W 1 198.19.77.2 >/dev/null 2>&1; then ok=1; break; fi
  done
  if [ "$ok" -ne 1 ]; then
    echo "  FAIL  no ping through the overlay"; tail -20 "$work/da.log" "$work/db.log"; exit 1
  fi
  ip netns exec "$ns_da" ping -c 5 -i 0.2 198.19.77.2 >"$work/dping.txt" 2>&1 || true
  echo "  ok    ping 198.19.77.2 (B's overlay address) from A: $(grep -o 'rtt.*' "$work/dping.txt")"
  cli a status networks
  ip netns exec "$ns_db" iperf3 -s >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
  echo "  iperf3 TCP, ${iperf_seconds} s each, Gbit/s received:"
  printf '    %-16s %12s %12s\n' "" "overlay" "bare veth"
  printf '    %-16s %12s %12s\n' "single stream" "$(iperf_gbits "$ns_da" 198.19.77.2)" "$(iperf_gbits "$ns_da" 198.18.13.2)"
  echo "  One TCP stream from A to B: \"overlay\" crosses both daemons (TAP device, encryption, UDP),"
  echo "  \"bare veth\" the same veth pair without them; both ends share this machine's cores, so the"
  echo "  figures show what the overlay costs here, not what a real network between two hosts carries."
  # The stop socket: a 12-byte request (length 8 and the marker) logs A out.
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"\0\0\0\x08tw-stop\x01"); s.close()' \
    "$work/da/run/tarnwick/tarnwick.sock"
  if wait_for "$work/da.log" "daemon stopped" 20; then
    for _ in $(seq 50); do ip -n "$ns_da" link show "$daemon_net" >/dev/null 2>&1 || break; sleep 0.1; done
    echo "  ok    stop socket: A logged out ($(ip -n "$ns_da" link show "$daemon_net" >/dev/null 2>&1 && echo device still there || echo device gone))"
  else
    echo "  FAIL  stop socket: A did not log out"; exit 1
  fi
  local s pid
  for s in b a; do
    pid="$(cat "$work/d$s.pid")"
    kill -TERM "$pid"
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then echo "  FAIL  SIGTERM: ${s^^} still runs after 10 s"; exit 1; fi
    echo "  ok    SIGTERM: ${s^^} stopped; left behind: $(daemon_leftovers "$s")"
  done
  daemon_pair_cleanup
  # The section's control server, relay and iperf3 server end here, so that
  # the later sections' waits wait only for their own programs.
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
}
daemon_section

echo "== two devices in namespaces $ns_a and $ns_b, veth 198.18.0.1 <-> 198.18.0.2"
# The pair and the identities (created on first use); then each side's view of
# the other, as the control plane would publish it. B admits TCP to port 80 and
# any UDP only.
make_veth_pair
a_id="$(field "$work/a.id" id)"
b_id="$(field "$work/b.id" id)"
echo "{\"network\":\"0a0b0c0d\",\"peers\":[$(peer_of "$work/b.id" 198.18.0.2:41641)]}" >"$work/a.json"
cat >"$work/b.json" <<EOF
{"network":"0a0b0c0d","peers":[$(peer_of "$work/a.id" 198.18.0.1:41641)],
 "acl":[{"source":"*","destination":"*","protocol":6,"destination_ports":[{"start":80,"end":80}],"action":"Allow"},
        {"source":"*","destination":"*","protocol":17,"action":"Allow"}]}
EOF
echo "device A $a_id, device B $b_id, network 0a0b0c0d"

start() {  # namespace, name, extra arguments...
  local ns="$1" name="$2"
  shift 2
  ip netns exec "$ns" "$node" --identity "$work/$name.secret" --config "$work/$name.json" "$@" \
    <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
}

echo
echo "== frames"
mkfifo "$work/a.in" "$work/b.in"
start "$ns_b" b --listen 198.18.0.2:41641 --max-seconds 60
start "$ns_a" a --listen 198.18.0.1:41641 --max-seconds 60
exec 5>"$work/b.in" 4>"$work/a.in"
wait_for "$work/b.log" "overlay node ready" || { cat "$work/b.log"; exit 1; }
wait_for "$work/a.log" "overlay node ready" || { cat "$work/a.log"; exit 1; }

check() {  # file, expected line, description
  if wait_for "$1" "$2" 10 -x; then echo "  ok    $3"; else echo "  FAIL  $3"; status=1; fi
}
# Asks A (on fd 4) for its paths until the one to B goes through relay group 1
# at the given endpoint, then checks the whole answer.
check_orb_path() {  # A's output file, relay endpoint, description
  local _
  for _ in $(seq 40); do
    echo paths >&4
    if wait_for "$1" "\"meta\":{\"Orb\":1},\"endpoint\":\"$2\"" 1; then break; fi
  done
  check "$1" "[{\"target\":\"$b_id\",\"meta\":{\"Orb\":1},\"endpoint\":\"$2\"}]" "$3"
}
status=0
arp_request="ffffffffffff02aa000000010806000108000604000102aa000000010a4d00010000000000000a4d0002"
arp_reply="02aa0000000102bb000000020806000108000604000202bb000000020a4d000202aa000000010a4d0001"
syn_23="02bb0000000202aa0000000108004500002800004000400626340a4d00010a4d00029c41001700000001000000005002faf003fc0000"
syn_80="02bb0000000202aa0000000108004500002800004000400626340a4d00010a4d00029c42005000000001000000005002faf003c20000"

echo "$arp_request" >&4
check "$work/b.out" "$a_id $arp_request" "A -> B broadcast (ARP request) arrives byte-exact"
echo "$arp_reply" >&5
check "$work/a.out" "$b_id $arp_reply" "B -> A unicast reply (B learned A's MAC) arrives byte-exact"
echo "$syn_23" >&4
echo "$syn_80" >&4
check "$work/b.out" "$a_id $syn_80" "A -> B TCP SYN to port 80 admitted by B's ACL"
if grep -qF -- "$syn_23" "$work/b.out"; then
  echo "  FAIL  A -> B TCP SYN to port 23 should have been refused"; status=1
else
  echo "  ok    A -> B TCP SYN to port 23 refused by B's ACL (sent before the admitted one)"
fi
exec 4>&- 5>&-
wait "${pids[@]}" 2>/dev/null || true
pids=()
[ "$status" -eq 0 ] || exit 1

echo
echo "== frames through a relay (namespace $ns_r, relay 11 of group 1 on 198.18.1.1 / 198.18.2.1)"
ip netns add "$ns_r"
ip -n "$ns_r" link set lo up
for side in a:1 b:2; do
  ns_var="ns_${side%%:*}"; net="${side##*:}"
  ip -n "$ns_r" link add "veth$net" type veth peer name veth1 netns "${!ns_var}"
  ip -n "$ns_r" addr add "198.18.$net.1/24" dev "veth$net"
  ip -n "${!ns_var}" addr add "198.18.$net.2/24" dev veth1
  ip -n "$ns_r" link set "veth$net" up
  ip -n "${!ns_var}" link set veth1 up
done
ip netns exec "$ns_r" "$relay" --listen 0.0.0.0:7011 --orb-id 11 --run-for 60 >"$work/relay.out" &
pids+=($!)
relayed_config() {  # peer id file, relay address as this side sees it
  local id; id="$(field "$1" id)"
  echo "{\"network\":\"0a0b0c0d\",\"peers\":[{\"public_key\":\"$(field "$1" public_key)\",\"encryption_key\":\"$(field "$1" encryption_key)\"}],
 \"relays\":{\"ping_period_ms\":2200,\"groups\":[{\"id\":1,\"orbs\":[{\"id\":11,\"endpoints\":[\"$2:7011\"]}]}],
   \"reports\":[{\"peer\":\"$id\",\"status\":[{\"id\":1,\"latency\":1,\"status\":[{\"id\":11,\"latency\":1}]}]}]}}"
}
relayed_config "$work/b.id" 198.18.1.1 >"$work/a.json"
relayed_config "$work/a.id" 198.18.2.1 >"$work/b.json"
: >"$work/a.out"; : >"$work/b.out"
start "$ns_b" b --listen 198.18.2.2:41641 --max-seconds 60
start "$ns_a" a --listen 198.18.1.2:41641 --max-seconds 60
exec 5>"$work/b.in" 4>"$work/a.in"
wait_for "$work/b.log" "overlay node ready" || { cat "$work/b.log"; exit 1; }
wait_for "$work/a.log" "overlay node ready" || { cat "$work/a.log"; exit 1; }
# The path appears once the relay answered and the status was negotiated.
check_orb_path "$work/a.out" 198.18.1.1:7011 "A's path to B goes through relay group 1"
echo "$arp_request" >&4
check "$work/b.out" "$a_id $arp_request" "A -> B broadcast through the relay arrives byte-exact"
echo "$arp_reply" >&5
check "$work/a.out" "$b_id $arp_reply" "B -> A unicast through the relay arrives byte-exact"
exec 4>&- 5>&-
wait "${pids[@]:1}" 2>/dev/null || true
kill "${pids[0]}" 2>/dev/null || true
wait 2>/dev/null || true
pids=()
[ "$status" -eq 0 ] || exit 1

# Two devices, each behind its own masquerading NAT router, a public namespace
# with a fake relay (100 ms slower each way) and the fake P2P server on
# 198.18.0.1. The public side first forwards nothing between the routers, so
# the devices talk through the relay; once it does, their agents punch through
# both NATs and the path moves to the direct pair.
nat_section() {
  local pub="tw-demo-pub-$$" k r d side
  nat_ns=("$pub" "tw-demo-ra-$$" "tw-demo-rb-$$" "tw-demo-da-$$" "tw-demo-db-$$")
  echo
  echo "== behind two NATs: first through a relay, then direct"
  for ns in "${nat_ns[@]}"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
  ip netns exec "$pub" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$pub" addr add 198.18.0.1/32 dev lo
  for k in 1 2; do
    r="${nat_ns[$k]}"; d="${nat_ns[$((k + 2))]}"
    ip -n "$pub" link add "wan$k" type veth peer name wan netns "$r"
    ip -n "$pub" addr add "198.18.$k.1/24" dev "wan$k"
    ip -n "$r" addr add "198.18.$k.2/24" dev wan
    ip -n "$r" link add lan type veth peer name lan netns "$d"
    ip -n "$r" addr add "198.18.10$k.1/24" dev lan
    ip -n "$d" addr add "198.18.10$k.2/24" dev lan
    ip -n "$pub" link set "wan$k" up; ip -n "$r" link set wan up; ip -n "$r" link set lan up; ip -n "$d" link set lan up
    ip -n "$r" route add default via "198.18.$k.1"
    ip -n "$d" route add default via "198.18.10$k.1"
    ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1
    ip netns exec "$r" nft -f - <<EOF
table ip tw_nat {
  chain post { type nat hook postrouting priority 100; oifname "wan" masquerade; }
  chain in { type filter hook input priority 0; iifname "wan" ct state new drop; }
}
EOF
  done
  ip netns exec "$pub" nft -f - <<EOF
table inet tw_block {
  chain hold { type filter hook forward priority -10; policy drop; }
}
EOF
  ip netns exec "$pub" "$relay" --listen 198.18.0.1:7011 --orb-id 11 --delay-ms 100 --run-for 90 >"$work/nat-relay.out" &
  pids+=($!)
  ip netns exec "$pub" "$p2p_server" --listen 198.18.0.1:3479 --max-seconds 90 >"$work/nat-server.out" &
  pids+=($!)
  nat_config() {  # peer id file, the peer's router address
    local id; id="$(field "$1" id)"
    echo "{\"network\":\"0a0b0c0d\",\"peers\":[{\"public_key\":\"$(field "$1" public_key)\",\"encryption_key\":\"$(field "$1" encryption_key)\",
  \"candidates\":[\"$2:41641\"]}],
 \"relays\":{\"ping_period_ms\":2200,\"groups\":[{\"id\":1,\"orbs\":[{\"id\":11,\"endpoints\":[\"198.18.0.1:7011\"]}]}],
   \"reports\":[{\"peer\":\"$id\",\"status\":[{\"id\":1,\"latency\":5,\"status\":[{\"id\":11,\"latency\":5}]}]}]}}"
  }
  nat_config "$work/b.id" 198.18.2.2 >"$work/nat-a.json"
  nat_config "$work/a.id" 198.18.1.2 >"$work/nat-b.json"
  : >"$work/nat-a.out"; : >"$work/nat-b.out"
  for side in b:4 a:3; do  # name:index of the device namespace
    ip netns exec "${nat_ns[${side##*:}]}" "$node" --identity "$work/${side%%:*}.secret" \
      --config "$work/nat-${side%%:*}.json" --listen 0.0.0.0:41641 --p2p-server 198.18.0.1:3479 --max-seconds 90 \
      <"$work/${side%%:*}.in" >"$work/nat-${side%%:*}.out" 2>"$work/nat-${side%%:*}.log" &
    pids+=($!)
  done
  exec 5>"$work/b.in" 4>"$work/a.in"
  wait_for "$work/nat-b.log" "overlay node ready" || { cat "$work/nat-b.log"; exit 1; }
  wait_for "$work/nat-a.log" "overlay node ready" || { cat "$work/nat-a.log"; exit 1; }
  check_orb_path "$work/nat-a.out" 198.18.0.1:7011 \
    "A's path to B goes through the relay while the routers cannot reach each other"
  echo "$arp_request" >&4
  check "$work/nat-b.out" "$a_id $arp_request" "A -> B broadcast through the relay arrives byte-exact"
  ip netns exec "$pub" nft delete table inet tw_block
  echo "        (the public side now forwards between the routers)"
  for _ in $(seq 60); do
    echo paths >&4
    if wait_for "$work/nat-a.out" '"meta":"Direct","endpoint":"198.18.2.2:' 1; then break; fi
  done
  if grep -qF "\"target\":\"$b_id\",\"meta\":\"Direct\",\"endpoint\":\"198.18.2.2:" "$work/nat-a.out"; then
    echo "  ok    A's path to B switched to Direct, through B's router (faster than the relay)"
  else
    echo "  FAIL  A's path to B never switched to Direct"; status=1
  fi
  echo "$arp_reply" >&5
  check "$work/nat-a.out" "$b_id $arp_reply" "B -> A unicast after the switch arrives byte-exact"
  exec 4>&- 5>&-
  wait "${pids[@]:2}" 2>/dev/null || true
  kill "${pids[0]}" "${pids[1]}" 2>/dev/null || true
  wait 2>/dev/null || true
  pids=()
  [ "$status" -eq 0 ] || exit 1
}
nat_section

echo
echo "done; namespaces and files are removed"
