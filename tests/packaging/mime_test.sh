#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The MIME types of lexivert.xml, installed next to the desktop's own database (which gives
# *.mdx to a ROM type as well): every dictionary and archive among the test data is typed
# by its contents alone (copied to a name without extension), as a file manager does for a
# file that lost its name, and under its own name. Crafted headers cover leading marks and
# blanks the test data lacks, and a header text that does not start with one.
set -u
xml=$1
data=$2
system=${MIME_SYSTEM_PACKAGE:-/usr/share/mime/packages/freedesktop.org.xml}
[ -f "$system" ] || { echo "mime: $system is missing (shared-mime-info)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/share/mime/packages" "$tmp/crafted"
cp "$xml" "$system" "$tmp/share/mime/packages/"
XDG_DATA_DIRS="$tmp/share" update-mime-database "$tmp/share/mime" || exit 1

content_type() {
  XDG_DATA_DIRS="$tmp/share" XDG_DATA_HOME="$tmp/home" \
    gio info -a standard::content-type "$1" 2>/dev/null |
    sed -n 's/^ *standard::content-type: //p'
}

# A file holding only the start of a container: the big-endian byte length of the header
# text, then the text (given as UTF-8, with \x escapes) in the encoding named.
craft() {
  local name=$1 encoding=$2 text=$3 body size
  body=$(printf "$text" | iconv -f UTF-8 -t "$encoding" | od -An -v -tx1 | tr -d ' \n')
  size=$(printf %08x $((${#body} / 2)))
  printf "$(sed 's/../\\x&/g' <<<"$size$body")\\0\\0\\0\\0" >"$tmp/crafted/$name"
}
dict='<Dictionary GeneratedByEngineVersion="2.0" Encoding="UTF-8" Title="t"/>\r\n\0'
res='<Library_Data GeneratedByEngineVersion="2.0" Encoding="" Title="t"/>\r\n\0'
zdb='<ZDB GeneratedByEngineVersion="3.0" Title="t" ContentType="Text"/>\r\n'
zdd='<ZDB GeneratedByEngineVersion="3.0" Title="t" ContentType="Binary"/>\r\n'
# iconv writes no mark for UTF-16LE, so the mark is part of the text where wanted.
craft bom.mdx UTF-16LE "\xef\xbb\xbf$dict"
craft bom-blanks.mdx UTF-16LE "\xef\xbb\xbf \r\n$dict"
craft space.mdx UTF-16LE "  $dict"
craft tab-lf.mdx UTF-16LE "\t\n\t\t$dict"
craft cr-lf.mdd UTF-16LE "\r\n$res"
craft bom.mdd UTF-16LE "\xef\xbb\xbf$res"
craft zdb-bom.mdx UTF-8 "\xef\xbb\xbf$zdb"
craft zdb-lf.mdx UTF-8 "\n\t$zdb"
craft zdb-space.mdd UTF-8 " $zdd"
craft zdb-bom-lf.mdd UTF-8 "\xef\xbb\xbf\r\n$zdd"

failed=0
passed=0
# A wanted type of !type means any type but that one.
check() {
  local what=$1 path=$2 want=$3 got ok
  got=$(content_type "$path")
  if [[ $want == !* ]]; then
    [[ -n $got && $got != "${want#!}" ]] && ok=1
  else
    [[ $got == "$want" ]] && ok=1
  fi
  if [[ -n ${ok-} ]]; then
    ((passed++))
  else
    echo "$what: taken for '$got', expected '$want'" >&2
    ((failed++))
  fi
}
shopt -s nullglob
for file in "$data"/gen/*.md[xd] "$data"/real/*.md[xd] "$tmp"/crafted/*.md[xd]; do
  case $file in
    *.mdx) want=application/x-mdict-dictionary ;;
    *.mdd) want=application/x-mdict-resources ;;
  esac
  name=${file#"$data"/}
  name=${name#"$tmp"/}
  cp "$file" "$tmp/unnamed"
  check "$name (unnamed)" "$tmp/unnamed" "$want"
  check "$name" "$file" "$want"
done

# The element appears early, but the header text starts with neither a mark nor a blank.
craft not-header UTF-16LE "x$dict"
check "crafted/not-header (unnamed)" "$tmp/crafted/not-header" '!application/x-mdict-dictionary'

echo "mime: $passed passed, $failed failed"
((failed == 0))
