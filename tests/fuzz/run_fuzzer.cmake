# One short, repeatable fuzzing run: a fresh scratch corpus first (libFuzzer writes new inputs
# into its first corpus directory, and the committed seeds must stay as they are), the seeds
# second, a fixed seed and number of runs. Any crash, sanitizer report or escaping exception
# fails the test and leaves the input in WORK.
#   cmake -DFUZZER=<exe> -DCORPUS=<seeds> -DWORK=<scratch> -DRUNS=<n> [-DDICT=<file>] -P run_fuzzer.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
set(args -runs=${RUNS} -seed=1 -artifact_prefix=${WORK}/ -print_final_stats=1)
if(DICT)
  list(APPEND args -dict=${DICT})
endif()
execute_process(COMMAND ${FUZZER} ${args} ${WORK}/corpus ${CORPUS}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the input is in ${WORK}\n${output}")
endif()
string(REGEX MATCH "stat::number_of_executed_units: [0-9]+" executed "${output}")
message(STATUS "${executed}")
