#include "sim/services/lock_box.h"

#include <algorithm>

#include <fmt/format.h>

#include "sim/board/memory_map.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"

namespace sim {

namespace {
using namespace lock_box;

// Far above any message of ours; a larger one is refused unread.
constexpr std::uint64_t kMaxCommSize = 4096;

bool overlapsSmram(std::uint64_t address, std::uint64_t size) {
  const std::uint64_t end = address + size;
  return end < address || (address < map::kSmramBase + map::kSmramSize && map::kSmramBase < end);
}
} // namespace

LockBox::LockBox(BootServices& bootServices, PoolAllocator& smram, bool installed,
                 bool openAfterLock)
    : bootServices_(bootServices), smram_(smram), openAfterLock_(openAfterLock) {
  // A core that takes communication buffers only from a region of its own refuses one on the
  // caller's stack; one that cannot take a message of that size says so.
  members_ = serviceTable<LockBox>(*this, {
      {"Communicate", serve<&LockBox::communicate>, {status::accessDenied, status::badBufferSize}},
  });
  interface_ = bootServices.buildInterface(members_);
  if (installed)
    bootServices.install(Guid::parse(kSmmCommunicationProtocolGuid), interface_);
}

const LockBox::Copy* LockBox::find(const Guid& key) const {
  for (const auto& copy : copies_)
    if (copy.key == key)
      return &copy;
  return nullptr;
}

LockBox::Copy* LockBox::findCopy(const Guid& key) {
  return const_cast<Copy*>(static_cast<const LockBox*>(this)->find(key));
}

std::optional<std::vector<std::uint8_t>> LockBox::data(const Guid& key) const {
  std::vector<std::uint8_t> bytes;
  if (!dataInto(key, bytes))
    return std::nullopt;
  return bytes;
}

bool LockBox::dataInto(const Guid& key, std::vector<std::uint8_t>& out) const {
  const Copy* copy = find(key);
  if (!copy)
    return false;
  out.resize(copy->length);
  bootServices_.machine().memory().read(copy->smram, out.data(), out.size());
  return true;
}

std::vector<Guid> LockBox::restoreInPlace() {
  auto& memory = bootServices_.machine().memory();
  std::vector<Guid> restored;
  for (const auto& copy : copies_) {
    if ((copy.attributes & kRestoreInPlace) == 0)
      continue;
    memory.write(copy.source, memory.bytes(copy.smram, copy.length).data(), copy.length);
    restored.push_back(copy.key);
  }
  return restored;
}

std::uint64_t LockBox::malformed(const std::string& what) {
  bootServices_.machine().platform().violation("lock box: " + what);
  return status::invalidParameter;
}

Status LockBox::communicate(Machine& machine, Native self, Native commBuffer, Native commSizePointer) {
  auto& memory = machine.memory();
  auto& platform = machine.platform();
  if (self.value != interface_)
    platform.violation("Communicate: This is not the EFI_SMM_COMMUNICATION_PROTOCOL instance");
  const std::uint64_t buffer = commBuffer.value;
  if (buffer == 0 || commSizePointer.value == 0)
    return malformed("Communicate without a buffer or its size");
  const std::uint64_t commSize = memory.load<std::uint64_t>(commSizePointer.value);
  if (commSize < kCommunicateHeaderSize + kMessagePrefix || commSize > kMaxCommSize)
    return malformed(fmt::format("communication buffer of {} bytes", commSize));
  // The handler acts on SMRAM on behalf of the caller: a caller outside SMM may name nothing in
  // SMRAM, or it could have the handler read or overwrite what it cannot reach itself. Code that
  // runs in SMM (and whose stack lies there) may.
  if (!platform.inSmm() && overlapsSmram(buffer, commSize))
    return malformed(fmt::format("communication buffer at 0x{:X} lies in SMRAM, and its caller "
                                 "does not run in SMM", buffer));
  messages_.push_back({memory.bytes(buffer, commSize), commSize, platform.log().currentCall()});

  // The header names the SMI handler; only the lock box's is registered.
  const Guid handler = readGuid(memory, buffer + kHandlerGuidAt);
  if (handler != Guid::parse(kLockBoxHandlerGuid)) {
    platform.violation("Communicate: no SMI handler for " + handler.str());
    return status::notFound;
  }

  const std::uint64_t message = buffer + kCommunicateHeaderSize;
  const auto messageLength = memory.load<std::uint64_t>(buffer + kMessageLengthAt);
  const auto operation = memory.load<std::uint32_t>(message + kOperationAt);
  const auto size = memory.load<std::uint32_t>(message + kMessageSizeAt);
  const auto expected = messageSize(operation);
  std::uint64_t answer;
  if (!expected)
    answer = malformed(fmt::format("unknown operation {}", operation));
  else if (messageLength != *expected || size != *expected ||
           commSize != kCommunicateHeaderSize + *expected)
    answer = malformed(fmt::format("operation {} with MessageLength {}, MessageSize {} and "
                                   "CommSize {}; expected {}, {} and {}",
                                   operation, messageLength, size, commSize, *expected, *expected,
                                   kCommunicateHeaderSize + *expected));
  else
    answer = handle(operation, message);
  memory.store<std::uint64_t>(message + kHandlerStatusAt, answer);
  messages_.back().answer = answer;
  return status::success;
}

std::uint64_t LockBox::handle(std::uint32_t operation, std::uint64_t message) {
  auto& memory = bootServices_.machine().memory();
  const bool fromSmm = bootServices_.machine().platform().inSmm();
  auto outsideSmram = [&](std::uint64_t address, std::uint64_t size) {
    return fromSmm || !overlapsSmram(address, size);
  };
  // SMRAM that an SMM caller names through a pointer from outside SMM is refused (and reported):
  // the handler must not be the deputy that reads or writes it.
  Platform& platform = bootServices_.machine().platform();
  auto onBehalf = [&](std::uint64_t address, std::uint64_t size, bool write, const char* what) {
    return platform.checkSmmUse(address, size, write, fmt::format("the lock box's {}", what));
  };
  const Guid key = readGuid(memory, message + kKeyAt);
  auto operand = [&](unsigned index) {
    return memory.load<std::uint64_t>(message + kOperandsAt + 8 * index);
  };
  // Restore's DataSize, which the handler writes back.
  const std::uint64_t restoredSize = message + kOperandsAt + 8;
  Copy* copy = findCopy(key);
  // After SMM ready-to-lock the copies are what resume will trust: nobody changes them any more.
  if (operation != kRestore && !openAfterLock_ && bootServices_.machine().platform().smmLocked())
    return status::accessDenied;

  switch (operation) {
  case kSave: {
    const std::uint64_t address = operand(0), length = operand(1);
    if (address == 0 || length == 0)
      return malformed(fmt::format("save of {} bytes at 0x{:X}", length, address));
    if (!outsideSmram(address, length))
      return malformed(fmt::format("save of {} bytes from SMRAM at 0x{:X}", length, address));
    if (copy)
      return status::alreadyStarted; // a copy is never replaced, only updated
    if (!onBehalf(address, length, false, "save"))
      return status::accessDenied;
    // Bounded by SMRAM before anything is read from the caller.
    auto place = length <= map::kSmramPoolSize ? smram_.allocate(length) : std::nullopt;
    if (!place)
      return status::outOfResources;
    memory.write(*place, memory.bytes(address, length).data(), length);
    copies_.push_back({key, address, length, *place, 0});
    return status::success;
  }
  case kUpdate: {
    const std::uint64_t offset = operand(0), address = operand(1), length = operand(2);
    if (address == 0 || length == 0)
      return malformed(fmt::format("update of {} bytes from 0x{:X}", length, address));
    if (!outsideSmram(address, length))
      return malformed(fmt::format("update of {} bytes from SMRAM at 0x{:X}", length, address));
    if (!copy)
      return status::notFound;
    // A copy never grows: an update must land inside it, or nothing changes.
    if (offset > copy->length || length > copy->length - offset)
      return status::bufferTooSmall;
    if (!onBehalf(address, length, false, "update"))
      return status::accessDenied;
    memory.write(copy->smram + offset, memory.bytes(address, length).data(), length);
    return status::success;
  }
  case kRestore: {
    const std::uint64_t address = operand(0), capacity = operand(1);
    if (address == 0 && capacity != 0)
      return malformed(fmt::format("restore of {} bytes to address 0", capacity));
    if (!copy)
      return status::notFound;
    const std::uint64_t destination = address == 0 ? copy->source : address; // 0: in place
    if (!outsideSmram(destination, copy->length))
      return malformed(fmt::format("restore of {} bytes into SMRAM at 0x{:X}", copy->length, destination));
    if (address != 0 && capacity < copy->length) {
      memory.store<std::uint64_t>(restoredSize, copy->length);
      return status::bufferTooSmall;
    }
    if (!onBehalf(destination, copy->length, true, "restore"))
      return status::accessDenied;
    memory.write(destination, memory.bytes(copy->smram, copy->length).data(), copy->length);
    memory.store<std::uint64_t>(restoredSize, copy->length);
    return status::success;
  }
  case kSetAttributes: {
    const std::uint64_t attributes = operand(0);
    if (attributes & ~kRestoreInPlace)
      return malformed(fmt::format("unknown attribute bits 0x{:X}", attributes));
    if (!copy)
      return status::notFound;
    copy->attributes = attributes;
    return status::success;
  }
  }
  return status::invalidParameter; // unreachable: the operation was checked
}

} // namespace sim
