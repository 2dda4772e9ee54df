# bash completion for oxal
_oxal() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi
    local commands="demo play record bridge setup install remove info"
    local machine="--windir -m --mode -p --port -b --baud --json -q --quiet --wire-log --trace -o --out"
    local far="--serial --pty --tcp --listen"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            demo | play | record | bridge | setup | install | remove | info) command=${words[i]}; break ;;
        esac
    done

    case $prev in
        --windir)
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        -m | --mode)
            COMPREPLY=($(compgen -W "enhanced standard" -- "$cur"))
            return ;;
        -p | --port)
            COMPREPLY=($(compgen -W "1 2 3 4" -- "$cur"))
            return ;;
        -b | --baud)
            COMPREPLY=($(compgen -W "9600 19200 31250 38400 57600 115200" -- "$cur"))
            return ;;
        -o | --out | --wire-out | --wire-log | --trace | --record | --wire-in)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --connect)
            COMPREPLY=($(compgen -W "$(jack_lsp 2>/dev/null)" -- "$cur"))
            return ;;
        --name | --server | --sysex-piece)
            return ;;
        --serial)
            COMPREPLY=($(compgen -G "${cur:-/dev/tty}*" -- "$cur"))
            return ;;
        --tcp | --listen | --duration)
            return ;;
    esac

    local options
    case $command in
        "") options="--version"
            [[ $cur == -* ]] || { COMPREPLY=($(compgen -W "$commands" -- "$cur")); return; } ;;
        demo) options="--windir --json -q --quiet" ;;
        play) options="$machine --loopback --null --wire-out --wire-in --keep-real-time --check $far" ;;
        record) options="$machine --print --keep-real-time $far --duration" ;;
        bridge) options="--windir -m --mode -p --port -b --baud --json -q --quiet --wire-log --trace
                 --loopback --null --wire-out $far --name --server --connect --duration --sysex-piece" ;;
        setup) options="--windir" ;;
        install | remove) options="--windir --json" ;;
        info) options="--windir -m --mode --json" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help --help-all" -- "$cur"))
    elif [[ $command == play ]]; then
        # The pattern needs extglob, which a shell without the bash-completion package lacks.
        local extglob
        extglob=$(shopt -p extglob)
        shopt -s extglob
        COMPREPLY=($(compgen -f -X '!*.@(mid|midi|rmi|MID|MIDI|RMI)' -- "$cur") $(compgen -d -- "$cur"))
        eval "$extglob"
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _oxal oxal
