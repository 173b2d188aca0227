# add_efi_image(<name> ENTRY <symbol> [BASE <address>] [RUN_IN_PLACE] [FROM_MEMORY]
#               [SUBSYSTEM <lld-link subsystem>] [DEBUG_COPY]
#               ALIGN <section alignment> FILE_ALIGN <file alignment> SOURCES ...)
#
# Builds <name>.efi, an EFI boot-service driver image (or the SUBSYSTEM given, such as
# efi_application), from freestanding C++: no exceptions, no
# RTTI, no run-time library, general-purpose registers only, and no unwind tables (.pdata/.xdata):
# nothing in firmware dispatches exceptions through them. RUN_IN_PLACE lays the image out for
# execution from flash: section alignment equal to file alignment, so that the file bytes at the
# image base are the running image, and read-only data merged into the code.
#
# FROM_MEMORY is for an image that is stored compressed and runs from memory, where only its
# stored bytes count: code optimised for size rather than speed, and the whole program
# optimised at link time so that constant arguments reach the callee. Its read-only data is
# merged into the code as well, which saves a section header and a section's alignment padding
# while keeping the rule that matters for memory protection: no section both writable and
# executable. Zero-initialised globals stay in .bss, which costs no file bytes.
#
# DEBUG_COPY also links debug/<name>.efi beside it from the same objects, with their DWARF line
# and variable information kept (/debug:dwarf): the same code bytes at the same offsets, for a
# debugger and for mapping executed addresses to source lines. The objects always carry DWARF;
# the image itself is linked without /debug, which leaves it out (and every path with it).
function(add_efi_image name)
  cmake_parse_arguments(EFI "RUN_IN_PLACE;FROM_MEMORY;DEBUG_COPY" "ENTRY;BASE;ALIGN;FILE_ALIGN;SUBSYSTEM"
                        "SOURCES" ${ARGN})
  if(NOT EFI_SUBSYSTEM)
    set(EFI_SUBSYSTEM efi_boot_service_driver)
  endif()
  add_library(${name}Objects OBJECT ${EFI_SOURCES})
  target_include_directories(${name}Objects PRIVATE ${BOARDHOOK_SOURCE_DIR}
                                                    ${BOARDHOOK_SOURCE_DIR}/common/hw_io_board)
  target_compile_options(${name}Objects PRIVATE
    -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector
    -mgeneral-regs-only -fno-asynchronous-unwind-tables -fno-unwind-tables
    -ffunction-sections -fdata-sections
    # DWARF rather than CodeView, the Windows targets' default: gdb and the LLVM tools read it
    # from a PE file.
    -gdwarf-4
    -Wall -Wextra -Werror)
  if(EFI_FROM_MEMORY)
    target_compile_options(${name}Objects PRIVATE -Oz -flto)
  else()
    # Run in place, every executed instruction is fetched from flash: size, but not at any cost
    # in speed.
    target_compile_options(${name}Objects PRIVATE -Os)
  endif()
  add_executable(${name} $<TARGET_OBJECTS:${name}Objects>)
  set_target_properties(${name} PROPERTIES SUFFIX ".efi" OUTPUT_NAME ${name} LINKER_LANGUAGE CXX)
  set(link_options
    -Wl,/entry:${EFI_ENTRY}
    -Wl,/subsystem:${EFI_SUBSYSTEM}
    -Wl,/fixed:no
    -Wl,/dynamicbase
    -Wl,/nodefaultlib
    -Wl,/opt:ref
    # Identical functions folded into one, in the debug copy too (/debug turns folding off unless
    # it is asked for), so that both hold the same code at the same offsets.
    -Wl,/opt:icf
    # Rebuilding a commit gives the same bytes: a fixed time stamp in the header instead of the
    # link time (/Brepro would do it too, but adds a 32-byte debug directory to every image). No
    # /debug either, so no path of the build machine lands in an image.
    -Wl,/timestamp:0
    -Wl,/align:${EFI_ALIGN}
    -Wl,/filealign:${EFI_FILE_ALIGN})
  set(debug_link_options ${link_options})
  if(EFI_BASE)
    list(APPEND link_options -Wl,/base:${EFI_BASE})
    # The debug copy of an image linked at a fixed address stays below 2 GiB: gdb sign-extends the
    # 32-bit addresses in the DWARF of an IA-32 PE file, so that line lookups of code near 4 GiB
    # find nothing. The debugger is told where the image really lies and moves the copy there.
    list(APPEND debug_link_options -Wl,/base:0x10000000)
  endif()
  if(EFI_RUN_IN_PLACE OR EFI_FROM_MEMORY)
    list(APPEND link_options -Wl,/merge:.rdata=.text)
    list(APPEND debug_link_options -Wl,/merge:.rdata=.text)
  endif()
  # The link map tells tools where code ends and constant data begins inside merged sections, and
  # what each function costs.
  target_link_options(${name} PRIVATE ${link_options} -Wl,/map:$<TARGET_FILE_DIR:${name}>/${name}.map)
  if(EFI_DEBUG_COPY)
    add_executable(${name}Debug $<TARGET_OBJECTS:${name}Objects>)
    set_target_properties(${name}Debug PROPERTIES SUFFIX ".efi" OUTPUT_NAME ${name} LINKER_LANGUAGE CXX
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/debug)
    target_link_options(${name}Debug PRIVATE ${debug_link_options} -Wl,/debug:dwarf
                        -Wl,/map:$<TARGET_FILE_DIR:${name}Debug>/${name}.map)
  endif()
endfunction()
