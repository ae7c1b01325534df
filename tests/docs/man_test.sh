#!/usr/bin/env bash
# The manual pages: each renders without a single warning (groff -ww and man -l), has the
# sections an operator looks for, and mentions every option its program's --help lists.
#
#   man_test.sh SOURCE BUILD
# Exits 77 (skipped) when neither groff nor man is installed.
set -euo pipefail
src=$1 build=$2
pages=$src/docs/man
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
have_groff=$(command -v groff || true)
have_man=$(command -v man || true)
[ -n "$have_groff$have_man" ] || { echo "SKIP: neither groff nor man here"; exit 77; }

for p in "$pages"/*.[158]; do
    name=$(basename "$p")
    if [ -n "$have_groff" ]; then
        out=$(groff -man -ww -z "$p" 2>&1) || fail "$name: groff failed"
        [ -z "$out" ] || fail "$name: groff: $out"
    fi
    if [ -n "$have_man" ]; then
        out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$p" 2>&1 >/dev/null) || fail "$name: man -l failed"
        [ -z "$out" ] || fail "$name: man -l: $out"
    fi
done

# Sections, per page.
sections() { # PAGE SECTION...
    local p=$pages/$1
    shift
    [ -f "$p" ] || { fail "missing page $p"; return; }
    for s in "$@"; do grep -qx "\.SH \"\?$s\"\?" "$p" || fail "$(basename "$p"): no $s section"; done
}
common=(NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO")
sections trelk.8 "${common[@]}" FILES SIGNALS
sections trelkctl.1 "${common[@]}" FILES
sections trelk-ipfw.8 "${common[@]}"
sections trelk-sim.1 "${common[@]}" COMMANDS
sections trelk.conf.5 NAME SYNOPSIS DESCRIPTION SETTINGS FILES EXAMPLES "SEE ALSO"

# Every long option of --help, in the page (written \-\-name in roff).
options_in_page() { # PAGE HELP-TEXT
    local page=$pages/$1 help=$2 opt
    for opt in $(grep -oE '(^|[ ,])--[a-z][a-z-]*' <<<"$help" | sed 's/^[ ,]*//' | sort -u); do
        grep -qF -- "$(sed 's/-/\\-/g' <<<"$opt")" "$page" || fail "$1: $opt (from --help) not documented"
    done
}
options_in_page trelkctl.1 "$("$build/trelkctl" --help)"
options_in_page trelk-ipfw.8 "$("$build/trelk-ipfw" --help)"
sim_help=$("$build/trelk-sim" --help)
options_in_page trelk-sim.1 "$sim_help"
for cmd in $(sed -n '/^Subcommands:/,$p' <<<"$sim_help" | awk 'NR > 1 && NF { print $1 }'); do
    grep -q "^\.B[IR]* \"\?$cmd\b" "$pages/trelk-sim.1" || fail "trelk-sim.1: command $cmd not documented"
    options_in_page trelk-sim.1 "$("$build/trelk-sim" "$cmd" --help 2>/dev/null || true)"
done
for sub in "arp add" "arp del" "arp list" "fault refuse" "fault clear" "altq add" "route add" "rule add"; do
    # shellcheck disable=SC2086
    options_in_page trelk-sim.1 "$("$build/trelk-sim" $sub --help 2>/dev/null || true)"
done
# The daemon's options, as its usage will list them.
for opt in f t V h; do
    grep -q "^\.B[IR]* \\\\-$opt\b" "$pages/trelk.8" || fail "trelk.8: option -$opt not documented"
done

[ $fails -eq 0 ] && echo "manual pages render cleanly and document every option"
exit $((fails > 0))
