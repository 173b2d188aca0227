#!/usr/bin/env bash
# gdb-multiarch in batch mode against `boardsim boot --gdb`: a breakpoint on a function stops
# there, a local variable reads the value the boot gives it, `next` moves to the next source line,
# a backtrace runs through the module's frames to the platform code that called the module and
# ends there, `finish` out of the module stops where the platform gets control back (and says
# so), a watchpoint stops on the write into the record it watches, flash reads give the module's
# bytes in both phases, and `continue` runs the boot to its end with the same trace and summary as
# without a debugger.
#
#   gdb-session.sh BOARDSIM dxe|pei
#
# dxe: the MAC reader (slot 4 of the ordinary instance, bridge 0:3.0 first), a hardware
# watchpoint on the caller's record; pei: the module's entry point, after its AllocatePool, a
# software watchpoint (single steps) on the PPI descriptor it fills. (`finish` names the function
# it runs out of only when typed, not in batch mode: the line or the note where it stops tells.) Exit 77 (skipped) where
# gdb-multiarch is not installed.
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
  commands=(-ex "break OnDxeSmmReadyToLock" -ex continue -ex bt -ex delete
            -ex "break ReadMacPairBehindBridge" -ex continue -ex "info breakpoints" -ex next -ex next
            -ex "print SecondaryBus" -ex "print/x BusNumbers" -ex bt -ex delete -ex finish
            -ex "watch -l MacList->MacCount" -ex continue -ex delete -ex finish -ex bt
            -ex "x/2xb 0xFFFC0000" -ex continue)
  # The recorder's start-up signals its ready-to-lock event once, in the entry: the backtrace of
  # the notification runs through SignalEvent into the entry point and ends at the dispatcher.
  # The breakpoint in the MAC reader has a location in each instance of the driver, the ordinary
  # one first. Bridge
  # 0:3.0 (bus 0, device 3: 0x18) has secondary bus 2 and subordinate bus 3 on the default board:
  # the bus-number register reads 0x00030200. The boot calls slot 4 on its own (DxePlatform);
  # the caller's record starts as fresh memory (the board's fill byte, 0xEE). Flash holds the PEI
  # module ("MZ") in the DXE phase too.
  expected=($'\n#1  0x* in SignalEvent ()*BoardHookDxeEntryPoint (*\n#*0x* in DxeDispatcher ()'
            "Breakpoint 2.1, ReadMacPairBehindBridge (BridgeAddress=24,"
            "2.1 " "2.2 "
            $'\n55\t  if (BusNumbers == 0xFFFFFFFFu || SecondaryBus == 0)'
            "\$1 = 2 '\\002'"
            "\$2 = 0x30200"
            $'\n#1  0x* in HookGetMacAddresses (*\n#2  0x* in DxePlatform ()'
            $'\n89\t  ReadMacPairBehindBridge(BRIDGE_0_3_2,'
            "Hardware watchpoint 3: -location MacList->MacCount"
            $'Old value = 238 \'\\356\'\nNew value = '
            "boardsim: back in the platform (DxePlatform): BOARD_HOOK_PROTOCOL[4] HookGetMacAddresses returned 0x0"
            "Value returned is \$4 = 0"
            $'\n#0  0x* in DxePlatform ()'
            $'0xfffc0000:\t0x4d\t0x5a')
  ;;
pei)
  commands=(-ex "break BoardHookPeiEntryPoint" -ex continue -ex bt -ex next -ex next -ex next
            -ex "print Status" -ex next -ex "print/x Descriptor->Flags" -ex "set can-use-hw-watchpoints 0"
            -ex "watch -l Descriptor->Guid" -ex continue -ex "set var *(unsigned char *) BoardHookPeiEntryPoint = 0xCC"
            -ex delete -ex "x/2xb 0xFFFC0000" -ex finish -ex bt -ex continue)
  # The PEI dispatcher calls the entry point. The descriptor's flags: a PPI, and the end of the
  # list. The module's code lies in flash, which the debugger may read but not patch.
  expected=("Breakpoint 1, BoardHookPeiEntryPoint (FfsHeader=0x0, PeiServices=0x100088)"
            $'\n#1  0x* in PeiDispatcher ()'
            $'\n17\t  Descriptor->Flags ='
            "\$1 = 0"
            $'\n18\t  Descriptor->Guid ='
            "\$2 = 0x80000010"
            "Watchpoint 2: -location Descriptor->Guid"
            $'\nNew value = (EFI_GUID *) 0xfffc0'
            "Cannot access memory at address"
            $'0xfffc0000:\t0x4d\t0x5a'
            "boardsim: back in the platform (PeiDispatcher): BoardHookPeiEntryPoint returned 0x0"
            "Value returned is \$3 = 0"
            $'\n#0  0x* in PeiDispatcher ()')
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
  # A pattern where the text holds a `*` (an address that may move), the text itself otherwise.
  if [[ $text == *'*'* ]]; then
    match() { [[ $gdb_output == *$text* ]]; }
  else
    match() { [[ $gdb_output == *"$text"* ]]; }
  fi
  if ! match; then
    echo "gdb did not show: ${text//$'\n'/\\n}"
    failed=1
  fi
done
# Every backtrace ends at the platform's caller: no frame the debugger could not place (as one
# past the platform would be), nothing cut short.
for wrong in "?? ()" "Backtrace stopped" "Could not insert"; do
  if [[ $gdb_output == *"$wrong"* ]]; then
    echo "gdb showed: $wrong"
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
echo "gdb session ($case): breakpoint, variables, next, backtrace, finish, watchpoint, flash and continue as expected; same trace"
