// The memory sentinel: what guest memory the platform has handed to module code, and how that
// code may use it. The models grant ranges as they hand memory out (an image's sections, the
// stack, pages, pool, the records that callers pass, the platform's own tables) and take them
// back when it is freed; the emulator asks check() before every access the image's code makes
// to RAM or flash, and any access outside the grants stops the run. The platform's own accesses
// (GuestMemory) are never checked, and the host runner records the grants without checking them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

class Sentinel {
public:
  // Permission bits of a grant, and the kind of one access.
  enum Access : std::uint8_t { read = 1, write = 2, execute = 4, readWrite = read | write };

  struct Grant {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::uint8_t access = 0;
    std::string by;         // who handed it out, for messages
    bool smramOnly = false; // only code running inside SMRAM may touch it
    std::uint64_t end() const { return base + size; }
  };

  // A new grant. It must not overlap a live one: the models hand out every byte once.
  void grant(std::uint64_t base, std::uint64_t size, std::uint8_t access, std::string by,
             bool smramOnly = false);
  // Takes back the grant that starts at `base` (freed pages); remembered for messages. False when
  // no grant starts there.
  bool revoke(std::uint64_t base, std::string by);
  // Takes back every grant that overlaps [base, base + size): an image loaded over another.
  void revokeRange(std::uint64_t base, std::uint64_t size, const std::string& by);
  // Narrows the permissions of the grant that starts at `base` (memory whose ownership passed
  // to the platform). False when no grant starts there.
  bool restrict(std::uint64_t base, std::uint8_t access, std::string why);

  // Empty when code may make this access; otherwise what is wrong, naming the address, the
  // width and the nearest grant. A refusal is also kept in findings().
  std::string check(std::uint64_t address, unsigned size, Access kind, bool inSmram);
  // The same, asking `inSmram()` only for SMRAM grants: most accesses never need to know.
  template <class InSmram>
  std::string check(std::uint64_t address, unsigned size, Access kind, InSmram&& inSmram) {
    const Grant* grant = holder(address, size, kind == execute ? lastFetch_ : lastData_);
    if (grant != nullptr && (grant->access & kind) != 0 && (!grant->smramOnly || inSmram()))
      return {};
    return check(address, size, kind, inSmram());
  }

  const std::vector<std::string>& findings() const { return findings_; }
  const Grant* find(std::uint64_t address) const;
  std::size_t grants() const { return grants_.size(); }

private:
  // The grant that holds all of [address, address + size), if any; `last` is the one that held
  // the previous access of its kind, tried first.
  const Grant* holder(std::uint64_t address, unsigned size, const Grant*& last);
  std::string refuse(std::string message);
  std::string describe(const Grant& grant) const;

  std::map<std::uint64_t, Grant> grants_; // by base
  std::vector<Grant> revoked_;
  std::vector<std::string> findings_;
  // Most accesses fall in the grant of the previous one of their kind: instructions in the
  // code's section, data on the stack or in its globals, interleaved.
  const Grant* lastFetch_ = nullptr;
  const Grant* lastData_ = nullptr;
};

} // namespace sim
