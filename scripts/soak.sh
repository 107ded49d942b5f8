#!/usr/bin/env bash
# The long fault run: the end-to-end fault test with rekeys every 3 s for 2 minutes under iperf3
# (CI runs the same test with 15 s). Prints the figures of each part. Needs root and a built tree.
#
# usage: scripts/soak.sh [rekey seconds, default 120]
set -euo pipefail
OSKAVEL_ROOT=$(cd "$(dirname "$0")/.." && pwd)
export OSKAVEL_ROOT OSKAVEL_BIN=${OSKAVEL_BIN:-$OSKAVEL_ROOT/build/bin} OSK_REKEY_SECONDS=${1:-120}
exec bash "$OSKAVEL_ROOT/tests/e2e/e2e_faults.sh"
