#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The bash completion of lexivert-cli: which kind of path it offers after each command line.
# The helpers of the bash-completion package are replaced by stand-ins that record what was
# asked for, so that the test needs only bash.
set -u
source "$1"

_init_completion() {
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${words[cword]}
    prev=${words[cword - 1]}
    split=false
}
_filedir() { COMPREPLY=("filedir:${1-any}"); }
compopt() { :; }

# Completes the line (the last word is the one being completed) and prints what it offers.
offered() {
    COMP_WORDS=(lexivert-cli "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _lexivert_cli
    echo "${COMPREPLY[*]-}"
}

dictionaries='filedir:@(mdx|mdd|MDX|MDD)'
failed=0
passed=0
check() {
    local want=$1
    shift
    local got
    got=$(offered "$@")
    if [[ $got == "$want" ]]; then
        ((passed++))
    else
        echo "lexivert-cli $*: offered '$got', expected '$want'" >&2
        ((failed++))
    fi
}

check "$dictionaries" convert ''
check filedir:any convert book.mdx ''
check "$dictionaries" convert --form text ''
check "$dictionaries" convert --form=text ''
check filedir:any convert --form text book.mdx ''
check "$dictionaries" convert --name 'My Book' --threads 4 ''
check "$dictionaries" convert --memory 64M ''
check '' convert --memory ''
check "$dictionaries" convert --user-id me@example.com --regcode 366BC489F522542A8976ED39060E7D87 ''
check "$dictionaries" convert --output-dir out a.mdx ''
check "$dictionaries" convert --output-dir=out a.mdx ''
check filedir:any convert -- -odd.mdx ''
check 'stardict text source yomitan' convert --form ''
check filedir:-d convert --output-dir ''
check "$dictionaries" info --user-id me ''
check '--help --version -V' -
check '-V' -V

echo "completion: $passed passed, $failed failed"
((failed == 0))
