// EFI_SMM_COMMUNICATION_PROTOCOL with the platform's lock box handler behind it. The lock box
// keeps named copies of memory in SMRAM, one per key GUID, and serves save, update, restore and
// set-attributes messages. Every message is checked the way the SMM side must check what comes
// from outside SMRAM; a malformed one is refused, and is a violation, since our client never
// sends one. Like the lock boxes that platforms trust, it locks once SMM ready-to-lock has been
// processed: from then on it refuses save, update and set-attributes from every caller
// (EFI_ACCESS_DENIED) and keeps serving restore, unless the platform keeps it open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/platform/allocator.h"
#include "sim/platform/guids.h"
#include "sim/services/boot_services.h"
#include "sim/services/lock_box_message.h"

namespace sim {

class LockBox {
public:
  // The copies go to `smram` (the SMM core's pool). With `installed` false the communication
  // protocol is absent; with `openAfterLock` the lock box keeps taking changes after SMM
  // ready-to-lock.
  LockBox(BootServices& bootServices, PoolAllocator& smram, bool installed = true,
          bool openAfterLock = false);

  std::uint64_t interface() const { return interface_; }
  const std::vector<Service>& services() const { return members_; }

  struct Copy {
    Guid key;
    std::uint64_t source; // where the data was saved from
    std::uint64_t length;
    std::uint64_t smram; // where the copy lies
    std::uint64_t attributes = 0;
  };
  const std::vector<Copy>& copies() const { return copies_; }
  const Copy* find(const Guid& key) const;
  // The bytes of the copy kept under `key`, read from SMRAM.
  std::optional<std::vector<std::uint8_t>> data(const Guid& key) const;
  // The same into `out` (its storage reused: a check that reads the copies after every call);
  // false, with `out` untouched, when no copy is kept under `key`.
  bool dataInto(const Guid& key, std::vector<std::uint8_t>& out) const;

  // Every communication buffer as it arrived (before the answer was written into it).
  struct Message {
    std::vector<std::uint8_t> bytes;
    std::uint64_t commSize;
    std::optional<std::size_t> call; // the Communicate call that carried it, in the access log
    std::uint64_t answer = ~0ull;    // the status the lock box wrote back into it
  };
  const std::vector<Message>& messages() const { return messages_; }

  // On S3 resume: every copy that carries the restore-in-place attribute goes back over the
  // memory it was saved from. Returns the keys restored.
  std::vector<Guid> restoreInPlace();

private:
  Status communicate(Machine& machine, Native self, Native commBuffer, Native commSize);
  std::uint64_t handle(std::uint32_t operation, std::uint64_t message);
  std::uint64_t malformed(const std::string& what);
  Copy* findCopy(const Guid& key);

  BootServices& bootServices_;
  PoolAllocator& smram_;
  bool openAfterLock_;
  std::vector<Service> members_;
  std::uint64_t interface_ = 0;
  std::vector<Copy> copies_;
  std::vector<Message> messages_;
};

} // namespace sim
