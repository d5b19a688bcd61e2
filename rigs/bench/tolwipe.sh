#!/usr/bin/env bash
# tolwipe adds no waiting of its own:
#   - a confirmed run (-f) against the simulated camera pacing its bytes at
#     the 9600-baud line rate, vs the camera's own pacing (the baseline);
#   - a silent camera (two 5-second deadlines): CPU time used while waiting.
. "$(dirname "$0")/preamble.sh"

pace_us=1042 # a byte's time at 9600 baud
echo "== confirmed run, camera paced at 9600 baud ($pace_us us a byte); $runs runs"
for _ in $(seq "$runs"); do
    "$bin/camsim" --timing --pace-us "$pace_us" -- "$bin/tolwipe" -f -D '{tty}' 2>&1 | tail -n 1
done | awk '{ gsub(/[;,]/, ""); wall += $5; pace += $12; n++ }
    END { printf "  tolwipe wall %.1f ms vs camera pacing %.1f ms (means): ratio %.2f, overhead %.1f ms\n",
          wall / n, pace / n, wall / pace, (wall - pace) / n }'

echo "== silent camera (10 s of deadlines)"
# tolwipe ends with status 1 here, and camsim with it.
silent=$("$bin/camsim" --timing --silent -- "$bin/tolwipe" -f -D '{tty}' 2>&1 || true)
tail -n 1 <<<"$silent" |
    awk '{ gsub(/[;,]/, ""); printf "  wall %.0f ms, CPU (user+sys) %.1f ms: %.2f%% of the wall time\n", $5, $8, 100 * $8 / $5 }'
