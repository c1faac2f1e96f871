#!/usr/bin/env bash
# Runs every fuzz target in <build dir> for <seconds> each; a crash fails the run.
set -euo pipefail
build=${1:?build dir}
seconds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for bin in "$build"/tests/fuzz/fuzz_*; do
    [ -x "$bin" ] || continue
    name=$(basename "$bin")
    corpus="$work/$name"
    mkdir -p "$corpus"
    [ -d "$here/corpus/$name" ] && cp -r "$here/corpus/$name/." "$corpus/"
    echo "fuzz: $name for ${seconds}s"
    if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="$work/" "$corpus" \
        >"$work/$name.log" 2>&1; then
        tail -n 40 "$work/$name.log"
        status=1
    fi
done
exit $status
