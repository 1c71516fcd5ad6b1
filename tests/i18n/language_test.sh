#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The programs' language follows the locale as gettext reads it, installed or not: English
# for en and for languages without a catalog, Chinese for zh*, C, POSIX and nothing set.
# Usage: language_test.sh FIXTURES-DIR LEXIVERT-CLI [LEXIVERT]
set -u
fixtures=$1
cli=$2
window=${3-}
failed=0
passed=0

# Runs the program with only the given locale variables set; prints stderr and the status.
run() {
    local program=$1
    shift
    local -a vars=()
    while (($#)) && [[ $1 == *=* ]]; do
        vars+=("$1")
        shift
    done
    env -i PATH="$PATH" "${vars[@]}" "$program" "$@" 2>&1
    echo "status $?"
}

expect() {
    local what=$1 want=$2 got=$3
    if [[ $got == *"$want"* ]]; then
        ((passed++))
    else
        echo "$what: expected '$want' in:" >&2
        echo "$got" >&2
        ((failed++))
    fi
}

english='Error: Unknown option: --bogus'
chinese='错误：未知的选项：--bogus'
while read -r want vars; do
    # shellcheck disable=SC2086
    got=$(run "$cli" $vars convert --bogus)
    expect "lexivert-cli with $vars" "${!want}" "$got"
    expect "lexivert-cli with $vars" "status 64" "$got"
done <<'CASES'
english LANG=en_US.UTF-8
english LANG=en_GB
english LANG=de_DE.UTF-8
english LANG=fr_FR.UTF-8
english LC_MESSAGES=en_US.UTF-8 LANG=zh_CN.UTF-8
english LANG=C.UTF-8 LANGUAGE=en
chinese LANG=zh_CN.UTF-8
chinese LANG=zh_TW.UTF-8
chinese LANG=C
chinese LANG=POSIX
chinese LC_ALL=C LANG=en_US.UTF-8
chinese LC_ALL=C LANGUAGE=en
chinese LANGUAGE=fr:zh_CN LANG=en_US.UTF-8
chinese TERM=dumb
CASES

# The whole help in English, within 80 columns.
help=$(env -i LANG=en_US.UTF-8 "$cli" --help)
expect "English help" "Usage: lexivert-cli convert [OPTIONS] INPUT [OUTPUT]" "$help"
expect "English help" "Exit status: 0 completed;" "$help"
if LC_ALL=C.UTF-8 grep -qP '[\x{4e00}-\x{9fff}]' <<<"$help"; then
    echo "English help has Chinese text:" >&2
    LC_ALL=C.UTF-8 grep -P '[\x{4e00}-\x{9fff}]' <<<"$help" >&2
    ((failed++))
fi
wide=$(LC_ALL=C.UTF-8 awk 'length($0) > 80' <<<"$help")
if [[ -n $wide ]]; then
    echo "English help lines over 80 columns:" >&2
    echo "$wide" >&2
    ((failed++))
fi

# A failed run's errors.
missing=$(mktemp -d)/nosuch.mdx
expect "English open error" "Error: The MDX file cannot be opened." \
    "$(run "$cli" LANG=en_US.UTF-8 convert "$missing")"
expect "Chinese open error" "错误：MDX文件打开错误。" "$(run "$cli" LANG=C convert "$missing")"

# A whole run (StarDict, with its resources) and a registered file without its code, in English
# throughout.
out=$(dirname "$missing")
for args in "convert $fixtures/gen/v20-res.mdx $out/book/" "convert --form=text $fixtures/gen/v20-utf8-enc3.mdx $out/r.txt" \
    "info $fixtures/gen/v20-utf8-enc3.mdx" "verify $out/book/v20-res.ifo"; do
    # shellcheck disable=SC2086
    got=$(run "$cli" LANG=en_GB.UTF-8 $args | grep -v -e '^header\.' -e '^engine:' -e '^encoding:')
    if LC_ALL=C.UTF-8 grep -qP '[\x{4e00}-\x{9fff}\x{3001}-\x{303f}\x{ff00}-\x{ffef}]' <<<"$got"; then
        echo "lexivert-cli $args in English printed Chinese:" >&2
        echo "$got" >&2
        ((failed++))
    else
        ((passed++))
    fi
done
expect "English run" "The MDX file was converted in" "$(run "$cli" LANG=en_US.UTF-8 convert -f \
    "$fixtures/gen/v20-res.mdx" "$out/book/")"

if [[ -n $window ]]; then
    expect "lexivert in English" "lexivert: Unknown option: --bogus" \
        "$(run "$window" LANG=en_US.UTF-8 --bogus)"
    expect "lexivert in Chinese" "lexivert：无法识别的选项：--bogus" "$(run "$window" --bogus)"
    expect "lexivert without a display, in English" "no graphical display" \
        "$(run "$window" LANG=de_DE.UTF-8)"
    expect "lexivert's help in English" "Usage: lexivert [OPTIONS] [DICTIONARY]" \
        "$(run "$window" LANG=en_US.UTF-8 --help)"
fi

echo "language: $passed passed, $failed failed"
((failed == 0))
