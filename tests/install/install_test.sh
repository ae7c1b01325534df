#!/usr/bin/env bash
# The installed tree, from "cmake --install BUILD --prefix /usr" into a temporary DESTDIR.
#
#   install_test.sh tree   SOURCE BUILD   files, modes, paths the unit and configuration name,
#                                         every daemon key in the configuration and its manual,
#                                         an operator's configuration kept on reinstall
#   install_test.sh unit   SOURCE BUILD   systemd-analyze verify on the installed unit; exits 77
#                                         (skipped) where systemd-analyze cannot run here
#   install_test.sh deb    SOURCE BUILD   the Debian package CPack makes of the same tree: its
#                                         files, conffiles, scripts and declared dependencies;
#                                         exits 77 without cpack and dpkg-deb
set -euo pipefail
mode=$1 src=$2 build=$3
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

if [ "$mode" = deb ]; then
    command -v cpack >/dev/null && command -v dpkg-deb >/dev/null || { echo "SKIP: no cpack or dpkg-deb"; exit 77; }
    cpack -G DEB -B "$dest/pkg" --config "$build/CPackConfig.cmake" >"$dest/cpack.log" 2>&1 ||
        { cat "$dest/cpack.log" >&2; exit 1; }
    deb=$(ls "$dest"/pkg/trelk_*.deb)
    info=$(dpkg-deb -f "$deb")
    grep -qx 'Package: trelk' <<<"$info" || fail "package name: $info"
    grep -qx "Version: $(sed -n 's/.*TRELK_VERSION = "\(.*\)";/\1/p' "$src"/control/command.h "$src"/core/*.h 2>/dev/null | head -1)" \
        <<<"$info" || fail "version: $(grep Version <<<"$info")"
    depends=$(sed -n 's/^Depends: //p' <<<"$info")
    # What the binaries link, as dpkg-shlibdeps (or the fallback list) declares it.
    names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
    for lib in libssl3 libc6 libstdc++6 libedit2; do
        grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
    done
    files=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
    for f in ./usr/sbin/trelk ./usr/sbin/trelk-ipfw ./usr/bin/trelkctl ./usr/bin/trelk-sim ./etc/trelk/trelk.conf \
        ./etc/trelk/firewall.sh ./usr/lib/systemd/system/trelk.service ./usr/share/doc/trelk/protocol.md; do
        grep -qx -- "$f" <<<"$files" || fail "package lacks $f"
    done
    grep -q '^\./usr/share/man/man8/trelk\.8' <<<"$files" || fail "package lacks trelk(8)"
    dpkg-deb -e "$deb" "$dest/control"
    [ "$(cat "$dest/control/conffiles")" = "$(printf '/etc/trelk/trelk.conf\n/etc/trelk/firewall.sh')" ] ||
        fail "conffiles: $(cat "$dest/control/conffiles")"
    for s in postinst prerm postrm; do [ -x "$dest/control/$s" ] || fail "maintainer script $s missing"; done
    [ $fails -eq 0 ] && echo "package $(basename "$deb") complete"
    exit $((fails > 0))
fi

DESTDIR=$dest cmake --install "$build" --prefix /usr >"$dest.log" 2>&1 || { cat "$dest.log" >&2; rm -f "$dest.log"; exit 1; }
rm -f "$dest.log"
unit=$dest/usr/lib/systemd/system/trelk.service

if [ "$mode" = unit ]; then
    command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze here"; exit 77; }
    work=$dest/verify
    mkdir -p "$work"
    # The verifier checks that the programs a unit runs exist on this system; the installed
    # daemon lives in DESTDIR, so the copy verified names it there.
    printf '[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n' >"$work/probe.service"
    if ! out=$(systemd-analyze verify --man=no --generators=no "$work/probe.service" 2>&1) || [ -n "$out" ]; then
        echo "SKIP: systemd-analyze cannot verify a unit here: $out"
        exit 77
    fi
    sed "s#^ExecStart=/usr/sbin/#ExecStart=$dest/usr/sbin/#" "$unit" >"$work/trelk.service"
    grep -q "^ExecStart=$dest/usr/sbin/trelk " "$work/trelk.service" || fail "ExecStart not rewritten"
    if ! out=$(systemd-analyze verify --man=no --generators=no "$work/trelk.service" 2>&1) || [ -n "$out" ]; then
        fail "systemd-analyze verify: $out"
    fi
    [ $fails -eq 0 ] && echo "systemd-analyze verify accepts trelk.service"
    exit $((fails > 0))
fi

# Files and their modes.
expect() { # MODE PATH
    local f=$dest/$2
    if [ ! -f "$f" ]; then fail "missing /$2"; return; fi
    local m
    m=$(stat -c %a "$f")
    [ "$m" = "$1" ] || fail "/$2 has mode $m, not $1"
}
for b in usr/sbin/trelk usr/sbin/trelk-ipfw usr/bin/trelkctl usr/bin/trelk-sim; do expect 755 "$b"; done
expect 644 etc/trelk/trelk.conf
expect 755 etc/trelk/firewall.sh
expect 644 usr/lib/systemd/system/trelk.service
man=()
for page in trelk.8 trelk.conf.5 trelkctl.1 trelk-ipfw.8 trelk-sim.1; do
    sec=${page##*.}
    f=usr/share/man/man$sec/$page
    [ -f "$dest/$f.gz" ] && f=$f.gz
    expect 644 "$f"
    man+=("$dest/$f")
done
for d in README.md protocol.md examples/trelk.conf examples/demo.conf; do expect 644 "usr/share/doc/trelk/$d"; done
for d in examples/firewall.sh examples/frontend.py; do expect 755 "usr/share/doc/trelk/$d"; done

# Nothing outside /etc and /usr, and nothing under /usr/local or /usr/etc.
extra=$(cd "$dest" && ls -A | grep -vx -e etc -e usr || true)
[ -z "$extra" ] || fail "installed outside /etc and /usr: $extra"
[ ! -e "$dest/usr/local" ] || fail "something went to /usr/local"
[ ! -e "$dest/usr/etc" ] || fail "the configuration went to /usr/etc"

# The installed binaries run.
"$dest/usr/bin/trelkctl" --version | grep -q '^trelkctl [0-9]' || fail "trelkctl --version"

# The unit runs the installed daemon on the installed configuration, and that configuration
# makes the daemon do what the unit expects of it.
conf=$dest/etc/trelk/trelk.conf
grep -qx 'ExecStart=/usr/sbin/trelk -f /etc/trelk/trelk.conf' "$unit" || fail "ExecStart: $(grep ExecStart= "$unit")"
for line in 'Type=simple' 'Restart=on-failure' 'RuntimeDirectory=trelk' 'ProtectSystem=strict' \
    'ProtectHome=yes' 'PrivateTmp=yes' 'NoNewPrivileges=yes' \
    'CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_BPF' \
    'AmbientCapabilities=CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_BPF' \
    'SystemCallFilter=@system-service bpf' 'MemoryDenyWriteExecute=yes' 'ProtectKernelModules=yes' \
    'ProtectKernelLogs=yes' 'ProtectClock=yes' 'PrivateDevices=yes' 'UMask=0077'; do
    grep -qx "$line" "$unit" || fail "unit lacks $line"
done
setting() { sed -n "s/^$1[ \t]*=[ \t]*\"\(.*\)\"[ \t]*\$/\1/p" "$conf" | head -1; }
[ "$(setting trelk_mode)" = ttys ] || fail "trelk_mode is not ttys: the unit runs the daemon in the foreground"
case $(setting trelk_pidfile) in /run/trelk/*) ;; *) fail "trelk_pidfile not under /run/trelk (RuntimeDirectory)" ;; esac
[ "$(setting trelk_listen)" = 127.0.0.1 ] || fail "trelk_listen is not 127.0.0.1"
[ "$(setting trelk_loglevel)" = info ] || fail "trelk_loglevel is not info"
[ "$(setting trelk_fwscript)" = /etc/trelk/firewall.sh ] || fail "trelk_fwscript does not name the installed script"
grep -q '^#trelk_allow *= *"' "$conf" || fail "trelk_allow not shown"
grep -q '^#trelk_cafile *= *"' "$conf" || fail "trelk_cafile (client certificates) not shown"
grep -q '^#trelk_secure *= *"yes"' "$conf" || fail "TLS not shown"

# Every line is a comment, blank, or a setting the daemon reads.
bad=$(grep -nEv '^(#.*|[[:space:]]*|[a-z_]+ = "[^"]*")$' "$conf" || true)
[ -z "$bad" ] || fail "lines the daemon would not read as settings: $bad"

# Every key the daemon knows is in the configuration and in trelk.conf(5); every key there is
# one the daemon knows or one its documentation adds.
conf_src=
for f in "$src"/core/conf.cpp "$src"/daemon/conf.cpp; do [ -f "$f" ] && conf_src=$f && break; done
known=$(grep -o '{"trelk_[a-z_]*"' "$conf_src" | tr -d '{"' | sort -u)
[ -n "$known" ] || fail "no keys found in $conf_src"
in_conf=$(sed -nE 's/^#?(trelk_[a-z_]+) = .*/\1/p' "$conf" | sort -u)
page=$(zcat -f "${man[1]}")
for k in $known; do
    grep -qx "$k" <<<"$in_conf" || fail "key $k not in the installed trelk.conf"
    grep -q "^\.B[IR]* $k\b" <<<"$page" || fail "key $k not documented in trelk.conf(5)"
done
for k in $in_conf; do
    grep -q "^\.B[IR]* $k\b" <<<"$page" || fail "trelk.conf sets $k, which trelk.conf(5) does not document"
done

# A reinstall keeps an operator's configuration and puts the shipped one beside it.
echo 'trelk_port = "9999"' >>"$conf"
DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
grep -q '^trelk_port = "9999"' "$conf" || fail "reinstall replaced the operator's trelk.conf"
cmp -s "$dest/etc/trelk/trelk.conf.new" "$src/examples/trelk.conf" || fail "shipped configuration not kept as trelk.conf.new"

# Another prefix: the configuration and the unit follow it.
other=$dest/local
DESTDIR=$other cmake --install "$build" --prefix /opt/trelk >/dev/null
grep -qx 'ExecStart=/opt/trelk/sbin/trelk -f /opt/trelk/etc/trelk/trelk.conf' \
    "$other/opt/trelk/lib/systemd/system/trelk.service" || fail "prefix /opt/trelk: unit paths"
grep -q '^trelk_fwscript = "/opt/trelk/etc/trelk/firewall.sh"' "$other/opt/trelk/etc/trelk/trelk.conf" ||
    fail "prefix /opt/trelk: configuration paths"

[ $fails -eq 0 ] && echo "installed tree complete"
exit $((fails > 0))
