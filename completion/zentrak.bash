# bash completion for zentrak: its five options.
_zentrak() {
    local current=${COMP_WORDS[COMP_CWORD]}
    if [[ $current == -* ]]; then
        COMPREPLY=($(compgen -W '--memory --cpu --cores --samples= --tdelay=' -- "$current"))
        [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace
    fi
}
complete -F _zentrak zentrak
