# Sourced by the scripts that run the stand-in control server over TLS.

# A test authority and a server certificate for IP address $2, written into
# directory $1 as ca.pem (the daemons' TARNWICK_CA_FILE), server.pem and
# server.key. Made anew on each run; nothing is kept.
write_test_pki() {
  local dir="$1" ip="$2"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=tarnwick-test-ca \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=tarnwick-test \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:%s\n' "$ip" >"$dir/san.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 1 -extfile "$dir/san.ext" -out "$dir/server.pem" 2>/dev/null
}

# A session token for tenant user 42 with session id $1 (the control server
# knows it from its scenario file).
session_token() {
  local claims="{\"session_id\":\"$1\",\"sub\":\"$1\",\"tenant_id\":1,\"tenant_user_id\":42}"
  printf '%s.%s.sig' "$(printf '{"alg":"none"}' | base64 -w0 | tr '+/' '-_' | tr -d '=')" \
    "$(printf '%s' "$claims" | base64 -w0 | tr '+/' '-_' | tr -d '=')"
}
