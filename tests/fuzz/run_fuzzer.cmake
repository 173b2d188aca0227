# One short, repeatable fuzzing run: a fresh scratch corpus first (libFuzzer writes new inputs
# into its first corpus directory, and the committed seeds must stay as they are), the seeds
# second (the committed ones, and those a seed program writes), a fixed seed and number of runs.
# Any crash, sanitizer report or escaping exception fails the test and leaves the input in WORK.
#   cmake -DFUZZER=<exe> -DCORPUS=<seeds> -DWORK=<scratch> -DRUNS=<n> [-DDICT=<file>]
#         [-DSEEDS=<program that writes seeds into the folder it is given>] -P run_fuzzer.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
set(args -runs=${RUNS} -seed=1 -artifact_prefix=${WORK}/ -print_final_stats=1)
if(DICT)
  list(APPEND args -dict=${DICT})
endif()
set(corpora "")
if(IS_DIRECTORY ${CORPUS})
  list(APPEND corpora ${CORPUS})
endif()
if(SEEDS)
  execute_process(COMMAND ${SEEDS} ${WORK}/seeds RESULT_VARIABLE result ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${SEEDS} failed (${result}): ${output}")
  endif()
  list(APPEND corpora ${WORK}/seeds)
endif()
if(NOT corpora)
  message(FATAL_ERROR "no seeds for ${FUZZER}: neither ${CORPUS} nor a seed program")
endif()
execute_process(COMMAND ${FUZZER} ${args} ${WORK}/corpus ${corpora}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the input is in ${WORK}\n${output}")
endif()
string(REGEX MATCH "stat::number_of_executed_units: [0-9]+" executed "${output}")
message(STATUS "${executed}")
