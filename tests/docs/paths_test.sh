#!/usr/bin/env bash
# Every repository path the documents name exists: docs/*.md, the manual pages in docs/man/ and
# README.md. Files get split and renamed; a reader sent to a file that is gone is lost, and
# nothing else notices.
#
#   paths_test.sh SOURCE
# PATHS_TEST_LIST=1 also lists every path checked, with the document line that names it.
#
# A repository path is a token that starts with one of the source tree's own top-level entries
# followed by a slash (core/, platform/, tests/ ..., as the tree has them now), optionally written
# ./core/..., or a top-level file by name (Makefile, README.md ...). A token glued to a longer path
# (/usr/share/doc/trelk/examples/x, build/bench/x) is not one: absolute paths are the host's and
# build*/ is build output, never source. core/misc.{h,cpp} names both files; a token with * names
# whatever it matches and must match something. Relative Markdown link targets are paths too,
# relative to their document.
set -euo pipefail
src=${1:?usage: paths_test.sh SOURCE}
cd "$src"
shopt -s nullglob

# The top-level names, from the tree itself. build*/ are build directories (ignored by git),
# .git is git's. The three files every checkout has are names even when one is gone, so that a
# document naming a removed one is caught.
dirs=() files=(Makefile CMakeLists.txt README.md)
for e in * .[!.]*; do
    case $e in .git | build*) continue ;; esac
    if [ -d "$e" ]; then
        dirs+=("$e")
    elif [ -f "$e" ] && [[ " ${files[*]} " != *" $e "* ]]; then
        files+=("$e")
    fi
done
[ ${#dirs[@]} -gt 0 ] || { echo "FAIL: no top-level directories under $src" >&2; exit 1; }
alt() { # NAME... as one alternation, dots and pluses literal
    local IFS='|' a
    a="$*"
    a=${a//./\\.}
    printf '%s' "${a//+/\\+}"
}

# A path's characters. A comma only inside braces, so that "core/, registry/" is two tokens.
pc='[A-Za-z0-9_.*+-]|\{[A-Za-z0-9_.,*+-]*\}'
# Not glued to a longer path or word on the left; an emphasis run (*, **) may wrap the token.
left='(?<![A-Za-z0-9_.~$/\\-])\**(?:\./)?'
pattern="$left(?:(?:$(alt "${dirs[@]}"))/(?:$pc|/)*|(?:$(alt "${files[@]}"))(?![A-Za-z0-9_.-]))"

# The text as a reader sees it, one output line per input line. Manual pages: font changes,
# zero-width and hyphenation escapes go, \- is a hyphen, \e a backslash, named glyphs a space.
plain() { # DOCUMENT
    case $1 in
    docs/man/*)
        sed -E -e 's/\\f(\[[^]]*\]|\([A-Za-z0-9]{2}|[A-Za-z0-9])//g' \
            -e 's/\\[&%:|^c]//g' -e 's/\\-/-/g' -e 's/\\e/\\/g' \
            -e 's/\\(\([a-z]{2}|\[[^]]*\])/ /g' "$1"
        ;;
    *) cat "$1" ;;
    esac
}

# Every path a token names: braces expanded, one group at a time.
expand() { # TOKEN
    if [[ $1 =~ ^([^{]*)\{([^{}]*)\}(.*)$ ]]; then
        local pre=${BASH_REMATCH[1]} post=${BASH_REMATCH[3]} a alts
        IFS=, read -ra alts <<<"${BASH_REMATCH[2]}"
        for a in "${alts[@]}"; do expand "$pre$a$post"; done
    else
        printf '%s\n' "$1"
    fi
}

exists() { # PATH
    if [[ $1 == *'*'* ]]; then
        compgen -G "$1" >/dev/null
    else
        [ -e "$1" ]
    fi
}

missing=0 checked=0
check() { # DOCUMENT LINE TOKEN (as written) PATH
    checked=$((checked + 1))
    [ -z "${PATHS_TEST_LIST:-}" ] || echo "$1:$2: $3 -> $4"
    exists "$4" && return
    missing=$((missing + 1))
    if [ "$3" = "$4" ]; then
        echo "MISSING: $1:$2: $4" >&2
    else
        echo "MISSING: $1:$2: $4 (from $3)" >&2
    fi
}

docs=(docs/*.md docs/man/* README.md)
for doc in "${docs[@]}"; do
    [ -f "$doc" ] || continue
    while IFS=: read -r line tok; do
        # Emphasis around the token: as many stars go from its end as opened it.
        stars=${tok%%[!*]*}
        tok=${tok#"$stars"}
        [ -z "$stars" ] || tok=${tok%"$stars"}
        tok=${tok#./}
        # Punctuation that ends the sentence, not the path.
        while [[ $tok == *. ]]; do tok=${tok%.}; done
        [ -n "$tok" ] || continue
        while read -r p; do check "$doc" "$line" "$tok" "$p"; done < <(expand "$tok")
    done < <(plain "$doc" | grep -noP -- "$pattern" || true)

    if [[ $doc == *.md ]]; then
        dir=$(dirname "$doc")
        while IFS=: read -r line target; do
            target=${target#](}
            target=${target%)}
            target=${target%%#*}
            target=${target%% *} # [x](path "title")
            case $target in '' | /* | *://* | mailto:*) continue ;; esac
            check "$doc" "$line" "$target" "$dir/$target"
        done < <(grep -noE '\]\([^)]+\)' "$doc" || true)
    fi
done

# Documents that name no path at all mean the extraction broke, not that all is well.
[ $checked -gt 0 ] || { echo "FAIL: found no repository path in ${docs[*]}" >&2; exit 1; }
if [ $missing -gt 0 ]; then
    echo "FAIL: $missing of the $checked paths named in the documents do not exist" >&2
    exit 1
fi
echo "all $checked paths named in ${#docs[@]} documents exist"
