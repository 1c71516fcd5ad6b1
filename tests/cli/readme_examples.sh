#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the command-line examples of the README, in order, in a fresh folder that holds the
# files they name (copies of fixtures): each must exit 0, so that none finds the output of
# one before it or writes where the README advises against.
# Arguments: the built lexivert-cli, README.md, the fixtures folder.
set -u
cli=$(realpath "$1")
readme=$2
fixtures=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$fixtures/gen/v20-utf8-wild.mdx" "$work/book.mdx"
cp "$fixtures/gen/v20-utf8-wild.mdd" "$work/book.mdd"
for d in a b c; do cp "$fixtures/gen/v20-utf8-zlib.mdx" "$work/$d.mdx"; done
chmod u+w "$work"/*

# The first sh block under "## Command line".
examples=$(awk '/^## Command line/ { section = 1; next }
                /^## / { section = 0 }
                section && /^```sh$/ { inside = 1; next }
                inside && /^```$/ { exit }
                inside { print }' "$readme")
if [[ -z $examples ]]; then
    echo "no examples found in $readme"
    exit 1
fi

lexivert-cli() { "$cli" "$@"; }
cd "$work" || exit 1
export HOME=$work  # an example that names ~ stays inside
failed=0
count=0
while IFS= read -r line; do
    [[ -z $line ]] && continue
    count=$((count + 1))
    if ! (set -e -o pipefail; eval "$line") >"$work/.log" 2>&1; then
        echo "failed: $line"
        sed 's/^/    /' "$work/.log"
        failed=1
    fi
done <<<"$examples"

# What the README's comments promise, and the advice it gives: no res/ where several
# dictionaries share a folder.
for path in my/book.ifo my/res dicts/book/book.ifo dz/book.dict.dz book.ifo res book.txt \
    book.txt.gz out/a.txt out/c.txt dicts/a/a.ifo dicts/c/c.ifo book dicts/book/res; do
    if [[ ! -e $path ]]; then
        echo "missing: $path"
        failed=1
    fi
done
for path in dicts/res out/res; do
    if [[ -e $path ]]; then
        echo "unexpected: $path"
        failed=1
    fi
done
if [[ -e book.txt.gz ]] && [[ $(gzip -dc book.txt.gz | head -c 3 | od -An -tx1 | tr -d ' ') == efbbbf ]]; then
    echo "book.txt.gz: --unix-text wrote a byte-order mark"
    failed=1
fi
echo "$count examples run"
exit $failed
