#!/usr/bin/env bash
# The main job: installs what is needed, builds the release build, then runs two
# overlay devices (overlay-node) in two network namespaces joined by a veth pair
# with 198.18.0.0/15 addresses. They exchange encrypted Ethernet frames (a
# broadcast, a unicast reply once the MAC was learned, a TCP SYN that the
# receiver's ACL refuses and one it admits), then the same devices exchange
# frames through a relay (fake-relay in a third namespace), then the flood mode
# measures the throughput across the pair next to plain UDP (one datagram per
# system call), and last two devices behind their own NAT routers start on a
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

ns_a="tw-demo-a-$$"
ns_b="tw-demo-b-$$"
ns_r="tw-demo-r-$$"
work="$(mktemp -d /tmp/tw-demo-XXXXXX)"
pids=()
nat_ns=()  # the NAT section's namespaces

cleanup() {
  exec 4>&- 5>&-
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

field() { sed -n "s/.*\"$2\":\([^,}]*\).*/\1/p" "$1" | tr -d '"'; }

echo "== two devices in namespaces $ns_a and $ns_b, veth 198.18.0.1 <-> 198.18.0.2"
ip netns add "$ns_a"
ip netns add "$ns_b"
ip -n "$ns_a" link set lo up
ip -n "$ns_b" link set lo up
ip -n "$ns_a" link add veth0 type veth peer name veth0 netns "$ns_b"
ip -n "$ns_a" addr add 198.18.0.1/24 dev veth0
ip -n "$ns_b" addr add 198.18.0.2/24 dev veth0
ip -n "$ns_a" link set veth0 up
ip -n "$ns_b" link set veth0 up

# Identities (created on first use) and each side's view of the other, as the
# control plane would publish it. B admits TCP to port 80 and any UDP only.
"$node" --identity "$work/a.secret" --print-id >"$work/a.id"
"$node" --identity "$work/b.secret" --print-id >"$work/b.id"
a_id="$(field "$work/a.id" id)"
b_id="$(field "$work/b.id" id)"
peer_of() {  # id file, endpoint
  echo "{\"public_key\":\"$(field "$1" public_key)\",\"encryption_key\":\"$(field "$1" encryption_key)\",\"endpoint\":\"$2\"}"
}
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
for _ in $(seq 40); do
  echo paths >&4
  if wait_for "$work/a.out" '"meta":{"Orb":1},"endpoint":"198.18.1.1:7011"' 1; then break; fi
done
check "$work/a.out" "[{\"target\":\"$b_id\",\"meta\":{\"Orb\":1},\"endpoint\":\"198.18.1.1:7011\"}]" \
  "A's path to B goes through relay group 1"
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
# The direct configurations again, for the throughput runs.
echo "{\"network\":\"0a0b0c0d\",\"peers\":[$(peer_of "$work/b.id" 198.18.0.2:41641)]}" >"$work/a.json"
echo "{\"network\":\"0a0b0c0d\",\"peers\":[$(peer_of "$work/a.id" 198.18.0.1:41641)]}" >"$work/b.json"

echo
echo "== throughput across the veth pair, 1400-byte frames"
frames=200000
flood() {  # batch size
  : >"$work/b.log"
  ip netns exec "$ns_b" "$node" --identity "$work/b.secret" --config "$work/b.json" \
    --listen 198.18.0.2:41642 --sink --expect "$frames" --idle-ms 1500 --max-seconds 60 \
    >"$work/sink.json" 2>"$work/b.log" </dev/null &
  pids+=($!)
  wait_for "$work/b.log" "overlay node ready" || { cat "$work/b.log"; exit 1; }
  # A sends to B's sink port.
  sed 's/198.18.0.2:41641/198.18.0.2:41642/' "$work/a.json" >"$work/a-flood.json"
  ip netns exec "$ns_a" "$node" --identity "$work/a.secret" --config "$work/a-flood.json" \
    --listen 198.18.0.1:41642 --flood "$frames" --flood-batch "$1" --frame-size 1400 --max-seconds 60 \
    >"$work/flood.json" 2>"$work/a.log" </dev/null
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
  printf '  overlay, %2s frame(s) per batch: %s of %s frames received, %.3f Gbit/s, %.0f frames/s\n' \
    "$1" "$(field "$work/sink.json" frames)" "$frames" "$(field "$work/sink.json" gbits)" "$(field "$work/sink.json" pps)"
}
flood 1
flood 16

ip netns exec "$ns_b" "$node" --plain-udp-sink --listen 198.18.0.2:41643 --expect "$frames" --idle-ms 1500 \
  --max-seconds 60 >"$work/plain.json" 2>"$work/p.log" </dev/null &
pids+=($!)
wait_for "$work/p.log" "overlay node ready" || { cat "$work/p.log"; exit 1; }
ip netns exec "$ns_a" "$node" --plain-udp-to 198.18.0.2:41643 --flood "$frames" --frame-size 1400 \
  >/dev/null 2>&1 </dev/null
wait "${pids[@]}" 2>/dev/null || true
pids=()
printf '  plain UDP, one datagram per sendto: %s of %s datagrams received, %.3f Gbit/s of frames, %.0f datagrams/s\n' \
  "$(field "$work/plain.json" frames)" "$frames" "$(field "$work/plain.json" gbits)" "$(field "$work/plain.json" pps)"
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
  for _ in $(seq 40); do
    echo paths >&4
    if wait_for "$work/nat-a.out" '"meta":{"Orb":1},"endpoint":"198.18.0.1:7011"' 1; then break; fi
  done
  check "$work/nat-a.out" "[{\"target\":\"$b_id\",\"meta\":{\"Orb\":1},\"endpoint\":\"198.18.0.1:7011\"}]" \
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
