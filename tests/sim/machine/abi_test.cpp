// The two calling conventions, table by table: where a caller's arguments land (registers and
// stack slots, each masked to its kind, with the caller's junk above a narrow one), that the callee's side reads back what was placed, and
// how results are returned. A CPU of plain maps stands in for the emulator.
#include "sim/machine/abi.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace sim::abi {
namespace {

class MapCpu : public Cpu {
public:
  std::uint64_t reg(Reg r) const override {
    auto it = regs.find(r);
    return it == regs.end() ? 0 : it->second;
  }
  void setReg(Reg r, std::uint64_t value) override { regs[r] = value; }
  std::uint64_t load(std::uint64_t address, unsigned size) const override {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
      auto it = bytes.find(address + i);
      if (it == bytes.end())
        ADD_FAILURE() << "read of unwritten stack byte 0x" << std::hex << address + i;
      else
        value |= std::uint64_t{it->second} << (8 * i);
    }
    return value;
  }
  void store(std::uint64_t address, std::uint64_t value, unsigned size) override {
    for (unsigned i = 0; i < size; ++i)
      bytes[address + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  std::map<Reg, std::uint64_t> regs;
  std::map<std::uint64_t, std::uint8_t> bytes;
};

constexpr std::uint64_t kStackTop = 0x7'0000;
constexpr std::uint64_t kReturn = 0xFFFF'0000'1234'5678;
// What the caller leaves above narrow arguments.
constexpr std::uint64_t kJunk = 0xA5A5'A5A5'A5A5'A5A5;

struct Placed {
  bool inRegister;
  Reg reg;              // when in a register
  std::uint64_t offset; // otherwise: from the stack pointer at the callee's first instruction
  unsigned size;
  std::uint64_t value; // what the callee finds there
};

struct CallCase {
  const char* name;
  Arch arch;
  std::vector<std::uint64_t> args;
  std::vector<ArgKind> kinds;
  std::vector<Placed> placed;
};

Placed inReg(Reg r, std::uint64_t v) {
  return {true, r, 0, 0, v};
}
Placed onStack(std::uint64_t offset, unsigned size, std::uint64_t v) {
  return {false, Reg::ax, offset, size, v};
}

class Calls : public ::testing::TestWithParam<CallCase> {};

TEST_P(Calls, ArgumentsLandWhereTheCalleeLooksAndReadBackMasked) {
  const auto& c = GetParam();
  MapCpu cpu;
  const std::uint64_t sp = prepareCall(c.arch, cpu, kStackTop, c.args, c.kinds, kReturn, [] { return kJunk; });
  EXPECT_TRUE(alignedAtEntry(c.arch, sp)) << std::hex << sp;
  EXPECT_LT(sp, kStackTop);
  const std::uint64_t returnMask = c.arch == Arch::x64 ? ~0ULL : 0xFFFF'FFFFULL;
  EXPECT_EQ(cpu.load(sp, pointerSize(c.arch)), kReturn & returnMask);
  cpu.setReg(Reg::sp, sp);
  EXPECT_EQ(returnAddress(c.arch, cpu), kReturn & returnMask);

  for (const auto& p : c.placed) {
    if (p.inRegister)
      EXPECT_EQ(cpu.reg(p.reg), p.value) << name(c.arch, p.reg);
    else
      EXPECT_EQ(cpu.load(sp + p.offset, p.size), p.value)
          << "[sp+0x" << std::hex << p.offset << "]";
  }
  std::vector<std::uint64_t> masked;
  for (std::size_t i = 0; i < c.args.size(); ++i)
    masked.push_back(c.args[i] & mask(c.arch, c.kinds[i]));
  std::vector<std::uint64_t> read(c.kinds.size());
  arguments(c.arch, cpu, c.kinds, read);
  EXPECT_EQ(read, masked);
  EXPECT_EQ(stackAfterReturn(c.arch, sp), sp + pointerSize(c.arch));
}

INSTANTIATE_TEST_SUITE_P(
    Conventions, Calls,
    ::testing::Values(
        // x64: four registers, then the stack above the return address and 32 bytes of shadow
        // space; each argument masked to its kind, junk above a narrow one in its 64 bits.
        CallCase{
            "X64SixArguments",
            Arch::x64,
            {0x1111'2222'3333'4444, 0x1FF, 0xAAAA'BBBB'CCCC'DDDD, 0x8000'0000'0000'0001, 0x12'3456,
             0xFEDC'BA98'7654'3210},
            {ArgKind::uintn, ArgKind::u8, ArgKind::u32, ArgKind::u64, ArgKind::u16, ArgKind::uintn},
            {inReg(Reg::cx, 0x1111'2222'3333'4444), inReg(Reg::dx, 0xA5A5'A5A5'A5A5'A5FF),
             inReg(Reg::r8, 0xA5A5'A5A5'CCCC'DDDD), inReg(Reg::r9, 0x8000'0000'0000'0001),
             onStack(0x28, 8, 0xA5A5'A5A5'A5A5'3456), onStack(0x30, 8, 0xFEDC'BA98'7654'3210)}},
        CallCase{"X64NoArguments", Arch::x64, {}, {}, {}},
        // IA-32: one 32-bit slot an argument above the return address, two for a 64-bit one (low
        // half first); a UINTN loses its upper half, a byte has junk in the rest of its slot.
        CallCase{"Ia32MixedWidths",
                 Arch::ia32,
                 {0x1'8000'0010, 0x1122'3344'5566'7788, 0x3AB, 0xFFFF'FFFF},
                 {ArgKind::uintn, ArgKind::u64, ArgKind::u8, ArgKind::u32},
                 {onStack(4, 4, 0x8000'0010), onStack(8, 4, 0x5566'7788),
                  onStack(12, 4, 0x1122'3344), onStack(16, 4, 0xA5A5'A5AB), onStack(20, 4, 0xFFFF'FFFF)}},
        CallCase{"Ia32NoArguments", Arch::ia32, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ResultCase {
  const char* name;
  Arch arch;
  ArgKind kind;
  std::uint64_t value;
  std::uint64_t axBefore, ax, dx; // the accumulator before, and both registers after setResult
  std::uint64_t read;             // what the caller reads back
};

class Results : public ::testing::TestWithParam<ResultCase> {};

TEST_P(Results, SetAndReadBack) {
  const auto& c = GetParam();
  MapCpu cpu;
  cpu.setReg(Reg::ax, c.axBefore);
  cpu.setReg(Reg::dx, 0xD0D0);
  setResult(c.arch, cpu, c.kind, c.value);
  EXPECT_EQ(cpu.reg(Reg::ax), c.ax);
  EXPECT_EQ(cpu.reg(Reg::dx), c.dx);
  EXPECT_EQ(result(c.arch, cpu, c.kind), c.read);
}

INSTANTIATE_TEST_SUITE_P(
    Conventions, Results,
    ::testing::Values(
        // A byte or word result keeps the rest of the accumulator, as a byte or word move does.
        ResultCase{"X64Byte", Arch::x64, ArgKind::u8, 0x1FF, 0xAAAA'AAAA'AAAA'AAAA,
                   0xAAAA'AAAA'AAAA'AAFF, 0xD0D0, 0xFF},
        ResultCase{"Ia32Word", Arch::ia32, ArgKind::u16, 0x1'2345, 0xAAAA'AAAA, 0xAAAA'2345, 0xD0D0,
                   0x2345},
        ResultCase{"X64Uintn", Arch::x64, ArgKind::uintn, 0x8000'0000'0000'000E, 0,
                   0x8000'0000'0000'000E, 0xD0D0, 0x8000'0000'0000'000E},
        ResultCase{"Ia32Uintn", Arch::ia32, ArgKind::uintn, 0x1'8000'000E, 0, 0x8000'000E, 0xD0D0,
                   0x8000'000E},
        // A 64-bit result on IA-32 is EDX:EAX.
        ResultCase{"Ia32U64", Arch::ia32, ArgKind::u64, 0x1122'3344'5566'7788, 0, 0x5566'7788,
                   0x1122'3344, 0x1122'3344'5566'7788}),
    [](const auto& info) { return std::string(info.param.name); });

// What a callee may clobber and what it must keep: the two sets never overlap, and together with
// the result and stack registers they cover every register of the architecture.
TEST(Rules, VolatileAndCalleeSavedPartitionTheRegisters) {
  struct Case {
    Arch arch;
    ArgKind result;
    std::vector<Reg> all;
  };
  const std::vector<Reg> x64 = {Reg::ax,  Reg::bx,  Reg::cx,  Reg::dx, Reg::si,  Reg::di,
                                Reg::bp,  Reg::sp,  Reg::r8,  Reg::r9, Reg::r10, Reg::r11,
                                Reg::r12, Reg::r13, Reg::r14, Reg::r15};
  const std::vector<Reg> ia32 = {Reg::ax, Reg::bx, Reg::cx, Reg::dx,
                                 Reg::si, Reg::di, Reg::bp, Reg::sp};
  for (const Case& c : {Case{Arch::x64, ArgKind::uintn, x64}, Case{Arch::ia32, ArgKind::u32, ia32},
                        Case{Arch::ia32, ArgKind::u64, ia32}}) {
    std::map<Reg, int> seen;
    for (Reg r : volatileRegisters(c.arch, c.result))
      ++seen[r];
    for (Reg r : calleeSaved(c.arch))
      ++seen[r];
    ++seen[Reg::ax];
    ++seen[Reg::sp];
    if (c.arch == Arch::ia32 && c.result == ArgKind::u64)
      ++seen[Reg::dx]; // the result's upper half
    for (Reg r : c.all)
      EXPECT_EQ(seen[r], 1) << name(c.arch, r);
    EXPECT_EQ(seen.size(), c.all.size());
  }
  EXPECT_EQ(shadowSpace(Arch::x64).offset, 8u);
  EXPECT_EQ(shadowSpace(Arch::x64).size, 0x20u);
  EXPECT_EQ(shadowSpace(Arch::ia32).size, 0u);
}

} // namespace
} // namespace sim::abi
