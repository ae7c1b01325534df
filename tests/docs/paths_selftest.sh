#!/usr/bin/env bash
# paths_test.sh itself: on a small tree whose documents name paths in every form the real
# documents use (Markdown code and emphasis, man-page escapes, braces, globs, links, trailing
# punctuation), it reports exactly the missing ones and none of the paths that are not the
# repository's (absolute, build output, plain words). Without this, a broken extraction that
# finds nothing would pass the real documents as clean.
#
#   paths_selftest.sh SOURCE
set -euo pipefail
check=$1/tests/docs/paths_test.sh
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
cd "$tree"
mkdir -p core docs/man platform/linux build/bench tests/e2e
touch Makefile README.md core/misc.h platform/linux/shaper.h platform/linux/shaper.cpp \
    tests/e2e/a_test.sh docs/a.md build/trelkctl
cat >docs/man/x.8 <<'PAGE'
.TH X 8
See \fBcore/misc.h\fR and \fIcore/misc\-gone.h\fP, \%platform/linux/shaper.{h,cpp}.
\fBplatform/linux/nope.{h,cpp}\fR; tests/e2e/*_test.sh and tests/e2e/*_bench.sh
\(lqcore/quoted.h\(rq and \f(CWcore/cw.h\fR and core/misc.h\&.
/usr/share/doc/trelk/core/absolute.h build/trelkctl build/bench/gone ./core/dot.h
PAGE
cat >docs/b.md <<'MD'
`core/misc.{h,cpp}`, **core/bold.h**, *core/misc.h*, core/, core/misc.h:12, `./Makefile`,
[a](a.md) [b](gone.md#x) [c](#anchor) [d](https://x/core/y) [e](../core/misc.h) core/misc.h...
daemon and control are words, core/misc.h) too; `/tmp/core/x` is the host's. CMakeLists.txt
MD

out=$("$check" "$tree" 2>&1) && { echo "FAIL: paths_test.sh passed a tree with missing paths"; exit 1; }
got=$(grep '^MISSING' <<<"$out" | sort)
want=$(sort <<'WANT'
MISSING: docs/b.md:1: core/bold.h
MISSING: docs/b.md:1: core/misc.cpp (from core/misc.{h,cpp})
MISSING: docs/b.md:2: docs/gone.md (from gone.md)
MISSING: docs/b.md:3: CMakeLists.txt
MISSING: docs/man/x.8:2: core/misc-gone.h
MISSING: docs/man/x.8:3: platform/linux/nope.cpp (from platform/linux/nope.{h,cpp})
MISSING: docs/man/x.8:3: platform/linux/nope.h (from platform/linux/nope.{h,cpp})
MISSING: docs/man/x.8:3: tests/e2e/*_bench.sh
MISSING: docs/man/x.8:4: core/cw.h
MISSING: docs/man/x.8:4: core/quoted.h
MISSING: docs/man/x.8:5: core/dot.h
WANT
)
if [ "$got" != "$want" ]; then
    echo "FAIL: paths_test.sh reported"
    echo "$got"
    echo "instead of"
    echo "$want"
    exit 1
fi

# The same tree with its faults mended passes.
touch core/misc.cpp core/bold.h docs/gone.md CMakeLists.txt core/misc-gone.h \
    platform/linux/nope.{h,cpp} tests/e2e/x_bench.sh core/cw.h core/quoted.h core/dot.h
"$check" "$tree" >/dev/null || { echo "FAIL: paths_test.sh failed a tree with every path"; exit 1; }
echo "paths_test.sh reports exactly the missing paths"
