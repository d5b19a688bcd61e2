# Sourced by the scripts that run under set -e: a command whose failure
# ends the script is named, with its line and status, so that no script
# stops without saying why.
set -o errtrace
trap 'echo "${0##*/}: stopped at line $LINENO, where \"$BASH_COMMAND\" failed with status $?" >&2' ERR
