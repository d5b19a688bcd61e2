#!/usr/bin/env bash
# block_read adds no stall of its own: a 16 KiB payload in 1536-byte frames
# from the simulated camera, pacing its bytes at 9600 baud (960 bytes/s),
# vs the time those bytes need on the line (the baseline).
set -euo pipefail
. "$(dirname "$0")/../../scripts/say-why.sh"
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${BIN:-$top/build/bin}
echo "== block_read, 16 KiB in 1536-byte frames at 9600 baud"
"$bin/blockread" 16384 1536 1042 | awk '{
    printf "  block_read %.3f s vs %.3f s of line time for %d bytes: ratio %.4f\n", $1, $2, $3, $1 / $2 }'
