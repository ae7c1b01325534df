#!/bin/sh
# Runs a command in a private mount namespace whose /dev carries a system-logger socket that
# reads and drops every entry. Without a logger each of the daemon's log entries falls back to
# a console write, which on this test host costs about a millisecond and would swamp every
# figure; a gateway runs a system logger. Nothing outside the namespace changes.
#
#   bench/registry/with-syslog-sink.sh build/bench/bench_registry --sizes 1000
set -eu
exec unshare -m --propagation private sh -c '
  set -eu
  old=$(mktemp -d)
  mount --bind /dev "$old"
  mount -t tmpfs -o mode=755 tmpfs /dev
  for n in null zero full random urandom tty console ptmx; do
    touch "/dev/$n"; mount --bind "$old/$n" "/dev/$n"
  done
  mkdir /dev/pts /dev/shm
  mount --bind "$old/pts" /dev/pts
  mount --bind "$old/shm" /dev/shm
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  python3 -c "
import socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind(\"/dev/log\")
while True:
    s.recv(65536)
" &
  while [ ! -S /dev/log ]; do sleep 0.05; done
  "$@"
  status=$?
  kill $! 2>/dev/null || true
  exit $status
' sh "$@"
