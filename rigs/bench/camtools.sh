#!/usr/bin/env bash
# Throughput, memory and start-up of the stream tools, each as a ratio to a
# baseline measured in the same run:
#   - camextract and dropheader moving 64 MiB vs `dd bs=256` moving the same bytes;
#   - peak memory (max RSS) on 1 MiB and 256 MiB inputs;
#   - camtoppm on a 6 KB camera file vs `cat` on the same file.
. "$(dirname "$0")/preamble.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The head of a camera file whose only area, `id`, holds `size` bytes.
camfile_head() { # id size
    local s=$2
    printf "\\x07\\x20\\x4d\\x4d\\x00\\x01\\x00\\x$(printf %02x "$1")"
    printf "\\x$(printf %02x $((s >> 24 & 255)))\\x$(printf %02x $((s >> 16 & 255)))"
    printf "\\x$(printf %02x $((s >> 8 & 255)))\\x$(printf %02x $((s & 255)))"
    head -c 10 /dev/zero
}

mib=$((64 * 1024 * 1024))
head -c $mib /dev/urandom > "$work/data"
{ camfile_head 1 $mib; cat "$work/data"; } > "$work/big.cam"
{ head -c 128 /dev/zero; cat "$work/data"; } > "$work/prefixed"

mean() { # csv-file row -> mean seconds of that row (1-based, after the header)
    awk -F, -v row="$2" 'NR == row + 1 { print $2 }' "$1"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
report() { # label csv tool-row baseline-row
    local tool base
    tool=$(mean "$2" "$3")
    base=$(mean "$2" "$4")
    printf '  %-15s %.3f s vs dd %.3f s: ratio %s\n' "$1" "$tool" "$base" "$(ratio "$tool" "$base")"
}

echo "== throughput, 64 MiB (baseline: dd bs=256)"
hyperfine --warmup 2 --runs 10 --export-csv "$work/t.csv" \
    "dd if=$work/big.cam bs=256 status=none > /dev/null" \
    "$bin/camextract -1 $work/big.cam > /dev/null" \
    "dd if=$work/prefixed bs=256 status=none > /dev/null" \
    "$bin/dropheader < $work/prefixed > /dev/null" >/dev/null
report "camextract -1" "$work/t.csv" 2 1
report dropheader "$work/t.csv" 4 3

echo "== peak memory (max RSS), 1 MiB vs 256 MiB input"
rss() { # size tool...
    local size=$1
    shift
    { if [ "$1" = camextract ]; then camfile_head 1 "$size"; fi; head -c "$size" /dev/zero; } |
        /usr/bin/time -f %M "$bin/$@" 2>&1 >/dev/null | tail -n 1
}
for tool in "camextract -1" dropheader; do
    small=$(rss $((1 << 20)) $tool)
    large=$(rss $((256 << 20)) $tool)
    printf '  %-13s %5d KiB vs %5d KiB: ratio %s\n' "$tool" "$small" "$large" "$(ratio "$large" "$small")"
done

echo "== start-up, camtoppm on a 6 KB camera file (baseline: cat)"
# The sample's thumbnail (area 2) alone behind a one-entry directory.
{ camfile_head 2 5616; "$bin/camextract" -2 "$top/examples/sample.cam"; } > "$work/small.cam"
hyperfine -N --warmup 20 --runs 1000 --export-csv "$work/s.csv" \
    "cat $work/small.cam" "$bin/camtoppm $work/small.cam" >/dev/null
printf '  camtoppm %.0f us vs cat %.0f us: ratio %s (file of %d bytes)\n' \
    "$(awk -v m="$(mean "$work/s.csv" 2)" 'BEGIN{print m*1e6}')" \
    "$(awk -v m="$(mean "$work/s.csv" 1)" 'BEGIN{print m*1e6}')" \
    "$(ratio "$(mean "$work/s.csv" 2)" "$(mean "$work/s.csv" 1)")" "$(stat -c %s "$work/small.cam")"
