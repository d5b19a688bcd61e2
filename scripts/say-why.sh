# Sourced by the scripts that run under set -e: a command whose failure
# ends the script is named, with its line and status, so that no script
# stops without saying why.  (A subshell's failure is told by the shell
# that it fails in turn, if any: the same trap runs there.)
set -o errtrace
trap 'say_why_status=$?; [ "$BASHPID" != $$ ] ||
    echo "${0##*/}: stopped at line $LINENO, where \"$BASH_COMMAND\" failed with status $say_why_status" >&2' ERR
