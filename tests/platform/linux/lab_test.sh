#!/usr/bin/env bash
# The lab end to end: up (twice), a client reaches the server through the gateway and only
# through it, offloads are off, down (twice) leaves no namespace and no process. Skips (77)
# where namespaces cannot be made.
set -uo pipefail
LAB=${1:?usage: lab_test.sh path/to/scripts/lab}
export TRELK_LAB_PREFIX=tlab$$
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || { echo "skipped: not root"; exit 77; }
probe=tlabprobe$$
ip netns add $probe 2>/dev/null || { echo "skipped: network namespaces cannot be made here"; exit 77; }
ip netns del $probe
trap 'bash "$LAB" down >/dev/null 2>&1' EXIT

bash "$LAB" up || fail "up"
bash "$LAB" up >/dev/null || fail "a second up"
ex() { role=$1; shift; ip netns exec "$TRELK_LAB_PREFIX-$role" "$@"; }

# Every client address reaches the server, one hop away (TTL 64 less the gateway's one).
for c in 10 11 12 13; do
  out=$(ex cl ping -n -c 2 -i 0.2 -W 1 -I 10.77.1.$c 10.77.2.2) || fail "ping from 10.77.1.$c: $out"
  grep -q "ttl=63" <<<"$out" || fail "not forwarded by the gateway: $out"
done
ex srv ping -n -c 1 -W 1 10.77.1.12 >/dev/null || fail "server to client"
# Nothing leads anywhere else: no default route on either side, and the gateway has none.
for role in cl srv gw; do
  ex $role ip route get 192.0.2.1 >/dev/null 2>&1 && fail "$role has a route out of the lab"
done
[ "$(ex gw sysctl -n net.ipv4.ip_forward)" = 1 ] || fail "forwarding off"
off=$(ex gw ethtool -k lan0 | grep -E '^(generic-segmentation|tcp-segmentation|generic-receive)-offload: off' | wc -l)
[ "$off" -eq 3 ] || fail "offloads still on: $(ex gw ethtool -k lan0 | grep offload:)"
bash "$LAB" status >/dev/null || fail "status"

# A process left inside goes with the lab.
ip netns exec "$TRELK_LAB_PREFIX-srv" sleep 300 &
sleeper=$!
disown $sleeper
sleep 0.2
bash "$LAB" down >/dev/null || fail "down"
sleep 0.2
kill -0 $sleeper 2>/dev/null && { kill $sleeper; fail "a process inside the lab outlived it"; }

ip netns list | grep -q "^$TRELK_LAB_PREFIX-" && fail "namespaces left: $(ip netns list)"
bash "$LAB" down >/dev/null || fail "a second down"
bash "$LAB" status >/dev/null && fail "status says something exists"
echo "lab: ok"
