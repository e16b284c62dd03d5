# bash completion for trawlet: its options, the backend names after -B, and
# directories for the path and for -b. Installed as
# share/bash-completion/completions/trawlet; it needs nothing of the
# bash-completion package, so it can also be sourced by itself.

_trawlet() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local shorts='-a -b -B -c -e -f -h -j -J -L -l -n -o -p -P -t -v -0 -q -x'
    local longs='--alarm= --backup= --backup-max= --backup-reserve= --backend= --children --file-only --help --json --json-stream
        --list-backends --no-color --color= --pid= --process= --no-guess --version --events= --exclude= --excludei=
        --include= --includei= --output= --timestamps --envelope --envelope-key= --stats --stats-top= --stats-max-bytes=
        --format= --timefmt= --null --kind --quiet --one-file-system'
    local types='create_file create_dir delete rename content_modified stat_changed open close
        close_writable unknown create modify attrib'
    local backends='inotify fanotify'

    # bash splits --opt=VALUE at the "=" (it is in COMP_WORDBREAKS): the words
    # are then --opt, = and VALUE.
    local joined=  # the value follows an "=": --opt=VALUE, not --opt VALUE
    if [[ $cur == = ]]; then
        cur=
        joined=1
    elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
        joined=1
    fi

    case $prev in
        -B | --backend)
            mapfile -t COMPREPLY < <(compgen -W "$backends" -- "$cur")
            return
            ;;
        -b | --backup)
            compopt -o filenames
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return
            ;;
        -o | --output | --envelope-key)
            compopt -o filenames
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        -e | --events)
            # A comma-separated list: the last name is completed, and the
            # names before it are kept.
            local head=
            [[ $cur == *,* ]] && head=${cur%,*},
            mapfile -t COMPREPLY < <(compgen -W "$types" -P "$head" -- "${cur##*,}")
            return
            ;;
        --color)
            mapfile -t COMPREPLY < <(compgen -W "auto always never" -- "$cur")
            return
            ;;
        --stats)
            # Its kind only in the --stats=KIND form: after a space, a word is
            # the path.
            if [[ -n $joined ]]; then
                mapfile -t COMPREPLY < <(compgen -W "paths dirs" -- "$cur")
                return
            fi
            ;;
        -a | --alarm | -p | --pid | -P | --process | --exclude | --excludei | --include | --includei | --stats-top | \
            --stats-max-bytes | --backup-max | --backup-reserve | --format | --timefmt)
            # A number, a name or a format: nothing to offer.
            COMPREPLY=()
            return
            ;;
    esac

    if [[ $cur == --* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$longs" -- "$cur")
        # An option that takes a value is offered as --opt=, with no space after.
        if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then compopt -o nospace; fi
    elif [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$shorts" -- "$cur")
    else
        compopt -o filenames
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    fi
}
complete -F _trawlet trawlet
