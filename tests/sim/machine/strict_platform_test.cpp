// The platform is at least as strict as a real board and firmware core. Each check is shown
// catching a small, deliberately faulty piece of code: a driver whose failed entry leaves an
// event behind, SMM code that leaves SMRAM, DXE code that calls into SMRAM, code that relies on
// zeroed memory, a call after ExitBootServices.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/pe_builder.h"
#include "sim/services/boot_services.h"
#include "sim/scenario/dxe_phase.h"
#include "sim/machine/emu/emu_machine.h"
#include "sim/platform/guid.h"
#include "sim/board/memory_map.h"
#include "sim/pe/pe_image.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"
#include "support/violations.h"

namespace {

namespace status = sim::status;
namespace le = sim::le;
using le::Bytes;

// Hand-assembled x64 code with labels for RIP-relative operands.
class X64Code {
public:
  X64Code& emit(Bytes bytes) {
    code_.insert(code_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // An instruction whose last four bytes are a RIP-relative displacement to `label`.
  X64Code& relative(Bytes opcode, std::string label) {
    emit(std::move(opcode));
    fixups_.emplace_back(code_.size(), std::move(label));
    return emit({0, 0, 0, 0});
  }
  X64Code& label(const std::string& name) {
    labels_[name] = code_.size();
    return *this;
  }
  X64Code& guid(const char* registryForm) {
    const auto guid = sim::Guid::parse(registryForm);
    return emit({guid.bytes.begin(), guid.bytes.end()});
  }
  Bytes bytes() const {
    Bytes out = code_;
    for (const auto& [at, label] : fixups_) {
      const auto displacement = static_cast<std::int32_t>(labels_.at(label) - (at + 4));
      le::write<std::uint32_t>(out, at, static_cast<std::uint32_t>(displacement));
    }
    return out;
  }

private:
  Bytes code_;
  std::map<std::string, std::size_t> labels_;
  std::vector<std::pair<std::size_t, std::string>> fixups_;
};

// A driver image whose code is `code`, written where the test can load it.
std::filesystem::path fixtureImage(const X64Code& code, const std::string& name) {
  testing_support::TestPe pe;
  pe.plus = true;
  pe.inPlace = false;
  pe.imageBase = 0x1'8000'0000;
  // One fix-up, in the last quadword of .text where no code lies, so that the loader may move
  // the image as it moves any driver.
  pe.relocations = {{pe.textRva() + 0x1F8, testing_support::kDir64}};
  Bytes file = pe.build();
  const Bytes text = code.bytes();
  std::copy(text.begin(), text.end(), file.begin() + pe.textFileOffset());
  const auto path = std::filesystem::temp_directory_path() / (name + ".efi");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
  return path;
}

// EFI_STATUS EFIAPI Entry(ImageHandle, SystemTable): joins the ready-to-boot group with a notify
// function of its own, then fails. It never closes the event.
X64Code entryThatFailsAndKeepsItsEvent() {
  X64Code c;
  c.emit({0x48, 0x83, 0xEC, 0x48})                  // sub rsp, 0x48
      .emit({0x48, 0x8B, 0x42, 0x60})               // mov rax, [rdx+0x60]  BootServices
      .emit({0x4C, 0x8D, 0x54, 0x24, 0x40})         // lea r10, [rsp+0x40]  &Event
      .emit({0x4C, 0x89, 0x54, 0x24, 0x28})         // mov [rsp+0x28], r10
      .relative({0x4C, 0x8D, 0x15}, "group")        // lea r10, [rip+group]
      .emit({0x4C, 0x89, 0x54, 0x24, 0x20})         // mov [rsp+0x20], r10
      .emit({0xB9, 0x00, 0x02, 0x00, 0x00})         // mov ecx, EVT_NOTIFY_SIGNAL
      .emit({0xBA, 0x08, 0x00, 0x00, 0x00})         // mov edx, TPL_CALLBACK
      .relative({0x4C, 0x8D, 0x05}, "notify")       // lea r8, [rip+notify]
      .emit({0x45, 0x31, 0xC9})                     // xor r9d, r9d
      .emit({0xFF, 0x90, 0x70, 0x01, 0x00, 0x00})   // call [rax+0x170]  CreateEventEx
      .emit({0x48, 0xB8, 0x09, 0, 0, 0, 0, 0, 0, 0x80}) // mov rax, EFI_OUT_OF_RESOURCES
      .emit({0x48, 0x83, 0xC4, 0x48, 0xC3})         // add rsp, 0x48 ; ret
      .label("notify")
      .emit({0xC3})                                 // ret
      .label("group")
      .guid(sim::kReadyToBootGroupGuid);
  return c;
}

// UINT64 EFIAPI Entry(ImageHandle, SystemTable): allocates a page and returns its first eight
// bytes, as code that takes fresh memory for zeroed would use them.
X64Code entryThatReadsAFreshPage() {
  X64Code c;
  c.emit({0x48, 0x83, 0xEC, 0x38})                   // sub rsp, 0x38
      .emit({0x48, 0x8B, 0x42, 0x60})                // mov rax, [rdx+0x60]
      .emit({0x4C, 0x8D, 0x4C, 0x24, 0x30})          // lea r9, [rsp+0x30]  &Memory
      .emit({0x31, 0xC9})                            // xor ecx, ecx  AllocateAnyPages
      .emit({0xBA, 0x04, 0x00, 0x00, 0x00})          // mov edx, EfiBootServicesData
      .emit({0x41, 0xB8, 0x01, 0x00, 0x00, 0x00})    // mov r8d, 1
      .emit({0xFF, 0x50, 0x28})                      // call [rax+0x28]  AllocatePages
      .emit({0x48, 0x8B, 0x44, 0x24, 0x30})          // mov rax, [rsp+0x30]
      .emit({0x48, 0x8B, 0x00})                      // mov rax, [rax]
      .emit({0x48, 0x83, 0xC4, 0x38, 0xC3});         // add rsp, 0x38 ; ret
  return c;
}

struct DxeWithFixture {
  explicit DxeWithFixture(const X64Code& code, const std::string& name, sim::Board board = {})
      : platform(std::move(board)), files([&] {
          sim::ModuleFiles f;
          f.dxeImage = fixtureImage(code, name);
          return f;
        }()),
        dxe(platform, sim::Runner::emulator, files) {}
  ~DxeWithFixture() { std::filesystem::remove(files.dxeImage); }
  sim::Platform platform;
  sim::ModuleFiles files;
  sim::DxePhase dxe;
};

// A failed entry gets its image unloaded; an event it left behind fires into freed memory.
TEST(StrictPlatform, AnEventLeftByAnUnloadedDriverIsCaughtWhenItFires) {
  testing_support::ExpectViolations violationsAreTheSubject;
  DxeWithFixture f(entryThatFailsAndKeepsItsEvent(), "KeepsItsEvent");
  auto& driver = f.dxe.load();
  EXPECT_EQ(f.dxe.runEntry(driver), status::outOfResources);
  EXPECT_TRUE(driver.unloaded);
  EXPECT_TRUE(f.platform.violations().empty()) << "nothing is wrong until the event fires";

  f.dxe.bootServices().signalGroup(sim::Guid::parse(sim::kReadyToBootGroupGuid));
  ASSERT_EQ(f.platform.violations().size(), 1u);
  const std::string& message = f.platform.violations()[0];
  for (const char* part : {"event 0x", "group 7CE88FB3", "lies in KeepsItsEvent.efi (dxe)",
                           "unloaded after its entry returned EFI_OUT_OF_RESOURCES"})
    EXPECT_NE(message.find(part), std::string::npos) << message;
  // The image's memory is poisoned and taken back from it.
  EXPECT_EQ(f.dxe.machine().memory().load<std::uint8_t>(driver.module.entry), 0xCC);
}

// Fresh pages hold the board's fill byte: code that takes them for zeroed sees the pattern.
TEST(StrictPlatform, FreshMemoryHoldsTheBoardsPatternNotZeros) {
  for (std::uint8_t fill : {std::uint8_t{0xAF}, std::uint8_t{0x00}, std::uint8_t{0x5A}}) {
    sim::Board board;
    board.memory.fill = fill;
    DxeWithFixture f(entryThatReadsAFreshPage(), "ReadsAFreshPage", board);
    auto& driver = f.dxe.load();
    const std::uint64_t args[] = {driver.imageHandle, f.dxe.bootServices().systemTable()};
    const sim::ArgKind kinds[] = {sim::ArgKind::uintn, sim::ArgKind::uintn};
    EXPECT_EQ(f.dxe.call(driver, driver.module.entry, args, kinds, sim::ArgKind::u64),
              0x0101'0101'0101'0101ull * fill);
    EXPECT_TRUE(f.platform.violations().empty()) << f.platform.violations().front();
  }
}

// Code placed in SMRAM and code outside it, on one emulated x64 machine.
class SmmCode : public ::testing::Test {
protected:
  static constexpr std::uint64_t kInside = sim::map::kSmramImageBase;
  static constexpr std::uint64_t kOutside = sim::map::kDramPagesBase;

  void place(std::uint64_t at, const Bytes& code, bool smram) {
    machine.memory().write(at, code.data(), code.size());
    machine.sentinel().grant(at, code.size(), sim::Sentinel::read | sim::Sentinel::execute,
                             smram ? "SMM code" : "DXE code", smram);
  }
  std::uint64_t callInSmm(std::uint64_t function) {
    return machine.callInSmm(function, {}, {}, sim::ArgKind::u64);
  }

  sim::Platform platform;
  sim::EmuMachine machine{platform, "dxe", sim::emu::Arch::x64};
};

// SMM code runs on a stack in SMRAM, fresh for each entry; code outside SMM on the ordinary one.
TEST_F(SmmCode, RunsOnAFreshStackInSmram) {
  // mov rax, rsp ; ret   and   mov rax, [rsp-0x100] ; ret
  place(kInside, {0x48, 0x89, 0xE0, 0xC3}, true);
  place(kInside + 0x10, {0x48, 0x8B, 0x84, 0x24, 0x00, 0xFF, 0xFF, 0xFF, 0xC3}, true);
  const std::uint64_t sp = callInSmm(kInside);
  EXPECT_GE(sp, sim::map::kSmmStackBase);
  EXPECT_LT(sp, sim::map::kSmmStackBase + sim::map::kSmmStackSize);
  EXPECT_EQ(callInSmm(kInside + 0x10), 0xAFAF'AFAF'AFAF'AFAFull) << "what lies below is fresh";
  EXPECT_FALSE(platform.inSmm()) << "the CPU leaves SMM when the call returns";

  place(kOutside, {0x48, 0x89, 0xE0, 0xC3}, false);
  const std::uint64_t dxeSp = machine.call(kOutside, {}, sim::ArgKind::u64);
  EXPECT_GE(dxeSp, sim::map::kStackBase);
  EXPECT_LT(dxeSp, sim::map::kStackBase + sim::map::kStackSize);
  EXPECT_TRUE(platform.violations().empty()) << platform.violations().front();
}

// After SMM ready-to-lock each excursion of SMM code out of SMRAM is an SMM call-out: reported,
// and a violation on a strict platform.
TEST_F(SmmCode, LeavingSmramAfterTheLockIsACallOut) {
  testing_support::ExpectViolations violationsAreTheSubject;
  place(kOutside, {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3}, false); // mov eax, 7 ; ret
  Bytes caller = {0x48, 0x83, 0xEC, 0x28, 0x48, 0xB8};          // sub rsp, 0x28 ; mov rax, imm64
  for (int i = 0; i < 8; ++i)
    caller.push_back(static_cast<std::uint8_t>(kOutside >> (8 * i)));
  caller.insert(caller.end(), {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28, 0xC3}); // call rax ; add ; ret
  place(kInside, caller, true);

  EXPECT_EQ(callInSmm(kInside), 7u);
  EXPECT_TRUE(platform.smmCallOuts().empty()) << "before the lock SMM drivers may still do so";

  platform.lockSmm();
  EXPECT_EQ(callInSmm(kInside), 7u);
  ASSERT_EQ(platform.smmCallOuts().size(), 1u) << "one excursion, however many instructions";
  const auto& callOut = platform.smmCallOuts()[0];
  EXPECT_EQ(callOut.target, kOutside);
  EXPECT_EQ(callOut.caller, kInside + 14) << "the call instruction, the last fetch in SMRAM";
  EXPECT_TRUE(platform.violations().empty());

  platform.setStrictSmm(true);
  EXPECT_THROW(callInSmm(kInside), sim::emu::EmuError);
  ASSERT_EQ(platform.violations().size(), 1u);
  EXPECT_NE(platform.violations()[0].find("SMM call-out"), std::string::npos);
}

// Code that comes back into SMRAM and leaves again makes a second excursion, reported from the
// instruction it left by, whatever the engine knew of the code in between.
TEST_F(SmmCode, EachExcursionIsACallOutOfItsOwn) {
  place(kOutside, {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3}, false); // mov eax, 7 ; ret
  Bytes caller = {0x48, 0x83, 0xEC, 0x28}; // sub rsp, 0x28
  for (int call = 0; call < 2; ++call) {  // mov rax, imm64 ; call rax
    caller.insert(caller.end(), {0x48, 0xB8});
    for (int i = 0; i < 8; ++i)
      caller.push_back(static_cast<std::uint8_t>(kOutside >> (8 * i)));
    caller.insert(caller.end(), {0xFF, 0xD0});
  }
  caller.insert(caller.end(), {0x48, 0x83, 0xC4, 0x28, 0xC3}); // add rsp, 0x28 ; ret
  place(kInside, caller, true);
  platform.lockSmm();
  for (int entry = 0; entry < 2; ++entry) // the second time round the code is known
    EXPECT_EQ(callInSmm(kInside), 7u);
  ASSERT_EQ(platform.smmCallOuts().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(platform.smmCallOuts()[i].target, kOutside);
    EXPECT_EQ(platform.smmCallOuts()[i].caller, kInside + (i % 2 == 0 ? 14 : 26)) << i;
  }
}

// SMRAM is closed to code that does not run in SMM: a call into it, or a read of it.
TEST_F(SmmCode, SmramIsClosedToCodeOutsideSmm) {
  testing_support::ExpectViolations violationsAreTheSubject;
  place(kInside, {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3, 0xCC, 0xCC}, true);
  EXPECT_THROW(machine.call(kInside, {}, sim::ArgKind::u64), sim::emu::EmuError);
  // mov rax, [imm64] ; ret  reading SMRAM from DXE code
  Bytes reader = {0x48, 0xA1};
  for (int i = 0; i < 8; ++i)
    reader.push_back(static_cast<std::uint8_t>(kInside >> (8 * i)));
  reader.push_back(0xC3);
  place(kOutside, reader, false);
  EXPECT_THROW(machine.call(kOutside, {}, sim::ArgKind::u64), sim::emu::EmuError);
  ASSERT_EQ(platform.violations().size(), 2u);
  for (const auto& v : platform.violations())
    EXPECT_NE(v.find("does not run in SMM"), std::string::npos) << v;
}

// After ExitBootServices the table and boot-services memory belong to the OS.
TEST(StrictPlatform, BootServicesAreGoneAfterExitBootServices) {
  testing_support::ExpectViolations violationsAreTheSubject;
  sim::Platform platform;
  sim::EmuMachine machine(platform, "dxe", sim::emu::Arch::x64);
  sim::BootServices bs(machine);
  const std::uint64_t table = bs.table();
  const std::uint64_t locateProtocol = machine.memory().load<std::uint64_t>(table + 24 + 37 * 8);
  bs.exitBootServices();
  // A call through the table, as code that saved the pointer before would make it.
  const std::uint64_t guid = sim::map::kAcpiNvsBase;
  machine.memory().store<std::uint64_t>(guid, 0);
  EXPECT_THROW(machine.call(locateProtocol, {guid, 0, guid}, sim::ArgKind::uintn),
               sim::emu::EmuError);
  ASSERT_FALSE(platform.violations().empty());
  EXPECT_NE(platform.violations()[0].find("LocateProtocol called by"), std::string::npos);
  EXPECT_NE(platform.violations()[0].find("after ExitBootServices"), std::string::npos);
  // Reading the table itself is refused too.
  EXPECT_NE(machine.sentinel().check(table, 8, sim::Sentinel::read, false).find("ExitBootServices"),
            std::string::npos);
}

} // namespace
