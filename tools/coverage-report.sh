#!/usr/bin/env bash
# Line and function coverage of the real images: runs the test suites that run the images under
# the emulator with coverage recording on (BOARDSIM_COVERAGE), maps the instructions that ran to
# source lines through the images' debug copies (tools/image-coverage.py), writes
# <build>/coverage/index.html with genhtml and prints the totals of each module. Opens nothing.
#
#   tools/coverage-report.sh [BUILD_DIR]     # default build/dev; `cmake --build --preset dev
#                                            # --target coverage` builds first, then runs this
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/dev}")
out=$build/coverage
rm -rf "$out"
mkdir -p "$out/records"
export BOARDSIM_COVERAGE=$out/records

# The suites whose tests run the images (the others never start an emulated image), each as one
# process; boardsim_tests starts boardsim, which records too.
suites=(pei_tests dxe_tests bootscript_tests sim_s3_tests sim_machine_tests sim_scenario_tests image_tests
        reliability_tests sentinel_tests random_boot_tests boardsim_tests)
for suite in "${suites[@]}"; do
  if ! "$build/tests/$suite" --gtest_brief=1 >"$out/$suite.log" 2>&1; then
    echo "coverage: $suite failed (see $out/$suite.log)" >&2
    exit 1
  fi
done
"$build/boardsim" boot >/dev/null

python3 tools/image-coverage.py --output "$out" "$out"/records/*.cov
genhtml --quiet --prefix "$PWD" --title "Board firmware images under the emulator" \
  --output-directory "$out" "$out"/*.info >"$out/genhtml.log"
echo "coverage: $out/index.html"
