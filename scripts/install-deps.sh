#!/usr/bin/env bash
# Installs the Debian packages the node builds, runs and tests with.
# Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
    libboost1.81-dev libboost-url1.81-dev
    libcli11-dev libyaml-dev nlohmann-json3-dev libsqlite3-dev libssl-dev
    libsodium-dev libxxhash-dev libfmt-dev libexpected-dev libdbus-1-dev libldns-dev
    wabt
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    socat dnsutils python3-dbusmock iproute2 iptables conntrack curl
    libc-ares-dev dnsperf dnsmasq-base chromium
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
