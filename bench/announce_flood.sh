#!/usr/bin/env bash
# Resident memory of a node under a flood of announces of new identities: starts the node in
# a private network namespace (only lo), floods its TCP server with bench/announce_flood while
# LISTENERS more connections listen, and prints the node's resident memory before, every 30 s
# during, and its peak, the bytes flooded in and the bytes the listeners heard, and the node's
# CPU time.
# Usage: bench/announce_flood.sh [BUILD_DIR] [RATE] [SECONDS] [LISTENERS]
# (build/release, 2000, 180, 0).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/release}"
rate="${2:-2000}"
seconds="${3:-180}"
listeners="${4:-0}"
node="$build/src/main/vesk-node"
flood="$build/bench/announce_flood"
for program in "$node" "$flood"; do
    [[ -x "$program" ]] || { echo "announce_flood.sh: $program not built" >&2; exit 2; }
done

exec unshare -rn bash -s "$node" "$flood" "$rate" "$seconds" "$listeners" <<'EOF_INNER'
set -euo pipefail
node="$1" flood="$2" rate="$3" seconds="$4" listeners="$5"
ip link set lo up
dir="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"' EXIT
cat > "$dir/config.yaml" <<'YAML'
tcp_client_interfaces: []
tcp_server_interface:
  listen_ip: 127.0.0.1
  listen_port: 4242
auto_interface:
  enabled: false
YAML
"$node" --config "$dir/config.yaml" --data-dir "$dir/data" > "$dir/node.log" 2>&1 &
pid=$!
for _ in $(seq 200); do
    grep -q "Vesk Node initialized successfully." "$dir/node.log" && break
    sleep 0.1
done
rss() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$pid/status"; }
echo "before: VmRSS $(rss VmRSS) kB"
"$flood" 127.0.0.1 4242 "$rate" "$seconds" "$listeners" > "$dir/sent" &
flooder=$!
for ((t = 30; t <= seconds; t += 30)); do
    sleep 30
    echo "after ${t} s: VmRSS $(rss VmRSS) kB"
done
wait "$flooder" || echo "the flood ended early"
read -r announces bytes_in bytes_out < "$dir/sent" || true
ticks=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
echo "sent $announces announces ($bytes_in bytes) at $rate/s to a node with $listeners listener(s): they heard $bytes_out bytes"
echo "peak VmHWM $(rss VmHWM) kB, node CPU $((ticks / $(getconf CLK_TCK))) s, log $(wc -c < "$dir/node.log") bytes"
EOF_INNER
