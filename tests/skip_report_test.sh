#!/bin/sh
# The skip report names the cause of a skip: an end-to-end test run without
# CAP_SYS_ADMIN (as a plain user runs it) skips, and tests/report-skips says
# why.   skip_report_test.sh SOURCE_DIR E2E_TESTS [EMULATOR...]
set -eu
source_dir=$1
e2e_tests=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ZENTRAK_SKIP_RECORD="$work/skipped-tests.txt" setpriv --inh-caps=-all --bounding-set=-all \
  "$@" "$e2e_tests" --gtest_filter=EndToEnd.InterruptThenEnterGoesOnAtOnce >/dev/null
report=$(sh "$source_dir/tests/report-skips" "$work")
echo "$report"
echo "$report" | grep -q '^  1 x a private mount namespace cannot be made here (needs root: CAP_SYS_ADMIN)$' ||
  { echo "FAIL: the report does not name the cause" >&2; exit 1; }
