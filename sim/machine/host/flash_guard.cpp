#include "sim/machine/host/flash_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace sim {

// The process's SIGSEGV handler for the guards: a fault in a guarded range is a module's write
// into flash; every other fault goes to the handler that was there before (the sanitizers', or
// the default one).
struct FlashGuardSignals {
  static constexpr unsigned kMaxGuards = 16;
  static inline std::array<FlashGuard* volatile, kMaxGuards> guards{};
  static inline struct sigaction previous {};
  static inline std::once_flag installed;

  static void install() {
    std::call_once(installed, [] {
      struct sigaction action {};
      action.sa_sigaction = &onFault;
      action.sa_flags = SA_SIGINFO | SA_NODEFER;
      sigemptyset(&action.sa_mask);
      if (sigaction(SIGSEGV, &action, &previous) != 0)
        throw std::runtime_error("cannot install the flash guard's SIGSEGV handler");
    });
  }

  static void onFault(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const long page = sysconf(_SC_PAGESIZE);
    for (FlashGuard* guard : guards) {
      if (guard == nullptr || !guard->protected_)
        continue;
      for (const auto& range : guard->ranges_) {
        if (address < range.begin || address >= range.end)
          continue;
        const std::uintptr_t start = address & ~static_cast<std::uintptr_t>(page - 1);
        if (mprotect(reinterpret_cast<void*>(start), page, PROT_READ | PROT_WRITE) != 0)
          break; // cannot let it through: the previous handler reports the fault
        const unsigned count = guard->writeCount_;
        if (count < FlashGuard::kMaxWrites) {
          const auto* registers = &static_cast<ucontext_t*>(context)->uc_mcontext;
          guard->writes_[count] = {address, static_cast<std::uintptr_t>(registers->gregs[REG_RIP])};
          guard->writeCount_ = count + 1;
        }
        return; // the write is made again, now into a writable page
      }
    }
    if (previous.sa_flags & SA_SIGINFO) {
      previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_IGN && previous.sa_handler != SIG_DFL) {
      previous.sa_handler(signal);
    } else {
      // The default action: the fault repeats when the handler returns, and ends the process.
      ::signal(SIGSEGV, SIG_DFL);
    }
  }
};

FlashGuard::FlashGuard() {
  FlashGuardSignals::install();
  for (auto& slot : FlashGuardSignals::guards)
    if (slot == nullptr) {
      slot = this;
      return;
    }
  throw std::runtime_error("too many host machines with modules in flash");
}

FlashGuard::~FlashGuard() {
  if (protected_)
    unprotect();
  for (auto& slot : FlashGuardSignals::guards)
    if (slot == this)
      slot = nullptr;
}

void FlashGuard::add(std::uintptr_t begin, std::uintptr_t end) {
  if (begin < end)
    ranges_.push_back({begin, end});
}

void FlashGuard::protect() {
  writeCount_ = 0;
  protected_ = true;
  for (const auto& range : ranges_)
    if (mprotect(reinterpret_cast<void*>(range.begin), range.end - range.begin, PROT_READ) != 0)
      throw std::runtime_error(std::string("cannot map a module's data read-only: ") + std::strerror(errno));
}

std::vector<FlashGuard::Write> FlashGuard::unprotect() {
  for (const auto& range : ranges_)
    mprotect(reinterpret_cast<void*>(range.begin), range.end - range.begin, PROT_READ | PROT_WRITE);
  protected_ = false;
  return {writes_, writes_ + writeCount_};
}

} // namespace sim
