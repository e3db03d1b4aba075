#!/usr/bin/env bash
# Uploads to a slow reader through the adapter's TCP endpoint under random
# loss: RUNS runs (default 10) of the kernel-TCP namespace test
# TcpKernel.UploadsToASlowReaderSurviveLossOnTheDevice scaled to UPLOADS
# (default 8) parallel uploads of MIB MiB (default 64) each, 2 % of the
# packets dropped each way on the device by iptables' statistic match.
# Prints one line per run (intact or not, seconds) and the count of intact
# runs. Needs root, /dev/net/tun and iptables; uses the ASan build tree
# (BUILD, default build/asan).
#
#   bench/lossy_upload.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
build=${BUILD:-build/asan}
tests="$build/tests/velt-tun-tests"
[ -x "$tests" ] || { echo "lossy_upload: build $tests first" >&2; exit 2; }
export VELT_SLOW_UPLOADS=${UPLOADS:-8} VELT_SLOW_UPLOAD_MIB=${MIB:-64} VELT_SLOW_UPLOAD_LIMIT_S=${LIMIT:-180}
intact=0
for i in $(seq 1 "$runs"); do
  start=$(date +%s%N)
  if "$tests" --gtest_filter=TcpKernel.UploadsToASlowReaderSurviveLossOnTheDevice >"/tmp/lossy_upload.$$.log" 2>&1 &&
     grep -q "\[  PASSED  \] 1 test" "/tmp/lossy_upload.$$.log"; then
    intact=$((intact + 1)); outcome=intact
  else
    outcome="FAILED (log: /tmp/lossy_upload.$$.$i.log)"; cp "/tmp/lossy_upload.$$.log" "/tmp/lossy_upload.$$.$i.log"
  fi
  ms=$((($(date +%s%N) - start) / 1000000))
  printf 'run %d: %d x %d MiB, %s, %d.%03d s\n' "$i" "$VELT_SLOW_UPLOADS" "$VELT_SLOW_UPLOAD_MIB" "$outcome" \
    $((ms / 1000)) $((ms % 1000))
done
rm -f "/tmp/lossy_upload.$$.log"
echo "$intact of $runs runs intact"
