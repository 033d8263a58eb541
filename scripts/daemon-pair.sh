# Sourced by demo.sh and try-by-hand.sh: two tarnwick-daemon processes, each in
# its own network namespace and a private mount namespace (folders of $work
# bound over /var/lib, /var/log, /var/cache and /run, so nothing of the host's
# changes), and the stand-in control server (scenario mode) with a fake relay
# in a third namespace. Everything is driven with tarnwick-cli, whose commands
# are printed.
# Expects $work, $pids, wait_for, test-pki.sh sourced and the programs $daemon, $cli,
# $control_server, $relay; $ns_da, $ns_db, $ns_dc name the namespaces when set
# before (the demo's own names otherwise), $relay_seconds how long the relay
# runs (default 600). A caller may define
# daemon_pair_spawn (log file, command...) to start the long-lived programs its
# own way; by default they are children of this shell, listed in $pids.
#
#   dc (control server and relay on 198.18.10.1) -- 198.18.11.0/24 -- da
#   dc                                           -- 198.18.12.0/24 -- db
#   da -- 198.18.13.0/24 (the direct link) -- db
#   the network 0a0b0c0d: 198.19.77.0/24 (A gets .1, B .2, in login order)

ns_da="${ns_da:-tw-demo-pa-$$}"
ns_db="${ns_db:-tw-demo-pb-$$}"
ns_dc="${ns_dc:-tw-demo-pc-$$}"
daemon_net="0a0b0c0d"
control_url="https://198.18.10.1:7443"

if ! declare -F daemon_pair_spawn >/dev/null; then
  daemon_pair_spawn() {  # log file, command...
    local log="$1"
    shift
    "$@" >"$log" 2>&1 &
    pids+=($!)
  }
fi

daemon_pair_cleanup() {
  local side
  for side in a b; do
    [ -f "$work/d$side.pid" ] && kill "$(cat "$work/d$side.pid")" 2>/dev/null || true
  done
  ip netns delete "$ns_da" 2>/dev/null || true
  ip netns delete "$ns_db" 2>/dev/null || true
  ip netns delete "$ns_dc" 2>/dev/null || true
}

cli() {  # side (a or b), arguments...
  local side="$1" ns_var="ns_d$1"
  shift
  echo "  [$side] tarnwick-cli $*" >&2
  NO_COLOR=1 ip netns exec "${!ns_var}" "$cli" "$@"
}

# The three namespaces and their links (the picture above).
daemon_pair_namespaces() {
  local ns l
  for ns in "$ns_da" "$ns_db" "$ns_dc"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
  ip -n "$ns_dc" addr add 198.18.10.1/32 dev lo
  ip -n "$ns_dc" link add veth1 type veth peer name veth1 netns "$ns_da"
  ip -n "$ns_dc" link add veth2 type veth peer name veth1 netns "$ns_db"
  ip -n "$ns_da" link add veth2 type veth peer name veth2 netns "$ns_db"
  ip -n "$ns_dc" addr add 198.18.11.254/24 dev veth1; ip -n "$ns_da" addr add 198.18.11.1/24 dev veth1
  ip -n "$ns_dc" addr add 198.18.12.254/24 dev veth2; ip -n "$ns_db" addr add 198.18.12.1/24 dev veth1
  ip -n "$ns_da" addr add 198.18.13.1/24 dev veth2; ip -n "$ns_db" addr add 198.18.13.2/24 dev veth2
  for l in "$ns_dc veth1" "$ns_dc veth2" "$ns_da veth1" "$ns_da veth2" "$ns_db veth1" "$ns_db veth2"; do
    set -- $l; ip -n "$1" link set "$2" up
  done
  ip -n "$ns_da" route add 198.18.10.1/32 via 198.18.11.254
  ip -n "$ns_db" route add 198.18.10.1/32 via 198.18.12.254
}

# A test authority and the control server's certificate, the session token
# (in $work/token and $token), the scenario, the relay and the control server.
daemon_pair_server() {
  write_test_pki "$work" 198.18.10.1
  token="$(session_token demo)"
  echo "$token" >"$work/token"
  cat >"$work/scenario.json" <<SCENARIO
{"networks": [{"id": "$daemon_net", "name": "demo", "subnet": "198.19.77.0/24",
               "acl": [{"source": "*", "destination": "*", "protocol": 0, "action": true}]}],
 "relay_groups": [{"id": 1, "name": "demo", "relays": [{"id": 11, "endpoints": ["198.18.10.1:7011"]}]}],
 "credentials": [{"user_token": "$token", "user": "demo"}]}
SCENARIO
  daemon_pair_spawn "$work/relay.out" ip netns exec "$ns_dc" "$relay" --listen 198.18.10.1:7011 --orb-id 11 --run-for "${relay_seconds:-600}"
  daemon_pair_spawn "$work/cs.out" ip netns exec "$ns_dc" "$control_server" --listen 198.18.10.1:7443 \
    --cert "$work/server.pem" --key "$work/server.key" --scenario "$work/scenario.json"
  wait_for "$work/cs.out" "ready" 10 || { cat "$work/cs.out"; exit 1; }
}

# The daemon of side $1 (a or b), trusting the test authority; its log in
# $work/d<side>.log, its folders under $work/d<side>.
daemon_start() {
  local s="$1" ns_var="ns_d$1"
  mkdir -p "$work/d$s"/{lib,log,cache,run}
  daemon_pair_spawn "$work/d$s.log" env -u NOTIFY_SOCKET NO_COLOR=1 TARNWICK_CA_FILE="$work/ca.pem" \
    ip netns exec "${!ns_var}" unshare -m --propagation private sh -c \
    "mount --bind '$work/d$s/lib' /var/lib && mount --bind '$work/d$s/log' /var/log &&
     mount --bind '$work/d$s/cache' /var/cache && mount --bind '$work/d$s/run' /run &&
     echo \$\$ >'$work/d$s.pid' && exec \"\$0\" -c '$work/none.toml'" "$daemon"
  wait_for "$work/d$s.log" "api running" 30 || { cat "$work/d$s.log"; exit 1; }
}

start_daemon_pair() {
  local s
  daemon_pair_namespaces
  daemon_pair_server
  for s in a b; do daemon_start "$s"; done
  for s in a b; do
    # login and connect print their result only on a terminal: the status after each shows it.
    cli "$s" login --token "$token" --url "$control_url" --skip-connect
    cli "$s" status
    cli "$s" connect "$daemon_net"
    cli "$s" status networks
  done
}

daemon_leftovers() {  # side (a or b): what of the daemon's is still there, or "nothing"
  local ns_var="ns_d$1" found=""
  ip -n "${!ns_var}" link show "$daemon_net" >/dev/null 2>&1 && found+="device "
  ip -n "${!ns_var}" rule show | grep -qE "lookup 95|fwmark 0x9538" && found+="policy-rules "
  ip netns exec "${!ns_var}" nft list tables 2>/dev/null | grep -q tarnwick && found+="netfilter-table "
  [ -e "$work/d$1/run/tarnwick/tarnwick.sock" ] && found+="socket "
  echo "${found:-nothing}"
}
