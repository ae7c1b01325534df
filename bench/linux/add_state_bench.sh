#!/usr/bin/env bash
# The daemon on trelk_platform "linux" over its control port, with and without trelk_statedir side
# by side in one run (bench_registry --state off,on): add and del latency (p50, p99), the pass and
# the state file's size, at each size given. Runs in a network namespace of its own with a veth pair
# to shape on, removed at the end (also on failure); every case ends with trelk --remove.
#
#   bench/linux/add_state_bench.sh [SIZES] [ROUNDS]     (default 1000,30000 and 1; needs root)
#   TRELK_BUILD_DIR=...                                  the build root (default: build/ of this tree)
set -euo pipefail

SIZES=${1:-1000,30000}
ROUNDS=${2:-1}
[ "$(id -u)" -eq 0 ] || { echo "add_state_bench: needs root (a network namespace)" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${TRELK_BUILD_DIR:-$HERE/build}
BENCH=$BUILD/bench/bench_registry
[ -x "$BENCH" ] || BENCH=$(find "$BUILD" -name bench_registry -type f -perm -u+x | head -1)
[ -x "$BENCH" ] || { echo "add_state_bench: bench_registry missing (build the benches)" >&2; exit 2; }
NS=trelk-asb$$
trap 'ip netns del "$NS" 2>/dev/null || true' EXIT
ip netns add "$NS"
ip -n "$NS" link set lo up
ip -n "$NS" link add sh0 type veth peer name sh1
ip -n "$NS" link set sh0 up
ip -n "$NS" link set sh1 up
timeout 7200 ip netns exec "$NS" "$BENCH" --platform linux --interfaces sh0 --trelk "$BUILD/trelk" \
  --sizes "$SIZES" --aggregations 1 --state off,on --rounds "$ROUNDS"
