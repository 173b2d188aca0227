// The calling conventions of UEFI firmware, for the CPU that runs the real images: IA-32 cdecl
// (every argument one 32-bit stack slot, a 64-bit argument two, pushed last to first and removed
// by the caller; results in EAX, or EDX:EAX) and the Microsoft x64 convention (RCX, RDX, R8, R9,
// then the stack above 32 bytes of shadow space; results in RAX).
//
// Both sides are here: a caller laying out a call (the platform calling into a module) and a
// callee reading one (a module calling a platform service), with the rules that each side may
// rely on and the emulator holds code to.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sim/platform/arg_kind.h"

namespace sim::abi {

enum class Arch { ia32, x64 };

enum class Reg { ax, bx, cx, dx, si, di, bp, sp, r8, r9, r10, r11, r12, r13, r14, r15 };

// What the conventions need of a CPU: its general registers (the 32-bit ones on IA-32) and the
// memory that holds the stack.
class Cpu {
public:
  virtual ~Cpu() = default;
  virtual std::uint64_t reg(Reg reg) const = 0;
  // Several registers at once (a CPU model may read them in one go), `values` as many as `regs`.
  virtual void regs(std::span<const Reg> regs, std::span<std::uint64_t> values) const {
    for (std::size_t i = 0; i < regs.size(); ++i)
      values[i] = reg(regs[i]);
  }
  virtual void setReg(Reg reg, std::uint64_t value) = 0;
  virtual std::uint64_t load(std::uint64_t address, unsigned size) const = 0;
  virtual void store(std::uint64_t address, std::uint64_t value, unsigned size) = 0;
};

unsigned pointerSize(Arch arch);
// The bits of a value of `kind` that count.
std::uint64_t mask(Arch arch, ArgKind kind);
const char* name(Arch arch, Reg reg); // "RBX", "EBX", ...

// --- The caller's side ---------------------------------------------------------------------
// What a caller leaves in the bits of a register or stack slot above a narrow argument (a UINT8,
// UINT16, UINT32 or BOOLEAN in RCX or in a 32-bit slot): neither convention defines them, so a
// callee that reads more than its argument's width sees whatever `junk` returns there.
using Junk = std::function<std::uint64_t()>;
// Places `args` (each masked to its kind, the bits above it from `junk`, or zero without one) and
// `returnAddress` below `stackTop` and in the argument registers; returns the stack pointer the
// callee starts with.
std::uint64_t prepareCall(Arch arch, Cpu& cpu, std::uint64_t stackTop,
                          std::span<const std::uint64_t> args, std::span<const ArgKind> kinds,
                          std::uint64_t returnAddress, const Junk& junk = {});
// The callee's result, once it has returned.
std::uint64_t result(Arch arch, const Cpu& cpu, ArgKind kind);

// --- The callee's side, at its first instruction ---------------------------------------------
std::uint64_t returnAddress(Arch arch, const Cpu& cpu);
// The arguments by position, each masked to its kind, into `values` (one for each of `kinds`).
void arguments(Arch arch, const Cpu& cpu, std::span<const ArgKind> kinds,
               std::span<std::uint64_t> values);
// Sets the result register. A byte or word result keeps the rest of the accumulator, as a byte
// or word move does.
void setResult(Arch arch, Cpu& cpu, ArgKind kind, std::uint64_t value);

// --- The rules -------------------------------------------------------------------------------
// At the callee's first instruction: x64 code may assume RSP = 8 mod 16, IA-32 code 4-byte
// alignment.
bool alignedAtEntry(Arch arch, std::uint64_t stackPointer);
// What a callee must give back unchanged (the stack pointer aside).
std::span<const Reg> calleeSaved(Arch arch);
// What a callee may leave junk in, besides the result: volatile registers, and on x64 the
// caller's 32-byte shadow space above the return address.
std::span<const Reg> volatileRegisters(Arch arch, ArgKind result);
struct StackArea {
  std::uint64_t offset = 0, size = 0; // from the stack pointer at the callee's first instruction
};
StackArea shadowSpace(Arch arch);
// Where the stack pointer stands when the callee has returned: `ret` pops the return address
// and the caller removes its arguments itself.
std::uint64_t stackAfterReturn(Arch arch, std::uint64_t stackAtEntry);

} // namespace sim::abi
