#!/usr/bin/env bash
# Requests per second and latency through the MCP HTTP host on loopback, bare and behind
# ApiKeyAccessGuard (fixed key, and remote verification with the key cached), with wrk.
# The three servers are measured in alternating rounds (the order flips each round); each
# round prints its own ratios (guard / bare), and the last lines give the median ratio over
# the rounds. Where taskset is present and the machine has at least three CPUs, the server's
# loop gets one CPU of its own and wrk two others, so that the three servers compete with the
# load generator (and with each other's leftovers) the same way in every run.
#
#   bench/mcp_guard.sh [BUILD_DIR] [DURATION] [CONNECTIONS] [ROUNDS]
#
# BUILD_DIR must be configured with -DQUORIX_BUILD_BENCH=ON (default: build-bench, which is
# configured and built when missing). Needs wrk (Debian package wrk).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-bench}"
duration="${2:-10s}"
connections="${3:-32}"
rounds="${4:-3}"

command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
if [[ ! -x "$build/bin/mcp_guard" ]]; then
  cmake -S "$here" -B "$build" -G Ninja -DQUORIX_BUILD_BENCH=ON -DQUORIX_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target mcp_guard -j "$(nproc)" >/dev/null
fi

server_pin=()
wrk_pin=()
cpus="$(nproc)"
if command -v taskset >/dev/null && (( cpus >= 3 )); then
  server_pin=(taskset -c "$((cpus - 1))")
  wrk_pin=(taskset -c "$((cpus - 3)),$((cpus - 2))")
fi

pid=""
out=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  [[ -n "$out" ]] && rm -f "$out"
  return 0
}
trap cleanup EXIT

# Prints the requests per second of one run against a fresh server in mode $1.
measure() {
  local mode="$1" port key url result
  out="$(mktemp)"
  QUORIX_LOG_LEVEL=error "${server_pin[@]}" "$build/bin/mcp_guard" "$mode" >"$out" &
  pid=$!
  for _ in $(seq 50); do grep -q '^KEY ' "$out" && break; sleep 0.1; done
  port="$(awk '/^PORT /{print $2}' "$out")"
  key="$(awk '/^KEY /{print $2}' "$out")"
  if [[ -z "$port" ]]; then echo "mcp_guard $mode did not start" >&2; exit 1; fi
  url="http://127.0.0.1:$port/sse"
  # Warm up (and, in remote mode, fill the verification cache).
  wrk -t1 -c1 -d1s -H "Authorization: Bearer $key" "$url" >/dev/null
  result="$("${wrk_pin[@]}" wrk -t2 -c"$connections" -d"$duration" --latency \
    -H "Authorization: Bearer $key" "$url")"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  rm -f "$out"; out=""
  local rps lat p99
  rps="$(awk '/^Requests\/sec:/{print $2}' <<<"$result")"
  lat="$(awk '$1=="Latency"{print $2; exit}' <<<"$result")"
  p99="$(awk '$1=="99%"{print $2}' <<<"$result")"
  printf '%-7s %12s req/s   latency avg %-9s p99 %s\n' "$mode" "$rps" "$lat" "$p99" >&2
  echo "$rps"
}

fixed_ratios=()
remote_ratios=()
for round in $(seq "$rounds"); do
  echo "round $round" >&2
  # The order flips every round so that drift in the machine's load favours no mode.
  if (( round % 2 )); then
    plain="$(measure plain)"; fixed="$(measure fixed)"; remote="$(measure remote)"
  else
    remote="$(measure remote)"; fixed="$(measure fixed)"; plain="$(measure plain)"
  fi
  fr="$(awk -v g="$fixed" -v p="$plain" 'BEGIN { printf "%.3f", g / p }')"
  rr="$(awk -v g="$remote" -v p="$plain" 'BEGIN { printf "%.3f", g / p }')"
  echo "round $round ratios: fixed/plain $fr  remote/plain $rr"
  fixed_ratios+=("$fr")
  remote_ratios+=("$rr")
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END { print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2 }'; }
echo "guard (fixed) / plain throughput ratio, median of $rounds: $(median "${fixed_ratios[@]}")"
echo "guard (remote) / plain throughput ratio, median of $rounds: $(median "${remote_ratios[@]}")"
