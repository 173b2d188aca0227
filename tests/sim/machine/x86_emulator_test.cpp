// Runs small hand-assembled functions on both CPUs to pin down the calling conventions, traps,
// nested calls, port and MMIO widths and the violations the platform relies on being caught.
#include "sim/machine/emu/x86_emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace sim::emu {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kCode = 0x1'0000;
constexpr std::uint64_t kStack = 0x8'0000;
constexpr std::uint64_t kStackSize = 0x1'0000;
constexpr std::uint64_t kFlash = 0xFFF0'0000;
constexpr std::uint64_t kMmio = 0xE000'0000;

Bytes imm(std::uint64_t value, int bytes) {
  Bytes out;
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

const char* name(Arch arch) {
  return arch == Arch::x64 ? "x64" : "ia32";
}

std::unique_ptr<X86Emulator> makeEmu(Arch arch, const Bytes& code) {
  auto emu = std::make_unique<X86Emulator>(arch);
  emu->mapRam(kCode, 0x1'0000, "code");
  emu->mapRam(kStack, kStackSize, "stack");
  emu->setStack(kStack, kStackSize);
  emu->write(kCode, code.data(), code.size());
  return emu;
}

std::uint64_t run(X86Emulator& emu, std::uint64_t function, ArgKind result = ArgKind::u64,
                  std::vector<std::uint64_t> args = {}, std::vector<ArgKind> kinds = {}) {
  return emu.call(function, args, kinds, result);
}

// mov eax, 0x12345601 ; ret  (same bytes in both modes)
const Bytes kReturnsWide = {0xB8, 0x01, 0x56, 0x34, 0x12, 0xC3};

TEST(X86Emulator, CallPassesArgumentsAndMasksResult) {
  struct Case {
    const char* what;
    Arch arch;
    Bytes code;
    std::vector<std::uint64_t> args;
    std::vector<ArgKind> kinds;
    ArgKind result;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"ia32 u64 argument takes two slots, u64 result in EDX:EAX",
       Arch::ia32,
       {
           0x8B, 0x44, 0x24, 0x04, // mov eax, [esp+4]
           0x31, 0xD2,             // xor edx, edx
           0x03, 0x44, 0x24, 0x08, // add eax, [esp+8]
           0x13, 0x54, 0x24, 0x0C, // adc edx, [esp+12]
           0x03, 0x44, 0x24, 0x10, // add eax, [esp+16]
           0x83, 0xD2, 0x00,       // adc edx, 0
           0xC3,                   // ret
       },
       {0xAB'FFFF'FFF0, 0x1'0000'0020, 5},
       {ArgKind::u32, ArgKind::u64, ArgKind::u32},
       ArgKind::u64,
       0x2'0000'0015},
      {"x64 RCX, RDX, R8, R9 then the stack above the shadow space",
       Arch::x64,
       {
           0x0F, 0xB6, 0xC1,             // movzx eax, cl  (a UINT8: only CL is defined)
           0x48, 0x8D, 0x04, 0x50,       // lea rax, [rax+rdx*2]
           0x4A, 0x8D, 0x04, 0x80,       // lea rax, [rax+r8*4]
           0x4A, 0x8D, 0x04, 0xC8,       // lea rax, [rax+r9*8]
           0x48, 0x03, 0x44, 0x24, 0x28, // add rax, [rsp+0x28]
           0x4C, 0x8B, 0x54, 0x24, 0x30, // mov r10, [rsp+0x30]
           0x49, 0xC1, 0xE2, 0x04,       // shl r10, 4
           0x4C, 0x01, 0xD0,             // add rax, r10
           0xC3,                         // ret
       },
       {0xFF01, 0x10, 0x100, 0x1000, 0x10000, 0x100000},
       {ArgKind::u8, ArgKind::u64, ArgKind::u64, ArgKind::u64, ArgKind::u64, ArgKind::u64},
       ArgKind::u64,
       0x101'8421},
      {"ia32 u8 result ignores the upper bits of EAX",
       Arch::ia32,
       kReturnsWide,
       {},
       {},
       ArgKind::u8,
       0x01},
      {"x64 u8 result ignores the upper bits of RAX",
       Arch::x64,
       kReturnsWide,
       {},
       {},
       ArgKind::u8,
       0x01},
      {"x64 RSP is 8 mod 16 at entry with an odd number of stack arguments",
       Arch::x64,
       {
           0x48, 0x89, 0xE0, // mov rax, rsp
           0x83, 0xE0, 0x0F, // and eax, 15
           0xC3,             // ret
       },
       {1, 2, 3, 4, 5},
       std::vector<ArgKind>(5, ArgKind::uintn),
       ArgKind::u32,
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto emu = makeEmu(c.arch, c.code);
    EXPECT_EQ(run(*emu, kCode, c.result, c.args, c.kinds), c.expected);
  }
}

TEST(X86Emulator, TrapSeesMaskedArgumentsAndItsResultReachesTheCode) {
  struct Case {
    Arch arch;
    std::vector<ArgKind> kinds;
    std::function<Bytes(std::uint64_t trap)> code;
    std::size_t tail; // bytes after the call instruction
    std::vector<std::uint64_t> expected;
  };
  const Case cases[] = {
      {Arch::ia32,
       {ArgKind::u8, ArgKind::u64, ArgKind::u16},
       [](std::uint64_t trap) {
         return cat({
             {0x68, 0xFE, 0xCA, 0xEF, 0xBE}, // push 0xBEEFCAFE (u16)
             {0x68, 0x44, 0x33, 0x22, 0x11}, // push 0x11223344 (u64 high)
             {0x68, 0x88, 0x77, 0x66, 0x55}, // push 0x55667788 (u64 low)
             {0x68, 0xAB, 0x56, 0x34, 0x12}, // push 0x123456AB (u8)
             {0xB8},
             imm(trap, 4),       // mov eax, trap
             {0xFF, 0xD0},       // call eax
             {0x83, 0xC4, 0x10}, // add esp, 16
             {0x83, 0xC0, 0x01}, // add eax, 1
             {0xC3},             // ret
         });
       },
       7,
       {0xAB, 0x1122'3344'5566'7788, 0xCAFE}},
      {Arch::x64,
       {ArgKind::u8, ArgKind::u64, ArgKind::u16, ArgKind::u32, ArgKind::uintn},
       [](std::uint64_t trap) {
         return cat({
             {0x48, 0x83, 0xEC, 0x38}, // sub rsp, 0x38
             {0x48, 0xB9},
             imm(0xFFFF'0000'1234'56AB, 8), // mov rcx, imm64
             {0x48, 0xBA},
             imm(0x1122'3344'5566'7788, 8), // mov rdx, imm64
             {0x49, 0xB8},
             imm(0x7777'7777'BEEF'CAFE, 8), // mov r8, imm64
             {0x49, 0xB9},
             imm(0xFFFF'FFFF'8765'4321, 8), // mov r9, imm64
             {0x48, 0xB8},
             imm(0x0123'4567'89AB'CDEF, 8),  // mov rax, imm64
             {0x48, 0x89, 0x44, 0x24, 0x20}, // mov [rsp+0x20], rax
             {0x48, 0xB8},
             imm(trap, 8),             // mov rax, trap
             {0xFF, 0xD0},             // call rax
             {0x48, 0x83, 0xC0, 0x01}, // add rax, 1
             {0x48, 0x83, 0xC4, 0x38}, // add rsp, 0x38
             {0xC3},                   // ret
         });
       },
       9,
       {0xAB, 0x1122'3344'5566'7788, 0xCAFE, 0x8765'4321, 0x0123'4567'89AB'CDEF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name(c.arch));
    std::vector<std::uint64_t> seen;
    std::uint64_t returnAddress = 0;
    auto emu = makeEmu(c.arch, {});
    const std::uint64_t trap =
        emu->addTrap("Service", c.kinds, ArgKind::u32, [&](const TrapFrame& frame) {
          for (std::size_t i = 0; i < c.kinds.size(); ++i)
            seen.push_back(frame.arg(i));
          returnAddress = frame.returnAddress();
          return std::uint64_t{0x41};
        });
    const Bytes code = c.code(trap);
    emu->write(kCode, code.data(), code.size());
    EXPECT_EQ(run(*emu, kCode, ArgKind::u32), 0x42u);
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(returnAddress, kCode + code.size() - c.tail);
  }
}

TEST(X86Emulator, TrapResultChangesOnlyItsDeclaredWidth) {
  struct Case {
    const char* what;
    Arch arch;
    ArgKind trapResult;
    std::uint64_t handlerResult;
    ArgKind callResult;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"ia32 u8 keeps EAX[31:8]", Arch::ia32, ArgKind::u8, 0xABCD, ArgKind::u32, 0x1234'56CD},
      {"ia32 u16 keeps EAX[31:16]", Arch::ia32, ArgKind::u16, 0xABCD, ArgKind::u32, 0x1234'ABCD},
      {"ia32 u64 fills EDX:EAX", Arch::ia32, ArgKind::u64, 0x1122'3344'5566'7788, ArgKind::u64,
       0x1122'3344'5566'7788},
      {"x64 u8 keeps RAX[63:8]", Arch::x64, ArgKind::u8, 0xABCD, ArgKind::u64,
       0x1122'3344'5566'77CD},
      {"x64 u32 zero-extends into RAX", Arch::x64, ArgKind::u32, 0xFFFF'FFFF'1234'5678,
       ArgKind::u64, 0x1234'5678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto emu = makeEmu(c.arch, {});
    const std::uint64_t trap =
        emu->addTrap("Result", {}, c.trapResult, [&](const TrapFrame&) { return c.handlerResult; });
    // Preload the accumulator (and EDX) with a pattern, call the trap, return what it left.
    const Bytes code = c.arch == Arch::x64 ? cat({{0x48, 0x83, 0xEC, 0x28}, // sub rsp, 0x28
                                                  {0x48, 0xB8},
                                                  imm(0x1122'3344'5566'7788, 8), // mov rax, imm64
                                                  {0x48, 0xB9},
                                                  imm(trap, 8),             // mov rcx, trap
                                                  {0xFF, 0xD1},             // call rcx
                                                  {0x48, 0x83, 0xC4, 0x28}, // add rsp, 0x28
                                                  {0xC3}})                  // ret
                                           : cat({{0xB8},
                                                  imm(0x1234'5678, 4), // mov eax, imm32
                                                  {0xBA},
                                                  imm(0x9999'9999, 4), // mov edx, imm32
                                                  {0xB9},
                                                  imm(trap, 4),         // mov ecx, trap
                                                  {0xFF, 0xD1, 0xC3}}); // call ecx ; ret
    emu->write(kCode, code.data(), code.size());
    EXPECT_EQ(run(*emu, kCode, c.callResult), c.expected);
  }
}

TEST(X86Emulator, TrapHandlerCallsBackIntoTheImage) {
  // Outer code keeps 1000 in ESI/RSI across a trap whose handler calls `inner`, which uses ESI
  // (saving it, as the convention asks) and runs with junk in it; the handler returns
  // inner(5) + 1 and the outer code adds ESI: 2*5 + 1 + 1000.
  struct Case {
    Arch arch;
    std::function<Bytes(std::uint64_t trap)> outer;
    Bytes inner;
  };
  const Case cases[] = {
      {Arch::ia32,
       [](std::uint64_t trap) {
         return cat({
             {0x56},                         // push esi
             {0xBE, 0xE8, 0x03, 0x00, 0x00}, // mov esi, 1000
             {0x6A, 0x05},                   // push 5
             {0xB8},
             imm(trap, 4),       // mov eax, trap
             {0xFF, 0xD0},       // call eax
             {0x83, 0xC4, 0x04}, // add esp, 4
             {0x01, 0xF0},       // add eax, esi
             {0x5E},             // pop esi
             {0xC3},             // ret
         });
       },
       {
           0x56,                   // push esi
           0x31, 0xF6,             // xor esi, esi
           0x8B, 0x44, 0x24, 0x08, // mov eax, [esp+8]
           0x01, 0xC0,             // add eax, eax
           0x5E,                   // pop esi
           0xC3,                   // ret
       }},
      {Arch::x64,
       [](std::uint64_t trap) {
         return cat({
             {0x56},                         // push rsi
             {0x48, 0x83, 0xEC, 0x20},       // sub rsp, 0x20
             {0xBE, 0xE8, 0x03, 0x00, 0x00}, // mov esi, 1000
             {0xB9, 0x05, 0x00, 0x00, 0x00}, // mov ecx, 5
             {0x48, 0xB8},
             imm(trap, 8),             // mov rax, trap
             {0xFF, 0xD0},             // call rax
             {0x48, 0x01, 0xF0},       // add rax, rsi
             {0x48, 0x83, 0xC4, 0x20}, // add rsp, 0x20
             {0x5E},                   // pop rsi
             {0xC3},                   // ret
         });
       },
       {
           0x56,                   // push rsi
           0x31, 0xF6,             // xor esi, esi
           0x48, 0x8D, 0x04, 0x09, // lea rax, [rcx+rcx]
           0x5E,                   // pop rsi
           0xC3,                   // ret
       }},
  };
  constexpr std::uint64_t kInner = kCode + 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(name(c.arch));
    auto emu = makeEmu(c.arch, {});
    const std::uint64_t trap =
        emu->addTrap("Nested", {ArgKind::uintn}, ArgKind::uintn, [&](const TrapFrame& frame) {
          const std::uint64_t args[] = {frame.arg(0)};
          const ArgKind kinds[] = {ArgKind::uintn};
          return emu->call(kInner, args, kinds, ArgKind::uintn) + 1;
        });
    const Bytes outer = c.outer(trap);
    emu->write(kCode, outer.data(), outer.size());
    emu->write(kInner, c.inner.data(), c.inner.size());
    EXPECT_EQ(run(*emu, kCode, ArgKind::uintn), 1011u);
  }
}

// What a debugger sees of the platform: the CPU arriving at a service, at the service's return
// point when a callback it made returns, and at the return point of the host code that called the
// image first, all named in the trap region's symbols. The callback finds a frame pointer to the
// service's frame: the image's callee-saved registers as they were at the call, below the
// service's return address into the image, which is how a backtrace gets from the callback back
// into the code that called the service.
TEST(X86Emulator, WatchersSeeThePlatformAndCallbacksGetTheServicesFrame) {
  struct Seen final : InstructionWatcher {
    std::vector<std::uint64_t> inTraps;
    std::uint64_t innerAt = 0, framePointer = 0;
    std::vector<std::uint64_t> frame; // the service's return address, then the saves
    void beforeInstruction(X86Emulator& cpu, std::uint64_t address, std::uint32_t) override {
      if (address - cpu.trapRegion() < X86Emulator::kTrapRegionSize)
        inTraps.push_back(address);
      if (address != innerAt)
        return;
      framePointer = cpu.debugRegister(DebugReg::bp);
      const unsigned ptr = cpu.pointerSize();
      const std::size_t saves = X86Emulator::callerFrameSaves(cpu.arch()).size();
      for (std::size_t i = 0; i <= saves; ++i) {
        std::uint64_t value = 0;
        cpu.read(framePointer + ptr * (saves - i), &value, ptr); // downward from the return address
        frame.push_back(value);
      }
    }
  };
  const struct {
    Arch arch;
    Bytes outer; // push esi; mov esi, 1000; push 5 / mov ecx, 5; call [trap]; ...
    std::size_t callEnd;
  } cases[] = {
      {Arch::ia32, cat({{0x56, 0xBE, 0xE8, 0x03, 0x00, 0x00, 0x6A, 0x05, 0xFF, 0x15}, imm(kCode + 0x80, 4),
                        {0x83, 0xC4, 0x04, 0x5E, 0xC3}}),
       14},
      {Arch::x64, cat({{0x56, 0x48, 0x83, 0xEC, 0x20, 0xBE, 0xE8, 0x03, 0x00, 0x00, 0xB9, 0x05, 0x00, 0x00, 0x00,
                        0xFF, 0x14, 0x25},
                       imm(kCode + 0x80, 4), {0x48, 0x83, 0xC4, 0x20, 0x5E, 0xC3}}),
       22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name(c.arch));
    auto emu = makeEmu(c.arch, c.outer);
    constexpr std::uint64_t kInner = kCode + 0x100;
    const std::uint64_t trap = emu->addTrap("Nested", {ArgKind::uintn}, ArgKind::uintn, [&](const TrapFrame& frame) {
      const std::uint64_t args[] = {frame.arg(0)};
      const ArgKind kinds[] = {ArgKind::uintn};
      return emu->call(kInner, args, kinds, ArgKind::uintn);
    });
    emu->write(kCode + 0x80, &trap, emu->pointerSize());
    const Bytes inner = {0x31, 0xC0, 0xC3}; // xor eax, eax ; ret
    emu->write(kInner, inner.data(), inner.size());
    Seen seen;
    seen.innerAt = kInner;
    emu->addWatcher(&seen);
    const ArgKind noKinds[1] = {};
    emu->call(kCode, std::span<const std::uint64_t>{}, std::span<const ArgKind>(noKinds, 0), ArgKind::uintn,
              std::nullopt, "Tester");

    const auto symbols = emu->trapSymbols();
    ASSERT_EQ(symbols.size(), 2u);
    EXPECT_EQ(symbols[0].name, "Nested");
    EXPECT_EQ(symbols[0].kind, TrapSymbol::Kind::service);
    EXPECT_EQ(symbols[0].address, trap);
    EXPECT_EQ(symbols[1].name, "Tester");
    EXPECT_EQ(symbols[1].kind, TrapSymbol::Kind::caller);
    const std::uint64_t back = X86Emulator::kReturnPointOffset;
    EXPECT_EQ(seen.inTraps, (std::vector<std::uint64_t>{trap, trap + back, symbols[1].address + back}));

    // The service's frame: the return address into the image just after the call, then the
    // saves, the image's ESI/RSI (1000 when it called) among them.
    const auto saves = X86Emulator::callerFrameSaves(c.arch);
    ASSERT_EQ(seen.frame.size(), saves.size() + 1);
    EXPECT_EQ(seen.frame.front(), kCode + c.callEnd);
    for (std::size_t i = 0; i < saves.size(); ++i)
      if (saves[i] == abi::Reg::si)
        EXPECT_EQ(seen.frame[1 + i], 1000u);
  }
}

// A debugger's watchpoints: the ranges set are reported on each access of the kind watched, by
// an instruction of the image or by the host writing there, and nothing else is.
TEST(X86Emulator, DataWatchesReportTheAccessesOfTheirKind) {
  constexpr std::uint64_t kData = kCode + 0x800;
  struct Seen final : InstructionWatcher {
    std::vector<std::tuple<std::uint64_t, unsigned, AccessKind, bool>> accesses;
    void beforeInstruction(X86Emulator&, std::uint64_t, std::uint32_t) override {}
    void dataAccessed(X86Emulator&, std::uint64_t address, unsigned size, AccessKind kind, bool byHost) override {
      accesses.emplace_back(address, size, kind, byHost);
    }
  };
  for (Arch arch : {Arch::ia32, Arch::x64}) {
    SCOPED_TRACE(name(arch));
    const int address = arch == Arch::x64 ? 8 : 4;
    // mov [kData], eax ; mov eax, [kData + 8] ; mov eax, [kData + 16] ; ret
    auto emu = makeEmu(arch, cat({{0xA3}, imm(kData, address), {0xA1}, imm(kData + 8, address), {0xA1},
                                  imm(kData + 16, address), {0xC3}}));
    Seen seen;
    emu->addWatcher(&seen);
    const auto read = static_cast<std::uint8_t>(AccessKind::read);
    const auto write = static_cast<std::uint8_t>(AccessKind::write);
    emu->setDataWatches({{kData, 4, write}, {kData + 8, 2, read}, {kData + 16, 4, write}});
    run(*emu, kCode, ArgKind::u32);
    const std::uint8_t byte = 1;
    emu->write(kData + 1, &byte, 1);
    using Access = std::tuple<std::uint64_t, unsigned, AccessKind, bool>;
    EXPECT_EQ(seen.accesses, (std::vector<Access>{{kData, 4, AccessKind::write, false},
                                                  {kData + 8, 4, AccessKind::read, false},
                                                  {kData + 1, 1, AccessKind::write, true}}));
    seen.accesses.clear();
    emu->setDataWatches({});
    run(*emu, kCode, ArgKind::u32);
    EXPECT_TRUE(seen.accesses.empty());
  }
}

// Code that breaks the calling convention stops with a message that says how: a callee-saved
// register or the stack pointer not given back, a service called on a misaligned stack.
TEST(X86Emulator, ConventionBreachesStopTheRun) {
  struct Case {
    const char* what;
    Arch arch;
    std::function<Bytes(std::uint64_t trap)> code;
    const char* message;
  };
  const Case cases[] = {
      {"x64 RBX clobbered", Arch::x64, [](std::uint64_t) { return Bytes{0x31, 0xDB, 0xC3}; },
       "callee-saved register RBX changed"}, // xor ebx, ebx ; ret
      {"x64 R12 clobbered", Arch::x64,
       [](std::uint64_t) { return Bytes{0x4D, 0x31, 0xE4, 0xC3}; }, // xor r12, r12 ; ret
       "callee-saved register R12 changed"},
      {"ia32 EDI clobbered", Arch::ia32, [](std::uint64_t) { return Bytes{0x31, 0xFF, 0xC3}; },
       "callee-saved register EDI changed"}, // xor edi, edi ; ret
      {"ia32 callee pops its argument", Arch::ia32,
       [](std::uint64_t) { return Bytes{0xC2, 0x04, 0x00}; }, // ret 4
       "returned with the stack pointer"},
      {"x64 service called on a misaligned stack", Arch::x64,
       [](std::uint64_t trap) {
         return cat({{0x48, 0xB8}, imm(trap, 8), // mov rax, trap
                     {0xFF, 0xD0, 0xC3}});       // call rax ; ret (RSP = 0 mod 16 at the callee)
       },
       "with a misaligned stack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto emu = makeEmu(c.arch, {});
    const std::uint64_t trap = emu->addTrap("Service", {}, ArgKind::uintn, [](const TrapFrame&) { return 0; });
    const Bytes code = c.code(trap);
    emu->write(kCode, code.data(), code.size());
    try {
      run(*emu, kCode, ArgKind::uintn, {1}, {ArgKind::uintn});
      ADD_FAILURE() << "the breach went unnoticed";
    } catch (const EmuError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// After a service returns, the registers and stack slots its caller may not rely on hold junk:
// code that expects its value back in RCX, R11, the shadow space or ECX sees something else.
TEST(X86Emulator, ServicesLeaveJunkInVolatileRegisters) {
  struct Case {
    const char* what;
    Arch arch;
    std::function<Bytes(std::uint64_t trap)> code;
  };
  const Case cases[] = {
      {"x64 RCX", Arch::x64,
       [](std::uint64_t trap) {
         return cat({{0x48, 0x83, 0xEC, 0x28}, {0x48, 0xB8}, imm(trap, 8), // sub rsp,0x28; mov rax,trap
                     {0xB9, 0x2A, 0x00, 0x00, 0x00},                         // mov ecx, 42
                     {0xFF, 0xD0, 0x48, 0x89, 0xC8},                         // call rax ; mov rax, rcx
                     {0x48, 0x83, 0xC4, 0x28, 0xC3}});                       // add rsp,0x28 ; ret
       }},
      {"x64 R11", Arch::x64,
       [](std::uint64_t trap) {
         return cat({{0x48, 0x83, 0xEC, 0x28}, {0x48, 0xB8}, imm(trap, 8),
                     {0x41, 0xBB, 0x2A, 0x00, 0x00, 0x00}, // mov r11d, 42
                     {0xFF, 0xD0, 0x4C, 0x89, 0xD8},       // call rax ; mov rax, r11
                     {0x48, 0x83, 0xC4, 0x28, 0xC3}});
       }},
      {"x64 shadow space", Arch::x64,
       [](std::uint64_t trap) {
         return cat({{0x48, 0x83, 0xEC, 0x28}, {0x48, 0xB8}, imm(trap, 8),
                     {0x48, 0xC7, 0x44, 0x24, 0x18, 0x2A, 0x00, 0x00, 0x00}, // mov qword [rsp+0x18], 42
                     {0xFF, 0xD0, 0x48, 0x8B, 0x44, 0x24, 0x18},             // call rax ; mov rax, [rsp+0x18]
                     {0x48, 0x83, 0xC4, 0x28, 0xC3}});
       }},
      {"ia32 ECX", Arch::ia32,
       [](std::uint64_t trap) {
         return cat({{0xB8}, imm(trap, 4),         // mov eax, trap
                     {0xB9, 0x2A, 0x00, 0x00, 0x00}, // mov ecx, 42
                     {0xFF, 0xD0, 0x89, 0xC8, 0xC3}}); // call eax ; mov eax, ecx ; ret
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto emu = makeEmu(c.arch, {});
    const std::uint64_t trap = emu->addTrap("Service", {}, ArgKind::uintn, [](const TrapFrame&) { return 0; });
    const Bytes code = c.code(trap);
    emu->write(kCode, code.data(), code.size());
    EXPECT_NE(run(*emu, kCode, ArgKind::uintn), 42u);
  }
}

TEST(X86Emulator, PortAccessesCarryTheirWidth) {
  struct Case {
    unsigned width;
    Bytes out; // out dx, al/ax/eax
    Bytes in;  // in al/ax/eax, dx
    std::uint32_t accumulator;
  };
  const Case cases[] = {
      {1, {0xEE}, {0xEC}, 0xAAAA'AA66},
      {2, {0x66, 0xEF}, {0x66, 0xED}, 0xAAAA'7766},
      {4, {0xEF}, {0xED}, 0x9988'7766},
  };
  for (Arch arch : {Arch::ia32, Arch::x64}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name(arch)) + " width " + std::to_string(c.width));
      const Bytes code = cat({
          {0xBA, 0xF8, 0x03, 0x00, 0x00}, // mov edx, 0x3f8
          {0xB8, 0x44, 0x33, 0x22, 0x11}, // mov eax, 0x11223344
          c.out,
          {0xB8, 0xAA, 0xAA, 0xAA, 0xAA}, // mov eax, 0xaaaaaaaa
          c.in,
          {0xC3}, // ret
      });
      auto emu = makeEmu(arch, code);
      std::vector<std::string> log;
      emu->setPorts(
          [&](std::uint16_t port, unsigned width) {
            log.push_back("in " + std::to_string(port) + "/" + std::to_string(width));
            return 0x9988'7766u;
          },
          [&](std::uint16_t port, unsigned width, std::uint32_t value) {
            log.push_back("out " + std::to_string(port) + "/" + std::to_string(width) + "=" +
                          std::to_string(value));
          });
      EXPECT_EQ(run(*emu, kCode, ArgKind::u32), c.accumulator);
      const std::uint32_t written =
          c.width == 4 ? 0x1122'3344u : 0x1122'3344u & ((1u << (8 * c.width)) - 1);
      const std::vector<std::string> expected = {"out 1016/" + std::to_string(c.width) + "=" +
                                                     std::to_string(written),
                                                 "in 1016/" + std::to_string(c.width)};
      EXPECT_EQ(log, expected);
    }
  }
}

TEST(X86Emulator, MmioAccessesCarryTheirWidth) {
  struct Case {
    unsigned width;
    Bytes store; // mov [edx/rdx], al/ax/eax/rax
    Bytes load;  // mov al/ax/eax/rax, [edx/rdx]
    std::uint64_t written;
    std::uint64_t accumulator; // EAX/RAX after the load
    bool x64Only;
  };
  const Case cases[] = {
      {1, {0x88, 0x02}, {0x8A, 0x02}, 0x21, 0xAAAA'AA08, false},
      {2, {0x66, 0x89, 0x02}, {0x66, 0x8B, 0x02}, 0x4321, 0xAAAA'0708, false},
      {4, {0x89, 0x02}, {0x8B, 0x02}, 0x8765'4321, 0x0506'0708, false},
      // cdqe ; mov [rdx], rax
      {8,
       {0x48, 0x98, 0x48, 0x89, 0x02},
       {0x48, 0x8B, 0x02},
       0xFFFF'FFFF'8765'4321,
       0x0102'0304'0506'0708,
       true},
  };
  for (Arch arch : {Arch::ia32, Arch::x64}) {
    for (const Case& c : cases) {
      if (c.x64Only && arch != Arch::x64)
        continue;
      SCOPED_TRACE(std::string(name(arch)) + " width " + std::to_string(c.width));
      const Bytes code = cat({
          {0xBA},
          imm(kMmio + 0x10, 4),           // mov edx, kMmio + 0x10
          {0xB8, 0x21, 0x43, 0x65, 0x87}, // mov eax, 0x87654321
          c.store,
          {0xB8, 0xAA, 0xAA, 0xAA, 0xAA}, // mov eax, 0xaaaaaaaa
          c.load,
          {0xC3}, // ret
      });
      auto emu = makeEmu(arch, code);
      std::vector<std::string> log;
      emu->mapMmio(
          kMmio, 0x1000, "device",
          [&](std::uint64_t address, unsigned width) {
            log.push_back("read " + std::to_string(address) + "/" + std::to_string(width));
            return std::uint64_t{0x0102'0304'0506'0708};
          },
          [&](std::uint64_t address, unsigned width, std::uint64_t value) {
            log.push_back("write " + std::to_string(address) + "/" + std::to_string(width) + "=" +
                          std::to_string(value));
          });
      EXPECT_EQ(run(*emu, kCode, ArgKind::uintn), c.accumulator);
      const std::string at = std::to_string(kMmio + 0x10) + "/" + std::to_string(c.width);
      const std::vector<std::string> expected = {"write " + at + "=" + std::to_string(c.written),
                                                 "read " + at};
      EXPECT_EQ(log, expected);
    }
  }
}

// A device window that moves away and comes back joined to its neighbour (a BAR written twice):
// the range it left is free again, whatever lay on either side of it.
TEST(X86Emulator, DeviceRangeUnmappedLeavesItsPlaceFree) {
  auto emu = makeEmu(Arch::x64, {});
  auto read = [](std::uint64_t, unsigned) { return std::uint64_t{0}; };
  auto write = [](std::uint64_t, unsigned, std::uint64_t) {};
  emu->mapMmio(kMmio + 0x1000, 0x1000, "upper window", read, write);
  emu->unmapMmio(kMmio + 0x1000, 0x1000);
  EXPECT_NO_THROW(emu->mapMmio(kMmio, 0x2000, "both windows", read, write));
  EXPECT_THROW(emu->mapMmio(kMmio + 0x1000, 0x1000, "upper window", read, write), sim::emu::EmuError)
      << "a live range still refuses an overlap";
}

TEST(X86Emulator, ViolationsStopTheCallWithWhatAndWhere) {
  // The bytes decode alike in both modes ([edx] is [rdx] on x64).
  struct Case {
    const char* what;
    Bytes code;
    std::string message;
  };
  const Case cases[] = {
      {"write to flash",
       {0xBA, 0x20, 0x00, 0xF0, 0xFF, // mov edx, 0xfff00020
        0x89, 0x02,                   // mov [edx], eax
        0xC3},                        // ret
       "write of 4 bytes to flash BFV at 0xfff00020 (instruction at 0x10005)"},
      {"unmapped read",
       {0xBA, 0x00, 0x00, 0x70, 0x00, // mov edx, 0x700000
        0x66, 0x8B, 0x02,             // mov ax, [edx]
        0xC3},                        // ret
       "read of 2 bytes from unmapped address 0x700000 (instruction at 0x10005)"},
      {"unmapped write",
       {0xBA, 0x00, 0x00, 0x70, 0x00, // mov edx, 0x700000
        0x88, 0x02,                   // mov [edx], al
        0xC3},                        // ret
       "write of 1 bytes to unmapped address 0x700000 (instruction at 0x10005)"},
      {"jump to unmapped code",
       {0xBA, 0x00, 0x00, 0x70, 0x00, // mov edx, 0x700000
        0xFF, 0xE2},                  // jmp edx
       "unmapped address 0x700000 (instruction at 0x10005)"},
      {"runaway loop", {0xEB, 0xFE}, "instruction budget of 1000 exceeded"}, // jmp $
      {"port model throws", {0xE4, 0x60, 0xC3}, "no device at port 0x60"},   // in al, 0x60 ; ret
      {"undefined opcode", {0x0F, 0x0B}, "(instruction at 0x10000)"},        // ud2
  };
  for (Arch arch : {Arch::ia32, Arch::x64}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name(arch)) + " " + c.what);
      auto emu = makeEmu(arch, c.code);
      emu->mapReadOnly(kFlash, 0x1000, "BFV");
      emu->setInstructionBudget(1000);
      emu->setPorts(
          [](std::uint16_t, unsigned) -> std::uint32_t {
            throw std::runtime_error("no device at port 0x60");
          },
          {});
      try {
        run(*emu, kCode);
        ADD_FAILURE() << "no EmuError";
      } catch (const EmuError& e) {
        EXPECT_PRED_FORMAT2(testing::IsSubstring, c.message, e.what());
      }
      // The failed call must leave the emulator usable for the next one.
      emu->write(kCode + 0x100, kReturnsWide.data(), kReturnsWide.size());
      EXPECT_EQ(run(*emu, kCode + 0x100, ArgKind::u16), 0x5601u);
    }
  }
}

TEST(X86Emulator, HostWriteReplacesCodeThatAlreadyRan) {
  // A new image loaded where another one ran must run, not a stale translation of the old one:
  // also in a range mapped on first touch, whose chunk the old code's first fetch mapped.
  constexpr std::uint64_t kLazy = 0x80'0000, kLazyCode = kLazy + 0x1'0100;
  const Bytes replacement = {0xB8, 0x77, 0x00, 0x00, 0x00, 0xC3}; // mov eax, 0x77 ; ret
  for (Arch arch : {Arch::ia32, Arch::x64})
    for (std::uint64_t at : {kCode, kLazyCode}) {
      SCOPED_TRACE(std::string(name(arch)) + (at == kCode ? "" : ", mapped on first touch"));
      auto emu = makeEmu(arch, {});
      emu->mapRam(kLazy, 0x2'0000, "lazy", /*mapOnFirstTouch=*/true);
      emu->write(at, kReturnsWide.data(), kReturnsWide.size());
      EXPECT_EQ(run(*emu, at, ArgKind::u32), 0x1234'5601u);
      emu->write(at, replacement.data(), replacement.size());
      EXPECT_EQ(run(*emu, at, ArgKind::u32), 0x77u);
    }
}

// A stack that each entry finds fresh is laid again over every byte written since its last fill:
// by the code (a store through a register, a string instruction, a push), by the host (a call's
// frame, a service's write), whether the access hooks saw the writes or not.
TEST(X86Emulator, RefreshLaysThePatternAgainOverEveryWrite) {
  constexpr std::uint64_t kFresh = 0x4'0000, kFreshSize = 0x1'0000;
  const Bytes pattern = {0xA5, 0x5A, 0xC3}; // three bytes: a refill in the wrong phase shows
  Bytes expected(kFreshSize);
  for (std::size_t i = 0; i < expected.size(); ++i)
    expected[i] = pattern[i % pattern.size()];
  auto at = [](std::uint64_t offset) { return imm(kFresh + offset, 4); };
  struct Case {
    const char* what;
    Bytes code;
    bool stackInRange; // the call runs on a stack at the range's top
    bool hostWrite;    // the host writes into the range between the runs
  };
  const Case cases[] = {
      {"a store through a register", cat({{0xB8}, at(0x1235), {0xC6, 0x00, 0x11, 0xC3}}), false,
       false},
      {"rep stosb", // push edi ... pop edi: a callee-saved register
       cat({{0x57, 0xBF}, at(0x7FFE), {0xB9}, imm(0x301, 4), {0xB0, 0x22, 0xF3, 0xAA, 0x5F, 0xC3}}),
       false, false},
      {"a push and the call's frame", {0x6A, 0x33, 0x58, 0xC3}, true, false},
      {"the host", {0xC3}, false, true},
  };
  for (Arch arch : {Arch::ia32, Arch::x64})
    for (bool hooked : {true, false})
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name(arch)) + ", " + c.what + (hooked ? ", access hooks on" : ""));
        auto emu = makeEmu(arch, c.code);
        emu->mapRam(kFresh, kFreshSize, "fresh");
        if (hooked)
          emu->setAccessCheck([](std::uint64_t, unsigned, AccessKind) { return std::string(); });
        for (int entry = 0; entry < 2; ++entry) {
          emu->refresh(kFresh, pattern, kFreshSize);
          Bytes now(kFreshSize);
          emu->read(kFresh, now.data(), now.size());
          const auto stale = std::mismatch(now.begin(), now.end(), expected.begin()).first;
          if (stale != now.end()) {
            ADD_FAILURE() << "entry " << entry << ": byte 0x" << std::hex << (stale - now.begin())
                          << " holds 0x" << int{*stale} << ", not the pattern";
            break;
          }
          if (c.stackInRange)
            emu->call(kCode, {}, {}, ArgKind::u64, kFresh + kFreshSize);
          else
            run(*emu, kCode);
          if (c.hostWrite) {
            const Bytes bytes(0x40, 0x44);
            emu->write(kFresh + 0x20, bytes.data(), bytes.size());
          }
          emu->read(kFresh, now.data(), now.size());
          EXPECT_NE(now, expected) << "the case writes nothing into the range";
        }
      }
}

// A range mapped on first touch and filled lazily reads as a fill to whoever looks first: the
// code (a load, a store beside bytes it leaves, a call into code the fill laid there, a load of
// bytes no fill reached), the host (a read, a write over part of a chunk, a fill over it), or a
// second lazy fill over chunks the first one laid.
TEST(X86Emulator, ALazyFillReadsAsAFillWhoeverLooksFirst) {
  constexpr std::uint64_t kRange = 0x40'0000, kRangeSize = 0x8'0000;
  // Unaligned ends, and a pattern that is code: mov eax, 0x11223344 ; ret, from every sixth byte.
  constexpr std::uint64_t kFrom = kRange + 0x123, kSize = kRangeSize - 0x123 - 0x45;
  const Bytes pattern = {0xB8, 0x44, 0x33, 0x22, 0x11, 0xC3};
  const Bytes other = {0x5E, 0xC2, 0xE7};
  auto fillOf = [](const Bytes& with, std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
      out[i] = with[i % with.size()];
    return out;
  };
  // In the third chunk (64 KiB each), on the pattern's phase.
  constexpr std::uint64_t kProbe = kFrom + 6 * 0x5800;
  struct Case {
    const char* what;
    Bytes code;
    std::function<void(X86Emulator&)> act;
    std::function<Bytes(Bytes)> expect; // what the whole of [kFrom, kFrom + kSize) then holds
    std::optional<std::uint32_t> result = {};
  };
  const Case cases[] = {
      {"the code loads",
       cat({{0xB8}, imm(kProbe + 1, 4), {0x8B, 0x00, 0xC3}}),
       {},
       [](Bytes b) { return b; },
       0x11223344},
      {"the code loads before the range",
       cat({{0xB8}, imm(kRange + 0x10, 4), {0x8B, 0x00, 0xC3}}),
       {},
       [](Bytes b) { return b; },
       0},
      {"the code stores beside the pattern",
       cat({{0xB8}, imm(kProbe + 2, 4), {0xC6, 0x00, 0x99, 0xC3}}),
       {},
       [&](Bytes b) {
         b[kProbe + 2 - kFrom] = 0x99;
         return b;
       }},
      {"the code calls into the pattern",
       cat({{0xB8}, imm(kProbe, 4), {0xFF, 0xE0}}),
       {},
       [](Bytes b) { return b; },
       0x11223344},
      {"the host writes part of a chunk",
       {0xC3},
       [&](X86Emulator& emu) { emu.write(kProbe + 0x10, other.data(), other.size()); },
       [&](Bytes b) {
         std::copy(other.begin(), other.end(), b.begin() + (kProbe + 0x10 - kFrom));
         return b;
       }},
      {"the host fills over chunks",
       {0xC3},
       [&](X86Emulator& emu) { emu.fill(kRange + 0x1'0000, other, 0x2'0000); },
       [&](Bytes b) {
         const Bytes filled = fillOf(other, 0x2'0000);
         std::copy(filled.begin(), filled.end(), b.begin() + (kRange + 0x1'0000 - kFrom));
         return b;
       }},
      {"a second lazy fill over laid chunks", cat({{0xB8}, imm(kProbe + 1, 4), {0x8B, 0x00, 0xC3}}),
       [&](X86Emulator& emu) { emu.fillLazily(kFrom, other, kSize); },
       [&](Bytes) { return fillOf(other, kSize); }, 0x11223344},
  };
  for (Arch arch : {Arch::ia32, Arch::x64})
    for (bool hooked : {true, false})
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name(arch)) + ", " + c.what + (hooked ? ", access hooks on" : ""));
        auto emu = makeEmu(arch, c.code);
        emu->mapRam(kRange, kRangeSize, "lazy", /*mapOnFirstTouch=*/true);
        if (hooked)
          emu->setAccessCheck([](std::uint64_t, unsigned, AccessKind) { return std::string(); });
        emu->fillLazily(kFrom, pattern, kSize);
        const std::uint64_t result = run(*emu, kCode, ArgKind::u32);
        if (c.result)
          EXPECT_EQ(result, *c.result);
        if (c.act)
          c.act(*emu);
        Bytes now(kRangeSize);
        emu->read(kRange, now.data(), now.size());
        EXPECT_EQ(Bytes(now.begin(), now.begin() + 0x123), Bytes(0x123, 0)) << "before the range";
        EXPECT_EQ(Bytes(now.end() - 0x45, now.end()), Bytes(0x45, 0)) << "after the range";
        const Bytes inside(now.begin() + 0x123, now.end() - 0x45);
        const Bytes expected = c.expect(fillOf(pattern, kSize));
        const auto differ = std::mismatch(inside.begin(), inside.end(), expected.begin()).first;
        EXPECT_EQ(differ, inside.end())
            << "byte 0x" << std::hex << (differ - inside.begin() + 0x123)
            << " of the range differs";
      }
}

// A machine made after another one went runs on its engine, and finds it as a new engine would
// be: memory zero (the last machine's data and code gone, also what lay in a range mapped on
// first touch), no translation of code that is no longer there, the same trap addresses, the
// same junk in the same registers, and nothing mapped that it did not map itself.
TEST(X86Emulator, AnEngineUsedBeforeIsFoundAsNew) {
  constexpr std::uint64_t kData = 0x40'0000, kLazy = 0x80'0000;
  for (Arch arch : {Arch::ia32, Arch::x64}) {
    SCOPED_TRACE(name(arch));
    X86Emulator::closeIdleEngines(); // far from the end of its share of machines
    // The junk a service leaves in ECX, as the junk test reads it: mov eax, trap ; call eax ;
    // mov eax, ecx ; ret (x64: in RAX's low half, with the stack aligned for the call).
    auto junkCode = [&](std::uint64_t trap) {
      return arch == Arch::x64 ? cat({{0x48, 0x83, 0xEC, 0x28, 0x48, 0xB8},
                                      imm(trap, 8),
                                      {0xFF, 0xD0, 0x89, 0xC8, 0x48, 0x83, 0xC4, 0x28, 0xC3}})
                               : cat({{0xB8}, imm(trap, 4), {0xFF, 0xD0, 0x89, 0xC8, 0xC3}});
    };
    auto layout = [&](X86Emulator& emu, bool withData) {
      if (withData) {
        emu.mapRam(kData, 0x1'0000, "data");
        emu.mapRam(kLazy, 0x2'0000, "lazy", /*mapOnFirstTouch=*/true);
      }
      return emu.addTrap("Service", {}, ArgKind::u32, [](const TrapFrame&) { return 0; });
    };
    std::uint64_t firstTrap = 0, firstJunk = 0;
    {
      auto emu = makeEmu(arch, {});
      firstTrap = layout(*emu, true);
      const Bytes code = junkCode(firstTrap);
      emu->write(kCode, code.data(), code.size());
      emu->setAccessCheck([](std::uint64_t, unsigned, AccessKind) { return std::string(); });
      firstJunk = run(*emu, kCode, ArgKind::u32);
      emu->write(kCode + 0x800, kReturnsWide.data(), kReturnsWide.size());
      EXPECT_EQ(run(*emu, kCode + 0x800, ArgKind::u32), 0x1234'5601u);
      const Bytes dirt(0x100, 0x5A);
      emu->write(kData, dirt.data(), dirt.size());
      emu->write(kLazy + 0x1'0000, dirt.data(), dirt.size());
      emu->fillLazily(kLazy, dirt, 0x1'0000);
    }
    const std::uint64_t opened = X86Emulator::enginesOpened();
    {
      auto emu = makeEmu(arch, {});
      const std::uint64_t trap = layout(*emu, true);
      EXPECT_EQ(X86Emulator::enginesOpened(), opened) << "no engine was reused";
      EXPECT_EQ(trap, firstTrap);
      Bytes memory(0x100, 0xFF);
      for (std::uint64_t at : {kData, kLazy, kLazy + 0x1'0000, kCode + 0x100}) {
        emu->read(at, memory.data(), memory.size());
        EXPECT_EQ(memory, Bytes(0x100, 0)) << "at 0x" << std::hex << at;
      }
      Bytes code = junkCode(trap);
      emu->write(kCode, code.data(), code.size());
      EXPECT_EQ(run(*emu, kCode, ArgKind::u32), firstJunk) << "another junk sequence";
      // Where the last machine's other function ran lie zeros now, and zeros are what runs.
      EXPECT_THROW(run(*emu, kCode + 0x800, ArgKind::u32), EmuError)
          << "the last machine's code ran";
    }
    {
      // This one maps no data range: the code finds nothing there.
      auto emu =
          makeEmu(arch, cat({{0xB8}, imm(kData, 4), {0x8B, 0x00, 0xC3}})); // mov eax, [kData]
      layout(*emu, false);
      EXPECT_EQ(X86Emulator::enginesOpened(), opened) << "no engine was reused";
      try {
        run(*emu, kCode, ArgKind::u32);
        ADD_FAILURE() << "a read of a range the machine never mapped went through";
      } catch (const EmuError& e) {
        EXPECT_PRED_FORMAT2(testing::IsSubstring, "unmapped address", e.what());
      }
      Bytes byte(1);
      EXPECT_THROW(emu->read(kData, byte.data(), 1), EmuError);
    }
  }
}

// An engine serves its share of machines and is then closed, its memory with it; the next
// machine opens a new one.
TEST(X86Emulator, AnEngineIsClosedAfterItsShareOfMachines) {
  for (Arch arch : {Arch::ia32, Arch::x64}) {
    SCOPED_TRACE(name(arch));
    X86Emulator::closeIdleEngines();
    const std::uint64_t opened = X86Emulator::enginesOpened();
    for (unsigned i = 0; i < X86Emulator::kMachinesPerEngine; ++i)
      X86Emulator machine(arch);
    EXPECT_EQ(X86Emulator::enginesOpened(), opened + 1) << "one engine for the whole share";
    { X86Emulator machine(arch); }
    EXPECT_EQ(X86Emulator::enginesOpened(), opened + 2) << "the engine was kept past its share";
  }
}

// A machine on an engine that ran the same layout before runs what its memory holds: of the
// translations the engine kept, none survives a change of one of the bytes it was made from,
// wherever that byte lies and whoever changed it (the host's write or fill, a machine between
// that loaded other code and never ran it, a range mapped again at another size), and the
// translations that a run found still true count as code for the host's later writes.
TEST(X86Emulator, KeptTranslationsRunTheBytesInMemoryNow) {
  constexpr std::uint64_t kLazy = 0x80'0000, kElsewhere = 0x40'0000;
  // mov eax, imm32 ; ret, at `at`: a single translation of six bytes.
  auto returns = [](std::uint32_t value) { return cat({{0xB8}, imm(value, 4), {0xC3}}); };
  struct Case {
    const char* what;
    std::uint64_t at;            // where the code lies
    bool lazy = false;           // in a range mapped on first touch, as SMRAM is
    bool rangeResized = false;   // the second machine maps the code's range at another size
    int between = 0; // machines between that load the new code: 1 never runs, 2 runs other code
    bool changeAfterRun = false; // the host writes the new code after other code of it ran
    bool byFill = false;         // the byte changed by a fill instead of a write
  };
  const Case cases[] = {
      {"the immediate changed", kCode + 0x100},
      {"a byte on the second page of an instruction across a page boundary", kCode + 0xFFE},
      {"code in a range mapped on first touch", kLazy + 0x1'0100, true},
      {"the range mapped again at another size", kCode + 0x100, false, true},
      {"a machine between loaded it and never ran", kCode + 0x100, false, false, 1},
      {"a machine between loaded it and ran other code", kCode + 0x100, false, false, 2},
      {"the host rewrites it after other code ran", kCode + 0x100, false, false, 0, true},
      {"a fill lays the changed byte", kCode + 0x100, false, false, 0, false, true},
  };
  constexpr std::uint32_t kOld = 0x1122'3344, kNew = 0x7722'3344; // the immediate's last byte
  for (Arch arch : {Arch::ia32, Arch::x64})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name(arch)) + ": " + c.what);
      auto machine = [&](bool resized) {
        auto emu = std::make_unique<X86Emulator>(arch);
        emu->mapRam(kCode, resized ? 0x2'0000 : 0x1'0000, "code");
        emu->mapRam(kStack, kStackSize, "stack");
        emu->mapRam(kLazy, 0x2'0000, "lazy", /*mapOnFirstTouch=*/true);
        emu->mapRam(kElsewhere, 0x1'0000, "elsewhere");
        emu->setStack(kStack, kStackSize);
        return emu;
      };
      auto load = [&](X86Emulator& emu, std::uint32_t value) {
        const Bytes code = returns(value);
        emu.write(c.at, code.data(), code.size());
      };
      {
        auto first = machine(false);
        load(*first, kOld);
        ASSERT_EQ(run(*first, c.at, ArgKind::u32), kOld);
      }
      if (c.between != 0) {
        auto between = machine(false);
        load(*between, kNew);
        if (c.between == 2) {
          const Bytes other = returns(5);
          between->write(kElsewhere, other.data(), other.size());
          EXPECT_EQ(run(*between, kElsewhere, ArgKind::u32), 5u);
        }
      }
      auto second = machine(c.rangeResized);
      if (c.changeAfterRun) {
        // The old bytes as they were: their translation stands, far from the code that runs.
        load(*second, kOld);
        const Bytes other = returns(5);
        second->write(kCode + 0x8000, other.data(), other.size());
        EXPECT_EQ(run(*second, kCode + 0x8000, ArgKind::u32), 5u);
      }
      if (c.byFill) {
        load(*second, kOld);
        const std::uint8_t last = kNew >> 24;
        second->fill(c.at + 4, std::span(&last, 1), 1);
      } else {
        load(*second, kNew);
      }
      EXPECT_EQ(run(*second, c.at, ArgKind::u32), kNew) << "a translation of the old bytes ran";
    }
}

// Loads that ran before an access check or a data watch was set are seen by it when they run
// again, on the same machine or on a later one of the engine.
TEST(X86Emulator, ChecksSetAfterCodeRanSeeItsLoads) {
  constexpr std::uint64_t kData = kCode + 0x800;
  for (Arch arch : {Arch::ia32, Arch::x64})
    for (bool laterMachine : {false, true}) {
      SCOPED_TRACE(std::string(name(arch)) +
                   (laterMachine ? ", a later machine" : ", the same machine"));
      const Bytes load =
          cat({{0xA1}, imm(kData, arch == Arch::x64 ? 8 : 4), {0xC3}}); // mov eax, [kData]
      auto emu = makeEmu(arch, load);
      run(*emu, kCode, ArgKind::u32);
      if (laterMachine) {
        emu.reset(); // its engine goes to the next machine
        emu = makeEmu(arch, load);
      }
      emu->setAccessCheck([&](std::uint64_t address, unsigned, AccessKind kind) {
        return kind == AccessKind::read && address == kData ? std::string("a read of the data")
                                                            : std::string();
      });
      try {
        run(*emu, kCode, ArgKind::u32);
        ADD_FAILURE() << "the load went by the access check";
      } catch (const EmuError& e) {
        EXPECT_PRED_FORMAT2(testing::IsSubstring, "a read of the data", e.what());
      }
    }
}

// Fetches an access check cleared ahead are asked about again as soon as the host has run: a
// service's handler or a device model may have taken the code's grant away.
TEST(X86Emulator, FetchesClearedAheadAreAskedAgainAfterTheHostRan) {
  for (Arch arch : {Arch::ia32, Arch::x64})
    for (bool byDevice : {false, true}) {
      SCOPED_TRACE(std::string(name(arch)) + (byDevice ? ", a port read" : ", a service call"));
      auto emu = makeEmu(arch, {});
      bool refuse = false;
      const std::uint64_t trap = emu->addTrap("Revoke", {}, ArgKind::u32, [&](const TrapFrame&) {
        refuse = true;
        return 0;
      });
      emu->setPorts(
          [&](std::uint16_t, unsigned) {
            refuse = true;
            return 0u;
          },
          [](std::uint16_t, unsigned, std::uint32_t) {});
      X86Emulator* cpu = emu.get();
      emu->setAccessCheck([&](std::uint64_t address, unsigned, AccessKind kind) {
        if (kind != AccessKind::fetch || address < kCode || address >= kCode + 0x1000)
          return std::string();
        if (refuse)
          return std::string("the grant is gone");
        cpu->allowFetchesWithin(kCode, kCode + 0x1000);
        return std::string();
      });
      // The call (or IN AL, 0x80), then NOPs and RET: the first NOP's fetch is refused.
      const Bytes revoke = byDevice            ? Bytes{0xE4, 0x80}
                           : arch == Arch::x64 ? cat({{0x48, 0x83, 0xEC, 0x28, 0x48, 0xB8},
                                                      imm(trap, 8),
                                                      {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28}})
                                               : cat({{0xB8}, imm(trap, 4), {0xFF, 0xD0}});
      const Bytes code = cat({revoke, {0x90, 0x90, 0xC3}});
      emu->write(kCode, code.data(), code.size());
      try {
        run(*emu, kCode, ArgKind::u32);
        ADD_FAILURE() << "the code ran on after its grant was gone";
      } catch (const EmuError& e) {
        EXPECT_PRED_FORMAT2(testing::IsSubstring, "the grant is gone", e.what());
      }
    }
}

// holds() answers as a read would: over two ranges that meet (one mapped on first touch and
// filled lazily, its chunks not yet laid), for each byte that could differ, and with an error
// where a read has one.
TEST(X86Emulator, HoldsAnswersAsAReadWould) {
  constexpr std::uint64_t kLazy = 0x80'0000, kNext = kLazy + 0x2'0000;
  auto emu = makeEmu(Arch::x64, {});
  emu->mapRam(kLazy, 0x2'0000, "lazy", /*mapOnFirstTouch=*/true);
  emu->mapRam(kNext, 0x1'0000, "next");
  const Bytes pattern = {0x11, 0x22, 0x33, 0x44, 0x55};
  emu->fillLazily(kLazy, pattern, 0x2'0000);
  const Bytes tail = {0xA0, 0xA1, 0xA2};
  emu->write(kNext, tail.data(), tail.size());
  const std::uint64_t from = kNext - 0x1'0004; // in the lazy range's first chunk
  Bytes expected(0x1'0004 + tail.size());
  emu->read(from, expected.data(), expected.size());
  ASSERT_EQ(Bytes(expected.end() - 3, expected.end()), tail);
  EXPECT_TRUE(emu->holds(from, expected));
  for (std::size_t at : {std::size_t{0}, std::size_t{0x8000}, expected.size() - 4,
                         expected.size() - 1}) {
    Bytes other = expected;
    other[at] ^= 0x01;
    EXPECT_FALSE(emu->holds(from, other)) << "byte 0x" << std::hex << at;
  }
  EXPECT_THROW(emu->holds(kNext + 0xFFFF, tail), EmuError) << "past the last range";
}

TEST(X86Emulator, HostAccessCoversOnlyMemoryRanges) {
  auto emu = makeEmu(Arch::ia32, {});
  emu->mapReadOnly(kFlash, 0x1000, "BFV");
  emu->mapMmio(
      kMmio, 0x1000, "device", [](std::uint64_t, unsigned) { return std::uint64_t{0}; },
      [](std::uint64_t, unsigned, std::uint64_t) {});
  // Loading an image into flash is the host's job, so host writes there are allowed.
  const std::uint32_t value = 0xCAFE'F00D;
  emu->write(kFlash + 0xFFC, &value, sizeof value);
  std::uint32_t back = 0;
  emu->read(kFlash + 0xFFC, &back, sizeof back);
  EXPECT_EQ(back, value);

  struct Case {
    std::uint64_t address;
    std::string message;
  };
  const Case cases[] = {
      {kFlash + 0xFFE, "0xfff01000 is not mapped as memory"}, // runs off the end of flash
      {kMmio, "0xe0000000 is not mapped as memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      emu->read(c.address, &back, sizeof back);
      ADD_FAILURE() << "no EmuError";
    } catch (const EmuError& e) {
      EXPECT_PRED_FORMAT2(testing::IsSubstring, c.message, e.what());
    }
    EXPECT_THROW(emu->write(c.address, &value, sizeof value), EmuError);
  }
}

} // namespace
} // namespace sim::emu
