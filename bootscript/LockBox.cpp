// The lock box client. Each request is built afresh on the stack: nothing is kept between calls.
#include "bootscript/LockBox.h"

#include "driver/DriverContext.h"

// Sends the message whose operands the caller filled in, and returns the lock box's answer. A
// message that never reached the lock box keeps the all-ones status, which is an error.
static EFI_STATUS LockBoxSend(LOCK_BOX_COMMUNICATE_BUFFER* Buffer, UINT32 Operation,
                              const EFI_GUID* Key, UINT32 MessageSize) {
  EFI_SMM_COMMUNICATION_PROTOCOL* Communication;
  if (EFI_ERROR(DriverBootServices->LocateProtocol((EFI_GUID*)&gEfiSmmCommunicationProtocolGuid,
                                                   NULL, (VOID**)&Communication)))
    return EFI_NOT_STARTED;

  Buffer->Header.HeaderGuid = LockBoxHandlerGuid;
  Buffer->Header.MessageLength = MessageSize;
  Buffer->Message.Operation = Operation;
  Buffer->Message.MessageSize = MessageSize;
  Buffer->Message.HandlerStatus = ~(UINT64)0;
  Buffer->Message.Key = *Key;

  UINTN CommSize = sizeof(EFI_SMM_COMMUNICATE_HEADER) + MessageSize;
  Communication->Communicate(Communication, Buffer, &CommSize);
  return (EFI_STATUS)Buffer->Message.HandlerStatus;
}

// Every operation dereferences Key to build its message, so a NULL key is refused by all four.

EFI_STATUS LockBoxSave(const EFI_GUID* Key, VOID* Buffer, UINTN Length) {
  if (Key == NULL || Buffer == NULL || Length == 0)
    return EFI_INVALID_PARAMETER;
  LOCK_BOX_COMMUNICATE_BUFFER Request;
  Request.Message.Operands.Data.DataAddress = (UINTN)Buffer;
  Request.Message.Operands.Data.DataSize = Length;
  return LockBoxSend(&Request, LOCK_BOX_OPERATION_SAVE, Key,
                     LOCK_BOX_MESSAGE_SIZE(LOCK_BOX_DATA_OPERANDS));
}

EFI_STATUS LockBoxUpdate(const EFI_GUID* Key, UINTN Offset, VOID* Buffer, UINTN Length) {
  if (Key == NULL || Buffer == NULL || Length == 0)
    return EFI_INVALID_PARAMETER;
  LOCK_BOX_COMMUNICATE_BUFFER Request;
  Request.Message.Operands.Update.ByteOffset = Offset;
  Request.Message.Operands.Update.DataAddress = (UINTN)Buffer;
  Request.Message.Operands.Update.DataSize = Length;
  return LockBoxSend(&Request, LOCK_BOX_OPERATION_UPDATE, Key,
                     LOCK_BOX_MESSAGE_SIZE(LOCK_BOX_UPDATE_OPERANDS));
}

// With neither Buffer nor Length the lock box restores the copy where it was saved from. Inlined
// into its two callers, which pass both: what their constants leave of the checks costs less
// flash than a function of its own.
__attribute__((always_inline)) EFI_STATUS LockBoxRestore(const EFI_GUID* Key, VOID* Buffer, UINTN* Length) {
  if (Key == NULL || (Buffer == NULL) != (Length == NULL))
    return EFI_INVALID_PARAMETER;
  LOCK_BOX_COMMUNICATE_BUFFER Request;
  Request.Message.Operands.Data.DataAddress = (UINTN)Buffer;
  Request.Message.Operands.Data.DataSize = Length == NULL ? 0 : *Length;
  EFI_STATUS Status = LockBoxSend(&Request, LOCK_BOX_OPERATION_RESTORE, Key,
                                  LOCK_BOX_MESSAGE_SIZE(LOCK_BOX_DATA_OPERANDS));
  // Whatever the status: on a refusal for lack of room the lock box tells the length it needs
  // (and a message that never went out still holds the caller's own value).
  if (Length != NULL)
    *Length = (UINTN)Request.Message.Operands.Data.DataSize;
  return Status;
}

EFI_STATUS LockBoxSetAttributes(const EFI_GUID* Key, UINT64 Attributes) {
  if (Key == NULL)
    return EFI_INVALID_PARAMETER;
  LOCK_BOX_COMMUNICATE_BUFFER Request;
  Request.Message.Operands.Attributes.AttributeBits = Attributes;
  return LockBoxSend(&Request, LOCK_BOX_OPERATION_SET_ATTRIBUTES, Key,
                     LOCK_BOX_MESSAGE_SIZE(LOCK_BOX_ATTRIBUTE_OPERANDS));
}
