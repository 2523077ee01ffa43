#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build BUILD into a fresh temporary prefix and fails unless it
# holds exactly the layout a distribution ships: the four programs, their
# manual pages and that of QORVAL.CFG, and in share/doc/qorval the README,
# the licence and every file of examples/; the installed qorval and
# qorval-dl run, and the page of QORVAL.CFG names every key the
# configuration reader takes.
#   check_install.sh SOURCE BUILD
set -eu
src=$1
build=$2
prefix=$(mktemp -d)
expected=$(mktemp)
trap 'rm -rf "$prefix" "$expected"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

{
    printf '%s\n' bin/qorval bin/qorval-sim bin/qorval-pfh bin/qorval-dl \
        share/man/man1/qorval.1 share/man/man1/qorval-sim.1 share/man/man1/qorval-pfh.1 \
        share/man/man1/qorval-dl.1 share/man/man5/qorval.cfg.5 \
        share/doc/qorval/README.md share/doc/qorval/LICENSE
    (cd "$src/examples" && find . -type f | sed 's|^\./|share/doc/qorval/examples/|')
} | sort >"$expected"

found=$( (cd "$prefix" && find . -type f | sed 's|^\./||') | sort)
if [ "$found" != "$(cat "$expected")" ]; then
    echo "The installed files differ from the expected layout (- expected, + installed):"
    echo "$found" | diff "$expected" - || true
    exit 1
fi
for f in share/doc/qorval/README.md share/doc/qorval/LICENSE; do
    cmp -s "$src/$(basename "$f")" "$prefix/$f" || { echo "$f differs from the source"; exit 1; }
done
version=$("$prefix/bin/qorval" --version)
case $version in
"qorval "*) ;;
*) echo "the installed qorval says \"$version\" to --version"; exit 1 ;;
esac
version=$("$prefix/bin/qorval-dl" --version)
case $version in
"qorval-dl "*) ;;
*) echo "the installed qorval-dl says \"$version\" to --version"; exit 1 ;;
esac
# The keys as the reader matches them (core/config.cpp), each of which the
# page must give a paragraph of its own.
keys=$(grep -E 'starts_with_key\(line, "|^ *\{"[A-Z0-9]+", &' "$src/core/config.cpp" |
    grep -oE '"[A-Z][A-Z0-9]+"' | tr -d '"' | sort -u)
[ -n "$keys" ] || { echo "no keys found in core/config.cpp"; exit 1; }
for key in $keys; do
    grep -qE "^\.B[IR]? $key( |\$)" "$prefix/share/man/man5/qorval.cfg.5" ||
        { echo "qorval.cfg(5) has no paragraph for $key"; exit 1; }
done
echo "installed as expected: $(echo "$found" | wc -l) files"
