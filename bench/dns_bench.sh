#!/usr/bin/env bash
# Measures the node's local DNS server against dnsmasq serving the same record (every A
# question: 127.0.0.1, TTL 60) and prints one JSON line: both query rates and their ratio.
# Both servers run side by side on loopback inside a network namespace of their own, and
# dnsperf asks them in alternating rounds, so that both see the same load on the machine.
# Usage: bench/dns_bench.sh [BUILD_DIR] (default build/release; the vesk-node target).
# Environment: ROUNDS (default 3), SECONDS_PER_ROUND (default 5).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/release}"
node="$build/src/main/vesk-node"
for tool in dnsperf dnsmasq unshare; do
    command -v "$tool" >/dev/null || { echo "dns_bench.sh: $tool not found" >&2; exit 2; }
done
if [[ ! -x "$node" ]]; then
    echo "dns_bench.sh: $node not found; build the vesk-node target of the release preset" >&2
    exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export VESK_BENCH_NODE="$node" VESK_BENCH_WORK="$work"
export ROUNDS="${ROUNDS:-3}" SECONDS_PER_ROUND="${SECONDS_PER_ROUND:-5}"

# Everything below runs in a fresh network namespace: only lo, nothing outside is reachable.
exec unshare -n bash -c '
set -euo pipefail
ip link set lo up
work="$VESK_BENCH_WORK"
cat >"$work/config.yaml" <<YAML
tcp_client_interfaces: []
tcp_server_interface:
  listen_ip: 127.0.0.1
  listen_port: 4242
auto_interface:
  enabled: false
YAML
for name in example.com mesh.vesk gateway.example.test a.b.c.d.example.org www.example.net; do
    echo "$name A"
done >"$work/queries"

NO_COLOR=1 "$VESK_BENCH_NODE" --config "$work/config.yaml" --data-dir "$work/data" \
    >"$work/node.log" 2>&1 &
node_pid=$!
dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --no-poll \
    --listen-address=127.0.0.1 --bind-interfaces --port=5354 --address=/#/127.0.0.1 \
    --local-ttl=60 --pid-file= --user=root >"$work/dnsmasq.log" 2>&1 &
dnsmasq_pid=$!
trap "kill $node_pid $dnsmasq_pid 2>/dev/null; wait 2>/dev/null" EXIT

for _ in $(seq 100); do
    grep -q "Authoritative Korvast DNS Server running on UDP" "$work/node.log" && break
    sleep 0.1
done
grep -q "Authoritative Korvast DNS Server running on UDP" "$work/node.log" ||
    { echo "dns_bench.sh: the node did not start its DNS server" >&2; cat "$work/node.log" >&2; exit 1; }

rate() {  # port -> queries per second of one bounded dnsperf run
    dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -l "$SECONDS_PER_ROUND" -T 2 -c 4 -q 200 \
        2>/dev/null | awk "/Queries per second:/ {print \$4}"
}
node_rates=""
dnsmasq_rates=""
for _ in $(seq "$ROUNDS"); do
    node_rates="$node_rates $(rate 5353)"
    dnsmasq_rates="$dnsmasq_rates $(rate 5354)"
done
/usr/bin/python3 - "$node_rates" "$dnsmasq_rates" "$SECONDS_PER_ROUND" <<PY
import json, statistics, sys
node = [float(x) for x in sys.argv[1].split()]
dnsmasq = [float(x) for x in sys.argv[2].split()]
n, d = statistics.mean(node), statistics.mean(dnsmasq)
print(json.dumps({"bench": "dns", "node_qps": round(n, 1), "dnsmasq_qps": round(d, 1),
                  "ratio": round(n / d, 3) if d else None, "rounds": len(node),
                  "seconds_per_round": int(sys.argv[3]),
                  "node_rounds": node, "dnsmasq_rounds": dnsmasq}))
PY
'
