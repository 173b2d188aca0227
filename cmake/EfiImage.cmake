# add_efi_image(<name> ENTRY <symbol> [BASE <address>] [RUN_IN_PLACE] SOURCES ...)
#
# Builds <name>.efi, an EFI boot-service driver image, from freestanding C++: no exceptions, no
# RTTI, no run-time library, general-purpose registers only. RUN_IN_PLACE lays the image out for
# execution from flash: section alignment equal to file alignment, so that the file bytes at the
# image base are the running image, and read-only data merged into the code.
function(add_efi_image name)
  cmake_parse_arguments(EFI "RUN_IN_PLACE" "ENTRY;BASE;ALIGN;FILE_ALIGN" "SOURCES" ${ARGN})
  add_executable(${name} ${EFI_SOURCES})
  set_target_properties(${name} PROPERTIES SUFFIX ".efi" OUTPUT_NAME ${name})
  target_include_directories(${name} PRIVATE ${BOARDHOOK_SOURCE_DIR}
                                             ${BOARDHOOK_SOURCE_DIR}/common/hw_io_board)
  target_compile_options(${name} PRIVATE
    -std=c++20 -Os -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector
    -mgeneral-regs-only -fno-asynchronous-unwind-tables -fno-unwind-tables
    -ffunction-sections -fdata-sections
    -Wall -Wextra -Werror)
  set(link_options
    -Wl,/entry:${EFI_ENTRY}
    -Wl,/subsystem:efi_boot_service_driver
    -Wl,/fixed:no
    -Wl,/dynamicbase
    -Wl,/nodefaultlib
    -Wl,/opt:ref
    # The link map tells tools where code ends and constant data begins inside merged sections.
    -Wl,/map:$<TARGET_FILE_DIR:${name}>/${name}.map
    -Wl,/align:${EFI_ALIGN}
    -Wl,/filealign:${EFI_FILE_ALIGN})
  if(EFI_BASE)
    list(APPEND link_options -Wl,/base:${EFI_BASE})
  endif()
  if(EFI_RUN_IN_PLACE)
    list(APPEND link_options -Wl,/merge:.rdata=.text)
  endif()
  target_link_options(${name} PRIVATE ${link_options})
endfunction()
