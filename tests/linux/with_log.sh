#!/bin/sh
# Runs a command with a system logger of its own and keeps what it logs: in a private mount
# namespace whose /dev carries a logger socket, every entry the command sends to the system log
# is appended to LOGFILE, one a line. The command's output and exit status are its own; nothing
# outside the namespace changes (the network namespace is the caller's).
#
#   tests/linux/with_log.sh LOGFILE CMD...
set -eu
[ $# -ge 2 ] || { echo "usage: with_log.sh LOGFILE CMD..." >&2; exit 64; }
exec unshare -m --propagation private sh -c '
  set -eu
  old=$(mktemp -d)
  mount --bind /dev "$old"
  mount -t tmpfs -o mode=755 tmpfs /dev
  for n in null zero full random urandom tty console ptmx; do
    [ -e "$old/$n" ] || continue
    touch "/dev/$n"; mount --bind "$old/$n" "/dev/$n"
  done
  mkdir /dev/pts /dev/shm
  mount --bind "$old/pts" /dev/pts
  mount --bind "$old/shm" /dev/shm
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  exec python3 -c "
import socket, subprocess, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(\"/dev/log\")
rc = subprocess.call(sys.argv[2:])
s.setblocking(False)
with open(sys.argv[1], \"ab\") as f:
    while True:
        try:
            f.write(s.recv(65536).rstrip(b\"\\0\\n\") + b\"\\n\")
        except BlockingIOError:
            break
sys.exit(rc)
" "$@"
' sh "$@"
