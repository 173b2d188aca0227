# The layering check shown firing: a copy of the tree's sources gets a planted include of every
# kind the check refuses, next to planted includes it must let through, and the check has to
# name each refused one and nothing else. The layer list of sim/ is bent separately (a cycle, a
# layer that uses itself, a use of no layer).
#
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -DSIM_LAYERS="pe board ..."
#         -DSIM_USES_<layer>="board ..." -P planted_violations.cmake
cmake_minimum_required(VERSION 3.25)

set(check "${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake")
set(tree "${WORK_DIR}/tree")
separate_arguments(SIM_LAYERS UNIX_COMMAND "${SIM_LAYERS}")
set(failures "")

# The check's arguments, with the layer list as given or bent by `edits` ("SIM_USES_x=...").
function(run_check out_result out_text)
  set(args "-DSOURCE_DIR=${tree}")
  string(REPLACE ";" " " layers "${SIM_LAYERS}")
  list(APPEND args "-DSIM_LAYERS=${layers}")
  foreach(layer ${SIM_LAYERS})
    set(uses "${SIM_USES_${layer}}")
    foreach(edit ${ARGN})
      if(edit MATCHES "^SIM_USES_${layer}=(.*)$")
        set(uses "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    list(APPEND args "-DSIM_USES_${layer}=${uses}")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} ${args} -P ${check}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # CMake wraps the message of a failed script; join its lines back.
  string(REGEX REPLACE "\n +" " " output "${output}")
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_text} "${output}" PARENT_SCOPE)
endfunction()

# A fresh copy of the sources (the check reads nothing else).
file(REMOVE_RECURSE "${tree}")
file(GLOB tops RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
foreach(top ${tops})
  if(IS_DIRECTORY "${SOURCE_DIR}/${top}" AND NOT top MATCHES "^(\\..*|build)$")
    file(COPY "${SOURCE_DIR}/${top}" DESTINATION "${tree}"
         FILES_MATCHING PATTERN "*.h" PATTERN "*.cpp")
  endif()
endforeach()

run_check(result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the unplanted copy of the tree does not pass the check:\n${output}")
endif()

# --- Includes: each planted file with its lines, and what the check must say of it ------------
# (an empty EXPECT: a planted include the check must let through)
set(planted_files "")
set(expected "")
function(plant file)
  cmake_parse_arguments(PLANT "" "EXPECT" "LINES" ${ARGN})
  string(REPLACE ";" "\n" text "${PLANT_LINES}")
  file(WRITE "${tree}/${file}" "${text}\n")
  set(planted_files ${planted_files} "${file}" PARENT_SCOPE)
  if(PLANT_EXPECT)
    set(expected ${expected} "${file}: ${PLANT_EXPECT}" PARENT_SCOPE)
  endif()
endfunction()

# Angle-bracketed includes of the tree's headers are arrows like any other.
plant(dxe/PlantedAngle.cpp LINES "#include <sim/platform/platform.h>"
  EXPECT "includes <sim/platform/platform.h> (sim/platform/platform.h): dxe/ includes only common/ and bootscript/, driver/")
# The module folders use each other in one direction: the recorder never reaches the driver's
# entry, the shared context neither.
plant(bootscript/PlantedUp.cpp LINES "#include \"dxe/HookServices.h\""
  EXPECT "includes \"dxe/HookServices.h\" (dxe/HookServices.h): bootscript/ includes only common/ and driver/")
plant(driver/PlantedUp.cpp LINES "#include \"bootscript/ScriptRecorder.h\""
  EXPECT "includes \"bootscript/ScriptRecorder.h\" (bootscript/ScriptRecorder.h): driver/ includes only common/")
plant(common/PlantedAngle.h LINES "#include <dxe/BoardHookProtocol.h>"
  EXPECT "includes <dxe/BoardHookProtocol.h> (dxe/BoardHookProtocol.h): common/ includes only common/")
plant(sim/board/planted_angle.cpp LINES "#include <sim/scenario/boot.h>"
  EXPECT "includes <sim/scenario/boot.h> (sim/scenario/boot.h): sim/board uses no other layer")
plant(tools/fwpack/planted_angle.cpp LINES "#include <support/module_files.h>"
  EXPECT "includes <support/module_files.h> (tests/support/module_files.h): the tools never include the tests")
# Relative includes stay in their layer, even towards a layer they may use.
plant(sim/machine/planted_relative.cpp LINES "#include \"../platform/platform.h\""
  EXPECT "includes \"../platform/platform.h\" (sim/platform/platform.h) relative to itself, leaving sim/machine/")
plant(dxe/PlantedDot.cpp LINES "#include \"./../common/Base.h\""
  EXPECT "includes \"./../common/Base.h\" (common/Base.h) relative to itself, leaving dxe/")
plant(tests/dxe/planted_relative_test.cpp LINES "#include \"../../tools/boardsim/trace.h\""
  EXPECT "includes \"../../tools/boardsim/trace.h\" (tools/boardsim/trace.h) relative to itself, leaving tests/dxe/")
plant(pei/PlantedOutside.cpp LINES "#include \"../../outside.h\""
  EXPECT "includes \"../../outside.h\", which leads out of the tree")
# sim/: no module code but the one seam, no folder outside the layers.
plant(sim/platform/planted_common.cpp LINES "#include \"common/Guid.h\""
  EXPECT "includes \"common/Guid.h\" (common/Guid.h): the platform model never includes module code")
plant(sim/services/planted_module.cpp LINES "#include \"dxe/BoardHookProtocol.h\""
  EXPECT "includes \"dxe/BoardHookProtocol.h\" (dxe/BoardHookProtocol.h): the platform model never includes module code")
plant(sim/extra/planted.cpp LINES "int planted;"
  EXPECT "lies in no layer of sim/")
# tools/
plant(tools/boardsim/planted_module.cpp LINES "#include \"bootscript/BootScriptRecorder.h\""
  EXPECT "includes \"bootscript/BootScriptRecorder.h\" (bootscript/BootScriptRecorder.h): the tools never include module code")
plant(tools/fwpack/planted_common.cpp LINES "#include \"common/Guid.h\""
  EXPECT "includes \"common/Guid.h\" (common/Guid.h): the tools never include module code")
plant(tools/fwpack/planted_other_tool.cpp LINES "#include \"tools/boardsim/trace.h\""
  EXPECT "includes \"tools/boardsim/trace.h\" (tools/boardsim/trace.h): a tool includes its own folder")
plant(tools/boardsim/planted_tests.cpp LINES "#include \"tests/support/violations.h\""
  EXPECT "includes \"tests/support/violations.h\" (tests/support/violations.h): the tools never include the tests")
# tests/
plant(tests/pei/planted_module_test.cpp LINES "#include \"dxe/BoardHookProtocol.h\""
  EXPECT "includes \"dxe/BoardHookProtocol.h\" (dxe/BoardHookProtocol.h): a test includes its folder, tests/support/, sim/ and what it tests (pei/)")
plant(tests/pei/planted_folder_test.cpp LINES "#include \"tests/dxe/dxe_fixture.h\""
  EXPECT "includes \"tests/dxe/dxe_fixture.h\" (tests/dxe/dxe_fixture.h): a test includes its folder")
plant(tests/sim/pe/planted_tool_test.cpp LINES "#include \"tools/fwpack/ffs.h\""
  EXPECT "includes \"tools/fwpack/ffs.h\" (tools/fwpack/ffs.h): a test includes its folder, tests/support/, sim/ and what it tests (sim/pe/)")
plant(tests/support/planted.h LINES "#include \"dxe/BoardHookProtocol.h\""
  EXPECT "includes \"dxe/BoardHookProtocol.h\" (dxe/BoardHookProtocol.h): tests/support is shared by every test")
plant(tests/support/fixtures/Planted.cpp LINES "#include \"sim/platform/platform.h\""
  EXPECT "includes \"sim/platform/platform.h\" (sim/platform/platform.h): a fixture module is module code")
plant(tests/uboot/probe/Planted.cpp LINES "#include \"dxe/BoardHookProtocol.h\""
  EXPECT "includes \"dxe/BoardHookProtocol.h\" (dxe/BoardHookProtocol.h): the U-Boot probe and stub are firmware")
# A header named as a system header the tree includes; an include the check cannot read; a
# source outside the tree's layers.
plant(tools/fwpack/elf.h LINES "#pragma once"
  EXPECT "has the name of the system header <elf.h>")
plant(dxe/PlantedMacro.cpp LINES "#define PLANTED_HEADER \"common/Base.h\"" "#include PLANTED_HEADER"
  EXPECT "'#include PLANTED_HEADER' is no include the layering check can read")
plant(newtop/planted.cpp LINES "int planted;"
  EXPECT "lies in no layer of the tree")

# Let through: the seam, a relative include inside a layer, a test's subject (also when the test
# folder has no twin), a tool's listed exception, a neighbour, a system header.
plant(sim/platform/planted_seam.cpp LINES "#include \"common/hw_io_host/HwIoKind.h\"")
plant(sim/machine/emu/planted_relative.cpp LINES "#include \"../machine.h\"" "#include \"./emu_machine.h\"")
plant(tests/dxe/planted_subject_test.cpp LINES "#include \"dxe/BoardHookProtocol.h\"" "#include \"dxe_fixture.h\"")
plant(tests/tools/fwpack/uefitool/planted_test.cpp LINES "#include \"tools/fwpack/ffs.h\"" "#include <support/module_files.h>")
plant(tools/boardsim/planted_allowed.cpp
  LINES "#include <sim/platform/platform.h>" "#include \"trace.h\"" "#include \"tools/fwpack/ffs.h\"" "#include <unistd.h>")

run_check(result output)
list(LENGTH expected want)
if(result EQUAL 0)
  list(APPEND failures "the check passed a tree with ${want} planted violations")
endif()
foreach(text ${expected})
  string(FIND "${output}" "${text}" at)
  if(at EQUAL -1)
    list(APPEND failures "not named: ${text}")
  endif()
endforeach()
# Nothing else: the let-through plants (and the tree) add none.
if(NOT output MATCHES "layering: ${want} violation\\(s\\)")
  list(APPEND failures "the check did not report exactly the ${want} planted violations")
endif()
foreach(file ${planted_files})
  file(REMOVE "${tree}/${file}")
endforeach()
file(REMOVE_RECURSE "${tree}/sim/extra" "${tree}/newtop")

# --- The layer list of sim/ ------------------------------------------------------------------
function(bent_layers expect)
  run_check(result output ${ARGN})
  string(FIND "${output}" "${expect}" at)
  if(result EQUAL 0 OR at EQUAL -1)
    set(failures ${failures} "with ${ARGN}: not named: ${expect}" PARENT_SCOPE)
  endif()
endfunction()
bent_layers("the layers use each other in a cycle: pe -> scenario -> s3 -> services -> machine -> pe"
  "SIM_USES_pe=scenario")
bent_layers("the layers use each other in a cycle: board -> board" "SIM_USES_board=board")
bent_layers("SIM_USES_platform names gpu, which is no layer of SIM_LAYERS" "SIM_USES_platform=board gpu")

if(failures)
  string(REPLACE ";" "\n  " text "${failures}")
  message(FATAL_ERROR "the layering check missed planted violations:\n  ${text}\nits output:\n${output}")
endif()
message(STATUS "layering: every planted violation was named, and nothing else")
