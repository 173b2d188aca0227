# Packages the built images for delivery, in IMAGE_DIR beside them: the FFS files, the firmware
# volumes, and SHA256SUMS over every delivered file. Run as a script, by the build and by the
# reproducibility test on its second build, so both package the same way:
#
#   cmake -DFWPACK=<fwpack> -DIMAGE_DIR=<dir> -DPEI_FFS_ADDRESS=<address> -DFV_BASE=<address>
#         -P cmake/PackageImages.cmake
foreach(var FWPACK IMAGE_DIR PEI_FFS_ADDRESS FV_BASE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "PackageImages.cmake needs -D${var}=")
  endif()
endforeach()

function(fwpack)
  execute_process(COMMAND ${FWPACK} ${ARGN} WORKING_DIRECTORY ${IMAGE_DIR}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# Relative names only: nothing of the build machine's paths goes into a delivered file.
fwpack(pei BoardHookPei.efi --address ${PEI_FFS_ADDRESS} -o BoardHookPei.ffs)
fwpack(pei BoardHookPei.efi --address ${PEI_FFS_ADDRESS} --te -o BoardHookPeiTe.ffs)
fwpack(dxe BoardHookDxe.efi -o BoardHookDxe.ffs)
fwpack(dxe BoardHookDxe.efi --lzma -o BoardHookDxeLzma.ffs)
# Both volumes end at 4 GiB. BoardHook.fv carries the modules as built; BoardHookCompact.fv takes
# the least flash: the PEI module in TE form and the DXE driver LZMA-compressed.
fwpack(fv BoardHookPei.ffs BoardHookDxe.ffs --base ${FV_BASE} -o BoardHook.fv)
fwpack(fv BoardHookPeiTe.ffs BoardHookDxeLzma.ffs --base ${FV_BASE} -o BoardHookCompact.fv)

set(sums "")
foreach(file BoardHookPei.efi BoardHookDxe.efi BoardHookPei.ffs BoardHookPeiTe.ffs
             BoardHookDxe.ffs BoardHookDxeLzma.ffs BoardHook.fv BoardHookCompact.fv)
  file(SHA256 ${IMAGE_DIR}/${file} hash)
  string(APPEND sums "${hash}  ${file}\n") # the layout sha256sum -c reads
endforeach()
file(WRITE ${IMAGE_DIR}/SHA256SUMS "${sums}")
