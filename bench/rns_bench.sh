#!/usr/bin/env bash
# Runs a sink and a source of bench/rns_bench_peer over loopback TCP and prints one JSON line:
# link set-up time, 32-byte echo round trips, link packets per second and payload Mbit/s for
# 3,000 packets of 400 bytes, announce delivery time, idle and peak resident memory of the
# sink, and start-up time. Usage: bench/rns_bench.sh [BUILD_DIR] (default build/release).
# RNS_BENCH_PACKETS=N sends N packets instead: 3,000 take the stack a few milliseconds, so
# its sustained rate shows only with some hundred thousand. Only 127.0.0.1 is used.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/release}"
peer="$build/bench/rns_bench_peer"
if [[ ! -x "$peer" ]]; then
    echo "rns_bench.sh: $peer not found; build the rns_bench_peer target first" >&2
    exit 2
fi
python=/usr/bin/python3
[[ -x "$python" ]] || python=python3

exec "$python" - "$peer" <<'EOF'
import json, os, queue, socket, statistics, subprocess, sys, threading, time

PEER = sys.argv[1]
PACKETS, SIZE = int(os.environ.get("RNS_BENCH_PACKETS", "3000")), 400
ECHOES = 200

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def rss_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None

class Peer:
    def __init__(self, *args):
        self.spawned = time.monotonic()
        self.proc = subprocess.Popen([PEER, *args, "--child-timeout", "60"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.stash = []
        threading.Thread(target=self._read, daemon=True).start()
        self.ready = self.expect("ready", 10)
        self.ready_after_ms = (time.monotonic() - self.spawned) * 1000

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def send(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def expect(self, ev, timeout):
        for i, event in enumerate(self.stash):
            if event["ev"] == ev:
                return self.stash.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SystemExit(f"rns_bench.sh: no '{ev}' event within {timeout} s")
            try:
                event = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if event is None:
                raise SystemExit(f"rns_bench.sh: peer ended while waiting for '{ev}'")
            if event["ev"] == "error":
                raise SystemExit(f"rns_bench.sh: peer error: {event['message']}")
            if event["ev"] == ev:
                return event
            self.stash.append(event)

    def call(self, cmd, ev, timeout=30, **args):
        self.send(cmd=cmd, **args)
        return self.expect(ev, timeout)

    def quit(self):
        try:
            self.send(cmd="quit")
            self.proc.wait(timeout=5)
        except Exception:
            self.proc.kill()

port = free_port()
sink = Peer("--role", "sink", "--port", str(port))
source = None
try:
    time.sleep(0.5)
    idle_rss = rss_kb(sink.proc.pid, "VmRSS")
    source = Peer("--role", "source", "--port", str(port))
    dest = sink.ready["dest"]

    path = source.call("path", "path", dest=dest)
    link = source.call("link", "link", dest=dest)
    if not link["ok"]:
        raise SystemExit("rns_bench.sh: link did not come up")
    sink.expect("link_active", 5)

    rtt = source.call("rtt", "rtt", timeout=60, link_id=link["link_id"], n=ECHOES, size=32)
    samples = sorted(rtt["samples_ms"])

    bulk = source.call("bulk", "bulk", timeout=60 + PACKETS / 5000, link_id=link["link_id"],
                       n=PACKETS, size=SIZE)
    deadline = time.monotonic() + 10 + PACKETS / 5000
    while True:
        stats = sink.call("stats", "stats")
        if stats["rx"] >= bulk["sent"] or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    span = stats["last"] - bulk["t_first"] if stats["last"] else None
    pps = stats["rx"] / span if span else 0.0
    mbps = stats["rx_bytes"] * 8 / span / 1e6 if span else 0.0

    names = ["n1", "n2", "n3"]
    announced = source.call("announce", "announced", names=names)
    delays = []
    for item in announced["items"]:
        while True:
            seen = sink.expect("announce_seen", 10)
            if seen["dest"] == item["dest"]:
                delays.append((seen["t"] - item["t"]) * 1000)
                break
    peak_rss = rss_kb(sink.proc.pid, "VmHWM")
    source.call("close", "closed", link_id=link["link_id"])

    def pct(p):
        return samples[min(len(samples) - 1, int(p * len(samples)))] if samples else None

    print(json.dumps({
        "link_setup_ms": round(link["setup_ms"], 3),
        "link_proof_rtt_ms": round(link["ref_rtt_ms"], 3),
        "link_mtu": link["mtu"],
        "link_mdu": link["mdu"],
        "path_ms": round(path["ms"], 3),
        "echo_rtt_ms_median": round(statistics.median(samples), 4) if samples else None,
        "echo_rtt_ms_p99": round(pct(0.99), 4) if samples else None,
        "echo_lost": rtt["lost"],
        "bulk_packets": PACKETS,
        "bulk_size": SIZE,
        "bulk_raw_len": bulk["raw_len"],
        "bulk_sent": bulk["sent"],
        "bulk_failed": bulk["failed"],
        "bulk_received": stats["rx"],
        "link_packets_per_s": round(pps),
        "sender_packets_per_s": round(bulk["sent"] / (bulk["t_last"] - bulk["t_first"]))
        if bulk["sent"] > 1 else None,
        "payload_mbit_per_s": round(mbps, 1),
        "announce_delivery_ms_mean": round(statistics.mean(delays), 3),
        "announce_delivery_ms_max": round(max(delays), 3),
        "sink_idle_rss_kb": idle_rss,
        "sink_peak_rss_kb": peak_rss,
        "startup_ms": round(sink.ready_after_ms, 2),
        "startup_in_process_ms": round(sink.ready["startup_ms"], 2),
    }))
finally:
    if source:
        source.quit()
    sink.quit()
EOF
