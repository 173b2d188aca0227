// EFI_SMM_COMMUNICATION_PROTOCOL: hands a message buffer to a handler inside SMM.
#pragma once

#include "common/Guid.h"

inline constexpr EFI_GUID gEfiSmmCommunicationProtocolGuid =
    MakeGuid("C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332");

typedef struct _EFI_SMM_COMMUNICATION_PROTOCOL EFI_SMM_COMMUNICATION_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL* This,
                                                 VOID* CommBuffer, UINTN* CommSize);

struct _EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};

#pragma pack(push, 1)
// The header that leads every communication buffer: which handler, and how long the message is.
typedef struct {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
} EFI_SMM_COMMUNICATE_HEADER;
#pragma pack(pop)

#if defined(__x86_64__)
static_assert(sizeof(EFI_SMM_COMMUNICATE_HEADER) == 24, "x64 communicate header is 24 bytes");
#endif
