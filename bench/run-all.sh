#!/usr/bin/env bash
# Runs every benchmark that the build holds: each Google Benchmark executable under
# BUILD_DIR/bench (a name ending in _bench; those in `settings` once per setting), then each
# bench/*.sh driver script with BUILD_DIR. A benchmark that is missing is skipped with a note;
# one that fails is reported, the others still run, and the status is 1 when any failed.
# Usage: bench/run-all.sh [BUILD_DIR] (default build/release, an optimised build).
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build/release}" 2>/dev/null && pwd)" || {
    echo "run-all.sh: build directory ${1:-build/release} not found; run 'make bench'" >&2
    exit 2
}

failed=()
ran=0
run() {
    local name="$1"
    shift
    echo "=== $name"
    if "$@"; then
        ran=$((ran + 1))
    else
        echo "run-all.sh: $name failed (status $?)" >&2
        failed+=("$name")
    fi
}

# Benchmarks run at several settings, one argument list per run (split on ';').
declare -A settings=(
    [path_bench]="--delay-ms 10;--delay-ms 50;--delay-ms 50 --loss 0.01"
)

shopt -s nullglob
for exe in "$build"/bench/*_bench; do
    [[ -f "$exe" && -x "$exe" ]] || continue
    name="$(basename "$exe")"
    if [[ -n "${settings[$name]:-}" ]]; then
        IFS=';' read -ra lists <<<"${settings[$name]}"
        for list in "${lists[@]}"; do
            read -ra args <<<"$list"
            run "$name ${args[*]}" "$exe" "${args[@]}"
        done
        continue
    fi
    run "$name" "$exe"
done
if [[ ! -d "$build/bench" ]]; then
    echo "run-all.sh: no benchmarks in $build (built without them?)" >&2
fi
for script in "$here"/*.sh; do
    [[ "$(basename "$script")" == run-all.sh ]] && continue
    run "$(basename "$script")" bash "$script" "$build"
done

echo "=== $ran benchmark(s) ran, ${#failed[@]} failed${failed:+: ${failed[*]}}"
[[ ${#failed[@]} -eq 0 ]]
