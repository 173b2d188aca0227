// Client of the SMM lock box: each operation sends one message through SMM Communication and
// returns the status that the lock box wrote into it.
#pragma once

#include "common/Protocol/SmmCommunication.h"

inline constexpr EFI_GUID LockBoxHandlerGuid = MakeGuid("2A3CFEBD-27E8-4D0A-8B79-D688C2A3E1C0");

#define LOCK_BOX_OPERATION_SAVE 1
#define LOCK_BOX_OPERATION_UPDATE 2
#define LOCK_BOX_OPERATION_RESTORE 3
#define LOCK_BOX_OPERATION_SET_ATTRIBUTES 4

// The copy is written back over the memory it was saved from when the platform resumes.
#define LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE 1

#pragma pack(push, 1)
typedef struct {
  UINT64 DataAddress;
  UINT64 DataSize; // restore: the caller's capacity in, the length restored out
} LOCK_BOX_DATA_OPERANDS;

typedef struct {
  UINT64 ByteOffset;
  UINT64 DataAddress;
  UINT64 DataSize;
} LOCK_BOX_UPDATE_OPERANDS;

typedef struct {
  UINT64 AttributeBits;
} LOCK_BOX_ATTRIBUTE_OPERANDS;

typedef struct {
  UINT32 Operation;
  UINT32 MessageSize;
  UINT64 HandlerStatus; // all ones until the lock box answers
  EFI_GUID Key;
  union {
    LOCK_BOX_DATA_OPERANDS Data; // save and restore
    LOCK_BOX_UPDATE_OPERANDS Update;
    LOCK_BOX_ATTRIBUTE_OPERANDS Attributes;
  } Operands;
} LOCK_BOX_MESSAGE;

typedef struct {
  EFI_SMM_COMMUNICATE_HEADER Header;
  LOCK_BOX_MESSAGE Message;
} LOCK_BOX_COMMUNICATE_BUFFER;
#pragma pack(pop)

#define LOCK_BOX_MESSAGE_SIZE(OperandType)                                                         \
  (offsetof(LOCK_BOX_MESSAGE, Operands) + sizeof(OperandType))

static_assert(offsetof(LOCK_BOX_MESSAGE, MessageSize) == 4 &&
                  offsetof(LOCK_BOX_MESSAGE, HandlerStatus) == 8 &&
                  offsetof(LOCK_BOX_MESSAGE, Key) == 16 &&
                  offsetof(LOCK_BOX_MESSAGE, Operands) == 32,
              "LOCK_BOX_MESSAGE field offsets");
static_assert(offsetof(LOCK_BOX_UPDATE_OPERANDS, DataAddress) == 8 &&
                  offsetof(LOCK_BOX_UPDATE_OPERANDS, DataSize) == 16 &&
                  offsetof(LOCK_BOX_DATA_OPERANDS, DataSize) == 8,
              "lock box operand offsets");
static_assert(LOCK_BOX_MESSAGE_SIZE(LOCK_BOX_DATA_OPERANDS) == 48, "save and restore: 48 bytes");
static_assert(LOCK_BOX_MESSAGE_SIZE(LOCK_BOX_UPDATE_OPERANDS) == 56, "update: 56 bytes");
static_assert(LOCK_BOX_MESSAGE_SIZE(LOCK_BOX_ATTRIBUTE_OPERANDS) == 40, "set attributes: 40 bytes");
static_assert(sizeof(LOCK_BOX_MESSAGE) == 56, "LOCK_BOX_MESSAGE holds the largest operation");
#if defined(__x86_64__)
static_assert(offsetof(LOCK_BOX_COMMUNICATE_BUFFER, Message) == 24 &&
                  sizeof(LOCK_BOX_COMMUNICATE_BUFFER) == 80,
              "x64 lock box communicate buffer");
#endif

extern "C" {
EFI_STATUS LockBoxSave(const EFI_GUID* Key, VOID* Buffer, UINTN Length);
EFI_STATUS LockBoxUpdate(const EFI_GUID* Key, UINTN Offset, VOID* Buffer, UINTN Length);
EFI_STATUS LockBoxRestore(const EFI_GUID* Key, VOID* Buffer, UINTN* Length);
EFI_STATUS LockBoxSetAttributes(const EFI_GUID* Key, UINT64 Attributes);
}
