#!/bin/bash
# Runs every fuzz target for a time budget on a working copy of its seed
# corpus and sums up each run. Fails on any crash, leak, time-out (-timeout)
# or other finding; the input that shows it is kept under <build>/artifacts.
#   run-fuzzers.sh <build dir> <seconds per target> [target...]
set -uo pipefail
# Absolute, since the targets change their working directory to a scratch
# one and libFuzzer then writes new corpus entries relative to it.
mkdir -p "$1"
build=$(cd "$1" && pwd)
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_server_stream fuzz_restrictions fuzz_settings fuzz_admin_list fuzz_link_message)
mkdir -p "$build/artifacts"
status=0
summary=""
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  mkdir -p "$work"
  log="$build/$target.log"
  echo "== $target: ${seconds} s"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/tests/fuzz/$target" "$work" "$here/corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 -detect_leaks=1 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
  verdict=ok
  if [ $rc -ne 0 ]; then
    verdict="FINDING (exit $rc, see $log)"
    grep -E 'ERROR: |SUMMARY: |runtime error' "$log" | head -5
    status=1
  fi
  summary+=$(printf '%-20s runs %-9s cov %-6s ft %-6s corpus %-5s peak RSS %s MB  %s' \
    "$target" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "${rss:-?}" "$verdict")$'\n'
done
echo
echo "Fuzzing summary (${seconds} s per target):"
printf '%s' "$summary"
exit $status
