// Entry of the PEI module: publish BOARD_HOOK_PPI and return.
#include "common/PeiServices.h"
#include "pei/PeiHookServices.h"

extern "C" EFI_STATUS EFIAPI BoardHookPeiEntryPoint(EFI_PEI_FILE_HANDLE FfsHeader,
                                                    const EFI_PEI_SERVICES** PeiServices) {
  (VOID)FfsHeader;

  // The module runs in place from read-only flash, so the descriptor, which the PEI Foundation
  // keeps and may link, must live in PEI memory.
  EFI_PEI_PPI_DESCRIPTOR* Descriptor = NULL;
  EFI_STATUS Status =
      (*PeiServices)->AllocatePool(PeiServices, sizeof(EFI_PEI_PPI_DESCRIPTOR), (VOID**)&Descriptor);
  if (EFI_ERROR(Status))
    return Status;

  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = (EFI_GUID*)&gBoardHookPpiGuid;
  Descriptor->Ppi = (VOID*)&gBoardHookPpi;

  // A warning from InstallPpi still leaves the PPI installed.
  Status = (*PeiServices)->InstallPpi(PeiServices, Descriptor);
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}
