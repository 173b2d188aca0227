// Unicorn-backed CPU for the firmware images. All host work that may throw or re-enter the engine
// (trap handlers, nested calls) happens between uc_emu_start() runs, never inside a Unicorn hook:
// a C++ exception unwinding through the engine's C frames would leave it in an undefined state.
#include "sim/machine/emu/x86_emulator.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace sim::emu {
namespace {

// Slot n of the trap region starts at trapBase + n * kTrapSlot; newSlot() hands out these
// addresses and run() divides by the same size to get n back.
constexpr std::uint64_t kTrapSlot = X86Emulator::kTrapSlotSize;
// A slot has two meaningful addresses: its start, where a service is called, and this offset into
// it, where a function called by the host returns. run() tells them apart by the remainder within
// the slot.
constexpr std::uint64_t kReturnPoint = X86Emulator::kReturnPointOffset;
constexpr std::uint8_t kHlt = 0xF4;
constexpr std::uint64_t kPage = 0x1000;

// 24 characters are enough: "0x", at most 16 digits and the terminator make 19.
std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// `size` bytes of `pattern` repeated, starting at its byte `phase`: the pattern once, then what
// is written so far copied after itself until the range is full.
void layPattern(std::uint8_t* to, std::size_t size, std::span<const std::uint8_t> pattern,
                std::size_t phase) {
  if (pattern.size() == 1) {
    std::memset(to, pattern[0], size);
    return;
  }
  std::size_t done = std::min(pattern.size(), size);
  for (std::size_t i = 0; i < done; ++i)
    to[i] = pattern[(phase + i) % pattern.size()];
  for (; done < size; done *= 2)
    std::memcpy(to + done, to, std::min(done, size - done));
}

struct EngineClose {
  void operator()(uc_engine* uc) const { uc_close(uc); }
};
struct ContextFree {
  void operator()(uc_context* context) const { uc_context_free(context); }
};
using Engine = std::unique_ptr<uc_engine, EngineClose>;

// Host memory behind a guest RAM or ROM range, ours rather than the engine's: the platform
// reads and fills it in place (the engine's own paths walk it page by page), and a range filled
// lazily is mapped into the engine chunk by chunk from it. Zero when mapped, as the engine's own
// would be; only the pages something touches cost a page fault.
class HostRam {
public:
  explicit HostRam(std::size_t size) : length_(size) {
    data_ = mmap(nullptr, length_, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (data_ == MAP_FAILED)
      throw EmuError("no host memory for a guest range of " + std::to_string(size) + " bytes");
  }
  ~HostRam() { munmap(data_, length_); }
  HostRam(const HostRam&) = delete;
  HostRam& operator=(const HostRam&) = delete;
  void* data() const { return data_; }

private:
  std::size_t length_;
  void* data_;
};
using Context = std::unique_ptr<uc_context, ContextFree>;

// The kind decides the page protection in map(), whether host reads and writes may touch the range
// (checkMemory() takes only ram and rom), and whether hookAccesses() watches it.
enum class RegionKind { ram, rom, mmio, traps };

struct TrapEntry {
  std::string name;
  std::vector<ArgKind> args;
  ArgKind result;
  TrapTarget target;
};

// A trap served by a callable: the target's context, and its function.
struct Callable {
  std::string name;
  TrapHandler handler;
  static std::uint64_t serve(const void* context, std::span<const std::uint64_t> args,
                             std::uint64_t returnAddress) {
    const auto& callable = *static_cast<const Callable*>(context);
    return callable.handler(TrapFrame(callable.name, args, returnAddress));
  }
};

} // namespace

struct X86Emulator::Impl final : abi::Cpu {
  struct Region {
    std::uint64_t base;
    std::uint64_t size;
    std::string name;
    RegionKind kind;
    MmioRead read;
    MmioWrite write;
    Impl* owner;
    uc_hook wideHook = 0;
    std::uint8_t* host = nullptr; // RAM and ROM: the host memory behind the range
    // Left mapped by the machine that used the engine before: the next one takes it over as it
    // maps the same range, and what it does not take over is unmapped before its first run.
    bool dormant = false;
    bool mapOnFirstTouch = false;
    // Where code ran in the range: every translation the engine keeps lies within it, or at most
    // two pages past its end (a translation spans at most two pages and starts where code ran).
    std::uint64_t codeLow = ~0ULL, codeHigh = 0;
    // Translations that earlier machines of this engine made from code in the range, kept across
    // their resets: they lie within [keptLow, keptHigh), pages of the range. `kept` holds those
    // bytes as the last machine that ran code there left them, until code of a later machine
    // first reaches the range: then they are compared with what the range holds (checkKept) and
    // the translations of the bytes that differ are dropped. Empty once compared, when the range
    // counts as code like [codeLow, codeHigh).
    std::uint64_t keptLow = 0, keptHigh = 0;
    std::vector<std::uint8_t> kept{};
    bool contains(std::uint64_t address) const { return !dormant && address - base < size; }
    // Whether the engine may hold a translation of a byte of [address, address + size).
    bool mayHoldCode(std::uint64_t address, std::uint64_t size) const {
      return (address < codeHigh + 2 * kPage && codeLow < address + size) ||
             (kept.empty() && address < keptHigh && keptLow < address + size);
    }
  };

  // Where the host currently is, for messages from fail() outside the engine.
  struct Dispatch {
    const TrapEntry* trap;
    std::uint64_t returnAddress;
    std::uint64_t slot; // the trap's address
  };
  // A slot of the trap region: a service's stub (an index into `traps`) or a caller's return
  // point (an index into `callers`).
  struct Slot {
    TrapSymbol::Kind kind;
    std::size_t index;
  };

  Arch arch;
  std::uint64_t trapBase;
  std::deque<HostRam> hostRam; // before the engine: it outlives the engine that maps it
  Engine uc;
  Context initial;              // the registers as the engine started
  std::vector<Context> saved;   // by depth: the registers of the code a call interrupted
  Region* codeRegion = nullptr; // where the last instruction ran
  // Fetches that the access check cleared ahead (allowFetchesWithin) until the host next runs.
  std::uint64_t fetchFrom = 0, fetchTo = 0;
  std::optional<std::uint64_t> lastCleared; // the last fetch cleared so, until taken
  std::deque<Region> regions;  // deque: MMIO callbacks hold pointers to their region
  std::deque<TrapEntry> traps; // deque: a handler may add traps while its entry is in use
  std::deque<Callable> callables; // the contexts of the traps served by callables
  std::vector<std::string> callers;
  std::vector<Slot> slots;
  std::vector<DataWatch> dataWatches;
  PortRead portRead;
  PortWrite portWrite;
  AccessCheck accessCheck;
  std::vector<uc_hook> accessHooks;
  std::vector<InstructionWatcher*> watchers;
  X86Emulator* outer = nullptr; // the emulator the watchers are told about
  std::uint64_t stackBase = 0;
  std::uint64_t stackSize = 0;
  std::uint64_t budget = kDefaultInstructionBudget;
  std::uint64_t deadline = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t count = 0;
  std::uint64_t pc = 0;
  static inline std::atomic<std::uint64_t> opened = 0; // engines of this process
  static constexpr std::uint64_t kJunkSeed = 0x9E37'79B9'7F4A'7C15;
  std::uint64_t junkState = kJunkSeed; // deterministic, so runs repeat exactly
  unsigned depth = 0;
  unsigned machinesServed = 0; // that ran on the engine and went (kMachinesPerEngine)
  bool inEngine = false;
  bool refetch = false; // the run stopped at a fetch that mapped its chunk (onBadAccess)
  const Dispatch* dispatch = nullptr;
  std::optional<std::string> failure;
  std::function<std::string(std::uint64_t)> codeNames;

  // The range that refresh() keeps fresh, and the bytes of it written since its last fill: a
  // bounding interval [dirtyLow, dirtyHigh), empty when nothing was. `seen` says whether the
  // emulator saw every write since (the access hooks were in place throughout).
  struct Fresh {
    std::uint64_t base = 0, size = 0;
    std::vector<std::uint8_t> pattern;
    std::uint64_t dirtyLow = 0, dirtyHigh = 0;
    bool seen = false;
  };
  Fresh fresh;

  // RAM ranges that the engine maps 64 KiB at a time, when code first reaches each chunk: the
  // first load, store or fetch there faults into onBadAccess, which lays what the chunk must
  // hold (the pattern a lazy fill left for it, or nothing: host memory starts zero) and maps it
  // before the engine retries the access. The host reaches the chunk's bytes at any time; it
  // lays them first, and leaves the mapping to the engine's first touch.
  static constexpr std::uint64_t kLazyChunk = 0x1'0000;
  static constexpr int kMapped = -2, kLaid = -1, kZero = 0; // a chunk's state; > 0: a pattern
  struct Deferred {
    const Region* region = nullptr;
    std::vector<int> chunks;
    struct Pattern {
      std::uint64_t origin; // where it starts, as fill() would lay it
      std::vector<std::uint8_t> bytes;
    };
    std::vector<Pattern> patterns{{}}; // [0]: nothing to lay
  };
  mutable std::vector<Deferred> deferred;

  // Lays every chunk of a deferred range that [address, address + size) reaches, but for the
  // whole chunks inside [skipFrom, skipTo) (about to be overwritten), and maps them for the
  // engine when `map` says so.
  void materialize(std::uint64_t address, std::uint64_t size, bool map = false,
                   std::uint64_t skipFrom = 0, std::uint64_t skipTo = 0) const {
    for (Deferred& range : deferred) {
      const Region& r = *range.region;
      if (size == 0 || address >= r.base + r.size || address + size <= r.base)
        continue;
      const std::uint64_t first = (std::max(address, r.base) - r.base) / kLazyChunk;
      const std::uint64_t last =
          (std::min(address + size, r.base + r.size) - 1 - r.base) / kLazyChunk;
      for (std::uint64_t chunk = first; chunk <= last; ++chunk) {
        int& state = range.chunks[chunk];
        const std::uint64_t at = r.base + chunk * kLazyChunk;
        std::uint8_t* host = r.host + (at - r.base);
        if (state > kZero && !(at >= skipFrom && at + kLazyChunk <= skipTo)) {
          const auto& pattern = range.patterns[static_cast<std::size_t>(state)];
          layPattern(host, kLazyChunk, pattern.bytes, (at - pattern.origin) % pattern.bytes.size());
        }
        if (state >= kZero)
          state = kLaid;
        if (map && state == kLaid) {
          check(uc_mem_map_ptr(uc.get(), at, kLazyChunk, UC_PROT_ALL, host), "mapping " + hex(at));
          state = kMapped;
        }
      }
    }
  }
  bool unmappedInDeferred(std::uint64_t address) const {
    for (const Deferred& range : deferred)
      if (range.region->contains(address))
        return range.chunks[(address - range.region->base) / kLazyChunk] != kMapped;
    return false;
  }

  const Deferred* deferredOf(const Region& r) const {
    for (const Deferred& range : deferred)
      if (range.region == &r)
        return &range;
    return nullptr;
  }

  // Drops what the engine translated from [from, to) of a RAM or read-only range. The engine
  // finds the bytes of a range through the first address's host memory, so a range mapped chunk
  // by chunk is dropped chunk by chunk, where mapped (code never ran elsewhere).
  void dropTranslations(const Region& r, std::uint64_t from, std::uint64_t to) const {
    from = std::max(from, r.base);
    to = std::min(to, r.base + r.size);
    const Deferred* range = deferredOf(r);
    for (std::uint64_t at = from; at < to;) {
      std::uint64_t end = to;
      if (range != nullptr) {
        const std::uint64_t chunk = (at - r.base) / kLazyChunk;
        end = std::min(to, r.base + (chunk + 1) * kLazyChunk);
        if (range->chunks[chunk] != kMapped) {
          at = end;
          continue;
        }
      }
      check(uc_ctl_remove_cache(uc.get(), at, end), "dropping translations at " + hex(at));
      at = end;
    }
  }

  // Before code first runs in a range since the engine's reset (onCode stops the CPU there): of
  // the translations that earlier machines kept in it, every one that covers a byte no longer
  // the one it was made from is dropped (the engine drops each translation that overlaps a
  // dropped range, on either of the two pages it may span). The rest stand for the very bytes in
  // memory now, as if this machine had made them.
  Region* keptToCheck = nullptr;
  void checkKept(Region& r) {
    if (r.kept.empty())
      return;
    const Deferred* range = deferredOf(r);
    for (std::uint64_t page = r.keptLow; page < r.keptHigh; page += kPage) {
      const std::uint64_t offset = page - r.base;
      if (range != nullptr && range->chunks[offset / kLazyChunk] != kMapped)
        continue; // never mapped, so no code ran there
      const std::uint8_t* now = r.host + offset;
      const std::uint8_t* then = r.kept.data() + (page - r.keptLow);
      if (std::memcmp(now, then, kPage) == 0)
        continue;
      // The runs of bytes that differ, each with what follows it closer than a short
      // instruction: what the engine translated from the other bytes of the page still holds.
      for (std::uint64_t at = 0; at < kPage;) {
        if (now[at] == then[at]) {
          ++at;
          continue;
        }
        std::uint64_t end = at + 1;
        for (std::uint64_t same = 0; end + same < kPage && same < 16;)
          if (now[end + same] != then[end + same]) {
            end += same + 1;
            same = 0;
          } else {
            ++same;
          }
        dropTranslations(r, page + at, page + end);
        at = end;
      }
    }
    r.kept.clear();
  }

  // Writes guest memory for the host: into the host memory behind RAM and read-only ranges,
  // dropping what the engine translated from bytes there (only where code ran has it anything
  // to drop); through the engine for the rest. False where a byte is not mapped.
  bool copyIn(std::uint64_t address, const void* data, std::size_t size) {
    materialize(address, size, false, address, address + size);
    const auto* from = static_cast<const std::uint8_t*>(data);
    while (size != 0) {
      const Region* r = find(address);
      if (r == nullptr || r->host == nullptr)
        return uc_mem_write(uc.get(), address, from, size) == UC_ERR_OK;
      const std::size_t part = std::min<std::uint64_t>(size, r->base + r->size - address);
      std::memcpy(r->host + (address - r->base), from, part);
      if (r->mayHoldCode(address, part))
        dropTranslations(*r, address, address + part);
      from += part;
      address += part;
      size -= part;
    }
    return true;
  }

  void noteWrite(std::uint64_t address, std::uint64_t size) {
    if (fresh.size == 0 || address >= fresh.base + fresh.size || address + size <= fresh.base)
      return;
    const std::uint64_t low = std::max(address, fresh.base);
    const std::uint64_t high = std::min(address + size, fresh.base + fresh.size);
    if (fresh.dirtyLow == fresh.dirtyHigh) {
      fresh.dirtyLow = low;
      fresh.dirtyHigh = high;
    } else {
      fresh.dirtyLow = std::min(fresh.dirtyLow, low);
      fresh.dirtyHigh = std::max(fresh.dirtyHigh, high);
    }
  }

  explicit Impl(Arch a) : arch(a), trapBase(a == Arch::x64 ? kTrapRegionX64 : kTrapRegionIa32) {
    uc_engine* raw = nullptr;
    check(uc_open(UC_ARCH_X86, arch == Arch::x64 ? UC_MODE_64 : UC_MODE_32, &raw), "uc_open");
    uc.reset(raw);
    ++opened;
    // Exits kept by the engine, and none set: runs end only where the code hook stops them (see
    // run()). With an end address instead, the engine drops its translation of the code at that
    // address after every uc_emu_start(), one for each service call and return: a few percent
    // of a boot, for an address no code ever reaches.
    check(uc_ctl_exits_enable(raw), "keeping exits");
    check(uc_mem_map(raw, trapBase, kTrapRegionSize, UC_PROT_READ | UC_PROT_EXEC),
          "mapping the trap region");
    // HLT everywhere: should the code hook ever miss a trap, the run stops at an odd address
    // inside the region and is reported instead of running on.
    const std::vector<std::uint8_t> halts(kTrapRegionSize, kHlt);
    check(uc_mem_write(raw, trapBase, halts.data(), halts.size()), "filling the trap region");
    regions.push_back({trapBase, kTrapRegionSize, "trap region", RegionKind::traps, {}, {}, this});

    uc_hook hook;
    check(uc_hook_add(raw, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&onCode), this, 1, 0),
          "hooking code");
    // Unicorn 2.0.1 compiles a load past every memory hook when none exists as it translates
    // the code: code translated before an access check or a data watch was set would bypass it
    // ever after, and so would translations kept for a later machine. A hook that is always
    // there (on the trap region's last byte, which no code reads) makes every translation call
    // the hooks.
    const std::uint64_t lastTrapByte = trapBase + kTrapRegionSize - 1;
    check(uc_hook_add(raw, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(&onAnyAccess), this, lastTrapByte, lastTrapByte),
          "hooking memory");
    check(uc_hook_add(raw, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&onBadAccess), this,
                      1, 0),
          "hooking invalid accesses");
    check(uc_hook_add(raw, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&onInterrupt), this, 1, 0),
          "hooking interrupts");
    check(uc_hook_add(raw, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&onIn), this, 1, 0,
                      UC_X86_INS_IN),
          "hooking IN");
    check(uc_hook_add(raw, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&onOut), this, 1, 0,
                      UC_X86_INS_OUT),
          "hooking OUT");
    uc_context* context = nullptr;
    check(uc_context_alloc(raw, &context), "uc_context_alloc");
    initial.reset(context);
    check(uc_context_save(raw, context), "saving the registers");
  }

  // Must not be used where an exception could pass through the engine: hooks call it only
  // indirectly, and host code calls it between runs.
  static void check(uc_err err, const std::string& what) {
    if (err != UC_ERR_OK)
      throw EmuError(what + " failed: " + uc_strerror(err));
  }

  bool x64() const { return arch == Arch::x64; }
  unsigned ptrSize() const { return x64() ? 8 : 4; }
  int regPc() const { return x64() ? UC_X86_REG_RIP : UC_X86_REG_EIP; }
  int regSp() const { return x64() ? UC_X86_REG_RSP : UC_X86_REG_ESP; }
  int regAx() const { return x64() ? UC_X86_REG_RAX : UC_X86_REG_EAX; }

  // The calling conventions' view of this CPU.
  static int unicornId(abi::Reg reg, bool x64) {
    using abi::Reg;
    switch (reg) {
    case Reg::ax: return x64 ? UC_X86_REG_RAX : UC_X86_REG_EAX;
    case Reg::bx: return x64 ? UC_X86_REG_RBX : UC_X86_REG_EBX;
    case Reg::cx: return x64 ? UC_X86_REG_RCX : UC_X86_REG_ECX;
    case Reg::dx: return x64 ? UC_X86_REG_RDX : UC_X86_REG_EDX;
    case Reg::si: return x64 ? UC_X86_REG_RSI : UC_X86_REG_ESI;
    case Reg::di: return x64 ? UC_X86_REG_RDI : UC_X86_REG_EDI;
    case Reg::bp: return x64 ? UC_X86_REG_RBP : UC_X86_REG_EBP;
    case Reg::sp: return x64 ? UC_X86_REG_RSP : UC_X86_REG_ESP;
    case Reg::r8: return UC_X86_REG_R8;
    case Reg::r9: return UC_X86_REG_R9;
    case Reg::r10: return UC_X86_REG_R10;
    case Reg::r11: return UC_X86_REG_R11;
    case Reg::r12: return UC_X86_REG_R12;
    case Reg::r13: return UC_X86_REG_R13;
    case Reg::r14: return UC_X86_REG_R14;
    case Reg::r15: return UC_X86_REG_R15;
    }
    return UC_X86_REG_INVALID;
  }
  std::uint64_t reg(abi::Reg r) const override { return reg(unicornId(r, x64())); }
  void setReg(abi::Reg r, std::uint64_t value) override { setReg(unicornId(r, x64()), value); }
  std::uint64_t load(std::uint64_t address, unsigned size) const override {
    std::uint64_t value = 0;
    if (!copyOut(address, &value, size))
      throw EmuError("stack read of " + std::to_string(size) + " bytes at " + hex(address) +
                     " failed: not mapped");
    return value;
  }

  // Reads guest memory as the CPU would find it: from the host memory behind RAM and read-only
  // ranges (the engine keeps no copy of their bytes, so this is what its next load reads), from
  // the engine for the rest. False where a byte is not mapped.
  bool copyOut(std::uint64_t address, void* out, std::size_t size) const {
    materialize(address, size);
    auto* to = static_cast<std::uint8_t*>(out);
    while (size != 0) {
      const Region* r = find(address);
      if (r == nullptr || r->host == nullptr)
        return uc_mem_read(uc.get(), address, to, size) == UC_ERR_OK;
      const std::size_t part = std::min<std::uint64_t>(size, r->base + r->size - address);
      std::memcpy(to, r->host + (address - r->base), part);
      to += part;
      address += part;
      size -= part;
    }
    return true;
  }
  // Whether guest memory holds `expected` at `address`: compared where the bytes lie, without a
  // copy. False also where a byte cannot be read.
  bool holdsIn(std::uint64_t address, std::span<const std::uint8_t> expected) const {
    materialize(address, expected.size());
    while (!expected.empty()) {
      const Region* r = find(address);
      if (r == nullptr || r->host == nullptr) {
        std::vector<std::uint8_t> rest(expected.size());
        return uc_mem_read(uc.get(), address, rest.data(), rest.size()) == UC_ERR_OK &&
               std::equal(rest.begin(), rest.end(), expected.begin());
      }
      const std::size_t part = std::min<std::uint64_t>(expected.size(), r->base + r->size - address);
      if (std::memcmp(expected.data(), r->host + (address - r->base), part) != 0)
        return false;
      expected = expected.subspan(part);
      address += part;
    }
    return true;
  }
  void store(std::uint64_t address, std::uint64_t value, unsigned size) override {
    storeBytes(address, &value, size);
  }
  // A write of the host to the stack, as the code would see it made.
  void storeBytes(std::uint64_t address, const void* data, std::size_t size) {
    noteWrite(address, size);
    if (!copyIn(address, data, size))
      throw EmuError("stack write of " + std::to_string(size) + " bytes at " + hex(address) +
                     " failed: not mapped");
  }

  std::uint64_t reg(int id) const {
    std::uint64_t value = 0; // 32-bit registers fill only the low half
    check(uc_reg_read(uc.get(), id, &value), "register read");
    return value;
  }
  void setReg(int id, std::uint64_t value) {
    check(uc_reg_write(uc.get(), id, &value), "register write");
  }
  // Several registers in one call into the engine (a service's return sets half a dozen).
  static constexpr std::size_t kMostRegs = 16;
  static constexpr std::size_t kMostArguments = 16; // of a service the code calls
  struct Batch {
    std::array<int, kMostRegs> ids{};
    std::array<void*, kMostRegs> values{};
    int count = 0;
  };
  // The engine's ids of `regs` and, for each, where its value lies in `values`.
  Batch batchOf(std::span<const abi::Reg> regs, std::uint64_t* values, std::size_t size,
                const char* what) const {
    if (regs.size() > kMostRegs || size != regs.size())
      throw EmuError(std::string("a ") + what + " of " + std::to_string(regs.size()) +
                     " registers at once");
    Batch batch;
    for (std::size_t i = 0; i < regs.size(); ++i) {
      batch.ids[i] = unicornId(regs[i], x64());
      batch.values[i] = &values[i];
    }
    batch.count = static_cast<int>(regs.size());
    return batch;
  }
  void regs(std::span<const abi::Reg> regs, std::span<std::uint64_t> values) const override {
    std::fill(values.begin(), values.end(), 0); // 32-bit registers fill only the low half
    Batch batch = batchOf(regs, values.data(), values.size(), "read");
    check(uc_reg_read_batch(uc.get(), batch.ids.data(), batch.values.data(), batch.count),
          "register read");
  }
  void setRegs(std::span<const abi::Reg> regs, std::span<const std::uint64_t> values) {
    Batch batch = batchOf(regs, const_cast<std::uint64_t*>(values.data()), values.size(), "write");
    check(uc_reg_write_batch(uc.get(), batch.ids.data(), batch.values.data(), batch.count),
          "register write");
  }

  const Region* find(std::uint64_t address) const {
    // The platform reads and writes a few places over and over (the stack, a record, a table).
    if (lastFound != nullptr && lastFound->contains(address))
      return lastFound;
    for (const Region& r : regions)
      if (r.contains(address))
        return lastFound = &r;
    return nullptr;
  }
  mutable const Region* lastFound = nullptr; // regions never move; an unmapped one has no size

  void map(std::uint64_t base, std::uint64_t size, std::string name, RegionKind kind,
           MmioRead read = {}, MmioWrite write = {}, bool mapOnFirstTouch = false) {
    if (size == 0 || base % kPage != 0 || size % kPage != 0 || base + size < base)
      throw EmuError("range " + name + " at " + hex(base) + " size " + hex(size) +
                     " is not 4 KiB aligned");
    // The same range, left mapped by the engine's last machine: taken over as it stands.
    for (Region& r : regions)
      if (r.dormant && r.base == base && r.size == size && r.kind == kind &&
          r.mapOnFirstTouch == (mapOnFirstTouch && kind == RegionKind::ram)) {
        r.dormant = false;
        r.name = std::move(name);
        r.read = std::move(read);
        r.write = std::move(write);
        if (accessCheck)
          hookAccesses(r);
        return;
      }
    retireDormant(base, size);
    // An unmapped device range stays in the list (hooks hold its address) with no size left.
    for (const Region& r : regions)
      if (r.size != 0 && base < r.base + r.size && r.base < base + size)
        throw EmuError("range " + name + " at " + hex(base) + " overlaps " + r.name);
    Region* slot = nullptr;
    for (Region& r : regions) // a slot that an unmapped device range left, if any
      if (r.size == 0 && !r.dormant && r.kind == RegionKind::mmio && r.wideHook == 0) {
        slot = &r;
        break;
      }
    if (slot && kind == RegionKind::mmio)
      *slot = Region{base, size, std::move(name), kind, std::move(read), std::move(write), this};
    else
      slot = &regions.emplace_back(
          Region{base, size, std::move(name), kind, std::move(read), std::move(write), this});
    Region& region = *slot;
    region.mapOnFirstTouch = mapOnFirstTouch && kind == RegionKind::ram;
    uc_err err;
    if (kind == RegionKind::mmio)
      err = uc_mmio_map(uc.get(), base, size, &onMmioRead, &region, &onMmioWrite, &region);
    else {
      region.host = static_cast<std::uint8_t*>(hostRam.emplace_back(size).data());
      if (mapOnFirstTouch && kind == RegionKind::ram && size % kLazyChunk == 0 &&
          base % kLazyChunk == 0) {
        deferred.push_back({&region, std::vector<int>(size / kLazyChunk, kZero)});
        err = UC_ERR_OK;
      } else {
        err = uc_mem_map_ptr(uc.get(), base, size,
                             kind == RegionKind::ram ? UC_PROT_ALL : UC_PROT_READ | UC_PROT_EXEC,
                             region.host);
      }
    }
    if (err == UC_ERR_OK && kind == RegionKind::mmio)
      err = uc_hook_add(uc.get(), &region.wideHook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                        reinterpret_cast<void*>(&onMmioWide), &region, base, base + size - 1);
    if (err != UC_ERR_OK) {
      region.size = 0; // an empty slot
      check(err, "mapping " + hex(base));
    }
    if (accessCheck)
      hookAccesses(region);
  }

  // Unmaps the dormant ranges that overlap [base, base + size): another machine's layout.
  void retireDormant(std::uint64_t base = 0, std::uint64_t size = ~0ULL) {
    for (Region& r : regions) {
      if (!r.dormant || r.size == 0 || base >= r.base + r.size || r.base >= base + size)
        continue;
      if (r.kind == RegionKind::mmio) {
        if (r.wideHook)
          uc_hook_del(uc.get(), r.wideHook);
        r.wideHook = 0;
        check(uc_mem_unmap(uc.get(), r.base, r.size), "unmapping " + r.name);
      } else {
        // Translations kept from the range go with it: another range mapped here later holds
        // other bytes.
        if (r.keptLow < r.keptHigh)
          dropTranslations(r, r.keptLow, r.keptHigh);
        r.keptLow = r.keptHigh = 0;
        r.kept.clear();
        Deferred* range = nullptr;
        for (auto& d : deferred)
          if (d.region == &r)
            range = &d;
        if (range == nullptr) {
          check(uc_mem_unmap(uc.get(), r.base, r.size), "unmapping " + r.name);
        } else {
          for (std::size_t chunk = 0; chunk < range->chunks.size(); ++chunk)
            if (range->chunks[chunk] == kMapped)
              check(uc_mem_unmap(uc.get(), r.base + chunk * kLazyChunk, kLazyChunk),
                    "unmapping " + r.name);
          std::erase_if(deferred, [&](const Deferred& d) { return d.region == &r; });
        }
      }
      r.dormant = false;
      r.size = 0;
    }
  }

  // What the engine's next machine must find as a new engine would have it: no code translated
  // that it would not translate alike (see checkKept), the registers as the engine started,
  // every range dormant with its memory zero (fresh pages from the kernel), nothing of this
  // machine's traps, hooks, callbacks, watches or counts.
  void reset() {
    // The translations of code that ran stay, with the bytes they were made from: the same
    // images at the same addresses boot after boot, and translating them again cost a boot more
    // than a tenth of its time. A machine that never ran left the earlier bytes to compare.
    for (Region& r : regions) {
      if (r.host == nullptr || r.size == 0)
        continue;
      if (r.codeLow < r.codeHigh) {
        const std::uint64_t low = r.codeLow & ~(kPage - 1);
        const std::uint64_t high =
            std::min((r.codeHigh + 2 * kPage + kPage - 1) & ~(kPage - 1), r.base + r.size);
        const bool none = r.keptLow == r.keptHigh;
        r.keptLow = none ? low : std::min(r.keptLow, low);
        r.keptHigh = none ? high : std::max(r.keptHigh, high);
      }
      if (r.kept.empty() && r.keptLow < r.keptHigh)
        r.kept.assign(r.host + (r.keptLow - r.base), r.host + (r.keptHigh - r.base));
      r.codeLow = ~0ULL;
      r.codeHigh = 0;
    }
    for (Region& r : regions) {
      if (r.kind == RegionKind::traps || r.size == 0)
        continue;
      r.dormant = true;
      r.read = {};
      r.write = {};
      if (r.host != nullptr && madvise(r.host, r.size, MADV_DONTNEED) != 0)
        throw EmuError("zeroing the host memory of " + r.name + " failed");
    }
    for (Deferred& range : deferred) {
      for (int& state : range.chunks)
        if (state != kMapped)
          state = kZero;
      range.patterns = {{}};
    }
    codeRegion = nullptr;
    check(uc_context_restore(uc.get(), initial.get()), "restoring the registers");
    for (uc_hook hook : accessHooks)
      uc_hook_del(uc.get(), hook);
    accessHooks.clear();
    traps.clear();
    callers.clear();
    slots.clear();
    dataWatches.clear();
    portRead = {};
    portWrite = {};
    accessCheck = {};
    watchers.clear();
    outer = nullptr;
    stackBase = stackSize = 0;
    budget = kDefaultInstructionBudget;
    deadline = std::numeric_limits<std::uint64_t>::max();
    count = 0;
    pc = 0;
    junkState = kJunkSeed;
    depth = 0;
    inEngine = false;
    refetch = false;
    keptToCheck = nullptr;
    dispatch = nullptr;
    failure.reset();
    codeNames = {};
    fresh = {};
    wide = {};
    fetchFrom = fetchTo = 0;
    lastCleared.reset();
  }

  // Regions live in a deque that callbacks point into: an unmapped one stays, empty.
  void unmap(std::uint64_t base, std::uint64_t size) {
    // Base and size must match a mapped device range exactly; part of a range can't be unmapped,
    // and RAM and read-only ranges are never found here.
    for (Region& r : regions)
      if (r.kind == RegionKind::mmio && r.base == base && r.size == size) {
        check(uc_mem_unmap(uc.get(), base, size), "unmapping " + r.name);
        if (r.wideHook)
          uc_hook_del(uc.get(), r.wideHook);
        // With size 0 the entry matches no address and map() skips it in the overlap test, so the
        // same addresses can be mapped again as a new entry.
        r.size = 0;
        r.wideHook = 0;
        return;
      }
    throw EmuError("no device range at " + hex(base) + " size " + hex(size) + " to unmap");
  }
  // Access hooks fire on each load and store and slow the run down, so they exist only while a
  // check or a data watch needs them.
  bool needAccessHooks() const { return accessCheck || !dataWatches.empty(); }

  // Adds one hook per RAM or read-only range. Device ranges have their own callbacks, and the trap
  // region is left out, so neither the access check nor the data watches see loads and stores
  // there.
  void hookAccesses(Region& region) {
    if (region.kind != RegionKind::ram && region.kind != RegionKind::rom)
      return;
    uc_hook hook;
    check(uc_hook_add(uc.get(), &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(&onAccess), &region, region.base,
                      region.base + region.size - 1),
          "hooking accesses to " + region.name);
    accessHooks.push_back(hook);
  }

  void rehookAccesses() {
    for (uc_hook hook : accessHooks)
      uc_hook_del(uc.get(), hook);
    accessHooks.clear();
    if (needAccessHooks())
      for (Region& region : regions)
        hookAccesses(region);
    else
      fresh.seen = false; // code may now write the fresh range unseen
  }

  void setAccessCheck(AccessCheck check) {
    accessCheck = std::move(check);
    fetchFrom = fetchTo = 0;
    rehookAccesses();
  }

  void setDataWatches(std::vector<DataWatch> watches) {
    const bool hooked = needAccessHooks();
    dataWatches = std::move(watches);
    // Only a change between needing hooks and not needing them matters. Going from one watch to
    // three keeps the hooks, and so does dropping the last watch while an access check is set.
    if (hooked != needAccessHooks())
      rehookAccesses();
  }

  // Tells the watchers of an access that touches a watched range.
  void watchData(std::uint64_t address, std::uint64_t size, AccessKind kind, bool byHost) {
    // Reports an access once, even if it touches several watches. Both ranges exclude their end: a
    // 4-byte watch at 0x100 is hit by an 8-byte access at 0xFC, since 0xFC < 0x104 and 0x100 <
    // 0x104, but not by a 4-byte access at 0xFC, which ends at 0x100.
    for (const DataWatch& watch : dataWatches)
      if ((watch.kinds & static_cast<std::uint8_t>(kind)) != 0 && address < watch.address + watch.length &&
          watch.address < address + size) {
        for (InstructionWatcher* watcher : watchers)
          watcher->dataAccessed(*outer, address, static_cast<unsigned>(size), kind, byHost);
        return;
      }
  }

  static void onAnyAccess(uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void*) {}

  static void onAccess(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                       void* user) {
    auto& region = *static_cast<Region*>(user);
    Impl& self = *region.owner;
    if (type == UC_MEM_WRITE)
      self.noteWrite(address, static_cast<std::uint64_t>(size));
    // A write into flash is refused by the page protection, which names it as such.
    if (self.failure || (type == UC_MEM_WRITE && region.kind == RegionKind::rom))
      return;
    const AccessKind kind = type == UC_MEM_WRITE ? AccessKind::write : AccessKind::read;
    if (!self.dataWatches.empty())
      self.watchData(address, static_cast<std::uint64_t>(size), kind, false);
    if (!self.accessCheck)
      return;
    self.guarded([&] {
      std::string refusal = self.accessCheck(address, static_cast<unsigned>(size), kind);
      if (!refusal.empty())
        self.fail(std::move(refusal));
    });
  }

  // Host access may span adjacent ranges but only RAM and read-only memory.
  void checkMemory(std::uint64_t address, std::size_t size, const char* what) const {
    // Exclusive end. For size 0 it equals the address, so the loop below doesn't run and an empty
    // access passes at any address.
    const std::uint64_t end = address + size;
    if (end < address)
      throw EmuError(std::string(what) + " at " + hex(address) + " wraps around");
    // Moves from range to range rather than byte by byte. With memory at 0x1000 to 0x2000 and
    // 0x2000 to 0x3000, an access of 0x1000 bytes at 0x1800 checks 0x1800, then 0x2000, and stops
    // at 0x3000.
    for (std::uint64_t at = address; at < end;) {
      const Region* r = find(at);
      if (r == nullptr || (r->kind != RegionKind::ram && r->kind != RegionKind::rom))
        throw EmuError(std::string(what) + " of " + std::to_string(size) + " bytes at " +
                       hex(address) + ": " + hex(at) + " is not mapped as memory");
      at = r->base + r->size;
    }
  }

  std::string named(std::uint64_t address) const {
    std::string name = codeNames ? codeNames(address) : std::string();
    return name.empty() ? hex(address) : hex(address) + ", " + name;
  }

  std::string where() const {
    if (!inEngine && dispatch != nullptr)
      return " (in trap " + dispatch->trap->name + ", returning to " +
             named(dispatch->returnAddress) + ")";
    return " (instruction at " + named(pc) + ")";
  }

  // Callable from a hook, a trap handler or outside any call. Inside a hook it records and stops
  // the engine; in a handler it only records, the handler runs on to its end, and runTrap() throws
  // afterwards.
  void fail(std::string message) {
    message += where();
    if (depth == 0)
      throw EmuError(message); // nothing runs that could report it later
    // The first failure wins, because later ones in the same run are often just its consequences.
    if (!failure)
      failure = std::move(message);
    if (inEngine)
      uc_emu_stop(uc.get());
  }

  // Hooks must not throw: anything from host callbacks becomes a recorded violation.
  template <typename F> void guarded(F&& body) noexcept {
    try {
      body();
    } catch (const std::exception& e) {
      failQuietly(e.what());
    } catch (...) {
      failQuietly("unknown exception in a device callback");
    }
  }
  // Even building the message may throw, for example when memory runs out. Since this is noexcept,
  // such an exception is dropped here and the engine is at least stopped.
  void failQuietly(const char* message) noexcept {
    try {
      fail(message);
    } catch (...) {
      uc_emu_stop(uc.get());
    }
  }

  void throwIfFailed() {
    if (failure) {
      // The record is cleared before throwing so that the emulator can be used for another call
      // afterwards.
      std::string message = std::move(*failure);
      failure.reset();
      throw EmuError(message);
    }
  }

  static void onCode(uc_engine* engine, std::uint64_t address, std::uint32_t size, void* user) {
    auto& self = *static_cast<Impl*>(user);
    self.pc = address;
    if (address - self.trapBase < kTrapRegionSize) {
      // A debugger may stop here (a breakpoint on a service, a `finish` back to the platform).
      if (!self.watchers.empty() && !self.failure)
        for (InstructionWatcher* watcher : self.watchers)
          watcher->beforeInstruction(*self.outer, address, 0);
      // Stopping here keeps the slot's HLT from executing; run() dispatches on the PC. A watcher
      // that moved the PC elsewhere resumes there instead.
      if (self.reg(self.regPc()) == address)
        uc_emu_stop(engine);
      return;
    }
    Region* ran = self.codeRegion;
    if (ran == nullptr || address - ran->base >= ran->size) {
      ran = const_cast<Region*>(self.find(address));
      // The first instruction in a range whose translations earlier machines kept: it does not
      // run (its own translation may be stale) until run() has compared the range.
      if (ran != nullptr && !ran->kept.empty()) {
        self.keptToCheck = ran;
        uc_emu_stop(engine);
        return;
      }
      self.codeRegion = ran;
    }
    if (ran != nullptr) {
      ran->codeLow = std::min(ran->codeLow, address);
      ran->codeHigh =
          std::max(ran->codeHigh, address + 16); // an instruction's most bytes, and more
    }
    if (++self.count > self.deadline && !self.failure)
      self.guarded(
          [&] { self.fail("instruction budget of " + std::to_string(self.budget) + " exceeded"); });
    if (self.accessCheck && !self.failure) {
      if (address >= self.fetchFrom && address + size <= self.fetchTo)
        self.lastCleared = address;
      else
        self.guarded([&] {
          std::string refusal = self.accessCheck(address, size, AccessKind::fetch);
          if (!refusal.empty())
            self.fail(std::move(refusal));
        });
    }
    if (!self.watchers.empty() && !self.failure)
      for (InstructionWatcher* watcher : self.watchers)
        watcher->beforeInstruction(*self.outer, address, size);
  }

  static bool onBadAccess(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                          std::int64_t, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if ((type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED ||
         type == UC_MEM_FETCH_UNMAPPED) &&
        (self.unmappedInDeferred(address) ||
         self.unmappedInDeferred(address + std::max(size, 1) - 1))) {
      bool laid = false;
      self.guarded([&] {
        self.materialize(address, static_cast<std::uint64_t>(std::max(size, 1)), true);
        laid = true;
      });
      // A load or store is retried by the engine, now mapped. A fetch is not: Unicorn 2.0.1
      // would go on with a one-instruction translation that it files under no page, which no
      // drop of the range ever finds (new code loaded there later would not run). The run
      // stops before the instruction and starts again there (run()).
      if (laid && type == UC_MEM_FETCH_UNMAPPED) {
        self.refetch = true;
        return false;
      }
      return laid;
    }
    self.guarded([&] {
      const std::string bytes = std::to_string(size) + " bytes";
      switch (type) {
      case UC_MEM_WRITE_PROT: {
        const Region* r = self.find(address);
        if (r != nullptr && r->kind == RegionKind::rom)
          self.fail("write of " + bytes + " to flash " + r->name + " at " + hex(address));
        else
          self.fail("write of " + bytes + " to the trap region at " + hex(address));
        break;
      }
      case UC_MEM_READ_UNMAPPED:
        self.fail("read of " + bytes + " from unmapped address " + hex(address));
        break;
      case UC_MEM_WRITE_UNMAPPED:
        self.fail("write of " + bytes + " to unmapped address " + hex(address));
        break;
      case UC_MEM_FETCH_UNMAPPED:
        self.fail("fetch of " + bytes + " from unmapped address " + hex(address));
        break;
      default:
        self.fail("access of " + bytes + " denied at " + hex(address));
        break;
      }
    });
    return false;
  }

  static void onInterrupt(uc_engine*, std::uint32_t vector, void* user) {
    auto& self = *static_cast<Impl*>(user);
    self.guarded(
        [&] { self.fail("CPU exception or interrupt, vector " + std::to_string(vector)); });
  }

  static std::uint32_t onIn(uc_engine*, std::uint32_t port, int size, void* user) {
    auto& self = *static_cast<Impl*>(user);
    self.fetchFrom = self.fetchTo = 0; // a device model runs
    std::uint32_t value = 0;
    self.guarded([&] {
      if (!self.portRead) {
        self.fail("IN of " + std::to_string(size) + " bytes from port " + hex(port) +
                  " with no port model");
        return;
      }
      value = self.portRead(static_cast<std::uint16_t>(port), static_cast<unsigned>(size));
    });
    return size >= 4 ? value : value & ((1U << (8 * size)) - 1);
  }

  static void onOut(uc_engine*, std::uint32_t port, int size, std::uint32_t value, void* user) {
    auto& self = *static_cast<Impl*>(user);
    self.fetchFrom = self.fetchTo = 0; // a device model runs
    self.guarded([&] {
      if (!self.portWrite) {
        self.fail("OUT of " + std::to_string(size) + " bytes to port " + hex(port) +
                  " with no port model");
        return;
      }
      self.portWrite(static_cast<std::uint16_t>(port), static_cast<unsigned>(size), value);
    });
  }

  static std::uint64_t widthMask(unsigned size) {
    // Size 8 needs its own case, as a 64-bit shift by 64 is undefined. Size 2 gives 0xFFFF.
    return size >= 8 ? ~0ULL : (1ULL << (8 * size)) - 1;
  }

  // Unicorn 2.0.1 hands a uc_mmio_map region at most 4 bytes at a time, so an 8-byte access
  // arrives as two 4-byte halves. The memory hook still sees the whole access first: the device
  // gets it there at full width and the halves that follow in the same instruction are served
  // from (or swallowed into) this record.
  struct WideAccess {
    std::uint64_t address = 0;
    std::uint64_t value = 0;
    // The initial value is one that count won't reach, so nothing matches before the first wide
    // access.
    std::uint64_t instruction = ~0ULL; // instruction count when it happened
  };
  WideAccess wide;

  bool partOfWide(std::uint64_t address) const {
    // onCode() raises count before an instruction's memory accesses, so the whole access and its
    // halves see the same number, while the next instruction sees another. The unsigned difference
    // also rejects addresses below the recorded one.
    return wide.instruction == count && address - wide.address < 8;
  }

  static void onMmioWide(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                         std::int64_t value, void* user) {
    auto& region = *static_cast<Region*>(user);
    Impl& self = *region.owner;
    self.fetchFrom = self.fetchTo = 0; // a device model runs
    if (size != 8)
      return;
    self.wide = {address, static_cast<std::uint64_t>(value), self.count};
    self.guarded([&] {
      if (type == UC_MEM_READ)
        self.wide.value = region.read(address, 8);
      else
        region.write(address, 8, self.wide.value);
    });
  }

  static std::uint64_t onMmioRead(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    auto& region = *static_cast<Region*>(user);
    Impl& self = *region.owner;
    self.fetchFrom = self.fetchTo = 0; // a device model runs
    const std::uint64_t address = region.base + offset;
    if (self.partOfWide(address))
      return (self.wide.value >> (8 * (address - self.wide.address))) & widthMask(size);
    std::uint64_t value = 0;
    self.guarded([&] { value = region.read(address, size) & widthMask(size); });
    return value;
  }

  static void onMmioWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                          void* user) {
    auto& region = *static_cast<Region*>(user);
    Impl& self = *region.owner;
    self.fetchFrom = self.fetchTo = 0; // a device model runs
    const std::uint64_t address = region.base + offset;
    if (self.partOfWide(address))
      return;
    self.guarded([&] { region.write(address, size, value & widthMask(size)); });
  }

  const std::string& slotName(const Slot& slot) const {
    return slot.kind == TrapSymbol::Kind::service ? traps[slot.index].name : callers[slot.index];
  }

  std::uint64_t newSlot(TrapSymbol::Kind kind, std::size_t index, const std::string& name) {
    // Checks the end of the slot about to be added, so the last one may fill the region exactly.
    // Slots are never released.
    if ((slots.size() + 1) * kTrapSlot > kTrapRegionSize)
      throw EmuError("no room for " + name + " in the trap region");
    slots.push_back({kind, index});
    return trapBase + (slots.size() - 1) * kTrapSlot;
  }

  // The return point of host code that calls into the image on its own.
  std::uint64_t callerReturnPoint(std::string_view caller) {
    // Each caller name keeps one slot, so repeated calls under the same name don't use up the
    // region and return to the same address.
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (slots[i].kind == TrapSymbol::Kind::caller && callers[slots[i].index] == caller)
        return trapBase + i * kTrapSlot + kReturnPoint;
    callers.emplace_back(caller);
    return newSlot(TrapSymbol::Kind::caller, callers.size() - 1, callers.back()) + kReturnPoint;
  }

  // A value no code could guess: what a callee may leave in a register it need not preserve.
  std::uint64_t junk() {
    junkState = junkState * 6364136223846793005ULL + 1442695040888963407ULL;
    // A generator of this form, modulo a power of two, has weak low bits, so 32-bit mode takes the
    // upper half.
    return x64() ? junkState : junkState >> 32;
  }

  // What a service may leave behind in the registers and stack slots its caller cannot rely on.
  void clobberVolatiles(ArgKind result, std::uint64_t sp) {
    const std::span<const abi::Reg> volatiles = abi::volatileRegisters(arch, result);
    std::array<std::uint64_t, kMostRegs> junks{};
    for (std::size_t i = 0; i < volatiles.size() && i < junks.size(); ++i)
      junks[i] = junk();
    setRegs(volatiles, std::span(junks).first(std::min(volatiles.size(), junks.size())));
    // The shadow space's slots, junk each, written at once (the same bytes as slot by slot).
    const abi::StackArea shadow = abi::shadowSpace(arch);
    std::array<std::uint64_t, 4> slots{};
    if (shadow.size > sizeof slots)
      throw EmuError("a shadow space of " + std::to_string(shadow.size) + " bytes");
    for (std::uint64_t i = 0; i < shadow.size / 8; ++i)
      slots[i] = junk();
    if (shadow.size != 0)
      storeBytes(sp + shadow.offset, slots.data(), shadow.size);
  }

  // Runs the handler for the trap the code just called, then performs the `ret`. Returns where
  // emulation resumes.
  std::uint64_t runTrap(const TrapEntry& trap, std::uint64_t slotAddress) {
    const std::uint64_t sp = reg(regSp());
    const std::uint64_t returnAddress = abi::returnAddress(arch, *this);
    if (!abi::alignedAtEntry(arch, sp))
      throw EmuError("call of " + trap.name + " with a misaligned stack: " +
                     (x64() ? "RSP " : "ESP ") + hex(sp) + " at its first instruction (returning to " +
                     hex(returnAddress) + ")");
    std::array<std::uint64_t, kMostArguments> argumentSlots;
    if (trap.args.size() > argumentSlots.size())
      throw EmuError("a service of " + std::to_string(trap.args.size()) + " arguments");
    const std::span<std::uint64_t> args = std::span(argumentSlots).first(trap.args.size());
    abi::arguments(arch, *this, trap.args, args);
    const Dispatch here{&trap, returnAddress, slotAddress};
    const Dispatch* outer = std::exchange(dispatch, &here);
    struct Restore {
      Impl& self;
      const Dispatch* outer;
      ~Restore() { self.dispatch = outer; }
    } restore{*this, outer};
    const std::uint64_t result = trap.target.function(trap.target.context, args, returnAddress);
    throwIfFailed();
    clobberVolatiles(trap.result, sp);
    abi::setResult(arch, *this, trap.result, result);
    setReg(regSp(), sp + ptrSize());
    return returnAddress;
  }

  void run(std::uint64_t start, std::uint64_t until) {
    for (std::uint64_t next = start;;) {
      throwIfFailed();
      pc = next;
      inEngine = true;
      // Every stop in the trap region comes from the code hook, the return point included, so
      // that watchers see the CPU arrive there too (the engine would end before an exit address
      // without telling the hooks): the engine has no exit, and the end address it is given is
      // not looked at.
      const uc_err err = uc_emu_start(uc.get(), next, trapBase + kTrapRegionSize - 1, 0, 0);
      inEngine = false;
      fetchFrom = fetchTo = 0; // the host runs now
      Region* const reached = std::exchange(keptToCheck, nullptr);
      throwIfFailed();
      if (err == UC_ERR_FETCH_UNMAPPED && std::exchange(refetch, false)) {
        next = reg(regPc()); // the instruction whose fetch mapped its chunk, not yet run
        continue;
      }
      if (reached != nullptr && err == UC_ERR_OK) {
        checkKept(*reached);
        next = reg(regPc()); // the range's first instruction, not yet run
        continue;
      }
      if (err != UC_ERR_OK)
        throw EmuError(std::string("CPU stopped: ") + uc_strerror(err) + " (instruction at " +
                       hex(pc) + ")");
      const std::uint64_t at = reg(regPc());
      if (at == until)
        return;
      const std::uint64_t offset = at - trapBase;
      if (offset >= kTrapRegionSize)
        throw EmuError("code halted at " + hex(at) + " (instruction at " + hex(pc) + ")");
      const std::uint64_t slot = offset / kTrapSlot;
      if (slot < slots.size() && offset % kTrapSlot == kReturnPoint)
        throw EmuError("return to " + slotName(slots[slot]) + "'s return point at " + hex(at) +
                       ", which is not this call's (stack imbalance; last instruction at " + hex(pc) + ")");
      if (slot >= slots.size() || offset % kTrapSlot != 0 || slots[slot].kind != TrapSymbol::Kind::service)
        throw EmuError("jump into the trap region at " + hex(at) + ", which is no trap");
      next = runTrap(traps[slots[slot].index], at);
    }
  }

  std::uint64_t call(std::uint64_t function, std::span<const std::uint64_t> args,
                     std::span<const ArgKind> kinds, ArgKind result,
                     std::optional<std::uint64_t> stackTop, std::string_view caller) {
    if (args.size() != kinds.size())
      throw EmuError("call to " + hex(function) + ": " + std::to_string(args.size()) +
                     " arguments but " + std::to_string(kinds.size()) + " kinds");
    if (inEngine)
      throw EmuError("call to " + hex(function) + " from inside a device callback");
    if (depth >= kMaxCallDepth)
      throw EmuError("call to " + hex(function) + " nests deeper than " +
                     std::to_string(kMaxCallDepth));
    if (stackSize == 0)
      throw EmuError("call to " + hex(function) + " without a stack");
    throwIfFailed();
    if (depth == 0)
      retireDormant();

    // The interrupted code (if any) resumes with every register as it left them.
    // (Into the context kept for this depth: calls nest, each depth saves one at a time.)
    if (saved.size() <= depth) {
      uc_context* fresh = nullptr;
      check(uc_context_alloc(uc.get(), &fresh), "uc_context_alloc");
      saved.emplace_back(fresh);
    }
    uc_context* raw = saved[depth].get();
    check(uc_context_save(uc.get(), raw), "uc_context_save");
    std::uint64_t top = stackTop ? *stackTop : depth == 0 ? stackBase + stackSize : reg(regSp());
    // A call back from a service: the service's frame, below its return address into the image,
    // holds the image's callee-saved registers, and the callee gets a frame pointer to them.
    const bool fromService = dispatch != nullptr && !inEngine;
    std::optional<std::uint64_t> serviceFrame;
    if (fromService) {
      const std::uint64_t serviceSp = reg(regSp()); // at the service's return address
      const auto saves = abi::calleeSaved(arch);
      std::uint64_t at = serviceSp;
      for (abi::Reg saved : saves) {
        at -= ptrSize();
        store(at, reg(saved), ptrSize());
      }
      serviceFrame = at;
      if (!stackTop)
        top = at;
    }
    const std::uint64_t back = fromService ? dispatch->slot + kReturnPoint : callerReturnPoint(caller);
    ++depth;
    struct Restore {
      Impl& self;
      uc_context* context;
      std::uint64_t deadline, pc;
      ~Restore() {
        uc_context_restore(self.uc.get(), context);
        self.deadline = deadline;
        self.pc = pc;
        --self.depth;
      }
    } restore{*this, raw, deadline, pc};

    // Narrow arguments come with junk above them, as a caller may leave it.
    const std::uint64_t entrySp =
        abi::prepareCall(arch, *this, top, args, kinds, back, [this] { return junk(); });
    setReg(regSp(), entrySp);
    // The callee finds junk in the registers it must preserve, and must give it back.
    const std::span<const abi::Reg> saves = abi::calleeSaved(arch);
    std::array<std::uint64_t, kMostRegs> preserved{}, returned{};
    if (saves.size() > preserved.size())
      throw EmuError("a call convention with " + std::to_string(saves.size()) +
                     " callee-saved registers");
    for (std::size_t i = 0; i < saves.size(); ++i) {
      preserved[i] = junk();
      if (saves[i] == abi::Reg::bp && serviceFrame)
        preserved[i] = *serviceFrame;
    }
    setRegs(saves, std::span(preserved).first(saves.size()));
    deadline = count + budget;
    run(function, back);
    regs(saves, std::span(returned).first(saves.size()));
    for (std::size_t i = 0; i < saves.size(); ++i)
      if (returned[i] != preserved[i])
        throw EmuError("the function at " + hex(function) + " returned with callee-saved register " +
                       abi::name(arch, saves[i]) + " changed: " + hex(preserved[i]) + " before, " +
                       hex(returned[i]) + " after");
    // `ret` pops the return address; on IA-32 the caller removes the arguments.
    const std::uint64_t expectedSp = abi::stackAfterReturn(arch, entrySp);
    if (reg(regSp()) != expectedSp)
      throw EmuError("the function at " + hex(function) + " returned with the stack pointer at " +
                     hex(reg(regSp())) + ", expected " + hex(expectedSp));
    return abi::result(arch, *this, result);
  }
};

// Engines that machines of this process left, reset, for the next machine of their mode:
// opening Unicorn, mapping the board's memory into it and closing it again cost a random boot
// more than a tenth of its time, and a campaign or a test run makes thousands of machines.
// Never destroyed (a machine may go at the exit after any static), and still reachable then.
struct EnginePool {
  std::mutex mutex;
  std::vector<std::unique_ptr<X86Emulator::Impl>> free[2];
  static constexpr std::size_t kKept = 2; // a boot's machines run one of each mode at a time
  static EnginePool& get() {
    static auto* pool = new EnginePool;
    return *pool;
  }
};

X86Emulator::X86Emulator(Arch arch) {
  EnginePool& pool = EnginePool::get();
  {
    const std::lock_guard lock(pool.mutex);
    auto& free = pool.free[arch == Arch::x64];
    if (!free.empty()) {
      impl_ = std::move(free.back());
      free.pop_back();
    }
  }
  if (!impl_)
    impl_ = std::make_unique<Impl>(arch);
  impl_->outer = this;
}

X86Emulator::~X86Emulator() {
  if (!impl_ || impl_->depth != 0)
    return;
  if (++impl_->machinesServed >= kMachinesPerEngine)
    return; // closed, and its code buffer with it
  try {
    impl_->reset();
  } catch (const std::exception&) {
    return; // an engine that cannot be reset is closed
  }
  EnginePool& pool = EnginePool::get();
  const std::lock_guard lock(pool.mutex);
  auto& free = pool.free[impl_->arch == Arch::x64];
  if (free.size() < EnginePool::kKept)
    free.push_back(std::move(impl_));
}

void X86Emulator::closeIdleEngines() {
  EnginePool& pool = EnginePool::get();
  const std::lock_guard lock(pool.mutex);
  for (auto& free : pool.free)
    free.clear();
}

std::uint64_t X86Emulator::enginesOpened() {
  return Impl::opened;
}

Arch X86Emulator::arch() const {
  return impl_->arch;
}

// Takes effect with the next call(), nested ones included; calls already running keep their
// deadline.
void X86Emulator::setInstructionBudget(std::uint64_t perCall) {
  impl_->budget = perCall;
}

void X86Emulator::mapRam(std::uint64_t base, std::uint64_t size, std::string name,
                         bool mapOnFirstTouch) {
  impl_->map(base, size, std::move(name), RegionKind::ram, {}, {}, mapOnFirstTouch);
}

void X86Emulator::mapReadOnly(std::uint64_t base, std::uint64_t size, std::string name) {
  impl_->map(base, size, std::move(name), RegionKind::rom);
}

void X86Emulator::mapMmio(std::uint64_t base, std::uint64_t size, std::string name, MmioRead read,
                          MmioWrite write) {
  // The device hooks call both callbacks without testing them, so an empty one is refused here.
  if (!read || !write)
    throw EmuError("MMIO range " + name + " needs both a read and a write callback");
  impl_->map(base, size, std::move(name), RegionKind::mmio, std::move(read), std::move(write));
}

void X86Emulator::unmapMmio(std::uint64_t base, std::uint64_t size) {
  impl_->unmap(base, size);
}

// Either callback may be empty; an IN or OUT that needs it is then reported as a failure when it
// executes.
void X86Emulator::setPorts(PortRead read, PortWrite write) {
  impl_->portRead = std::move(read);
  impl_->portWrite = std::move(write);
}

void X86Emulator::setAccessCheck(AccessCheck check) {
  impl_->setAccessCheck(std::move(check));
}

void X86Emulator::allowFetchesWithin(std::uint64_t from, std::uint64_t to) {
  if (impl_->inEngine) {
    impl_->fetchFrom = from;
    impl_->fetchTo = to;
  }
}

std::optional<std::uint64_t> X86Emulator::takeLastClearedFetch() {
  return std::exchange(impl_->lastCleared, std::nullopt);
}

void X86Emulator::read(std::uint64_t address, void* out, std::size_t size) const {
  impl_->checkMemory(address, size, "read");
  if (!impl_->copyOut(address, out, size))
    throw EmuError("read of " + std::to_string(size) + " bytes at " + hex(address) + " failed");
}

bool X86Emulator::holds(std::uint64_t address, std::span<const std::uint8_t> expected) const {
  impl_->checkMemory(address, expected.size(), "read");
  return impl_->holdsIn(address, expected);
}

void X86Emulator::fill(std::uint64_t address, std::span<const std::uint8_t> pattern, std::size_t size) {
  impl_->checkMemory(address, size, "write");
  const auto* region = impl_->find(address);
  if (pattern.empty() || region == nullptr || region->kind != RegionKind::ram ||
      size > region->base + region->size - address)
    throw EmuError("fill of " + std::to_string(size) + " bytes at " + hex(address) + " is not in one RAM range");
  impl_->noteWrite(address, size);
  impl_->materialize(address, size, false, address, address + size);
  // Straight into the host memory behind the range: the engine's own write path walks it page by
  // page, and a boot fills megabytes. What the engine translated from the range is dropped
  // below, as for any host write (where code ran).
  layPattern(region->host + (address - region->base), size, pattern, 0);
  if (!impl_->dataWatches.empty())
    impl_->watchData(address, size, AccessKind::write, true);
  if (size != 0 && region->mayHoldCode(address, size))
    impl_->dropTranslations(*region, address, address + size);
}

void X86Emulator::refresh(std::uint64_t address, std::span<const std::uint8_t> pattern,
                          std::size_t size) {
  auto& fresh = impl_->fresh;
  const bool same =
      fresh.base == address && fresh.size == size && std::ranges::equal(fresh.pattern, pattern);
  if (same && fresh.seen) {
    // Bytes nobody wrote since the last fill still hold the pattern, and code translated from
    // them still stands: only the written stretch is laid again, in the pattern's phase.
    if (fresh.dirtyLow != fresh.dirtyHigh) {
      const std::uint64_t from = fresh.dirtyLow - (fresh.dirtyLow - address) % pattern.size();
      const std::uint64_t to = fresh.dirtyHigh;
      fill(from, pattern, to - from);
    }
  } else {
    fill(address, pattern, size);
    fresh.base = address;
    fresh.size = size;
    fresh.pattern.assign(pattern.begin(), pattern.end());
  }
  fresh.dirtyLow = fresh.dirtyHigh = 0;
  fresh.seen = impl_->needAccessHooks();
}

void X86Emulator::fillLazily(std::uint64_t address, std::span<const std::uint8_t> pattern,
                             std::size_t size) {
  constexpr std::uint64_t kChunk = Impl::kLazyChunk;
  const auto* region = impl_->find(address);
  Impl::Deferred* range = nullptr;
  for (auto& candidate : impl_->deferred)
    if (candidate.region == region)
      range = &candidate;
  const std::uint64_t from = (address + kChunk - 1) & ~(kChunk - 1);
  const std::uint64_t to = (address + size) & ~(kChunk - 1);
  if (range == nullptr || pattern.empty() || from >= to ||
      size > region->base + region->size - address) {
    fill(address, pattern, size);
    return;
  }
  // The head, the tail and the chunks the engine has mapped now, in the pattern's phase as one
  // fill would lay them; the other whole chunks when first reached.
  auto part = [&](std::uint64_t at, std::uint64_t end) {
    std::vector<std::uint8_t> shifted(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i)
      shifted[i] = pattern[(at - address + i) % pattern.size()];
    if (at < end)
      fill(at, shifted, end - at);
  };
  part(address, from);
  part(to, address + size);
  range->patterns.push_back({address, {pattern.begin(), pattern.end()}});
  const int index = static_cast<int>(range->patterns.size() - 1);
  for (std::uint64_t at = from; at < to; at += kChunk) {
    int& state = range->chunks[(at - region->base) / kChunk];
    if (state == Impl::kMapped)
      part(at, at + kChunk);
    else
      state = index;
  }
  impl_->noteWrite(from, to - from);
  if (!impl_->dataWatches.empty())
    impl_->watchData(from, to - from, AccessKind::write, true);
}

void X86Emulator::write(std::uint64_t address, const void* data, std::size_t size) {
  impl_->checkMemory(address, size, "write");
  impl_->noteWrite(address, size);
  if (!impl_->copyIn(address, data, size))
    throw EmuError("write of " + std::to_string(size) + " bytes at " + hex(address) + " failed");
  // Unicorn keeps running its old translation of code the host overwrites (an image loaded where
  // another ran before): copyIn drops it.
  if (!impl_->dataWatches.empty())
    impl_->watchData(address, size, AccessKind::write, true);
}

// Only records the range and maps nothing; it has to lie in mapped RAM by the time of a call. A
// size of 0 makes call() refuse to run.
void X86Emulator::setStack(std::uint64_t base, std::uint64_t size) {
  impl_->stackBase = base;
  impl_->stackSize = size;
}

std::uint64_t X86Emulator::addTrap(std::string name, std::vector<ArgKind> args, ArgKind result,
                                   TrapTarget target) {
  if (!target.function)
    throw EmuError("trap " + name + " has no function to serve it");
  const std::uint64_t address =
      impl_->newSlot(TrapSymbol::Kind::service, impl_->traps.size(), name);
  impl_->traps.push_back({std::move(name), std::move(args), result, target});
  return address;
}

std::uint64_t X86Emulator::addTrap(std::string name, std::vector<ArgKind> args, ArgKind result,
                                   TrapHandler handler) {
  if (!handler)
    throw EmuError("trap " + name + " has no handler");
  const Callable& callable = impl_->callables.emplace_back(Callable{name, std::move(handler)});
  return addTrap(std::move(name), std::move(args), result, {&Callable::serve, &callable});
}

std::uint64_t X86Emulator::call(std::uint64_t function, std::span<const std::uint64_t> args,
                                std::span<const ArgKind> kinds, ArgKind result,
                                std::optional<std::uint64_t> stackTop, std::string_view caller) {
  return impl_->call(function, args, kinds, result, stackTop, caller);
}

std::span<const abi::Reg> X86Emulator::callerFrameSaves(Arch arch) {
  return abi::calleeSaved(arch);
}

std::vector<TrapSymbol> X86Emulator::trapSymbols() const {
  std::vector<TrapSymbol> out;
  // Lists each slot by its start address, in order of creation. For a caller's slot the return
  // point lies kTrapSlot's inner offset kReturnPoint further on.
  for (std::size_t i = 0; i < impl_->slots.size(); ++i)
    out.push_back({impl_->slotName(impl_->slots[i]), impl_->trapBase + i * kTrapSlot, impl_->slots[i].kind});
  return out;
}

std::size_t X86Emulator::trapSlotCount() const {
  return impl_->slots.size();
}

void X86Emulator::setDataWatches(std::vector<DataWatch> watches) {
  impl_->setDataWatches(std::move(watches));
}

void X86Emulator::fail(std::string message) {
  impl_->fail(std::move(message));
}

std::uint64_t X86Emulator::instructionCount() const {
  return impl_->count;
}

// The last address the code hook saw, which can be a trap's. When a nested call ends, it goes back
// to the interrupted code's address.
std::uint64_t X86Emulator::currentPc() const {
  return impl_->pc;
}

std::optional<std::uint64_t> X86Emulator::codeAddress() const {
  if (impl_->depth == 0)
    return std::nullopt;
  if (!impl_->inEngine && impl_->dispatch != nullptr)
    return impl_->dispatch->returnAddress;
  return impl_->pc;
}

void X86Emulator::setCodeNames(std::function<std::string(std::uint64_t)> names) {
  impl_->codeNames = std::move(names);
}

// The pointer is not owned: the watcher must be removed before it is destroyed. Watchers are told
// in the order they were added, and must not be added or removed from within a notification, which
// is iterating over this list.
void X86Emulator::addWatcher(InstructionWatcher* watcher) {
  impl_->watchers.push_back(watcher);
}

void X86Emulator::removeWatcher(InstructionWatcher* watcher) {
  // Erases every occurrence, so a watcher added twice is gone after one call.
  std::erase(impl_->watchers, watcher);
}

namespace {
// Unlike unicornId(), this returns the invalid id for r8 to r15 in 32-bit mode, which the two
// methods below turn into a read of 0 and an ignored write.
int debugRegisterId(DebugReg reg, bool x64) {
  switch (reg) {
  case DebugReg::ax: return x64 ? UC_X86_REG_RAX : UC_X86_REG_EAX;
  case DebugReg::cx: return x64 ? UC_X86_REG_RCX : UC_X86_REG_ECX;
  case DebugReg::dx: return x64 ? UC_X86_REG_RDX : UC_X86_REG_EDX;
  case DebugReg::bx: return x64 ? UC_X86_REG_RBX : UC_X86_REG_EBX;
  case DebugReg::sp: return x64 ? UC_X86_REG_RSP : UC_X86_REG_ESP;
  case DebugReg::bp: return x64 ? UC_X86_REG_RBP : UC_X86_REG_EBP;
  case DebugReg::si: return x64 ? UC_X86_REG_RSI : UC_X86_REG_ESI;
  case DebugReg::di: return x64 ? UC_X86_REG_RDI : UC_X86_REG_EDI;
  case DebugReg::r8: return x64 ? UC_X86_REG_R8 : UC_X86_REG_INVALID;
  case DebugReg::r9: return x64 ? UC_X86_REG_R9 : UC_X86_REG_INVALID;
  case DebugReg::r10: return x64 ? UC_X86_REG_R10 : UC_X86_REG_INVALID;
  case DebugReg::r11: return x64 ? UC_X86_REG_R11 : UC_X86_REG_INVALID;
  case DebugReg::r12: return x64 ? UC_X86_REG_R12 : UC_X86_REG_INVALID;
  case DebugReg::r13: return x64 ? UC_X86_REG_R13 : UC_X86_REG_INVALID;
  case DebugReg::r14: return x64 ? UC_X86_REG_R14 : UC_X86_REG_INVALID;
  case DebugReg::r15: return x64 ? UC_X86_REG_R15 : UC_X86_REG_INVALID;
  case DebugReg::ip: return x64 ? UC_X86_REG_RIP : UC_X86_REG_EIP;
  case DebugReg::flags: return UC_X86_REG_EFLAGS;
  case DebugReg::cs: return UC_X86_REG_CS;
  case DebugReg::ss: return UC_X86_REG_SS;
  case DebugReg::ds: return UC_X86_REG_DS;
  case DebugReg::es: return UC_X86_REG_ES;
  case DebugReg::fs: return UC_X86_REG_FS;
  case DebugReg::gs: return UC_X86_REG_GS;
  }
  return UC_X86_REG_INVALID;
}
} // namespace

std::uint64_t X86Emulator::debugRegister(DebugReg reg) const {
  const int id = debugRegisterId(reg, impl_->x64());
  if (id == UC_X86_REG_INVALID)
    return 0;
  // Unicorn writes the register's own width; segment selectors and EFLAGS are narrower.
  const std::uint64_t value = impl_->reg(id);
  // Full width is kept only for general registers and the instruction pointer in 64-bit mode. The
  // comparison depends on DebugReg listing those up to ip, with the flags and segment registers
  // after it.
  return impl_->x64() && reg <= DebugReg::ip ? value : value & 0xFFFF'FFFF;
}

// When used from beforeInstruction() to change the instruction pointer at a trap, onCode() notices
// the new value and does not stop the engine there.
void X86Emulator::setDebugRegister(DebugReg reg, std::uint64_t value) {
  const int id = debugRegisterId(reg, impl_->x64());
  if (id != UC_X86_REG_INVALID)
    impl_->setReg(id, value);
}

} // namespace sim::emu
