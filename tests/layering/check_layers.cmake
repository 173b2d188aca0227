# The include arrows between folders, checked against the rules of the tree:
#  - module folders (pei/, dxe/, bootscript/) include only module folders and common/, never
#    sim/ or tools/;
#  - common/ includes only common/;
#  - sim/ never includes a module folder, and each layer of sim/ includes only itself and the
#    layers it uses (the CMake target links of sim/CMakeLists.txt, passed in as SIM_USES_<layer>).
#
#   cmake -DSOURCE_DIR=<tree> -DSIM_LAYERS="pe board ..." -DSIM_USES_<layer>="board ..."
#         -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)

separate_arguments(SIM_LAYERS UNIX_COMMAND "${SIM_LAYERS}")
foreach(layer ${SIM_LAYERS})
  separate_arguments(SIM_USES_${layer} UNIX_COMMAND "${SIM_USES_${layer}}")
endforeach()

set(module_folders pei dxe bootscript)
set(violations "")

# Every quoted include of a file under `folder`, as "file|included path".
function(includes_of folder out)
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  set(found "")
  foreach(file ${files})
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" target "${line}")
      list(APPEND found "${rel}|${target}")
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The top folder (and for sim/, the layer) an include names; includes without a folder are the
# file's own neighbours or a backend picked by the include path.
function(folder_of path out)
  string(REGEX MATCH "^[^/]+/" top "${path}")
  if(top STREQUAL "sim/")
    string(REGEX MATCH "^sim/[^/]+" top "${path}")
  elseif(top STREQUAL "")
    set(top "(same folder)")
  else()
    string(REGEX REPLACE "/$" "" top "${top}")
  endif()
  set(${out} "${top}" PARENT_SCOPE)
endfunction()

macro(refuse file target why)
  list(APPEND violations "${file} includes ${target}: ${why}")
endmacro()

foreach(folder ${module_folders} common)
  includes_of(${folder} arrows)
  foreach(arrow ${arrows})
    string(REPLACE "|" ";" parts "${arrow}")
    list(GET parts 0 file)
    list(GET parts 1 target)
    folder_of("${target}" to)
    if(to STREQUAL "(same folder)")
      continue()
    endif()
    if(folder STREQUAL "common" AND NOT to STREQUAL "common")
      refuse("${file}" "${target}" "common/ includes only common/")
    elseif(to MATCHES "^sim" OR to STREQUAL "tools" OR to STREQUAL "tests")
      refuse("${file}" "${target}" "module code never includes the platform model or the tools")
    endif()
  endforeach()
endforeach()

foreach(layer ${SIM_LAYERS})
  includes_of(sim/${layer} arrows)
  foreach(arrow ${arrows})
    string(REPLACE "|" ";" parts "${arrow}")
    list(GET parts 0 file)
    list(GET parts 1 target)
    folder_of("${target}" to)
    if(to IN_LIST module_folders)
      refuse("${file}" "${target}" "the platform model never includes module code")
    elseif(to MATCHES "^sim/")
      string(REPLACE "sim/" "" used "${to}")
      if(NOT used STREQUAL layer AND NOT used IN_LIST SIM_USES_${layer})
        if(SIM_USES_${layer})
          string(REPLACE ";" ", " allowed "${SIM_USES_${layer}}")
          refuse("${file}" "${target}" "sim/${layer} may use only ${allowed}")
        else()
          refuse("${file}" "${target}" "sim/${layer} uses no other layer")
        endif()
      endif()
    elseif(to STREQUAL "tools" OR to STREQUAL "tests")
      refuse("${file}" "${target}" "the platform model never includes the tools or the tests")
    endif()
  endforeach()
endforeach()

if(violations)
  list(LENGTH violations count)
  string(REPLACE ";" "\n  " text "${violations}")
  message(FATAL_ERROR "${count} include(s) cross a layer:\n  ${text}")
endif()
message(STATUS "layering: every include keeps to its layer")
