#!/usr/bin/env bash
# TCP through the overlay between two namespaces, next to the bare veth pair,
# with the CPU each overlay node spends per packet. Two overlay-nodes in TAP mode
# (10.77.0.1 <-> 10.77.0.2 over a veth pair with 198.18.0.0/24 addresses); iperf3
# runs a single stream and four streams through each. The packets of a run are
# the TCP segments the sending namespace put out (TcpOutSegs: one overlay
# datagram each) and the segments the receiving namespace put out (its ACKs);
# each node's CPU time (user + system from /proc/<pid>/stat) over the run is
# divided by the packets it handled in both directions. Needs root.
#
#   scripts/tap-iperf.sh [overlay-node] [seconds] [threads]
#   TAP_IPERF_PERF=record records a perf profile of each node during the single
#   stream (perf-a.data / perf-b.data in the current directory); TAP_IPERF_PERF=stat
#   counts each node's context switches and data-path system calls instead.
#   TAP_IPERF_RECORD replaces perf record's options (default -g).
#   TAP_IPERF_NODE_ARGS adds options to both overlay-nodes (e.g. --runtime-threads 2).
#   TAP_IPERF_THREADS=1 prints each node's busiest threads (share of one CPU)
#   over the single stream.
set -euo pipefail
cd "$(dirname "$0")/.."
node="${1:-$PWD/build/release/testing/overlay-node}"
seconds="${2:-5}"
threads="${3:-}"

ns_a="tw-ti-a-$$"
ns_b="tw-ti-b-$$"
work="$(mktemp -d /tmp/tw-ti-XXXXXX)"
pids=()
cleanup() {
  exec 6>&- 7>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns delete "$ns_a" 2>/dev/null || true
  ip netns delete "$ns_b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

source scripts/veth-pair.sh
make_veth_pair
echo "{\"network\":\"0a0b0c0d\",\"peers\":[$(peer_of "$work/b.id" 198.18.0.2:41644)]}" >"$work/a.json"
echo "{\"network\":\"0a0b0c0d\",\"peers\":[$(peer_of "$work/a.id" 198.18.0.1:41644)]}" >"$work/b.json"

mkfifo "$work/a.in" "$work/b.in"
declare -A node_pid
for side in b a; do
  if [ "$side" = a ]; then ns="$ns_a" ip=1; else ns="$ns_b" ip=2; fi
  env ${threads:+PROCESS_BUFF_THREADS=$threads} ip netns exec "$ns" "$node" --identity "$work/$side.secret" \
    --config "$work/$side.json" --listen "198.18.0.$ip:41644" --tap-address "10.77.0.$ip/24" --max-seconds 900 ${TAP_IPERF_NODE_ARGS:-} \
    <"$work/$side.in" >/dev/null 2>"$work/$side.log" &
  pids+=($!)
  node_pid[$side]=$!
done
exec 6>"$work/b.in" 7>"$work/a.in"
for side in a b; do
  for _ in $(seq 200); do grep -q "tap device up" "$work/$side.log" && break; sleep 0.05; done
  grep -q "tap device up" "$work/$side.log" || { cat "$work/$side.log"; exit 1; }
done
ip netns exec "$ns_a" ping -c 3 -i 0.2 -W 5 10.77.0.2 >/dev/null
# Round trips at a slow and a fast pace, through the overlay: the median, then
# ping's own summary (one slow round trip moves the average, not the median).
for interval in 0.2 0.01; do
  out="$(ip netns exec "$ns_a" ping -c 20 -i "$interval" -W 5 10.77.0.2)"
  median="$(sed -n 's/.*time=\([0-9.]*\).*/\1/p' <<<"$out" | sort -n | awk '{ v[n++] = $1 } END { if (n) print v[int(n / 2)] }')"
  echo "  ping every ${interval}s: median ${median:-none} ms, $(grep -o 'rtt.*' <<<"$out")"
done

ip netns exec "$ns_b" iperf3 -s >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

# "tid comm ticks" for each thread of a process.
thread_ticks() {
  local t s
  for t in /proc/"$1"/task/*; do
    s="$(cat "$t/stat" 2>/dev/null)" || continue
    local comm="${s#*(}"; comm="${comm%%)*}"
    s="${s##*) }"; set -- $s
    echo "${t##*/} ${comm// /_} $(( ${12} + ${13} ))"
  done
}
ticks() { local s; s="$(cat "/proc/$1/stat")"; s="${s##*) }"; set -- $s; echo $(( ${12} + ${13} )); }
outsegs() { ip netns exec "$1" awk '/^Tcp:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "OutSegs") c = i; h = 1 } else print $c }' /proc/net/snmp; }
hz="$(getconf CLK_TCK)"
stat_events="context-switches"
for call in futex recvmmsg recvmsg sendmsg sendmmsg read write readv writev epoll_wait epoll_ctl poll; do
  stat_events="$stat_events,syscalls:sys_enter_$call"
done

# One iperf3 run: prints Gbit/s, and for the overlay the CPU per packet per side.
run() {  # label, target, overlay (1/0), extra iperf3 arguments...
  local label="$1" target="$2" overlay="$3"
  shift 3
  local a0 b0 sa0 sb0 perf_pids=()
  a0="$(ticks "${node_pid[a]}")"; b0="$(ticks "${node_pid[b]}")"
  sa0="$(outsegs "$ns_a")"; sb0="$(outsegs "$ns_b")"
  if [ "$overlay" = 1 ] && [ -n "${TAP_IPERF_PERF:-}" ] && [ "$label" = "single stream" ]; then
    for side in a b; do
      if [ "$TAP_IPERF_PERF" = stat ]; then
        perf stat -e "$stat_events" -p "${node_pid[$side]}" -o "$work/stat-$side" -- sleep "$seconds" >/dev/null 2>&1 &
      else
        perf record ${TAP_IPERF_RECORD:--g} -o "perf-$side.data" -p "${node_pid[$side]}" -- sleep "$seconds" >/dev/null 2>&1 &
      fi
      perf_pids+=($!)
    done
  fi
  local per_thread=""
  if [ "$overlay" = 1 ] && [ -n "${TAP_IPERF_THREADS:-}" ] && [ "$label" = "single stream" ]; then
    per_thread=1
    for side in a b; do thread_ticks "${node_pid[$side]}" >"$work/threads0-$side"; done
  fi
  local gbits
  gbits="$(ip netns exec "$ns_a" iperf3 -c "$target" -t "$seconds" -f g "$@" 2>&1 |
    awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i == "Gbits/sec") v = $(i - 1) } END { print (v == "" ? "failed" : v) }')"
  if [ "${#perf_pids[@]}" -gt 0 ]; then
    wait "${perf_pids[@]}" 2>/dev/null || true
    if [ "$TAP_IPERF_PERF" = stat ]; then
      for side in a b; do
        echo "  node $side:"
        awk '/^ +[0-9,]+ +[a-z]/ { gsub(",", "", $1); printf "    %12d %s\n", $1, $2 }' "$work/stat-$side"
      done
    fi
  fi
  if [ -n "$per_thread" ]; then
    for side in a b; do
      thread_ticks "${node_pid[$side]}" >"$work/threads1-$side"
      echo "  node $side, busiest threads (% of one CPU):"
      awk -v hz="$hz" -v secs="$seconds" 'NR == FNR { t0[$1] = $3; next }
        { d = $3 - t0[$1]; if (d > 0) printf "    %6.1f%% %s\n", d / hz / secs * 100, $2 }' \
        "$work/threads0-$side" "$work/threads1-$side" | sort -rn | head -8
    done
  fi
  if [ "$overlay" = 1 ]; then
    local a1 b1 sa1 sb1
    a1="$(ticks "${node_pid[a]}")"; b1="$(ticks "${node_pid[b]}")"
    sa1="$(outsegs "$ns_a")"; sb1="$(outsegs "$ns_b")"
    awk -v l="$label" -v g="$gbits" -v da=$((a1 - a0)) -v db=$((b1 - b0)) -v p=$((sa1 - sa0 + sb1 - sb0)) \
        -v data=$((sa1 - sa0)) -v hz="$hz" \
      'BEGIN { printf "  overlay   %-20s %8s Gbit/s  %9d data + %8d ack packets  CPU/packet A %.2f us, B %.2f us\n",
               l, g, data, p - data, da / hz * 1e6 / p, db / hz * 1e6 / p }'
  else
    printf '  bare veth %-20s %8s Gbit/s\n' "$label" "$gbits"
  fi
}

echo "iperf3 TCP, ${seconds} s each, A -> B (node: $node)"
run "single stream" 10.77.0.2 1
run "four streams" 10.77.0.2 1 -P 4
run "single stream" 198.18.0.2 0
run "four streams" 198.18.0.2 0 -P 4
