# shellcheck shell=bash
# Sourced by each benchmark: stop at the first failure, saying where; the
# tree, the programs' folder (BIN, build/bin by default) and the number of
# runs of those that repeat one (RUNS, 20 by default).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/say-why.sh"
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=${BIN:-$top/build/bin}
runs=${RUNS:-20}
