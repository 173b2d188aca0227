/*
 * Lays out and reads calls by computing stack offsets and masks from the architecture and the
 * argument kinds. No state is kept here: everything goes through the Cpu passed in. The two sides
 * mirror each other, so what prepareCall stores is what returnAddress and arguments find once the
 * stack pointer holds the value prepareCall returned; likewise result reads back what setResult
 * wrote. A change to an offset or slot order on one side must be made on the other.
 */
#include "sim/machine/abi.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace sim::abi {

namespace {
constexpr std::array<Reg, 4> kX64ArgumentRegisters = {Reg::cx, Reg::dx, Reg::r8, Reg::r9};
constexpr std::uint64_t kShadowSpace = 0x20;
} // namespace

unsigned pointerSize(Arch arch) { return arch == Arch::x64 ? 8 : 4; }

std::uint64_t mask(Arch arch, ArgKind kind) {
  switch (kind) {
  case ArgKind::u8:
    return 0xFF;
  case ArgKind::u16:
    return 0xFFFF;
  case ArgKind::u32:
    return 0xFFFF'FFFF;
  case ArgKind::uintn:
    return arch == Arch::x64 ? ~0ULL : 0xFFFF'FFFFULL;
  case ArgKind::u64:
    break;
  }
  return ~0ULL;
}

// Both tables are indexed by the value of Reg, so their order must follow the enum's. IA-32 has
// only the first eight; r8 and up give "?".
const char* name(Arch arch, Reg reg) {
  static constexpr const char* kX64[] = {"RAX", "RBX", "RCX", "RDX", "RSI", "RDI", "RBP", "RSP",
                                         "R8",  "R9",  "R10", "R11", "R12", "R13", "R14", "R15"};
  static constexpr const char* kIa32[] = {"EAX", "EBX", "ECX", "EDX", "ESI", "EDI", "EBP", "ESP"};
  const auto index = static_cast<std::size_t>(reg);
  if (arch == Arch::x64)
    return kX64[index];
  return index < std::size(kIa32) ? kIa32[index] : "?";
}

namespace {
// An argument as it lies in its register or slot of `slotBits` bits: its kind's bits, and junk
// above them.
std::uint64_t withJunk(Arch arch, std::uint64_t value, ArgKind kind, unsigned slotBits, const Junk& junk) {
  const std::uint64_t kept = mask(arch, kind);
  // A shift by 64 would be undefined, hence the separate case for a full slot.
  const std::uint64_t slot = slotBits == 64 ? ~0ULL : (1ULL << slotBits) - 1;
  // For a u8 of 0x1234 in a 32-bit slot, 0x34 is kept and junk fills bits 8 to 31 only.
  return (value & kept) | (junk ? junk() & ~kept & slot : 0);
}
} // namespace

// `kinds` needs an entry for each of `args`. The stack pointer register is not written: the caller
// has to load it with the returned value.
std::uint64_t prepareCall(Arch arch, Cpu& cpu, std::uint64_t stackTop,
                          std::span<const std::uint64_t> args, std::span<const ArgKind> kinds,
                          std::uint64_t returnAddress, const Junk& junk) {
  // `stackTop` is exclusive: everything is stored below it.
  stackTop &= ~0xFULL;
  if (arch == Arch::x64) {
    // Six arguments with stackTop 0x10000 give callSp 0xFFD0, the fifth and sixth at 0xFFF0 and
    // 0xFFF8, and the return address at 0xFFC8, which is 8 mod 16 as alignedAtEntry expects.
    const std::size_t onStack = args.size() > 4 ? args.size() - 4 : 0;
    // The caller's RSP is 16-byte aligned at the call and points at the 32-byte shadow space.
    const std::uint64_t callSp = (stackTop - kShadowSpace - 8 * onStack) & ~0xFULL;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::uint64_t value = withJunk(arch, args[i], kinds[i], 64, junk);
      if (i < kX64ArgumentRegisters.size())
        cpu.setReg(kX64ArgumentRegisters[i], value);
      else
        cpu.store(callSp + kShadowSpace + 8 * (i - 4), value, 8);
    }
    cpu.store(callSp - 8, returnAddress, 8);
    return callSp - 8;
  }
  std::vector<std::uint32_t> slots;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The low half goes to the lower address, as a little-endian 64-bit value lies in memory. Both
    // slots are full, so there is no room for junk.
    if (kinds[i] == ArgKind::u64) {
      slots.push_back(static_cast<std::uint32_t>(args[i]));
      slots.push_back(static_cast<std::uint32_t>(args[i] >> 32));
    } else {
      slots.push_back(static_cast<std::uint32_t>(withJunk(arch, args[i], kinds[i], 32, junk)));
    }
  }
  // Rounding down leaves any padding above the arguments, so the first one still sits directly
  // above the return address: three slots below 0x10000 start at 0xFFF0, not 0xFFF4.
  const std::uint64_t callSp = (stackTop - 4 * slots.size()) & ~0xFULL;
  for (std::size_t i = 0; i < slots.size(); ++i)
    cpu.store(callSp + 4 * i, slots[i], 4);
  cpu.store(callSp - 4, returnAddress, 4);
  return callSp - 4;
}

std::uint64_t result(Arch arch, const Cpu& cpu, ArgKind kind) {
  if (arch == Arch::ia32 && kind == ArgKind::u64)
    return cpu.reg(Reg::ax) | cpu.reg(Reg::dx) << 32;
  return cpu.reg(Reg::ax) & mask(arch, kind);
}

std::uint64_t returnAddress(Arch arch, const Cpu& cpu) {
  return cpu.load(cpu.reg(Reg::sp), pointerSize(arch));
}

void arguments(Arch arch, const Cpu& cpu, std::span<const ArgKind> kinds,
               std::span<std::uint64_t> values) {
  if (values.size() != kinds.size())
    throw std::invalid_argument("room for " + std::to_string(values.size()) + " of " +
                                std::to_string(kinds.size()) + " arguments");
  if (arch == Arch::x64) {
    // The stack pointer and the argument registers in use, read at once.
    constexpr std::array<Reg, 5> kRead = {Reg::sp, kX64ArgumentRegisters[0], kX64ArgumentRegisters[1],
                                          kX64ArgumentRegisters[2], kX64ArgumentRegisters[3]};
    std::array<std::uint64_t, kRead.size()> read{};
    const std::size_t inRegisters = std::min(kinds.size(), kX64ArgumentRegisters.size());
    // Registers beyond the argument count are left out of the read; slot 0 is the stack pointer,
    // so argument i is at 1 + i.
    cpu.regs(std::span(kRead).first(1 + inRegisters), std::span(read).first(1 + inRegisters));
    const std::uint64_t sp = read[0];
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      // The 8 skips the return address. With the stack pointer at 0xFFC8, the fifth argument is
      // read from 0xFFF0.
      const std::uint64_t raw =
          i < inRegisters ? read[1 + i] : cpu.load(sp + 8 + kShadowSpace + 8 * (i - 4), 8);
      values[i] = raw & mask(arch, kinds[i]);
    }
    return;
  }
  // Starts past the 4-byte return address. The slot advances as it goes, because a u64 shifts all
  // later arguments by one more slot.
  std::uint64_t slot = cpu.reg(Reg::sp) + 4;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    std::uint64_t value = cpu.load(slot, 4);
    slot += 4;
    if (kinds[i] == ArgKind::u64) {
      value |= cpu.load(slot, 4) << 32;
      slot += 4;
    }
    values[i] = value & mask(arch, kinds[i]);
  }
}

void setResult(Arch arch, Cpu& cpu, ArgKind kind, std::uint64_t value) {
  value &= mask(arch, kind);
  if (kind == ArgKind::u8 || kind == ArgKind::u16)
    cpu.setReg(Reg::ax, (cpu.reg(Reg::ax) & ~mask(arch, kind)) | value);
  else if (arch == Arch::ia32 && kind == ArgKind::u64) {
    cpu.setReg(Reg::ax, value & 0xFFFF'FFFF);
    cpu.setReg(Reg::dx, value >> 32);
  } else {
    // The value is already masked, so a u32 result on x64 clears the upper half of RAX, as a
    // 32-bit move does.
    cpu.setReg(Reg::ax, value);
  }
}

bool alignedAtEntry(Arch arch, std::uint64_t stackPointer) {
  return arch == Arch::x64 ? stackPointer % 16 == 8 : stackPointer % 4 == 0;
}

std::span<const Reg> calleeSaved(Arch arch) {
  static constexpr Reg kX64[] = {Reg::bx,  Reg::bp,  Reg::di,  Reg::si,
                                 Reg::r12, Reg::r13, Reg::r14, Reg::r15};
  static constexpr Reg kIa32[] = {Reg::bx, Reg::bp, Reg::si, Reg::di};
  if (arch == Arch::x64)
    return kX64;
  return kIa32;
}

std::span<const Reg> volatileRegisters(Arch arch, ArgKind result) {
  static constexpr Reg kX64[] = {Reg::cx, Reg::dx, Reg::r8, Reg::r9, Reg::r10, Reg::r11};
  static constexpr Reg kIa32[] = {Reg::cx, Reg::dx};
  if (arch == Arch::x64)
    return kX64;
  if (result == ArgKind::u64)
    return std::span(kIa32).first(1); // EDX holds the result's upper half
  return kIa32;
}

// The offset of 8 steps over the return address; IA-32 has no such area, so its size is 0.
StackArea shadowSpace(Arch arch) {
  if (arch == Arch::x64)
    return {8, kShadowSpace};
  return {};
}

std::uint64_t stackAfterReturn(Arch arch, std::uint64_t stackAtEntry) {
  return stackAtEntry + pointerSize(arch);
}

} // namespace sim::abi
