#!/bin/sh
# Sample site firewall script. trelk runs it once at start-up, after it has cleared its own rule
# set and every pipe, with the single argument "start". Put the gateway's own rules here (rules
# outside the daemon's set, NAT, ...); its output is discarded.
case "$1" in
start)
    exit 0
    ;;
*)
    echo "usage: $0 start" >&2
    exit 64
    ;;
esac
