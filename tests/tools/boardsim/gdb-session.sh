#!/usr/bin/env bash
# gdb-multiarch in batch mode against `boardsim boot --gdb`: a breakpoint on a function stops
# there, a local variable reads the value the boot gives it, `next` moves to the next source line,
# and `continue` runs the boot to its end with the same trace and summary as without a debugger.
#
#   gdb-session.sh BOARDSIM dxe|pei
#
# dxe: the MAC reader (slot 4 of the ordinary instance, bridge 0:3.0 first); pei: the module's
# entry point, after its AllocatePool. Exit 77 (skipped) where gdb-multiarch is not installed.
set -euo pipefail
boardsim=$1
case=$2
command -v gdb-multiarch >/dev/null || { echo "gdb-multiarch is not installed"; exit 77; }

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$boardsim" boot --gdb 0 >"$work/trace" 2>"$work/stderr" &
pid=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/.*listening on localhost:\([0-9]*\)$/\1/p' "$work/stderr")
  [[ -n $port ]] && break
  sleep 0.05
done
[[ -n $port ]] || { echo "boardsim did not listen:"; cat "$work/stderr"; exit 1; }

case $case in
dxe)
  commands=(-ex "break ReadMacPairBehindBridge" -ex continue -ex "info breakpoints" -ex next -ex next
            -ex "print SecondaryBus" -ex "print/x BusNumbers" -ex delete -ex continue)
  # The breakpoint has a location in each instance of the driver, the ordinary one first. Bridge
  # 0:3.0 (bus 0, device 3: 0x18) has secondary bus 2 and subordinate bus 3 on the default board:
  # the bus-number register reads 0x00030200.
  expected=("Breakpoint 1.1, ReadMacPairBehindBridge (BridgeAddress=24,"
            "1.1 " "1.2 "
            $'\n54\t  if (BusNumbers == 0xFFFFFFFFu || SecondaryBus == 0)'
            "\$1 = 2 '\\002'"
            "\$2 = 0x30200")
  ;;
pei)
  commands=(-ex "break BoardHookPeiEntryPoint" -ex continue -ex next -ex next -ex next
            -ex "print Status" -ex next -ex "print/x Descriptor->Flags"
            -ex "set var *(unsigned char *) BoardHookPeiEntryPoint = 0xCC" -ex delete -ex continue)
  # The descriptor's flags: a PPI, and the end of the list. The module's code lies in flash,
  # which the debugger may read but not patch.
  expected=("Breakpoint 1, BoardHookPeiEntryPoint (FfsHeader=0x0, PeiServices=0x100088)"
            $'\n17\t  Descriptor->Flags ='
            "\$1 = 0"
            $'\n18\t  Descriptor->Guid ='
            "\$2 = 0x80000010"
            "Cannot access memory at address")
  ;;
*)
  echo "unknown case $case"
  exit 2
  ;;
esac

# Pending breakpoints: the DXE driver's debug copy is announced only when the driver is loaded.
timeout 120 gdb-multiarch -nx -q -batch -ex "set breakpoint pending on" \
  -ex "target remote localhost:$port" "${commands[@]}" >"$work/gdb" 2>&1 || true
status=0
wait "$pid" || status=$?
pid=
gdb_output=$(cat "$work/gdb")

failed=0
for text in "${expected[@]}"; do
  if [[ $gdb_output != *"$text"* ]]; then
    echo "gdb did not show: $text"
    failed=1
  fi
done
if [[ $gdb_output != *"[Inferior 1 (Remote target) exited normally]"* ]]; then
  echo "the boot did not run to its end under gdb"
  failed=1
fi
if [[ $status -ne 0 ]]; then
  echo "boardsim exited $status under gdb"
  failed=1
fi
"$boardsim" boot >"$work/plain"
if ! diff -u "$work/plain" "$work/trace" >"$work/diff"; then
  echo "the trace under gdb differs from the one without it:"
  head -40 "$work/diff"
  failed=1
fi
if ((failed)); then
  echo "--- gdb:"
  cat "$work/gdb"
  echo "--- boardsim's messages:"
  cat "$work/stderr"
  exit 1
fi
echo "gdb session ($case): breakpoint, variables, next and continue as expected; same trace"
