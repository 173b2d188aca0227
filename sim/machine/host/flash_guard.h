// Flash for code built for the host. A module that runs in place from flash on the board has no
// writable memory of its own there; its host build has writable segments all the same. While
// module code runs, the guard maps those segments read-only: a write faults, is recorded and
// let through (its page stays writable for the rest of the call, as the host cannot skip the
// instruction), and the writes are handed back when the outermost call returns, to be reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class FlashGuard {
public:
  FlashGuard();
  ~FlashGuard();
  FlashGuard(const FlashGuard&) = delete;
  FlashGuard& operator=(const FlashGuard&) = delete;

  // Host memory [begin, end) (whole pages) that stands for flash.
  void add(std::uintptr_t begin, std::uintptr_t end);
  bool empty() const { return ranges_.empty(); }

  // Module code starts running: the ranges become read-only.
  void protect();
  struct Write {
    std::uintptr_t address = 0; // the first byte written in the page
    std::uintptr_t code = 0;    // the instruction that wrote it
  };
  // Module code has returned: the ranges become writable again (for the platform and the
  // loader), and the writes caught meanwhile are returned.
  std::vector<Write> unprotect();

private:
  struct Range {
    std::uintptr_t begin, end;
  };
  friend struct FlashGuardSignals;
  std::vector<Range> ranges_;
  // Filled by the signal handler: fixed storage, nothing allocated there.
  static constexpr unsigned kMaxWrites = 16;
  Write writes_[kMaxWrites] = {};
  volatile unsigned writeCount_ = 0;
  bool protected_ = false;
};

} // namespace sim
