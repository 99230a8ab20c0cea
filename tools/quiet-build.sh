#!/usr/bin/env bash
# Configures and builds one build folder without the noise of a build that
# has nothing to do: the configure step speaks only when it fails, and of the
# build only the lines of what is compiled or linked (and every error) show.
#
#   tools/quiet-build.sh BUILD_DIR JOBS [CMAKE OPTION...]
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$1
jobs=$2
shift 2

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake -S "$source_dir" -B "$build_dir" "$@" >"$log" 2>&1; then
  cat "$log" >&2
  echo "quiet-build: configuring $build_dir failed (output above)" >&2
  exit 1
fi
cmake --build "$build_dir" -j "$jobs" 2>&1 |
  grep --line-buffered -v -E '^\[ *[0-9]+%\] Built target |^Consolidate compiler generated dependencies of target |^g?make\[[0-9]+\]: (Entering|Leaving) directory '
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || echo "quiet-build: building $build_dir failed (output above)" >&2
exit "$status"
