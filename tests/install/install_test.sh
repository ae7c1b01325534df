#!/usr/bin/env bash
# The installed tree, from "cmake --install BUILD --prefix /usr" into a temporary DESTDIR.
#
#   install_test.sh tree   SOURCE BUILD   files, modes, paths the unit and configuration name,
#                                         every daemon key in the configuration and its manual,
#                                         an operator's configuration kept on reinstall
#   install_test.sh unit   SOURCE BUILD   systemd-analyze verify on the installed unit; exits 77
#                                         (skipped) where systemd-analyze cannot run here
#   install_test.sh deb    SOURCE BUILD   the Debian package CPack makes of the same tree: its
#                                         files, conffiles, scripts and declared dependencies,
#                                         its Maintainer field, stripped binaries with their
#                                         symbols in the debug package, no lintian error;
#                                         exits 77 without cpack and dpkg-deb
#   install_test.sh hardening SOURCE BUILD  the binaries of a Release build are hardened as
#                                         Debian's are (fortified, RELRO, bind now, PIE)
set -euo pipefail
mode=$1 src=$2 build=$3
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

if [ "$mode" = hardening ]; then
    for b in trelk trelk-ipfw trelkctl trelk-sim; do
        f=$build/$b
        [ -x "$f" ] || { fail "$f not built"; continue; }
        # (Whole outputs read first: grep -q ending a pipe early would fail it under pipefail.)
        dyn=$(readelf -d "$f") segs=$(readelf -lW "$f") head=$(readelf -h "$f") syms=$(nm -D "$f")
        grep -q 'FLAGS.*BIND_NOW' <<<"$dyn" || fail "$b: not linked with -z now"
        grep -q GNU_RELRO <<<"$segs" || fail "$b: not linked with -z relro"
        grep -q 'Type:.*DYN' <<<"$head" || fail "$b: not a PIE"
        # Fortified: the checking variants of the C library's string and I/O functions.
        grep -q '__[a-z]*_chk@' <<<"$syms" || fail "$b: no fortified function (-D_FORTIFY_SOURCE=2)"
    done
    [ $fails -eq 0 ] && echo "the binaries are hardened"
    exit $((fails > 0))
fi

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
        ./etc/trelk/firewall.sh ./etc/logrotate.d/trelk ./usr/lib/systemd/system/trelk.service \
        ./usr/share/doc/trelk/protocol.md ./usr/share/doc/trelk/linux.md ./usr/share/doc/trelk/copyright \
        ./usr/share/doc/trelk/changelog.gz; do
        grep -qx -- "$f" <<<"$files" || fail "package lacks $f"
    done
    grep -q '^\./usr/share/man/man8/trelk\.8' <<<"$files" || fail "package lacks trelk(8)"
    dpkg-deb -e "$deb" "$dest/control"
    [ "$(cat "$dest/control/conffiles")" = "$(printf '/etc/trelk/trelk.conf\n/etc/trelk/firewall.sh\n/etc/logrotate.d/trelk')" ] ||
        fail "conffiles: $(cat "$dest/control/conffiles")"
    for s in postinst prerm postrm; do [ -x "$dest/control/$s" ] || fail "maintainer script $s missing"; done
    # The service is left to debhelper's helpers: systemctl only reloads systemd itself.
    own=$(grep -n 'systemctl' "$dest"/control/{postinst,prerm,postrm} | grep -v 'systemctl --system daemon-reload >/dev/null || true' || true)
    [ -z "$own" ] || fail "maintainer scripts call systemctl themselves: $own"
    # A real maintainer, not a placeholder on this host.
    maint=$(sed -n 's/^Maintainer: //p' <<<"$info")
    [[ $maint =~ ^[^\<\>]+\ \<[^@\<\>\ ]+@[^@\<\>\ ]+\>$ ]] || fail "Maintainer field: '$maint'"
    [[ $maint != *@localhost* ]] || fail "Maintainer on localhost: $maint"
    changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/trelk/changelog.gz | zcat)
    [ "${changelog%%$'\n'*}" = "trelk ($(sed -n 's/^Version: //p' <<<"$info")) unstable; urgency=medium" ] ||
        fail "changelog does not begin with this version: ${changelog%%$'\n'*}"
    # Stripped binaries; their symbols in the debug package, under their build ids.
    ddeb=$(ls "$dest"/pkg/trelk-dbgsym_*.ddeb 2>/dev/null || true)
    [ -n "$ddeb" ] || fail "no debug package beside $(basename "$deb")"
    mkdir -p "$dest/root"
    dpkg-deb -x "$deb" "$dest/root"
    for b in usr/sbin/trelk usr/sbin/trelk-ipfw usr/bin/trelkctl usr/bin/trelk-sim; do
        kind=$(file -b "$dest/root/$b")
        [[ $kind == *", stripped"* ]] || fail "$b is not stripped: $kind"
        id=$(readelf -n "$dest/root/$b" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
        if [ -n "$ddeb" ]; then
            symbols=$(dpkg-deb -c "$ddeb")
            grep -q "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug\$" <<<"$symbols" ||
                fail "debug package lacks the symbols of $b (build id $id)"
        fi
    done
    # Debian's own check: no error (warnings are shown).
    if command -v lintian >/dev/null; then
        lint=$(lintian --fail-on error "$deb" 2>&1) || fail "lintian: $lint"
        grep -v '^running with root privileges' <<<"$lint" | grep . >&2 || true
    else
        fail "lintian missing (scripts/install-deps installs it)"
    fi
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
    sed "s#^\(ExecStart\(Pre\)\?\)=/usr/sbin/#\1=$dest/usr/sbin/#" "$unit" >"$work/trelk.service"
    grep -q "^ExecStart=$dest/usr/sbin/trelk " "$work/trelk.service" || fail "ExecStart not rewritten"
    grep -q "^ExecStartPre=$dest/usr/sbin/trelk -t " "$work/trelk.service" || fail "ExecStartPre not rewritten"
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
expect 644 etc/logrotate.d/trelk
man=()
for page in trelk.8 trelk.conf.5 trelkctl.1 trelk-ipfw.8 trelk-sim.1; do
    sec=${page##*.}
    f=usr/share/man/man$sec/$page
    [ -f "$dest/$f.gz" ] && f=$f.gz
    expect 644 "$f"
    man+=("$dest/$f")
done
for d in README.md protocol.md linux.md metrics.md copyright examples/trelk.conf examples/demo.conf; do
    expect 644 "usr/share/doc/trelk/$d"
done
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
# The check before the start names the installed daemon and the same file.
grep -qx 'ExecStartPre=/usr/sbin/trelk -t -f /etc/trelk/trelk.conf' "$unit" ||
    fail "ExecStartPre: $(grep ExecStartPre= "$unit")"
# Every manual page installed is in Documentation=.
docs=$(sed -n 's/^Documentation=//p' "$unit")
for f in "$dest"/usr/share/man/man*/*; do
    p=$(basename "$f" .gz)
    grep -qw -- "man:${p%.*}(${p##*.})" <<<"$docs" || fail "Documentation= lacks man:${p%.*}(${p##*.}): $docs"
done
for line in 'Type=notify' 'Restart=on-failure' 'RuntimeDirectory=trelk' 'ProtectSystem=strict' \
    'ProtectHome=yes' 'PrivateTmp=yes' 'NoNewPrivileges=yes' \
    'CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_BPF CAP_SYS_NICE' \
    'AmbientCapabilities=CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_BPF CAP_SYS_NICE' \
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
[ "$(setting trelk_platform)" = linux ] || fail "trelk_platform is not linux: the installed configuration is a gateway's"

# The installed daemon's check accepts the installed configuration, its paths moved into the
# tree (the unit's ExecStartPre would refuse it otherwise), and names what it refuses.
mkdir -p "$dest/run/trelk" "$dest/var/lib/trelk"
chmod 700 "$dest/var/lib/trelk"
sed -e "s#\"/etc/trelk/#\"$dest/etc/trelk/#" -e "s#\"/run/trelk/#\"$dest/run/trelk/#" \
    -e "s#\"/var/lib/trelk\"#\"$dest/var/lib/trelk\"#" "$conf" >"$dest/check.conf"
out=$("$dest/usr/sbin/trelk" -t -f "$dest/check.conf" 2>&1) || fail "trelk -t refuses the installed configuration: $out"
grep -qx "trelk: $dest/check.conf: configuration OK" <<<"$out" || fail "trelk -t: $out"
rm -rf "$dest/run" "$dest/var" "$dest/check.conf"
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
echo '# the operator was here' >>"$dest/etc/logrotate.d/trelk"
DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
grep -q '^# the operator was here' "$dest/etc/logrotate.d/trelk" || fail "reinstall replaced the operator's logrotate file"
cmp -s "$dest/etc/logrotate.d/trelk.new" "$src/dist/logrotate" || fail "shipped logrotate file not kept as trelk.new"

# Another prefix: the configuration and the unit follow it.
other=$dest/local
DESTDIR=$other cmake --install "$build" --prefix /opt/trelk >/dev/null
grep -qx 'ExecStart=/opt/trelk/sbin/trelk -f /opt/trelk/etc/trelk/trelk.conf' \
    "$other/opt/trelk/lib/systemd/system/trelk.service" || fail "prefix /opt/trelk: unit paths"
grep -qx 'ExecStartPre=/opt/trelk/sbin/trelk -t -f /opt/trelk/etc/trelk/trelk.conf' \
    "$other/opt/trelk/lib/systemd/system/trelk.service" || fail "prefix /opt/trelk: ExecStartPre"
grep -q '^trelk_fwscript = "/opt/trelk/etc/trelk/firewall.sh"' "$other/opt/trelk/etc/trelk/trelk.conf" ||
    fail "prefix /opt/trelk: configuration paths"

[ $fails -eq 0 ] && echo "installed tree complete"
exit $((fails > 0))
