#!/usr/bin/env bash
# block_read adds no stall of its own: a 16 KiB payload in 1536-byte frames
# from the simulated camera, pacing its bytes at 9600 baud (960 bytes/s),
# vs the time those bytes need on the line (the baseline); then the same
# with a stray byte before every frame: the reader reads the line until it
# is quiet, and takes the frame it finds behind the stray byte, asking for
# none again.
. "$(dirname "$0")/preamble.sh"
echo "== block_read, 16 KiB in 1536-byte frames at 9600 baud"
"$bin/blockread" 16384 1536 | awk '{
    printf "  block_read %.3f s vs %.3f s of line time for %d bytes: ratio %.4f\n", $1, $2, $3, $1 / $2 }'
echo "== the same, a stray byte before every frame"
"$bin/blockread" 16384 1536 stray | awk '{
    printf "  block_read %.3f s vs %.3f s of line time for %d bytes (repeats included): ratio %.4f\n", $1, $2, $3, $1 / $2
    printf "  %.0f ms over the line time for each of %d frames with a stray byte, %.2f times the quiet interval (%.2f ms); %d frames asked for again\n", ($1 - $2) * 1000 / $4, $4, ($1 - $2) * 1000 / $4 / $5, $5, $6 }'
