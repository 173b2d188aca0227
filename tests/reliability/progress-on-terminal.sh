#!/usr/bin/env bash
# A run of random boots shows on a terminal how far it has come and about how long it has left,
# and nothing of that where its output is kept (a log, a pipe): the same few seeds run twice,
# under util-linux's script (a terminal) and with stdout and stderr going to files.
#
#   progress-on-terminal.sh RANDOM_BOOT_TESTS
#
# Exit 77 (skipped) where script is not installed.
set -euo pipefail
program=$1
command -v script >/dev/null || { echo "util-linux's script is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

args="--seed 1 --count 3 --gtest_filter=RandomBoots.EveryResultMatchesTheReferenceModel"
# shellcheck disable=SC2086
"$program" $args >"$work/out" 2>"$work/err"
script -qec "$program $args" /dev/null >"$work/terminal"

failed=0
if grep -q "random boots:" "$work/out" "$work/err"; then
  echo "the progress line went into a log:"
  cat "$work/out" "$work/err"
  failed=1
fi
# After the first seed the line gives an estimate ("about 2 s left", or "less than a second left"
# on a fast machine).
for text in "random boots: 0 of 3 (0%), estimating the time left" "random boots: 1 of 3 (33%), " " left"; do
  if ! grep -qF "$text" "$work/terminal"; then
    echo "the terminal did not show: $text"
    failed=1
  fi
done
# The line is erased before the run's own output goes on.
if ! grep -qF $'\r\033[K[       OK ] RandomBoots.EveryResultMatchesTheReferenceModel' <(tr -d '\n' <"$work/terminal" | sed 's/\x1b\[[0-9;]*m//g'); then
  echo "the progress line was not erased before the test's result"
  failed=1
fi
if ((failed)); then
  echo "--- on the terminal:"
  cat -v "$work/terminal"
  exit 1
fi
echo "progress: on the terminal only"
