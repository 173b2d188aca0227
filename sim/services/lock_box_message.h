// The lock box's messages as they travel through EFI_SMM_COMMUNICATION_PROTOCOL: an
// EFI_SMM_COMMUNICATE_HEADER that names the handler, then the LOCK_BOX_MESSAGE (operation, size,
// the status the handler writes back, the key, the operands). One layout for the lock box that
// serves them, the trace that names them and the tests that send messages of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/platform/guid.h"

namespace sim::lock_box {

inline constexpr std::uint32_t kSave = 1;
inline constexpr std::uint32_t kUpdate = 2;
inline constexpr std::uint32_t kRestore = 3;
inline constexpr std::uint32_t kSetAttributes = 4;
inline constexpr std::uint64_t kRestoreInPlace = 1; // attribute: written back on S3 resume

// EFI_SMM_COMMUNICATE_HEADER: the handler's GUID, then the length of the message behind it.
inline constexpr std::uint64_t kHandlerGuidAt = 0;
inline constexpr std::uint64_t kMessageLengthAt = 16; // UINTN, 8 bytes
inline constexpr std::uint64_t kCommunicateHeaderSize = 24;
// LOCK_BOX_MESSAGE, by offset from its start (the end of the communicate header).
inline constexpr std::uint64_t kOperationAt = 0;     // UINT32
inline constexpr std::uint64_t kMessageSizeAt = 4;   // UINT32
inline constexpr std::uint64_t kHandlerStatusAt = 8; // UINT64
inline constexpr std::uint64_t kKeyAt = 16;          // EFI_GUID
inline constexpr std::uint64_t kOperandsAt = 32;     // UINT64 each, by operation
// What any answer needs: the operation, the size and the status.
inline constexpr std::uint64_t kMessagePrefix = 16;

// An operation's name ("save", "update", "restore", "set attributes") and its operands' names,
// in their order; nothing for a code that is no operation of the lock box.
struct Operation {
  std::uint32_t code;
  const char* name;
  std::vector<const char*> operands;
};
const Operation* operation(std::uint32_t code);
// The size of the operation's LOCK_BOX_MESSAGE (MessageLength and MessageSize).
std::optional<std::uint64_t> messageSize(std::uint32_t code);

// A message as a person reads it: the operation, the key and its operands by name.
struct Request {
  std::uint32_t code = 0;
  std::string operation;
  Guid key;
  std::vector<std::pair<std::string, std::uint64_t>> operands;
};
// From a whole communication buffer, which may hold any bytes: nothing for one that holds no
// lock box message; operands cut off at the buffer's end read as 0.
std::optional<Request> decode(std::span<const std::uint8_t> buffer);

// A communication buffer for the lock box's handler (or another `handler`), with the sizes the
// operation takes unless others are given, and HandlerStatus preset as a client presets it.
struct Fields {
  std::uint32_t operation = 0;
  Guid key;
  std::vector<std::uint64_t> operands;
  std::uint64_t handlerStatus = ~0ull;
  std::optional<Guid> handler;                // the lock box's handler when not given
  std::optional<std::uint64_t> messageLength; // the size of the message written, when not given
  std::optional<std::uint32_t> messageSize;   // likewise
};
std::vector<std::uint8_t> encode(const Fields& fields);

} // namespace sim::lock_box
