#!/usr/bin/env bash
# Trying the daemon and the CLI by hand: starts the stand-in control server
# (scenario mode) and a fake relay in a network namespace of their own and two
# tarnwick-daemon processes in two others, each daemon in a private mount
# namespace with its own /var/lib, /var/log, /var/cache and /run (folders of
# the state folder), so nothing of the host's changes and a Tarnwick installed
# on the host is left alone. Nothing is logged in: that is for the user, with
# the commands this prints. All traffic stays in the namespaces
# (198.18.0.0/15). Needs root and the programs of a build.
#
#   bash scripts/try-by-hand.sh [start]   sets up and starts (a set-up of the same name is removed first)
#   bash scripts/try-by-hand.sh stop      stops what it started and removes the namespaces and the state folder
#   bash scripts/try-by-hand.sh check     start, the steps the README shows, stop (CTest runs this)
#
#   TARNWICK_BUILD  the build folder with the programs (default build/release)
#   TARNWICK_TRY    the set-up's name (default tw-try; a check's: tw-check-<pid>): namespaces <name>-s (server and relay),
#                   <name>-a and <name>-b (the daemons), state folder /tmp/<name>
#
#   s: control server (198.18.10.1:7443) and relay (198.18.10.1:7011); 198.18.99.1 stands for the
#      internet, reached from B (default route via s) but not from A
#   s -- 198.18.11.0/24 -- a      s -- 198.18.12.0/24 -- b      a -- 198.18.13.0/24 -- b
#   the network 0a0b0c0d: 198.19.77.0/24 (the first daemon logged in gets .1, the second .2)
set -euo pipefail
cd "$(dirname "$0")/.."

action="${1:-start}"
# A check gets a name of its own, so that it never meets a set-up of the user's
# or of another checkout's run.
default_name=tw-try
[ "$action" = check ] && default_name="tw-check-$$"
name="${TARNWICK_TRY:-$default_name}"
if [[ ! "$name" =~ ^[a-z0-9-]{1,20}$ ]]; then
  echo "TARNWICK_TRY: 1 to 20 of a-z, 0-9 and -, not $name" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "try-by-hand.sh needs root: it creates network and mount namespaces" >&2
  exit 77
fi

build="$(realpath -m "${TARNWICK_BUILD:-build/release}")"
daemon="$build/desktop-bin/bin/daemon/tarnwick-daemon"
cli="$build/desktop-bin/bin/client/tarnwick-cli"
control_server="$build/testing/control_server/control-server"
relay="$build/testing/fake_relay/fake-relay"
work="/tmp/$name"
ns_dc="$name-s"
ns_da="$name-a"
ns_db="$name-b"
pids=()
relay_seconds=3600  # the longest the fake relay runs

# Waits (at most $3 seconds) until file $1 holds a line containing $2.
wait_for() {
  local file="$1" text="$2" limit="${3:-20}"
  local deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    if grep -qF -- "$text" "$file" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# The long-lived programs outlive this script: each in a session of its own,
# its pid in $work/pids (for stop).
daemon_pair_spawn() {  # log file, command...
  local log="$1"
  shift
  setsid "$@" </dev/null >"$log" 2>&1 &
  echo "$!" >>"$work/pids"
}

source scripts/test-pki.sh
source scripts/daemon-pair.sh

# Whether pid $1 is still one of the programs this set-up started (a pid
# may have been reused since).
ours() {
  local cmd
  cmd="$(tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline")" || return 1
  [[ "$cmd" == *"$work/"* || "$cmd" == *"$control_server "* || "$cmd" == *"$relay "* || "$cmd" == *"$daemon "* ]]
}

# Stops the daemons first (SIGTERM: each takes back what it set up), then the
# server and the relay; removes the namespaces and the state folder.
stop_daemons() {
  local pid side _
  for side in a b; do
    pid="$(cat "$work/d$side.pid" 2>/dev/null)" || continue
    ours "$pid" || continue
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
}

stop() {
  local pid
  stop_daemons
  if [ -f "$work/pids" ]; then
    while read -r pid; do
      if ours "$pid"; then kill -TERM "$pid" 2>/dev/null || true; fi
    done <"$work/pids"
  fi
  for ns in "$ns_da" "$ns_db" "$ns_dc"; do ip netns delete "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}

start() {
  for program in "$daemon" "$cli" "$control_server" "$relay"; do
    if [ ! -x "$program" ]; then
      echo "missing $program: build first (bash scripts/build-release.sh)" >&2
      exit 1
    fi
  done
  stop
  mkdir -m 0700 "$work"
  daemon_pair_namespaces
  # The internet beyond an exit node: B reaches it, A only through B.
  ip -n "$ns_dc" addr add 198.18.99.1/32 dev lo
  ip -n "$ns_db" route add default via 198.18.12.254
  daemon_pair_server
  daemon_start a
  daemon_start b
}

report() {
  cat <<EOF
Started (all in network namespaces; nothing of the host's changed):
  $ns_dc: stand-in control server, scenario mode:
        $control_server --listen 198.18.10.1:7443 \\
          --cert $work/server.pem --key $work/server.key --scenario $work/scenario.json
      fake relay: $relay --listen 198.18.10.1:7011 --orb-id 11 --run-for $relay_seconds
      198.18.99.1: stands for the internet (B reaches it, A only through an exit node)
  $ns_da, $ns_db: tarnwick-daemon (pids $(cat "$work/da.pid") and $(cat "$work/db.pid")), each in a private
      mount namespace with $work/d<a|b>/{lib,log,cache,run} over /var/lib, /var/log, /var/cache
      and /run, trusting the test CA through TARNWICK_CA_FILE=$work/ca.pem
  The network 0a0b0c0d (198.19.77.0/24); the server accepts the session token in $work/token.
  Logs: $work/cs.out, $work/da.log, $work/db.log (the daemons' own files under $work/d<a|b>/log/tarnwick).

Log in and connect both (A first: it gets 198.19.77.1), then ping across:
  cli=$cli
  ip netns exec $ns_da \$cli login --token \$(cat $work/token) --url $control_url --skip-connect
  ip netns exec $ns_db \$cli login --token \$(cat $work/token) --url $control_url --skip-connect
  ip netns exec $ns_da \$cli connect 0a0b0c0d
  ip netns exec $ns_db \$cli connect 0a0b0c0d
  ip netns exec $ns_da ping -c 3 198.19.77.2

B as A's exit node (198.18.99.1 answers A only through B):
  ip netns exec $ns_db \$cli set capabilities --exit-node true
  b=\$(ip netns exec $ns_db \$cli status | awk '/^Running/ {print \$2}')
  ip netns exec $ns_da \$cli set use-exit-node 0a0b0c0d \$b
  ip netns exec $ns_da ping -c 3 198.18.99.1
  ip netns exec $ns_da \$cli set use-exit-node

Stop and clean up:
  bash scripts/try-by-hand.sh stop
EOF
}

# What the README's "Trying it by hand" does, checked (CI).
check() {
  local b_id _
  trap stop EXIT
  trap 'exit 130' INT TERM
  start
  try() {  # command... : tried for up to 20 s, each try bounded
    local _
    for _ in $(seq 40); do timeout 10 "$@" >/dev/null 2>&1 && return 0; sleep 0.5; done
    echo "check: failed: $*" >&2; "$@" || true; return 1
  }
  for side in a b; do
    local ns_var="ns_d$side"
    timeout 60 ip netns exec "${!ns_var}" "$cli" login --token "$(cat "$work/token")" --url "$control_url" --skip-connect
  done
  for side in a b; do
    local ns_var="ns_d$side"
    timeout 60 ip netns exec "${!ns_var}" "$cli" connect 0a0b0c0d
  done
  try ip netns exec "$ns_da" ping -c 1 -W 1 198.19.77.2
  echo "check: ping across"
  timeout 60 ip netns exec "$ns_db" "$cli" set capabilities --exit-node true
  b_id="$(ip netns exec "$ns_db" "$cli" status | awk '/^Running/ {print $2}')"
  if ip netns exec "$ns_da" ping -c 1 -W 1 198.18.99.1 >/dev/null 2>&1; then
    echo "check: A reaches 198.18.99.1 without an exit node" >&2; return 1
  fi
  try ip netns exec "$ns_da" "$cli" set use-exit-node 0a0b0c0d "$b_id"
  try ip netns exec "$ns_da" ping -c 1 -W 1 198.18.99.1
  echo "check: A reaches 198.18.99.1 through B"
  timeout 60 ip netns exec "$ns_da" "$cli" set use-exit-node
  if ip netns exec "$ns_da" ping -c 1 -W 1 198.18.99.1 >/dev/null 2>&1; then
    echo "check: A still reaches 198.18.99.1 after the exit node's use ended" >&2; return 1
  fi
  stop_daemons
  for side in a b; do
    if grep -q "Sanitizer" "$work/d$side.log" || ! grep -qE "INFO .*: stopped$" "$work/d$side.log"; then
      echo "check: daemon ${side^^} did not stop cleanly:" >&2; tail -40 "$work/d$side.log" >&2; return 1
    fi
    if [ "$(daemon_leftovers "$side")" != nothing ]; then
      echo "check: daemon ${side^^} left behind: $(daemon_leftovers "$side")" >&2; return 1
    fi
  done
  trap - EXIT
  stop
  for ns in "$ns_da" "$ns_db" "$ns_dc"; do
    if ip netns list | awk '{print $1}' | grep -qxF "$ns"; then echo "check: $ns left behind" >&2; return 1; fi
  done
  if [ -e "$work" ]; then echo "check: $work left behind" >&2; return 1; fi
  echo "check: stopped (SIGTERM), nothing left"
}

case "$action" in
  start) start; report ;;
  stop) stop; echo "stopped; namespaces $ns_da, $ns_db, $ns_dc and $work removed" ;;
  check) check ;;
  *) echo "usage: $0 [start|stop|check]" >&2; exit 2 ;;
esac
