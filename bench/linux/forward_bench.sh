#!/usr/bin/env bash
# Per-packet cost of the Linux platform's rules: how many small UDP packets per second the lab's
# gateway forwards from a client to the server, with no trelk table, with connection tracking
# alone (what the table turns on), and with N clients programmed the way the daemon does (two
# pipes and two rules each, through trelk-ipfw --platform linux in the gateway). The client that
# sends is one of the N. Runs in a lab of its own (scripts/lab under a private prefix), removed
# at the end; each measurement is a bounded iperf3 run.
#
#   bench/linux/forward_bench.sh BUILD_DIR [N...]     (default N: 10 1000 30000; needs root)
set -euo pipefail
BUILD=${1:?build directory}
shift || true
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(10 1000 30000)
SECS=${FWD_SECS:-3}
ROUNDS=${FWD_ROUNDS:-3}
HERE=$(cd "$(dirname "$0")/../.." && pwd)
export TRELK_LAB_PREFIX=tfwd$$
P=$TRELK_LAB_PREFIX
LAB="bash $HERE/scripts/lab"
IPFW="$BUILD/trelk-ipfw --platform linux"
trap '$LAB down >/dev/null 2>&1 || true' EXIT
$LAB up >/dev/null
gw() { ip netns exec "$P-gw" "$@"; }

# Packets per second the server received: the best of ROUNDS runs.
rate() {
  local best=0
  for _ in $(seq "$ROUNDS"); do
    ip netns exec "$P-srv" timeout $((SECS + 10)) iperf3 -s -1 -J >/tmp/fwd$$.s.json 2>/dev/null &
    local srv=$!
    sleep 0.3
    ip netns exec "$P-cl" timeout $((SECS + 10)) iperf3 -c 10.77.2.2 -B 10.77.1.10 -u -b 0 -l 18 \
      -t "$SECS" >/dev/null 2>&1 || true
    wait $srv || true
    local r
    r=$(python3 -c 'import json,sys
d=json.load(open(sys.argv[1]))["end"]["sum"]
print(int((d["packets"]-d["lost_packets"])/d["seconds"]))' /tmp/fwd$$.s.json 2>/dev/null || echo 0)
    [ "$r" -gt "$best" ] && best=$r
  done
  rm -f /tmp/fwd$$.s.json
  echo "$best"
}

# The daemon's four lines for n clients; the sender 10.77.1.10 is the one in the middle.
program() {
  python3 - "$1" <<'EOF' | gw $IPFW >/dev/null
import sys
n = int(sys.argv[1])
for i in range(n):
    f = 2 * i
    a = "10.77.1.10" if i == n // 2 else "10.%d.%d.%d" % (100 + i // 65536, (i // 256) % 256, i % 256)
    print("ipfw -q pipe %d config bw 512Kbit/s" % (f + 1))
    print("ipfw -q pipe %d config bw 2048Kbit/s" % (f + 2))
    print("ipfw -q add %d set 2 pipe %d ip from %s to any" % (100 + f, f + 1, a))
    print("ipfw -q add %d set 2 pipe %d ip from any to %s" % (101 + f, f + 2, a))
EOF
}

gw nft delete table inet trelk 2>/dev/null || true
printf "%-28s %12s\n" "gateway" "packets/s"
printf "%-28s %12s\n" "no trelk table" "$(rate)"
gw nft -f - <<'EOF'
table inet ctonly {
  chain c {
    ct state new counter
  }
}
EOF
printf "%-28s %12s\n" "connection tracking only" "$(rate)"
gw nft delete table inet ctonly
for n in "${SIZES[@]}"; do
  gw $IPFW 'ipfw delete set 2' 'ipfw -q pipe flush' >/dev/null
  t0=$(date +%s.%N)
  program "$n"
  t1=$(date +%s.%N)
  printf "%-28s %12s   (programmed in %.1f s)\n" "$n clients" "$(rate)" "$(echo "$t1 - $t0" | bc)"
done
# The sender's rules counted what was forwarded (a check that the packets met them).
gw $IPFW --list | grep -m2 '10.77.1.10' || true
