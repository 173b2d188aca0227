#!/usr/bin/env bash
# The commands the README shows, run as written from the repository root.
#
#   tests/readme/readme-commands.sh SOURCE_DIR GROUP
#
# GROUP: `main` (the main job, which builds the release preset the others use), `quick`,
# `builds` (the commands that build another preset or clone the checkout), or `rules` (only
# that every command has a rule). Commands that configure or build (rule `tree`) run in the
# checkout, whose build folders CMake knows by their real path; the others run in a scratch
# folder whose entries link to the checkout's, so that relative paths resolve as from the root
# and what a command writes there (default.json, table.bin) stays out of the tree. Every command
# of the README needs a rule below: run it, run it cut short (a long campaign: the cut is
# named), or check it another way (the reason names the test that does). A command without a
# rule fails, so the README cannot gain a command that no test runs.
set -euo pipefail
src=$(realpath "$1")
group=$2
readme=$src/README.md

# The commands: indented code lines outside fenced blocks, `$ ` lines inside them; `\` joins
# lines, a synopsis line starting with `[` continues the one before, trailing `# comments` go.
commands() {
  awk '
    /^```/ { fenced = !fenced; next }
    {
      line = ""
      if (fenced && $0 ~ /^\$ /) line = substr($0, 3)
      else if (!fenced && $0 ~ /^    +[^ ]/) { line = $0; sub(/^ +/, "", line) }
      if (line == "") { if (pending != "") { print pending; pending = "" } next }
      sub(/  +#.*$/, "", line)
      if (line ~ /^#/) next
      if (pending != "" && (joining || line ~ /^\[/)) pending = pending " " line
      else { if (pending != "") print pending; pending = line }
      joining = sub(/ *\\$/, "", pending)
    }
    END { if (pending != "") print pending }
  ' "$readme"
}

# rule COMMAND -> "GROUP ACTION [ARGUMENT]" (ACTION: run EXIT | cut SED | synopsis TOOL |
# elsewhere REASON | tree EXIT: run in the checkout itself).
rule() {
  local c=$1
  case "$c" in
  "tools/setup-debian.sh && cmake --preset release && cmake --build --preset release && build/release/boardsim boot")
    echo "main tree 0" ;;
  "tools/setup-debian.sh && cmake --preset dev && cmake --build --preset dev && ctest --preset dev")
    echo "- elsewhere the test command: .ci/run runs it, and this test is part of it" ;;
  "echo '{}' > default.json; echo"*) echo "quick run 0" ;;
  "boardsim diff default.json gpio-low.json") echo "quick run 1" ;; # the two boots differ
  "boardsim boot -q --dump-script table.bin && boardsim script -v table.bin") echo "quick run 0" ;;
  "build/release/boardsim boot --gdb 1234 >trace.txt &" | "gdb-multiarch -q "*)
    echo "- elsewhere an interactive session on a fixed port: boardsim.gdb_session_dxe and _pei drive the same session in batch mode on a free port" ;;
  "cmake --preset release && cmake --build --preset release") echo "builds tree 0" ;;
  "d=\$(mktemp -d) && git clone -q . "*) echo "builds tree 0" ;;
  "tests/uboot/boot-probe.sh build/release/images") echo "quick run 0" ;;
  "tools/footprint-report.sh")
    echo "- elsewhere it runs the whole dev suite, this test among it; its figures are boardsim report's, which boardsim_tests' ReadmeFootprintFiguresAreMeasured checks" ;;
  "cmake --build --preset dev --target coverage") echo "builds tree 0" ;;
  "build/dev/tests/random_boot_tests") echo "quick run 0" ;;
  "build/dev/tests/random_boot_tests --seed 1 --count 5000") echo "quick cut s/--count 5000/--count 20/" ;;
  "build/dev/tests/random_boot_tests --seed N") echo "quick cut s/--seed N/--seed 7/" ;;
  "cmake --preset bench && cmake --build --preset bench --target random_boot_tests") echo "builds tree 0" ;;
  "build/bench/tests/random_boot_tests --seed 1 --count 10000 --jobs 2") echo "builds cut s/--count 10000/--count 40/" ;;
  "cmake --build --preset bench --target reliability_tests && ctest --preset bench -R FaultMatrix") echo "builds tree 0" ;;
  "tools/boot-timing.sh") echo "quick cut s/boot-timing.sh/boot-timing.sh 3/" ;;
  "cmake --build --preset dev --target ffs_fuzzer") echo "quick tree 0" ;;
  "mkdir -p /tmp/fuzz-ffs") echo "quick run 0" ;;
  "nice build/dev/tests/fuzz/ffs_fuzzer -max_total_time=600 "*) echo "quick cut s/-max_total_time=600/-max_total_time=5/" ;;
  "cmake --build --preset dev --target boot_fuzzer") echo "quick tree 0" ;;
  "mkdir -p /tmp/fuzz-boot/corpus "*) echo "quick run 0" ;;
  "nice build/dev/tests/fuzz/boot_fuzzer -max_total_time=600 "*) echo "quick cut s/-max_total_time=600/-max_total_time=5/" ;;
  # A five-second session finds nothing to replay: the committed finding stands in for a crash.
  "BOOT_FUZZER_BOARDS=1 build/dev/tests/fuzz/boot_fuzzer /tmp/fuzz-boot/crash-*")
    echo "quick cut s|^|cp tests/fuzz/corpus/boot/found_chipset_enable_bit.bin /tmp/fuzz-boot/crash-found \&\& |;s|crash-\*|crash-found|" ;;
  "boardsim boot --board /tmp/fuzz-boot/crash-HASH.json") echo "quick cut s/crash-HASH/crash-found/" ;;
  "build/dev/tests/fuzz/boot_fuzzer -seed="*" -runs=20000 "*) echo "quick cut s/-runs=20000/-runs=20/" ;;
  "build/dev/tests/fuzz/boot_fuzzer -merge=1 "*) echo "quick run 0" ;;
  "cmake --preset bench && cmake --build --preset bench --target boot_fuzzer") echo "builds tree 0" ;;
  "mkdir -p /tmp/fuzz-boot/bench /tmp/fuzz-boot/cov") echo "builds run 0" ;;
  "BOARDSIM_COVERAGE=/tmp/fuzz-boot/cov build/bench/tests/fuzz/boot_fuzzer "*) echo "builds cut s/-max_total_time=600/-max_total_time=5/" ;;
  "tools/image-coverage.py --output /tmp/fuzz-boot/cov "*) echo "builds run 0" ;;
  "boardsim "* | "fwpack "*)
    echo "rules synopsis ${c%% *}" ;;
  *) echo "none" ;;
  esac
}

# The coverage command's totals are the README's coverage table.
coverage_table() {
  local out=$1 module lines functions stated
  for module in BoardHookPei BoardHookDxe; do
    read -r lines functions < <(sed -nE "s|^$module: lines ([0-9]+/[0-9]+) .*, functions ([0-9]+/[0-9]+) .*|\1 \2|p" "$out")
    stated=$(sed -nE "s/^\| $module\.efi \| ([0-9]+) of ([0-9]+) .*\| ([0-9]+) of ([0-9]+) .*/\1\/\2 \3\/\4/p" "$readme")
    if [ -z "$lines" ] || [ "$stated" != "$lines $functions" ]; then
      echo "FAIL: the README's coverage of $module is '$stated', the command printed '$lines $functions'"
      return 1
    fi
  done
}

# The boot fuzzer's CTest run is as long as the README says.
boot_fuzz_runs() {
  local stated set
  stated=$(tr '\n' ' ' <"$readme" | grep -oE 'ctest runs [0-9]+ boots' | grep -oE '[0-9]+')
  set=$(sed -nE 's/^set\(BOARDHOOK_BOOT_FUZZ_RUNS ([0-9]+) .*/\1/p' "$src/tests/fuzz/CMakeLists.txt")
  if [ -z "$stated" ] || [ "$stated" != "$set" ]; then
    echo "FAIL: the README says ctest runs '$stated' boot fuzzer boots, tests/fuzz/CMakeLists.txt sets '$set'"
    return 1
  fi
}

# The timings the README quotes come from lines these commands print: the line is there, in the
# form the README shows (the figures themselves depend on the machine, and no test holds them).
cost_line() {
  local command=$1 out=$2 form=
  case "$command" in
  *random_boot_tests*--jobs*) form='^campaign: [0-9]+ seeds in [0-9.]+ s, [0-9.]+ ms of CPU a seed$' ;;
  tools/boot-timing.sh) form='^boardsim boot -q: median [0-9.]+ ms of wall time, [0-9.]+ ms of CPU, over [0-9]+ runs$' ;;
  *) return 0 ;;
  esac
  grep -qE "$form" "$out" || {
    echo "FAIL: '$command' printed no line of the form the README quotes"
    tail -n 5 "$out"
    return 1
  }
}

# Every option a synopsis line shows is one the command's --help lists.
synopsis() {
  local tool=$1 line=$2 binary sub help option
  binary=$src/build/release/boardsim
  [ "$tool" = fwpack ] && binary=$src/build/release/tools/fwpack/fwpack
  sub=$(awk '{ print $2 }' <<<"$line")
  case "$sub" in -*) help=$("$binary" --help) ;; *) help=$("$binary" "$sub" --help) ;; esac
  for option in $(grep -oE -- '(^| |\[|\|)--?[a-z][a-z-]*' <<<"${line#* }" | tr -d ' [|'); do
    grep -qE -- "(^|[ ,])$option([ ,=]|$)" <<<"$help" || {
      echo "FAIL: '$tool $sub' shows $option, which its --help does not list"
      return 1
    }
  done
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for entry in "$src"/* "$src"/.[!.]*; do
  [ -e "$entry" ] && ln -s "$entry" "$work/$(basename "$entry")"
done
export PATH=$src/build/release:$src/build/release/tools/fwpack:$PATH

failed=0 count=0
while IFS= read -r command; do
  read -r in action argument <<<"$(rule "$command")"
  if [ "$in" = none ]; then
    echo "FAIL: the README shows a command without a rule here: $command"
    failed=1
    continue
  fi
  [ "$group" = rules ] || [ "$in" = "$group" ] || continue
  count=$((count + 1))
  case "$action" in
  elsewhere) echo "not run here: $command ($argument)" ;;
  synopsis) synopsis "$argument" "$command" || failed=1 ;;
  run | tree | cut)
    [ "$group" = rules ] && continue
    run=$command expected=$argument where=$work
    [ "$action" = cut ] && run=$(sed "$argument" <<<"$command") expected=0
    [ "$action" = tree ] && where=$src
    echo "== $run"
    status=0
    (cd "$where" && bash -c "$run") >"$work/.out" 2>&1 </dev/null || status=$?
    if [ "$status" = 77 ] && [[ "$command" == tests/uboot/* ]]; then
      echo "   skipped: $(tail -n 1 "$work/.out")"
    elif [ "$status" != "$expected" ]; then
      echo "FAIL: exit $status, expected $expected"
      tail -n 40 "$work/.out"
      failed=1
    elif [[ "$command" == *"--target coverage" ]]; then
      coverage_table "$work/.out" || failed=1
    elif [[ "$command" == *"--target boot_fuzzer" ]]; then
      boot_fuzz_runs || failed=1
    elif ! cost_line "$command" "$work/.out"; then
      failed=1
    fi
    ;;
  esac
done < <(commands)

if [ "$count" = 0 ] && [ "$group" != rules ]; then
  echo "FAIL: no README command in group $group"
  exit 1
fi
exit "$failed"
