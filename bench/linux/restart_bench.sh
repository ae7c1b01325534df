#!/usr/bin/env bash
# What a restart costs end to end on trelk_platform "linux", with and without trelk_statedir, in a
# lab of its own (scripts/lab under a private prefix, removed at the end, also on failure):
#
#   A  with state: N own-pipe clients added over the control port, the daemon stopped (SIGTERM,
#      which leaves its rules and pipes in the kernel) and started again. Timed from the exec of
#      the second start until the port answers ping and "sh curclients" says N (the daemon
#      restores its table and adopts what the kernel kept before it serves).
#   B  the reference, without state: a start on a cleared kernel (what a stop without state
#      leaves) and the N clients added again over the port. Timed from the exec until the last
#      add was answered.
#
# Prints A, B, B/A and the state file's size per client. No traffic is sent: the clients'
# addresses (10.64.0.0/10 and up) only have to be distinct. Every process is bounded by a
# time-out; trelk --remove and the lab's removal run at the end whatever happened.
#
#   bench/linux/restart_bench.sh [N]      (default 30000; needs root and a built tree)
#   TRELK_BUILD_DIR=...                    the build root (default: build/ of this tree)
set -euo pipefail

N=${1:-30000}
[[ $N =~ ^[0-9]+$ ]] && [ "$N" -gt 0 ] || { echo "usage: $0 [N]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "restart_bench: needs root (network namespaces)" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${TRELK_BUILD_DIR:-$HERE/build}
TRELK=$BUILD/trelk
CTL=$BUILD/trelkctl
for b in "$TRELK" "$CTL"; do [ -x "$b" ] || { echo "restart_bench: $b missing (build it)" >&2; exit 2; }; done

export TRELK_LAB_PREFIX=trb$$
P=$TRELK_LAB_PREFIX
LAB="bash $HERE/scripts/lab"
PORT=9893
WORK=$(mktemp -d /tmp/trelk-restart-bench.XXXXXX)
STATE=$WORK/state
# Bounds, in seconds: one daemon's whole life, filling the table, one reply.
LIFE=${RESTART_BENCH_LIFE:-3600}
FILL=${RESTART_BENCH_FILL:-2400}
READY=${RESTART_BENCH_READY:-900}

gw() { ip netns exec "$P-gw" "$@"; }
now() { date +%s%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
log() { printf '%s\n' "$*" >&2; }

DAEMON=""  # the PID of the running daemon's time-out wrapper, if one runs

cleanup() {
  local rc=$?
  set +e
  [ -n "$DAEMON" ] && stop_daemon
  if [ -e "/run/netns/$P-gw" ] && [ -f "$WORK/state.conf" ]; then
    gw timeout 300 "$TRELK" --remove -f "$WORK/state.conf" >"$WORK/remove.out" 2>&1 ||
      { log "trelk --remove failed:"; cat "$WORK/remove.out" >&2; }
  fi
  $LAB down >/dev/null 2>&1 || log "lab down failed"
  if [ $rc -ne 0 ]; then
    log "restart_bench: failed (status $rc); daemon logs:"
    for f in "$WORK"/*.log "$WORK"/*.out; do [ -f "$f" ] && { log "--- $f"; tail -n 20 "$f" >&2; }; done
  fi
  rm -rf "$WORK"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

conf() {  # conf FILE LOGNAME [STATEDIR]
  {
    echo 'trelk_mode = "ttys"'
    echo "trelk_port = \"$PORT\""
    echo 'trelk_listen = "127.0.0.1"'
    echo "trelk_pidfile = \"$WORK/trelk.pid\""
    echo 'trelk_platform = "linux"'
    echo 'trelk_interfaces = "lan0 wan0"'
    echo 'trelk_fwscript = "/bin/true"'
    echo 'trelk_staticarp = "no"'
    echo 'trelk_account_period = "3600"'
    echo "trelk_maxusers = \"$N\""
    echo "trelk_logfile = \"$WORK/$2\""
    if [ -n "${3:-}" ]; then echo "trelk_statedir = \"$3\""; fi
  } >"$1"
}

ctl() { gw timeout $((READY + 5)) "$CTL" -p "$PORT" --timeout "$READY" "$@"; }

# Starts the daemon in the gateway, in the background, bounded by LIFE.
start_daemon() {  # start_daemon CONF OUTNAME
  gw timeout -s KILL "$LIFE" "$TRELK" -f "$1" </dev/null >"$WORK/$2" 2>&1 &
  DAEMON=$!
}

# Polls until the port answers ping and sh curclients says WANT (or until READY seconds passed).
wait_ready() {  # wait_ready WANT
  local until=$(($(date +%s) + READY))
  while [ "$(date +%s)" -lt $until ]; do
    kill -0 "$DAEMON" 2>/dev/null || { log "the daemon ended before it served"; return 1; }
    if gw timeout 10 "$CTL" -p "$PORT" --timeout 5 ping 2>/dev/null | grep -q pong; then
      local cur
      cur=$(gw timeout 10 "$CTL" -p "$PORT" --timeout 5 sh curclients 2>/dev/null | head -n 1)
      [ "$cur" = "$1" ] && return 0
      log "curclients says '$cur', not $1"
      return 1
    fi
    sleep 0.01
  done
  log "the daemon did not serve within ${READY}s"
  return 1
}

# SIGTERM to the daemon and a bounded wait for its end (SIGKILL after 120 s).
stop_daemon() {
  local pid
  pid=$(cat "$WORK/trelk.pid" 2>/dev/null || true)
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; else kill -TERM "$DAEMON" 2>/dev/null || true; fi
  local i
  for i in $(seq 1200); do kill -0 "$DAEMON" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$DAEMON" 2>/dev/null; then
    log "the daemon did not end within 120 s of SIGTERM; killing it"
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    kill -KILL "$DAEMON" 2>/dev/null
  fi
  wait "$DAEMON" 2>/dev/null || true
  DAEMON=""
}

# One add line per client: distinct addresses 10.64.0.1 onwards (never .0 nor above .250), one
# pair of pipes of its own each.
python3 - "$N" >"$WORK/adds" <<'EOF'
import sys
n = int(sys.argv[1])
for i in range(n):
    a, y = divmod(i, 250)
    print("add %d u%d 10.%d.%d.%d 3 1 1024 4096 0 1 0 0 0" % (i + 1, i + 1, 64 + a // 256, a % 256, y + 1))
EOF

# Sends every add line in one session; fails unless every reply was +OK.
fill() {
  if ! gw timeout "$FILL" "$CTL" -p "$PORT" --timeout 120 <"$WORK/adds" >"$WORK/fill.out" 2>&1; then
    log "an add was refused or the session failed:"; tail -n 5 "$WORK/fill.out" >&2
    return 1
  fi
}

$LAB up >/dev/null
mkdir -m 0700 "$STATE"
conf "$WORK/state.conf" state.log "$STATE"
conf "$WORK/plain.conf" plain.log

echo "== restart_bench: N=$N own-pipe clients, lab $P"

# A: fill with state, stop, timed start.
start_daemon "$WORK/state.conf" a1.out
wait_ready 0
t0=$(now)
fill
t1=$(now)
FILL_STATE=$(secs "$t0" "$t1")
echo "fill with state (N adds over the port): ${FILL_STATE} s"
stop_daemon
SIZE=0
for f in "$STATE"/state.db "$STATE"/state.db-wal; do [ -f "$f" ] && SIZE=$((SIZE + $(stat -c %s "$f"))); done
rules_kept=$(gw timeout 120 nft list table inet trelk 2>/dev/null | wc -l)
echo "after SIGTERM: state ${SIZE} bytes ($(awk -v s="$SIZE" -v n="$N" 'BEGIN { printf "%.1f", s / n }') per client); nft table inet trelk: ${rules_kept} lines kept"

t0=$(now)
start_daemon "$WORK/state.conf" a2.out
wait_ready "$N"
t1=$(now)
A=$(secs "$t0" "$t1")
echo "A  start with state, from exec to ping + curclients=$N: ${A} s"
stop_daemon

# B: what a stop without state leaves is a cleared kernel; the start and the re-adds are timed.
gw timeout 300 "$TRELK" --remove -f "$WORK/state.conf" >"$WORK/remove.out" 2>&1 ||
  { log "trelk --remove failed:"; cat "$WORK/remove.out" >&2; exit 1; }
mkdir -p -m 0700 "$STATE"
t0=$(now)
start_daemon "$WORK/plain.conf" b.out
wait_ready 0
t1=$(now)
fill
t2=$(now)
B=$(secs "$t0" "$t2")
echo "B  start without state + $N adds, from exec to the last +OK: ${B} s (serving after $(secs "$t0" "$t1") s)"
cur=$(ctl sh curclients | head -n 1)
[ "$cur" = "$N" ] || { log "after B curclients says '$cur'"; exit 1; }
stop_daemon

echo
printf 'N=%d  A=%s s  B=%s s  B/A=%s  state=%d bytes (%s bytes/client)  fill with state=%s s\n' \
  "$N" "$A" "$B" "$(awk -v a="$A" -v b="$B" 'BEGIN { printf "%.1f", b / a }')" "$SIZE" \
  "$(awk -v s="$SIZE" -v n="$N" 'BEGIN { printf "%.1f", s / n }')" "$FILL_STATE"
