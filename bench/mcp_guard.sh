#!/usr/bin/env bash
# Requests per second and latency through the MCP HTTP host on loopback, bare and behind
# ApiKeyAccessGuard (fixed key, and remote verification with the key cached), with wrk.
#
#   bench/mcp_guard.sh [BUILD_DIR] [DURATION] [CONNECTIONS]
#
# BUILD_DIR must be configured with -DQUORIX_BUILD_BENCH=ON (default: build-bench, which is
# configured and built when missing). Needs wrk (Debian package wrk).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-bench}"
duration="${2:-10s}"
connections="${3:-32}"

command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
if [[ ! -x "$build/bin/mcp_guard" ]]; then
  cmake -S "$here" -B "$build" -G Ninja -DQUORIX_BUILD_BENCH=ON -DQUORIX_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target mcp_guard -j "$(nproc)" >/dev/null
fi

declare -A rps latency
pid=""
cleanup() { [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; }
trap cleanup EXIT

for mode in plain fixed remote; do
  out="$(mktemp)"
  QUORIX_LOG_LEVEL=error "$build/bin/mcp_guard" "$mode" >"$out" &
  pid=$!
  for _ in $(seq 50); do grep -q '^KEY ' "$out" && break; sleep 0.1; done
  port="$(awk '/^PORT /{print $2}' "$out")"
  key="$(awk '/^KEY /{print $2}' "$out")"
  url="http://127.0.0.1:$port/sse"
  # Warm up (and, in remote mode, fill the verification cache).
  wrk -t1 -c1 -d1s -H "Authorization: Bearer $key" "$url" >/dev/null
  result="$(wrk -t2 -c"$connections" -d"$duration" --latency \
    -H "Authorization: Bearer $key" "$url")"
  rps[$mode]="$(awk '/^Requests\/sec:/{print $2}' <<<"$result")"
  latency[$mode]="$(awk '$1=="Latency"{print $2; exit}' <<<"$result")"
  p99="$(awk '$1=="99%"{print $2}' <<<"$result")"
  printf '%-7s %12s req/s   latency avg %-9s p99 %s\n' "$mode" "${rps[$mode]}" \
    "${latency[$mode]}" "$p99"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  rm -f "$out"
done

for mode in fixed remote; do
  awk -v g="${rps[$mode]}" -v p="${rps[plain]}" -v m="$mode" \
    'BEGIN { printf "guard (%s) / plain throughput ratio: %.3f\n", m, g / p }'
done
