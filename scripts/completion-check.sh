# shellcheck shell=bash
# Sourced by the completion checks (scripts/test-completion on the tree's
# files, debian/tests/pages-and-completion on the installed ones).  The
# caller defines load_completion COMMAND, which makes COMMAND's completion
# known to bash, and reads status (0 while every check has passed).
status=0

# The words the completion of a command line offers, sorted, one a line;
# the last word is the one completed, as at the end of a typed line.  Fails
# when no completion function is known for the command.
offers() { # word...
    (
        load_completion "${1##*/}"
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        func=$(complete -p "${1##*/}" 2> /dev/null | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
        [ -n "$func" ] || exit 1
        "$func" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort
    )
}

compare() { # what expected actual
    if [ "$2" != "$3" ]; then
        printf 'completion of %s:\n  expected: %s\n  got:      %s\n' "$1" "${2//$'\n'/ }" "${3//$'\n'/ }" >&2
        status=1
    fi
}

# What the completion of the words offers, against what it should.
check() { # expected word...
    local expected=$1 got
    shift
    got=$(offers "$@") || { echo "no completion is known for $1" >&2; status=1; return; }
    compare "'$*'" "$expected" "$got"
}
