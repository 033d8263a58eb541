# Sourced by the measurement scripts: two namespaces $ns_a and $ns_b joined by a
# veth pair (198.18.0.1 <-> 198.18.0.2), and an identity for each side made by
# overlay-node ($node) in $work (a.id/a.secret, b.id/b.secret). field reads a key
# of a flat JSON file; peer_of gives a peer entry of a node configuration.

field() { sed -n "s/.*\"$2\":\([^,}]*\).*/\1/p" "$1" | tr -d '"'; }
peer_of() {  # id file, endpoint
  echo "{\"public_key\":\"$(field "$1" public_key)\",\"encryption_key\":\"$(field "$1" encryption_key)\",\"endpoint\":\"$2\"}"
}

make_veth_pair() {
  ip netns add "$ns_a"; ip netns add "$ns_b"
  ip -n "$ns_a" link set lo up; ip -n "$ns_b" link set lo up
  ip -n "$ns_a" link add veth0 type veth peer name veth0 netns "$ns_b"
  ip -n "$ns_a" addr add 198.18.0.1/24 dev veth0
  ip -n "$ns_b" addr add 198.18.0.2/24 dev veth0
  ip -n "$ns_a" link set veth0 up; ip -n "$ns_b" link set veth0 up
  "$node" --identity "$work/a.secret" --print-id >"$work/a.id"
  "$node" --identity "$work/b.secret" --print-id >"$work/b.id"
}
