# SPDX-License-Identifier: GPL-3.0-or-later
# bash completion for lexivert-cli
_lexivert_cli() {
    local cur prev words cword split
    _init_completion -s -n = || return

    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            convert | info | pack | verify)
                command=${words[i]}
                break
                ;;
        esac
    done

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W 'convert info pack verify --help --version -V' -- "$cur"))
        return
    fi

    case $prev in
        --form)
            COMPREPLY=($(compgen -W 'stardict text source yomitan' -- "$cur"))
            return
            ;;
        --output-dir)
            _filedir -d
            return
            ;;
        --encoding)
            COMPREPLY=($(compgen -W 'UTF-8 UTF-16 GBK BIG5' -- "$cur"))
            return
            ;;
        --compression)
            COMPREPLY=($(compgen -W 'none lzo zlib' -- "$cur"))
            return
            ;;
        --style | --description-file)
            _filedir
            return
            ;;
        --title | --description | --split)
            return
            ;;
        --name | --user-id | --regcode | --threads | --jobs | --memory | --lang)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        if [[ $command == convert ]]; then
            COMPREPLY=($(compgen -W '--form= --name= --no-markup --no-trad-to-simp
                --simp-to-trad --no-phonetic --no-synonyms --dictzip --unix-text --no-resources --res-zip
                --user-id= --regcode= --output-dir= --threads= --jobs= --memory= --lang= --force --quiet --help' -- "$cur"))
        elif [[ $command == pack ]]; then
            COMPREPLY=($(compgen -W '--title= --description= --description-file= --style=
                --encoding= --compression= --level= --no-scramble --key-case-sensitive --no-strip-key
                --long-keywords --split= --force --quiet --help' -- "$cur"))
        elif [[ $command == verify ]]; then
            COMPREPLY=($(compgen -W '--json --user-id= --regcode= --help' -- "$cur"))
        else
            COMPREPLY=($(compgen -W '--user-id= --regcode= --help' -- "$cur"))
        fi
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi

    # The input is a dictionary or an archive; after it, any path may follow. Values of
    # options written with a space are not paths; after "--" every word is one. With
    # --output-dir every path is an input.
    local args=0 skip=0 ended=0 many=0
    for ((i = i + 1; i < cword; i++)); do
        if ((skip)); then
            skip=0
        elif ((ended)); then
            ((args++))
        else
            case ${words[i]} in
                --)
                    ended=1
                    ;;
                --output-dir)
                    many=1
                    skip=1
                    ;;
                --output-dir=*)
                    many=1
                    ;;
                --form | --name | --user-id | --regcode | --threads | --jobs | --lang | --title | \
                    --description | --description-file | --style | --encoding | --compression | \
                    --level | --split | --memory)
                    skip=1
                    ;;
                -*) ;;
                *)
                    ((args++))
                    ;;
            esac
        fi
    done
    if [[ $command == pack ]]; then
        _filedir
    elif [[ $command == verify ]]; then
        if ((args == 0)); then
            _filedir ifo
        else
            _filedir '@(mdx|MDX)'
        fi
    elif ((args == 0 || many)); then
        _filedir '@(mdx|mdd|MDX|MDD)'
    else
        _filedir
    fi
} && complete -F _lexivert_cli lexivert-cli
