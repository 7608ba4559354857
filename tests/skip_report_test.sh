#!/bin/sh
# The skip report names the cause of every skip: end-to-end tests run without
# CAP_SYS_ADMIN (as a plain user runs them) skip, and tests/report-skips says
# why and how many.   skip_report_test.sh SOURCE_DIR E2E_TESTS [EMULATOR...]
set -eu
source_dir=$1
e2e_tests=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# As ctest runs them, each test in a process of its own, and here also two in
# one process: every skip counts, not the last one's alone.
for filter in EndToEnd.InterruptThenEnterGoesOnAtOnce EndToEnd.SecondInterruptEndsTheRun \
  'EndToEnd.InterruptEndsALongIntervalAtOnce:EndToEnd.HangUpOfTheTerminalEndsTheWholeRun'; do
  ZENTRAK_SKIP_RECORD="$work/skipped-tests.txt" setpriv --inh-caps=-all --bounding-set=-all \
    "$@" "$e2e_tests" --gtest_filter="$filter" >/dev/null
done
report=$(sh "$source_dir/tests/report-skips" "$work")
echo "$report"
echo "$report" | grep -q '^  4 x a private mount namespace cannot be made here (needs root: CAP_SYS_ADMIN)$' ||
  { echo "FAIL: the report does not count each skip by its cause" >&2; exit 1; }
