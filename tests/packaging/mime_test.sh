#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The MIME types of lexivert.xml: each kind of file is told by its contents alone (copied to
# a name without extension), as a file manager does for a file that lost its name.
set -u
xml=$1
data=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/share/mime/packages"
cp "$xml" "$tmp/share/mime/packages/"
update-mime-database "$tmp/share/mime" || exit 1

failed=0
passed=0
for pair in \
  gen/v12-gbk-zlib.mdx:application/x-mdict-dictionary \
  gen/v20-utf8-zlib.mdx:application/x-mdict-dictionary \
  real/pzyyll-test-engine3.mdx:application/x-mdict-dictionary \
  gen/v20-res.mdd:application/x-mdict-resources \
  real/pzyyll-test-engine3.mdd:application/x-mdict-resources; do
  file=${pair%%:*}
  want=${pair#*:}
  cp "$data/$file" "$tmp/unnamed"
  got=$(XDG_DATA_DIRS="$tmp/share" XDG_DATA_HOME="$tmp/home" \
    gio info -a standard::content-type "$tmp/unnamed" 2>/dev/null |
    sed -n 's/^ *standard::content-type: //p')
  if [[ $got == "$want" ]]; then
    ((passed++))
  else
    echo "$file: taken for '$got', expected '$want'" >&2
    ((failed++))
  fi
done
echo "mime: $passed passed, $failed failed"
((failed == 0))
