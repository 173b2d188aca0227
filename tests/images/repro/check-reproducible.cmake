# Builds the images again into WORK_DIR with the first build's settings, packages them with the
# same script, and compares every file that SHA256SUMS lists; then looks for the source and build
# folders' paths in every delivered file of both builds. Run by CTest with -DSETTINGS=<file>.
include(${SETTINGS})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
foreach(arch ia32 x64)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake/images -B ${WORK_DIR}/images-${arch} -G Ninja
      -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/toolchain-${arch}.cmake -DEFI_ARCH=${arch}
      ${IMAGE_BUILD_SETTINGS} -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${WORK_DIR}/images)
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/images-${arch} --parallel 2)
endforeach()
run(${CMAKE_COMMAND} -DFWPACK=${FWPACK} -DIMAGE_DIR=${WORK_DIR}/images ${PACKAGE_IMAGES_ARGS})

# The delivered files: every line of the first build's SHA256SUMS.
file(STRINGS ${IMAGE_DIR}/SHA256SUMS lines)
set(files "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-f]+  " "" name "${line}")
  list(APPEND files ${name})
endforeach()
list(LENGTH files count)
if(count LESS 8)
  message(FATAL_ERROR "${IMAGE_DIR}/SHA256SUMS lists ${count} files; the build delivers 8")
endif()

set(differ "")
foreach(name IN LISTS files)
  file(SHA256 ${IMAGE_DIR}/${name} first)
  file(SHA256 ${WORK_DIR}/images/${name} second)
  if(NOT first STREQUAL second)
    list(APPEND differ ${name})
  endif()
endforeach()
file(READ ${IMAGE_DIR}/SHA256SUMS firstSums)
file(READ ${WORK_DIR}/images/SHA256SUMS secondSums)
if(differ OR NOT firstSums STREQUAL secondSums)
  message(FATAL_ERROR "not reproducible: ${differ} differ between ${IMAGE_DIR} and "
                      "${WORK_DIR}/images (SHA256SUMS:\n${firstSums}\nagainst\n${secondSums})")
endif()

# A path would make the bytes depend on where the tree was checked out or built.
foreach(dir IN ITEMS ${SOURCE_DIR} ${BUILD_DIR} ${WORK_DIR})
  string(HEX "${dir}" needle)
  foreach(name IN LISTS files)
    foreach(build IN ITEMS ${IMAGE_DIR} ${WORK_DIR}/images)
      file(READ ${build}/${name} content HEX)
      string(FIND "${content}" "${needle}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${build}/${name} holds the path ${dir}")
      endif()
    endforeach()
  endforeach()
endforeach()
message(STATUS "${count} delivered files byte-identical in a second build, no build path in them")
