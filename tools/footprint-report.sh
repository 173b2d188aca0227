#!/bin/sh
# The footprint report: builds the images (release preset), runs the host test suite once (dev
# preset) to measure its wall time, then prints the report as a table and writes it as JSON.
#
#   tools/footprint-report.sh [JSON output, default build/footprint.json]
set -eu
cd "$(dirname "$0")/.."
out=${1:-build/footprint.json}

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
cmake --preset dev >/dev/null
cmake --build --preset dev >/dev/null

start=$(date +%s.%N)
status=0
ctest --preset dev >/dev/null 2>&1 || status=$?
end=$(date +%s.%N)
seconds=$(awk "BEGIN { print $end - $start }")

build/release/boardsim report --test-seconds "$seconds"
mkdir -p "$(dirname "$out")"
build/release/boardsim report --test-seconds "$seconds" --json >"$out"
echo "written: $out"
if [ "$status" -ne 0 ]; then
  # The figures stand, but a wall time of a failing suite is not the suite's usual time.
  echo "footprint-report: the test suite failed; run ctest --preset dev to see why" >&2
  exit 1
fi
