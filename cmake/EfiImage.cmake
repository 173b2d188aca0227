# add_efi_image(<name> ENTRY <symbol> [BASE <address>] [RUN_IN_PLACE] [FROM_MEMORY]
#               [SUBSYSTEM <lld-link subsystem>]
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
function(add_efi_image name)
  cmake_parse_arguments(EFI "RUN_IN_PLACE;FROM_MEMORY" "ENTRY;BASE;ALIGN;FILE_ALIGN;SUBSYSTEM" "SOURCES"
                        ${ARGN})
  if(NOT EFI_SUBSYSTEM)
    set(EFI_SUBSYSTEM efi_boot_service_driver)
  endif()
  add_executable(${name} ${EFI_SOURCES})
  set_target_properties(${name} PROPERTIES SUFFIX ".efi" OUTPUT_NAME ${name})
  target_include_directories(${name} PRIVATE ${BOARDHOOK_SOURCE_DIR}
                                             ${BOARDHOOK_SOURCE_DIR}/common/hw_io_board)
  target_compile_options(${name} PRIVATE
    -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector
    -mgeneral-regs-only -fno-asynchronous-unwind-tables -fno-unwind-tables
    -ffunction-sections -fdata-sections
    -Wall -Wextra -Werror)
  if(EFI_FROM_MEMORY)
    target_compile_options(${name} PRIVATE -Oz -flto)
  else()
    # Run in place, every executed instruction is fetched from flash: size, but not at any cost
    # in speed.
    target_compile_options(${name} PRIVATE -Os)
  endif()
  set(link_options
    -Wl,/entry:${EFI_ENTRY}
    -Wl,/subsystem:${EFI_SUBSYSTEM}
    -Wl,/fixed:no
    -Wl,/dynamicbase
    -Wl,/nodefaultlib
    -Wl,/opt:ref
    # Rebuilding a commit gives the same bytes: a fixed time stamp in the header instead of the
    # link time (/Brepro would do it too, but adds a 32-byte debug directory to every image). No
    # /debug either, so no path of the build machine lands in an image.
    -Wl,/timestamp:0
    # The link map tells tools where code ends and constant data begins inside merged sections.
    -Wl,/map:$<TARGET_FILE_DIR:${name}>/${name}.map
    -Wl,/align:${EFI_ALIGN}
    -Wl,/filealign:${EFI_FILE_ALIGN})
  if(EFI_BASE)
    list(APPEND link_options -Wl,/base:${EFI_BASE})
  endif()
  if(EFI_RUN_IN_PLACE OR EFI_FROM_MEMORY)
    list(APPEND link_options -Wl,/merge:.rdata=.text)
  endif()
  target_link_options(${name} PRIVATE ${link_options})
endfunction()
