#!/usr/bin/env bash
# The link waits for a quiet line only after a fault: a command on a clean
# line vs the same with its enquiry answered wrongly once (the cost of the
# fault, against the quiet interval it waits); and a camera that answers
# every enquiry wrongly, given up on after 100 replies, against the 2 s
# that camlink(3) promises.  The camera paces its bytes at 9600 baud.
. "$(dirname "$0")/preamble.sh"
echo "== cam_battery_level at 9600 baud, clean and with one enquiry refused; $runs runs each"
"$bin/commandbench" "$runs" | awk '{
    printf "  clean %.2f ms, one enquiry refused %.2f ms (means): the fault costs %.2f ms, %.2f times the quiet interval (%.2f ms)\n", $1, $2, $2 - $1, ($2 - $1) / $4, $4
    printf "== every enquiry refused: given up on after %.0f ms, %.2f of the 2 s promised\n", $3, $3 / 2000 }'
