#!/usr/bin/env bash
# Throughput and CPU per packet of the overlay's data path across a veth pair
# between two namespaces: overlay-node floods 1400-byte frames from A to B's
# sink, and each side's CPU time (user + system, from /proc/<pid>/stat sampled
# until the process ends) is divided by the frames. Needs root.
#
#   scripts/flood-cpu.sh [overlay-node] [frames] [batch] [offload...]
#   offload: on, off, send, receive (overlay-node --udp-offload); default "on off"
set -euo pipefail
cd "$(dirname "$0")/.."
node="${1:-$PWD/build/rel/testing/overlay-node}"
frames="${2:-300000}"
batch="${3:-1}"
shift $(( $# < 3 ? $# : 3 ))
modes=("$@")
[ "${#modes[@]}" -gt 0 ] || modes=(on off)

ns_a="tw-fc-a-$$"
ns_b="tw-fc-b-$$"
work="$(mktemp -d /tmp/tw-fc-XXXXXX)"
cleanup() {
  ip netns delete "$ns_a" 2>/dev/null || true
  ip netns delete "$ns_b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source scripts/veth-pair.sh
make_veth_pair
echo "{\"network\":\"0a0b0c0d\",\"peers\":[$(peer_of "$work/b.id" 198.18.0.2:41642)]}" >"$work/a.json"
echo "{\"network\":\"0a0b0c0d\",\"peers\":[$(peer_of "$work/a.id" 198.18.0.1:41642)],\"acl\":[{\"source\":\"*\",\"destination\":\"*\",\"protocol\":17,\"action\":\"Allow\"}]}" >"$work/b.json"

# Samples a process's CPU ticks (utime + stime) until it ends; prints the last.
cpu_ticks() {
  local pid="$1" last=0 stat
  while stat="$(cat "/proc/$pid/stat" 2>/dev/null)"; do
    stat="${stat##*) }"
    set -- $stat
    last=$(( ${12} + ${13} ))
    sleep 0.02
  done
  echo "$last"
}

hz="$(getconf CLK_TCK)"
for mode in "${modes[@]}"; do
  ip netns exec "$ns_b" "$node" --identity "$work/b.secret" --config "$work/b.json" --udp-offload "$mode" \
    --listen 198.18.0.2:41642 --sink --expect "$frames" --idle-ms 1500 --max-seconds 60 \
    >"$work/sink.json" 2>"$work/b.log" </dev/null &
  sink=$!
  cpu_ticks "$sink" >"$work/sink.cpu" &
  for _ in $(seq 200); do grep -q "overlay node ready" "$work/b.log" && break; sleep 0.05; done
  ip netns exec "$ns_a" "$node" --identity "$work/a.secret" --config "$work/a.json" --udp-offload "$mode" \
    --listen 198.18.0.1:41642 --flood "$frames" --flood-batch "$batch" --frame-size 1400 --max-seconds 60 \
    >"$work/flood.json" 2>"$work/a.log" </dev/null &
  flood=$!
  cpu_ticks "$flood" >"$work/flood.cpu" &
  wait "$flood" "$sink" 2>/dev/null || true
  wait
  got="$(field "$work/sink.json" frames)"
  # The receiving namespace's UDP counters (RcvbufErrors: dropped at the socket).
  ip netns exec "$ns_b" awk '/^Udp:/ { if (!h) { split($0, n); h = 1 } else { split($0, v); for (i = 2; i <= NF; i++) c = c sprintf("%s=%s ", n[i], v[i]); print "  udp (B): " c; c = "" ; h = 0 } }' /proc/net/snmp
  awk -v mode="$mode" -v batch="$batch" -v sent="$frames" -v got="$got" -v gbits="$(field "$work/sink.json" gbits)" \
      -v pps="$(field "$work/sink.json" pps)" -v fc="$(cat "$work/flood.cpu")" -v sc="$(cat "$work/sink.cpu")" -v hz="$hz" \
    'BEGIN { printf "offload %-7s batch %2d: %d of %d frames, %.3f Gbit/s, %.0f frames/s, CPU/frame sender %.2f us, receiver %.2f us\n",
             mode, batch, got, sent, gbits, pps, fc / hz * 1e6 / sent, (got > 0 ? sc / hz * 1e6 / got : 0) }'
done
