#!/usr/bin/env bash
# Requests per second and latency through the MCP HTTP host on loopback, bare and behind
# ApiKeyAccessGuard (fixed key, and remote verification with the key cached), with wrk.
# The three servers are measured in alternating rounds (each round takes the next of the six
# orders, so every server runs first, second and last equally often over six rounds); each
# round prints its own ratios (guard / bare), and the last lines give the median ratio over
# the rounds and the ratio of each server's median requests per second (which a single run
# disturbed by another program moves less). Beside requests per second, each run reports requests per second of the
# server's own CPU time (user + system, from /proc): the server is loaded to one full CPU, so
# this is its capacity with what other programs take from it left out, a steadier figure
# on a shared machine. Where taskset is present and the machine has at least three CPUs, the server's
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
rounds="${4:-6}"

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

ticks="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Prints the requests per second and the requests per CPU second of one run against a
# fresh server in mode $1.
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
  local before after
  before="$(cpu_ticks "$pid")"
  result="$("${wrk_pin[@]}" wrk -t2 -c"$connections" -d"$duration" --latency \
    -H "Authorization: Bearer $key" "$url")"
  after="$(cpu_ticks "$pid")"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  rm -f "$out"; out=""
  local rps lat p99 requests rpc
  rps="$(awk '/^Requests\/sec:/{print $2}' <<<"$result")"
  requests="$(awk '/ requests in /{print $1}' <<<"$result")"
  rpc="$(awk -v n="$requests" -v t="$((after - before))" -v hz="$ticks" \
    'BEGIN { printf "%.0f", (t > 0) ? n * hz / t : 0 }')"
  lat="$(awk '$1=="Latency"{print $2; exit}' <<<"$result")"
  p99="$(awk '$1=="99%"{print $2}' <<<"$result")"
  printf '%-7s %12s req/s %9s req/CPU-s   latency avg %-9s p99 %s\n' \
    "$mode" "$rps" "$rpc" "$lat" "$p99" >&2
  echo "$rps $rpc"
}

ratio() { awk -v g="$1" -v p="$2" 'BEGIN { printf "%.3f", g / p }'; }

fixed_ratios=()
remote_ratios=()
fixed_cpu_ratios=()
remote_cpu_ratios=()
plain_all=()
fixed_all=()
remote_all=()
# The order changes every round so that neither drift in the machine's load nor what the
# previous server left behind favours a mode.
orders=("plain fixed remote" "remote fixed plain" "fixed remote plain" "plain remote fixed"
        "remote plain fixed" "fixed plain remote")
for round in $(seq "$rounds"); do
  echo "round $round" >&2
  for mode in ${orders[$(((round - 1) % 6))]}; do
    case "$mode" in
      plain) plain="$(measure plain)" ;;
      fixed) fixed="$(measure fixed)" ;;
      remote) remote="$(measure remote)" ;;
    esac
  done
  read -r plain_rps plain_rpc <<<"$plain"
  read -r fixed_rps fixed_rpc <<<"$fixed"
  read -r remote_rps remote_rpc <<<"$remote"
  fr="$(ratio "$fixed_rps" "$plain_rps")"
  rr="$(ratio "$remote_rps" "$plain_rps")"
  fcr="$(ratio "$fixed_rpc" "$plain_rpc")"
  rcr="$(ratio "$remote_rpc" "$plain_rpc")"
  echo "round $round ratios: fixed/plain $fr  remote/plain $rr  (per CPU second: $fcr  $rcr)"
  fixed_ratios+=("$fr")
  remote_ratios+=("$rr")
  fixed_cpu_ratios+=("$fcr")
  remote_cpu_ratios+=("$rcr")
  plain_all+=("$plain_rps")
  fixed_all+=("$fixed_rps")
  remote_all+=("$remote_rps")
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END { print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2 }'; }
echo "guard (fixed) / plain throughput ratio, median of $rounds: $(median "${fixed_ratios[@]}")"
echo "guard (remote) / plain throughput ratio, median of $rounds: $(median "${remote_ratios[@]}")"
plain_median="$(median "${plain_all[@]}")"
echo "guard (fixed) / plain median requests per second: $(ratio "$(median "${fixed_all[@]}")" "$plain_median")"
echo "guard (remote) / plain median requests per second: $(ratio "$(median "${remote_all[@]}")" "$plain_median")"
echo "guard (fixed) / plain requests per CPU second, median of $rounds: $(median "${fixed_cpu_ratios[@]}")"
echo "guard (remote) / plain requests per CPU second, median of $rounds: $(median "${remote_cpu_ratios[@]}")"
