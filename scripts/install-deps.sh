#!/usr/bin/env bash
# Installs every Debian package Tarnwick needs to build, test and benchmark.
# Idempotent: packages already present are left alone; the package index is
# refreshed once per run only when something is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ccache mold
  clang libclang-rt-14-dev
  libssl-dev openssl
  libboost1.81-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libc-ares-dev libnghttp2-dev
  libsystemd-dev libarchive-dev libtbb-dev ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # what the programs run (nft, iptables, sysctl) and the tests and the demo use: namespaces,
  # ping and iperf3 through the overlay, curl against the local API, python3 for the demo's
  # stop-socket client, the shells that check the completion scripts
  iproute2 nftables iptables procps iperf3 iputils-ping curl python3
  tmux zsh fish elvish
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
