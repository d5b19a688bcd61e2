# shellcheck shell=bash
# Sourced by the runs that report themselves (.ci/run, scripts/check-fresh):
# each target's result, a line of the file CAMKIT_RESULTS names (nothing is
# kept when it names none), "STREAM<tab>TARGET<tab>RESULT<tab>SECONDS",
# where RESULT is passed, failed or not run.  A run first writes each of
# its targets as not run, then each result as it comes: the last line of a
# target is its result.

# result STREAM TARGET RESULT [SECONDS]
result() {
    [ -n "${CAMKIT_RESULTS:-}" ] || return 0
    printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "${4:-}" >> "$CAMKIT_RESULTS"
}

# Runs a command as the target TARGET of STREAM, and writes its result and
# time; returns the command's status.
as_target() { # stream target command...
    local stream=$1 target=$2 started status=0
    shift 2
    started=$(date +%s)
    "$@" || status=$?
    result "$stream" "$target" "$([ $status -eq 0 ] && echo passed || echo failed)" \
        $(($(date +%s) - started))
    return $status
}

# The block: a line for each target (of STREAM alone, when given; of the
# TARGETs alone, when given) in the order the run first wrote them, with
# its result and time.
results_block() { # [stream [target...]]
    [ -n "${CAMKIT_RESULTS:-}" ] && [ -f "$CAMKIT_RESULTS" ] || return 0
    local only=${1:-} targets
    shift || true
    targets=$(printf '%s\n' "$@")
    awk -F '\t' -v only="$only" -v targets="$targets" '
        BEGIN { if (targets != "") { n_t = split(targets, t, "\n"); for (i = 1; i <= n_t; i++) want[t[i]] = 1 } }
        only != "" && $1 != only { next }
        targets != "" && !($2 in want) { next }
        !(($1 FS $2) in result) { order[++n] = $1 FS $2 }
        { result[$1 FS $2] = $3; took[$1 FS $2] = $4 }
        END {
            for (i = 1; i <= n; i++) {
                split(order[i], key, FS)
                line = sprintf("%-9s %-30s %-8s", key[1], key[2], result[order[i]])
                if (took[order[i]] != "")
                    line = line sprintf(" %5d s", took[order[i]])
                print line
            }
        }' "$CAMKIT_RESULTS"
}
