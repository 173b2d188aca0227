// The CPU that runs the real firmware images: a thin, strict layer over Unicorn.
//
// It knows nothing of UEFI. It maps memory, runs code, turns calls to trap addresses into host
// callbacks (service stubs), hands IN/OUT and MMIO accesses to host callbacks, and calls into the
// image with the firmware calling conventions (abi.h), holding the code to their rules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/abi.h"
#include "sim/platform/arg_kind.h"

namespace sim::emu {

using abi::Arch;
using sim::ArgKind;

struct EmuError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class X86Emulator;
struct EnginePool;

// What a call of a trap address runs on the host: a plain function, given the trap's context, the
// arguments read by position from the caller's registers and stack according to the ABI (each
// masked to its declared width) and the address the call returns to. Its result goes back to the
// caller (in AL/AX/EAX/RAX, or EDX:EAX, per the result kind). A platform service's stub is such a
// function and its context, and nothing else lies between the trap and the service.
struct TrapTarget {
  using Function = std::uint64_t (*)(const void* context, std::span<const std::uint64_t> args,
                                     std::uint64_t returnAddress);
  Function function = nullptr;
  const void* context = nullptr;
};

// The same call, for host code that serves a trap with a callable of its own.
class TrapFrame {
public:
  TrapFrame(const std::string& trap, std::span<const std::uint64_t> args,
            std::uint64_t returnAddress)
      : trap_(trap), args_(args), returnAddress_(returnAddress) {}
  std::uint64_t arg(std::size_t index) const {
    if (index >= args_.size())
      throw EmuError("trap " + trap_ + " has no argument " + std::to_string(index));
    return args_[index];
  }
  std::uint64_t returnAddress() const { return returnAddress_; }

private:
  const std::string& trap_;
  std::span<const std::uint64_t> args_;
  std::uint64_t returnAddress_;
};
using TrapHandler = std::function<std::uint64_t(const TrapFrame&)>;
using PortRead = std::function<std::uint32_t(std::uint16_t port, unsigned width)>;
using PortWrite = std::function<void(std::uint16_t port, unsigned width, std::uint32_t value)>;
using MmioRead = std::function<std::uint64_t(std::uint64_t address, unsigned width)>;
using MmioWrite = std::function<void(std::uint64_t address, unsigned width, std::uint64_t value)>;
// Asked before each access that the image's code makes to RAM or read-only memory, and before each
// instruction it fetches from there: empty to allow it, otherwise the reason to stop the run.
enum class AccessKind : std::uint8_t { read = 1, write = 2, fetch = 4 };
using AccessCheck =
    std::function<std::string(std::uint64_t address, unsigned width, AccessKind kind)>;

// Sees every instruction of the image's code just before it runs: a debugger, a coverage
// recorder. Called from inside the engine, so it must not throw; it may read and write registers
// and memory through the emulator, and block (a debugger waiting for its client). The CPU's
// arrivals in the trap region (a call of a service, a return to the platform) are shown too, at
// their trap address, before the host takes over there; they count as no instruction.
class InstructionWatcher {
public:
  virtual ~InstructionWatcher() = default;
  virtual void beforeInstruction(X86Emulator& cpu, std::uint64_t address, std::uint32_t size) = 0;
  // An access to a watched range (setDataWatches): by an instruction of the image (seen before
  // the access completes) or by the host writing into memory (a service filling a record).
  virtual void dataAccessed(X86Emulator&, std::uint64_t /*address*/, unsigned /*size*/, AccessKind,
                            bool /*byHost*/) {}
};

// A range whose accesses the watchers hear of: a debugger's watchpoint. `kinds` is a mask of
// AccessKind read and write.
struct DataWatch {
  std::uint64_t address = 0;
  std::uint64_t length = 0;
  std::uint8_t kinds = 0;
};

// What lies at an address of the trap region, for a debugger's symbols: the stub of a service
// (called by the image; its return point serves the calls it makes back into the image), or the
// return point of a caller on the host (the platform's code that called into the image).
struct TrapSymbol {
  enum class Kind { service, caller };
  std::string name;
  std::uint64_t address = 0; // the slot's first byte; a service is entered there
  Kind kind = Kind::service;
};

// The registers a debugger shows, in the order that GDB's x86 register packets use: the general
// registers (IA-32: EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI; x64: RAX, RBX, RCX, RDX, RSI, RDI,
// RBP, RSP, R8-R15), the instruction pointer, the flags and the six segment registers.
enum class DebugReg : std::uint8_t {
  ax, cx, dx, bx, sp, bp, si, di, r8, r9, r10, r11, r12, r13, r14, r15, ip, flags, cs, ss, ds, es, fs, gs
};

class X86Emulator {
public:
  // Trap addresses live in a reserved 64 KiB region (mapped read-only, filled with HLT) that the
  // platform memory map must keep clear. IA-32: above the local APIC window and below a flash of
  // up to 16 MiB at the top of 4 GiB. x64: above 4 GiB, away from RAM and the 32-bit MMIO hole.
  static constexpr std::uint64_t kTrapRegionIa32 = 0xFEF0'0000;
  static constexpr std::uint64_t kTrapRegionX64 = 0x0000'000F'F000'0000;
  static constexpr std::uint64_t kTrapRegionSize = 0x1'0000;
  // Each service and each caller has a slot of its own. The code that the platform calls returns
  // to the return point inside the slot of whoever called it: not the slot's first byte, so that
  // a debugger, which looks up a caller's frame by the byte before its return address, finds that
  // same slot.
  static constexpr std::uint64_t kTrapSlotSize = 16;
  static constexpr std::uint64_t kReturnPointOffset = 9;
  // Calls from trap handlers back into the image may nest this deep.
  static constexpr unsigned kMaxCallDepth = 64;
  static constexpr std::uint64_t kDefaultInstructionBudget = 10'000'000;

  explicit X86Emulator(Arch arch);
  ~X86Emulator();
  X86Emulator(const X86Emulator&) = delete;
  X86Emulator& operator=(const X86Emulator&) = delete;

  Arch arch() const;
  unsigned pointerSize() const { return arch() == Arch::x64 ? 8 : 4; }
  std::uint64_t trapRegion() const {
    return arch() == Arch::x64 ? kTrapRegionX64 : kTrapRegionIa32;
  }

  // Instructions one call() may execute (including those of calls nested in it) before the run is
  // treated as a runaway and stopped with EmuError.
  void setInstructionBudget(std::uint64_t perCall);

  // Memory. Ranges are 4 KiB aligned. RAM is readable, writable and executable. A read-only
  // range (flash) may be read and executed; any write into it is a violation that stops the run.
  // `mapOnFirstTouch` (a range aligned to 64 KiB): the engine maps the range a 64 KiB chunk at
  // a time, as code first reaches each, for a large range that a boot mostly leaves alone
  // (SMRAM): mapping it whole, and unmapping parts of it, cost the engine a walk of every page.
  // Nothing else tells it apart, and fillLazily() can leave its chunks to that first touch.
  void mapRam(std::uint64_t base, std::uint64_t size, std::string name,
              bool mapOnFirstTouch = false);
  void mapReadOnly(std::uint64_t base, std::uint64_t size, std::string name);
  void mapMmio(std::uint64_t base, std::uint64_t size, std::string name, MmioRead read,
               MmioWrite write);
  // Takes away a range that mapMmio() mapped, exactly as it was mapped (a device window that a
  // BAR write moved).
  void unmapMmio(std::uint64_t base, std::uint64_t size);
  // Without port callbacks every IN and OUT is a violation.
  void setPorts(PortRead read, PortWrite write);
  // Checks every access of the image's code to RAM and read-only memory (not read() and write()
  // below); a refusal stops the run like fail(), with the instruction's address. An empty check
  // removes the hooks, so that runs without it pay nothing.
  void setAccessCheck(AccessCheck check);
  // Said by the access check as it clears a fetch: it would clear every fetch that lies wholly in
  // [from, to) as well, as long as nothing of the host runs (a trap's handler, a device model,
  // the host's own calls): until then those fetches are not asked about.
  void allowFetchesWithin(std::uint64_t from, std::uint64_t to);
  // The address of the last fetch cleared so since the last call, if any.
  std::optional<std::uint64_t> takeLastClearedFetch();

  // Direct access for the platform model (no violation checks, no logging). Throws EmuError when
  // the range is not mapped as RAM or read-only memory. write() also discards translations of code
  // in the range, so an image loaded over one that already ran is executed afresh.
  void read(std::uint64_t address, void* out, std::size_t size) const;
  // Whether the bytes at `address` are `expected`, compared in place (as read() would give them).
  bool holds(std::uint64_t address, std::span<const std::uint8_t> expected) const;
  void write(std::uint64_t address, const void* data, std::size_t size);
  // `size` bytes from `address`, all in one RAM range: `pattern` repeated from its first byte on
  // (a fresh stack's fill byte, SMRAM's secret).
  void fill(std::uint64_t address, std::span<const std::uint8_t> pattern, std::size_t size);
  // As fill(); in a range mapped on first touch, the whole 64 KiB chunks that the engine has not
  // mapped yet are laid only when first reached: by the code (any access or fetch: the fault
  // that its first touch raises lays the chunk before the engine maps it), or by the host
  // (read(), write(), fill()). What any reader finds is what fill() would have left; a boot that
  // fills megabytes it never touches (SMRAM's secret) pays for the chunks it uses.
  void fillLazily(std::uint64_t address, std::span<const std::uint8_t> pattern, std::size_t size);
  // The same range made to hold `pattern` again, as fill() leaves it (a stack that each entry
  // finds fresh). Where the range was filled or refreshed last with the same pattern and the
  // emulator saw every write since (its access hooks were in place: an access check or data
  // watches), only the stretch written since is laid again; otherwise the whole range is filled.
  void refresh(std::uint64_t address, std::span<const std::uint8_t> pattern, std::size_t size);

  // The stack that calls into the image run on.
  void setStack(std::uint64_t base, std::uint64_t size);

  // A new trap address: code that calls it runs `target` on the host, then returns to its caller
  // with the target's result. Each trap has its own argument and result kinds and a name for
  // messages. Targets may call back into the image with call().
  std::uint64_t addTrap(std::string name, std::vector<ArgKind> args, ArgKind result,
                        TrapTarget target);
  // The same, served by a callable (kept by the emulator), through a function of the emulator's.
  std::uint64_t addTrap(std::string name, std::vector<ArgKind> args, ArgKind result,
                        TrapHandler handler);

  // Calls the function at `function` with the given arguments (by kind), runs until it returns
  // and gives its result masked to `result`. A narrow argument (UINT8, UINT16, UINT32 on x64;
  // UINT8, UINT16 on IA-32) has junk in the bits of its register or stack slot above its width. Nested calls from trap handlers are allowed. The
  // call runs below the current stack pointer, or from `stackTop` when given (a stack of its
  // own). The callee must return with the callee-saved registers (x64: RBX, RBP, RDI, RSI,
  // R12-R15; IA-32: EBX, EBP, ESI, EDI) and the stack pointer as the convention wants them;
  // anything else stops the run like fail().
  //
  // The calls that the image makes to traps are held to the convention too: the stack must be
  // aligned as the callee may assume (x64: RSP = 8 mod 16 at its first instruction; IA-32: 4),
  // and on return the volatile registers other than the result (x64: RCX, RDX, R8-R11 and the
  // caller's 32-byte shadow space; IA-32: ECX, EDX) hold junk, as real firmware leaves them.
  //
  // The callee returns to a return point in the trap region: the one of `caller` (a name for the
  // host code that calls, such as "DxeDispatcher"; a slot is made for each name) when the host
  // calls on its own, or, when a trap handler calls back into the image, the one in the slot of
  // the service being served. There the platform keeps a frame as real firmware code would: the
  // callee-saved registers that the image had when it called the service lie below the service's
  // return address, and the frame pointer (x64: RBP, IA-32: EBP) that the callee receives points
  // at them (callerFrameSaves() gives the order), so that a debugger unwinds from the callback
  // through the service into the image's code that called it.
  std::uint64_t call(std::uint64_t function, std::span<const std::uint64_t> args,
                     std::span<const ArgKind> kinds, ArgKind result,
                     std::optional<std::uint64_t> stackTop = std::nullopt,
                     std::string_view caller = "Platform");
  // The registers that a service's frame saves, from the one next to the service's return
  // address downward (the frame pointer given to a callback points at the last).
  static std::span<const abi::Reg> callerFrameSaves(Arch arch);

  // Every slot of the trap region in use, in address order.
  std::vector<TrapSymbol> trapSymbols() const;
  std::size_t trapSlotCount() const;

  // The ranges whose accesses the watchers hear of (dataAccessed), replacing those set before.
  void setDataWatches(std::vector<DataWatch> watches);

  // Records a violation (from a device or model callback): the current run stops and call()
  // throws EmuError with the message and the address of the instruction that caused it. Outside
  // any call() it throws at once.
  void fail(std::string message);

  // Engines that this process has opened: a machine made after another one went runs on that
  // one's engine, reset to what a new engine would be (for a measurement, and the tests).
  static std::uint64_t enginesOpened();
  // Unicorn never takes back the room of a translation it dropped, and machines whose code moves
  // (an image loaded where other bytes ran before) grow its code buffer a little each time: after
  // this many machines an engine is closed instead of kept, and the process's memory stays
  // bounded however long a campaign runs.
  static constexpr unsigned kMachinesPerEngine = 512;
  // Closes the engines kept for later machines: the next machine of each mode opens its own.
  static void closeIdleEngines();

  // Instructions executed since construction, and the address of the instruction executing now.
  std::uint64_t instructionCount() const;
  std::uint64_t currentPc() const;
  // The module code that is at work now, for messages: the instruction executing, or, while the
  // host serves a trap, the address the service returns to; nothing outside every call().
  std::optional<std::uint64_t> codeAddress() const;
  // Names code addresses in the messages of failures ("0x13FFD139, dxe+0x1139 (Notify+0x5)");
  // without it they are numbers only.
  void setCodeNames(std::function<std::string(std::uint64_t)> names);

  // Watchers are told of each instruction before it runs, in the order they were added. Without
  // any, a run pays nothing for them.
  void addWatcher(InstructionWatcher* watcher);
  void removeWatcher(InstructionWatcher* watcher);

  // A debugger's view of the CPU (from a watcher, or between runs). IA-32 has no R8-R15: they
  // read 0 and ignore writes. Writing the instruction pointer from a watcher resumes there.
  std::uint64_t debugRegister(DebugReg reg) const;
  void setDebugRegister(DebugReg reg, std::uint64_t value);

private:
  struct Impl;
  friend struct EnginePool; // engines are reused, reset, by the machines that come after
  std::unique_ptr<Impl> impl_;
};

} // namespace sim::emu
