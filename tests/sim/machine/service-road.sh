#!/usr/bin/env bash
# The road of a service call, as a debugger shows it: gdb stops a DXE test in a Boot Services
# handler (LocateProtocol, which the driver calls first) on one runner, and the backtrace from the
# handler down to the trap is counted. The trap is the emulator's loop that sees the CPU arrive at
# the service's stub (X86Emulator::Impl::run), or on the host the module code that called the
# stub. Hops are the frames between the trap and the handler (neither counted); files are the
# distinct source files of those frames and of the handler. The road must stay within 4 hops
# through 4 files: no wrapper, std::function or guard lambda between the trap and the handler.
#
#   service-road.sh DXE_TESTS emulator|host [CONTRIBUTING.md]
#
# Prints the count ("emulator: 3 hops through 4 files") and the road, frame by frame; with the
# conventions file, also checks that its road states that count. Exit 77 (skipped) where gdb is
# not installed.
set -euo pipefail
tests=$1
runner=$2
conventions=${3:-}
command -v gdb >/dev/null || { echo "gdb is not installed"; exit 77; }

handler=sim::BootServices::locateProtocol
bt=$(gdb -q -batch -ex "set pagination off" -ex "set width 0" -ex "set print frame-arguments none" \
       -ex "break $handler" -ex run -ex bt \
       --args "$tests" --gtest_filter="Runners/DxeStartup.EntrySetsUpChipsetThenRecorderThenProtocolThenEvent/$runner" \
       2>&1 | grep -E '^#[0-9]+ ' || true)
[[ -n $bt ]] || { echo "gdb stopped nowhere in $handler"; exit 1; }

# One line per frame: the function, a tab, the source file (relative to the tree where it lies in it).
root=$(cd "$(dirname "$0")/../../.." && pwd)
frames=$(sed -E -e 's/^#[0-9]+ +(0x[0-9a-f]+ in )?//' \
                -e 's/^(.*) \(.*\) at ([^ ]+):[0-9]+$/\1\t\2/' \
                -e 's/^(.*) \(.*\) from .*$/\1\t?/' \
                -e 's/^(.*) \(\)$/\1\t?/' <<<"$bt" | sed "s|\t$root/|\t|")

first=$(head -n1 <<<"$frames" | cut -f1)
[[ $first == "$handler" ]] || { echo "stopped in $first, not $handler"; exit 1; }
trap_at=$(awk -F'\t' -v runner="$runner" 'NR > 1 {
  if (runner == "emulator" ? $1 == "sim::emu::X86Emulator::Impl::run" : $2 ~ /^(dxe|driver|bootscript|pei)\//) {
    print NR; exit
  }
}' <<<"$frames")
[[ -n $trap_at ]] || { echo "no trap frame in the backtrace:"; echo "$bt"; exit 1; }

road=$(head -n $((trap_at - 1)) <<<"$frames")
hops=$((trap_at - 2))
files=$(cut -f2 <<<"$road" | sort -u | wc -l)
echo "$runner: $hops hops through $files files, from $(sed -n "${trap_at}p" <<<"$frames" | cut -f1)"
tac <<<"$road" | awk -F'\t' '{ printf "  %s (%s)\n", $1, $2 }'
if ((hops > 4 || files > 4)); then
  echo "the road from the trap to the handler is longer than 4 hops through 4 files"
  exit 1
fi
# The conventions' sentence may wrap anywhere.
if [[ -n $conventions ]] &&
   ! tr -s ' \n' '  ' <"$conventions" | grep -qF "reaches its handler in $hops hops through $files files"; then
  echo "$conventions does not give the road as $hops hops through $files files"
  exit 1
fi
