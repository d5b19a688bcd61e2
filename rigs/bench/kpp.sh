#!/usr/bin/env bash
# k++'s scan and rewriting are linear: k++ handing over to a trivial ccdrv,
# vs that ccdrv started directly with the same arguments (the baseline), at
# 1 and at 50,000 arguments.  One extra exec is the expected cost.
. "$(dirname "$0")/preamble.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$bin/k++" "$work/k++"
cp "$bin/fake_ccdrv" "$work/ccdrv"

echo "== k++ handing over to a trivial ccdrv (baseline: ccdrv started directly)"
echo a.o > "$work/one"
for i in $(seq 25000); do printf 'src%d.c\nobj%d.o\n' "$i" "$i"; done > "$work/many"
for args in one many; do
    "$bin/spawnbench" 200 "$work/$args" "$work/ccdrv" "$work/k++" | paste -s - |
        awk -v n="$(wc -l < "$work/$args")" '{
            printf "  %6d arguments: k++ %.2f ms vs ccdrv alone %.2f ms: ratio %.2f\n", n, $2 * 1e3, $1 * 1e3, $2 / $1 }'
done
# Where the time goes: k++ hands ccdrv twice the words (a language word on
# each side of every C input), and the kernel copies them all at exec.
for i in $(seq 25000); do printf -- '-xc++\nsrc%d.c\n-xnone\nobj%d.o\n' "$i" "$i"; done > "$work/rewritten"
printf -- '-lk++\n-lstdc++\n-lm\n' >> "$work/rewritten"
"$bin/spawnbench" 200 "$work/rewritten" "$work/ccdrv" |
    awk '{ printf "  (ccdrv started directly with the %d words k++ hands it: %.2f ms)\n", 100003, $1 * 1e3 }'
