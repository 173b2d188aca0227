// What the instance in SMRAM sends to the lock box at runtime is taken from SMRAM, never read back
// from the table in ACPI NVS, where another processor can change it between the check and the
// send: the entry is staged in the instance's own data, the total length is kept on its SMM
// stack, and a rewritten table is rebuilt through SMRAM pool that is given back afterwards. Where
// a pointer lies is only meaningful for the real image (the host build keeps its globals in host
// memory), so this runs on the emulator.
#include "boot_fixture.h"

#include "sim/board/memory_map.h"
#include "sim/services/cpu_register_access.h"

namespace bootscript_test {
namespace {

constexpr std::uint64_t kSmramBase = sim::map::kSmramBase;
constexpr std::uint64_t kSmramEnd = sim::map::kSmramBase + sim::map::kSmramSize;

bool inSmram(std::uint64_t address, std::uint64_t size) {
  return address >= kSmramBase && address + size <= kSmramEnd;
}

class RuntimeSources : public BootTest {
protected:
  // A boot-time entry, the lock, and the switch of the instance in SMRAM.
  void SetUp() override {
    Boot& b = make(sim::Runner::emulator);
    cpu = std::make_unique<sim::CpuRegisterAccess>(b.bs());
    auto& dxe = b.start();
    ASSERT_EQ(b.dxe.call(dxe, b.dxe.slot(9), {0, 0}), status::success);
    smm = &b.start(true);
    b.dxeReadyToLock();
    b.smm.installSmmReadyToLock();
    table = b.bootRecord().scriptAddress;
  }
  // Slot 9 of the instance in SMRAM, as an SMI handler calls it; the messages it sent.
  std::vector<Sent> programInSmm() {
    const std::size_t from = boot->lockBox.messages().size();
    const auto protocol = boot->smm.locate(sim::Guid::parse(sim::kBoardHookProtocolGuid));
    const std::uint64_t slot9 = boot->memory().load<std::uint64_t>(protocol->interface + 8 * 9);
    const std::vector<std::uint64_t> args = {0, 0};
    const std::vector<sim::ArgKind> kinds = {sim::ArgKind::uintn, sim::ArgKind::u8};
    EXPECT_EQ(boot->dxe.callInSmm(*smm, slot9, args, kinds, sim::ArgKind::uintn), status::success);
    return boot->sent(from);
  }
  bool inImage(std::uint64_t address, std::uint64_t size) {
    return address >= smm->module.base && address + size <= smm->module.base + smm->module.size;
  }

  std::unique_ptr<sim::CpuRegisterAccess> cpu;
  sim::DxePhase::Instance* smm = nullptr;
  std::uint64_t table = 0;
};

TEST_F(RuntimeSources, EntryAndTotalLengthAreSentFromSmram) {
  const auto sent = programInSmm();
  ASSERT_EQ(sent.size(), 2u);
  // The total length first, then the entry's bytes that fall inside the copy (where its
  // terminator was).
  EXPECT_EQ(sent[0].operands[0], script::kTotalLengthAt);
  EXPECT_EQ(sent[0].operands[2], 4u);
  EXPECT_TRUE(inSmram(sent[0].operands[1], 4)) << std::hex << sent[0].operands[1];
  EXPECT_EQ(sent[1].operands[0], kOneEntry);
  EXPECT_EQ(sent[1].operands[2], script::kTerminatorLength);
  EXPECT_TRUE(inImage(sent[1].operands[1], script::kTerminatorLength))
      << "the staged entry, in the instance's own data: 0x" << std::hex << sent[1].operands[1];
  EXPECT_EQ(boot->memory().load<std::uint8_t>(table + kOneEntry + script::kOpcodeAt),
            script::kMemWriteOpcode)
      << "the entry reached the table";
}

TEST_F(RuntimeSources, RewrittenTableIsRebuiltThroughSmramPoolThatIsGivenBack) {
  boot->memory().store<std::uint32_t>(table + script::kTotalLengthAt, 0x1234);
  const std::size_t calls = boot->platform.log().calls().size();
  const auto sent = programInSmm();
  ASSERT_EQ(sent.size(), 4u);
  const Sent& restored = sent[0];
  EXPECT_EQ(restored.operation, sim::lock_box::kRestore);
  EXPECT_EQ(restored.key, kBootTimeKey);
  const std::uint64_t copy = restored.operands[0];
  EXPECT_TRUE(copy >= sim::map::kSmramPoolBase && inSmram(copy, kOneEntryClosed))
      << "restored into SMRAM pool: 0x" << std::hex << copy;
  EXPECT_EQ(sent[1], update(0, copy, kOneEntryClosed))
      << "the data copy is sent from the same SMRAM";
  std::vector<sim::Access> pool;
  const auto log = boot->platform.log().calls();
  for (std::size_t i = calls; i < log.size(); ++i)
    if (log[i].name == "SmmAllocatePool" || log[i].name == "SmmFreePool")
      pool.push_back(log[i]);
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool[0].args[1], kOneEntryClosed) << "as long as the saved copy";
  EXPECT_EQ(pool[1].name, "SmmFreePool");
  EXPECT_EQ(pool[1].args[0], copy);
  EXPECT_EQ(boot->memory().load<std::uint32_t>(table + script::kTotalLengthAt), kTwoEntriesClosed)
      << "rebuilt, then the entry";
}

} // namespace
} // namespace bootscript_test
