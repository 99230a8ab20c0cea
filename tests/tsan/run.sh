#!/usr/bin/env bash
# Runs the tests that work with threads or with processes at once, built with
# ThreadSanitizer (make build-tsan), and fails when a test fails or when any
# process of theirs (a test, a host it started, a listener) made a report.
# A report of a child process does not change its test's result, so the
# reports are gathered from files, one per process, rather than from exits.
#
#   tests/tsan/run.sh BUILD_DIR [ROUNDS]
#
# ROUNDS (default 1) runs the whole set that many times: races show on
# interleavings, and more rounds try more of them.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-1}
reports=$build/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"

# The store (line file, key/value file, user file, call scope, account
# store), the host (server, transport, router, concurrent calls, memory
# trimmer), the service manager and the processes it supervises, and the
# rsync listener (its libraries loaded on a thread beside its start).
tests=(
  test_klibc_line_file test_klibc_key_value test_klibc_cipher test_file_util
  test_call_scope test_orba_user test_rsync_account test_crash_consistency
  test_host_units test_host test_host_memory_burst test_host_log test_host_instances
  test_account_http test_account_concurrency
  test_klib_service test_service_supervision test_service_lifetime test_service_state
  test_rsyncd_confinement test_rsyncd_limits test_daemon_secrets test_rsync_backup
)

status=0
for ((round = 1; round <= rounds; ++round)); do
  for t in "${tests[@]}"; do
    if [ ! -x "$build/tests/$t" ]; then
      echo "tsan: $t is not built in $build" >&2
      status=1
      continue
    fi
    echo "== round $round: $t"
    if ! (cd "$build/tests" &&
          TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 exitcode=66 \
suppressions=$here/suppressions.supp log_path=$reports/$t" \
          "./$t" --gtest_brief=1 >"$reports/$t.round$round.out" 2>&1); then
      echo "tsan: $t failed in round $round (output: $reports/$t.round$round.out)" >&2
      tail -20 "$reports/$t.round$round.out" >&2
      status=1
    fi
  done
done

found=$(grep -l "WARNING: ThreadSanitizer" "$reports"/* 2>/dev/null | grep -v '\.out$')
if [ -n "$found" ]; then
  echo "tsan: reports in:" >&2
  echo "$found" >&2
  grep -h "^WARNING: ThreadSanitizer\|^SUMMARY" $found | sort | uniq -c >&2
  status=1
else
  echo "tsan: no report from ${#tests[@]} tests, $rounds round(s)"
fi
exit $status
