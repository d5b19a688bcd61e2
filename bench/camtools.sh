#!/usr/bin/env bash
# Throughput, memory and start-up of the stream tools, each as a ratio to a
# baseline measured in the same run:
#   - camextract and dropheader moving 64 MiB vs `dd bs=256` moving the same bytes;
#   - peak memory (max RSS) on 1 MiB and 256 MiB inputs;
#   - camtoppm on a 6 KB camera file vs `cat` on the same file.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${BIN:-$top/build/bin}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A camera file whose only area (id 1) holds `size` bytes of data.
camfile_head() { # size
    local s=$1
    printf '\x07\x20\x4d\x4d\x00\x01\x00\x01'
    printf "\\x$(printf %02x $((s >> 24 & 255)))\\x$(printf %02x $((s >> 16 & 255)))"
    printf "\\x$(printf %02x $((s >> 8 & 255)))\\x$(printf %02x $((s & 255)))"
    head -c 10 /dev/zero
}

mib=$((64 * 1024 * 1024))
head -c $mib /dev/urandom > "$work/data"
{ camfile_head $mib; cat "$work/data"; } > "$work/big.cam"
{ head -c 128 /dev/zero; cat "$work/data"; } > "$work/prefixed"

mean() { # csv-file row -> mean seconds of that row (1-based, after the header)
    awk -F, -v row="$2" 'NR == row + 1 { print $2 }' "$1"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "== throughput, 64 MiB (baseline: dd bs=256)"
hyperfine --warmup 2 --runs 10 --export-csv "$work/t.csv" \
    "dd if=$work/big.cam bs=256 status=none > /dev/null" \
    "$bin/camextract -1 $work/big.cam > /dev/null" \
    "dd if=$work/prefixed bs=256 status=none > /dev/null" \
    "$bin/dropheader < $work/prefixed > /dev/null" >/dev/null
printf '  camextract -1   %.3f s vs dd %.3f s: ratio %s\n' "$(mean "$work/t.csv" 2)" \
    "$(mean "$work/t.csv" 1)" "$(ratio "$(mean "$work/t.csv" 2)" "$(mean "$work/t.csv" 1)")"
printf '  dropheader      %.3f s vs dd %.3f s: ratio %s\n' "$(mean "$work/t.csv" 4)" \
    "$(mean "$work/t.csv" 3)" "$(ratio "$(mean "$work/t.csv" 4)" "$(mean "$work/t.csv" 3)")"

echo "== peak memory (max RSS), 1 MiB vs 256 MiB input"
rss() { # size tool...
    local size=$1
    shift
    { if [ "$1" = camextract ]; then camfile_head "$size"; fi; head -c "$size" /dev/zero; } |
        /usr/bin/time -f %M "$bin/$@" 2>&1 >/dev/null | tail -n 1
}
for tool in "camextract -1" dropheader; do
    small=$(rss $((1 << 20)) $tool)
    large=$(rss $((256 << 20)) $tool)
    printf '  %-13s %5d KiB vs %5d KiB: ratio %s\n' "$tool" "$small" "$large" "$(ratio "$large" "$small")"
done

echo "== start-up, camtoppm on a 6 KB camera file (baseline: cat)"
# Area 2 alone: a 5616-byte thumbnail behind a one-entry directory.
cp "$top/examples/sample.cam" "$work/sample.cam"
printf '\x07\x20\x4d\x4d\x00\x01\x00\x02\x00\x00\x15\xf0' > "$work/small.cam"
head -c 10 /dev/zero >> "$work/small.cam"
"$bin/camextract" -2 "$work/sample.cam" >> "$work/small.cam"
hyperfine -N --warmup 20 --runs 1000 --export-csv "$work/s.csv" \
    "cat $work/small.cam" "$bin/camtoppm $work/small.cam" >/dev/null
printf '  camtoppm %.0f us vs cat %.0f us: ratio %s (file of %d bytes)\n' \
    "$(awk -v m="$(mean "$work/s.csv" 2)" 'BEGIN{print m*1e6}')" \
    "$(awk -v m="$(mean "$work/s.csv" 1)" 'BEGIN{print m*1e6}')" \
    "$(ratio "$(mean "$work/s.csv" 2)" "$(mean "$work/s.csv" 1)")" "$(stat -c %s "$work/small.cam")"
