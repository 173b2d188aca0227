// The lock box takes nothing in SMRAM from a caller outside SMM, on both runners: neither a
// communication buffer that lies there nor memory in SMRAM that a message names. The caller is
// code outside SMM (the fixture CommunicatesFromOutsideSmm) sending messages that our client
// never sends; what it names in SMRAM must stay as it was, and nothing of it may leave SMRAM.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/emu/x86_emulator.h"
#include "sim/platform/guids.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"
#include "sim/scenario/dxe_phase.h"
#include "sim/services/lock_box.h"
#include "sim/services/smm.h"
#include "support/module_files.h"
#include "support/violations.h"

namespace {

namespace status = sim::status;
namespace lock_box = sim::lock_box;

const sim::Guid kKey = sim::Guid::parse("0C0FFEE0-1111-4222-8333-444455556666");
constexpr std::uint64_t kDataSize = 16;
constexpr std::uint64_t kStatusSlot = lock_box::kCommunicateHeaderSize + lock_box::kHandlerStatusAt;

// The lock box behind EFI_SMM_COMMUNICATION_PROTOCOL, and the fixture outside SMM that calls it.
struct Caller {
  explicit Caller(sim::Runner runner)
      : dxe(platform, runner, testing_support::fixtureFiles("CommunicatesFromOutsideSmm")),
        smm(dxe.bootServices()), lockBox(dxe.bootServices(), smm.pool()), code(dxe.load()) {}

  sim::GuestMemory& memory() { return dxe.machine().memory(); }
  bool emulated() const { return dxe.runner() == sim::Runner::emulator; }

  // Bytes in SMRAM: what the caller must not reach through the lock box.
  std::uint64_t smram(std::uint64_t size, std::uint8_t fill) {
    const std::uint64_t at = *smm.pool().allocate(size);
    const std::vector<std::uint8_t> bytes(size, fill);
    memory().write(at, bytes.data(), size);
    return at;
  }
  // A communication buffer of the caller's (outside SMRAM), or one at `at`.
  std::uint64_t buffer(std::uint32_t operation, std::vector<std::uint64_t> operands,
                       std::optional<std::uint64_t> at = std::nullopt) {
    const auto bytes = lock_box::encode(
        {.operation = operation, .key = kKey, .operands = std::move(operands), .handlerStatus = 0});
    const std::uint64_t b = at ? *at : dxe.bootServices().allocateCallerData(bytes.size());
    memory().write(b, bytes.data(), bytes.size());
    sizes[b] = bytes.size();
    return b;
  }
  // The fixture sends `b`: Communicate's status, or nothing where a violation stopped the run
  // (the emulator; the host runs on).
  std::optional<std::uint64_t> send(std::uint64_t b) {
    const std::uint64_t args[] = {dxe.bootServices().systemTable(), b, sizes.at(b)};
    const sim::ArgKind kinds[] = {sim::ArgKind::uintn, sim::ArgKind::uintn, sim::ArgKind::uintn};
    try {
      return status::fromMachine(dxe.call(code, code.module.entry, args, kinds, sim::ArgKind::uintn), 8);
    } catch (const sim::emu::EmuError&) {
      EXPECT_TRUE(emulated()) << "only the emulator stops at a violation";
      return std::nullopt;
    }
  }
  // A sound save of caller memory under kKey, as the refused messages' setting.
  void saveFromOutsideSmram() {
    const std::uint64_t data = dxe.bootServices().allocateCallerData(kDataSize, 0x5A);
    const std::uint64_t b = buffer(lock_box::kSave, {data, kDataSize});
    EXPECT_EQ(send(b), status::success);
    EXPECT_EQ(memory().load<std::uint64_t>(b + kStatusSlot), status::success);
  }

  sim::Platform platform;
  sim::DxePhase dxe;
  sim::Smm smm;
  sim::LockBox lockBox;
  sim::DxePhase::Instance& code;
  std::map<std::uint64_t, std::uint64_t> sizes;
};

class LockBoxFromOutsideSmm : public ::testing::TestWithParam<sim::Runner> {};

// Each operation that names memory, pointed into SMRAM: refused (the status the lock box writes
// back is EFI_INVALID_PARAMETER, and the message is a violation), and neither the SMRAM bytes nor
// the lock box's copy change.
TEST_P(LockBoxFromOutsideSmm, TakesNoOperandInSmram) {
  testing_support::ExpectViolations violationsAreTheSubject;
  const struct {
    const char* name;
    std::uint32_t operation;
    bool afterSave;
    std::string refusal;
  } cases[] = {
      {"save from SMRAM", lock_box::kSave, false, "save of 16 bytes from SMRAM at 0x"},
      {"update from SMRAM", lock_box::kUpdate, true, "update of 16 bytes from SMRAM at 0x"},
      {"restore into SMRAM", lock_box::kRestore, true, "restore of 16 bytes into SMRAM at 0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Caller caller(GetParam());
    if (c.afterSave)
      caller.saveFromOutsideSmram();
    const auto copyBefore = caller.lockBox.data(kKey);
    const std::uint64_t secret = caller.smram(kDataSize, 0xC3);
    const std::vector<std::uint64_t> operands =
        c.operation == lock_box::kUpdate ? std::vector<std::uint64_t>{0, secret, kDataSize}
                                         : std::vector<std::uint64_t>{secret, kDataSize};
    ASSERT_TRUE(caller.platform.violations().empty());
    const std::uint64_t b = caller.buffer(c.operation, operands);
    const auto result = caller.send(b);
    if (!caller.emulated())
      EXPECT_EQ(result, status::success) << "Communicate delivered the message";
    EXPECT_EQ(caller.memory().load<std::uint64_t>(b + kStatusSlot), status::invalidParameter);
    ASSERT_EQ(caller.platform.violations().size(), 1u);
    const std::string& violation = caller.platform.violations()[0];
    EXPECT_NE(violation.find("lock box: " + c.refusal), std::string::npos) << violation;
    EXPECT_EQ(caller.memory().bytes(secret, kDataSize), std::vector<std::uint8_t>(kDataSize, 0xC3));
    EXPECT_EQ(caller.lockBox.data(kKey), copyBefore) << "the copy is as it was";
  }
}

// A communication buffer in SMRAM would have the handler read and answer into SMRAM on the
// caller's behalf: refused before a byte of it is read as a message.
TEST_P(LockBoxFromOutsideSmm, TakesNoCommunicationBufferInSmram) {
  testing_support::ExpectViolations violationsAreTheSubject;
  Caller caller(GetParam());
  const std::uint64_t data = caller.dxe.bootServices().allocateCallerData(kDataSize, 0x5A);
  const std::uint64_t inSmram =
      caller.smram(lock_box::kCommunicateHeaderSize + *lock_box::messageSize(lock_box::kSave), 0);
  const std::uint64_t b = caller.buffer(lock_box::kSave, {data, kDataSize}, inSmram);
  const auto result = caller.send(b);
  if (!caller.emulated())
    EXPECT_EQ(result, status::invalidParameter);
  ASSERT_EQ(caller.platform.violations().size(), 1u);
  const std::string& violation = caller.platform.violations()[0];
  EXPECT_NE(violation.find("lock box: communication buffer at 0x"), std::string::npos) << violation;
  EXPECT_NE(violation.find("lies in SMRAM, and its caller does not run in SMM"), std::string::npos)
      << violation;
  EXPECT_TRUE(caller.lockBox.messages().empty()) << "nothing of it was taken as a message";
  EXPECT_FALSE(caller.lockBox.find(kKey)) << "nothing was saved";
  EXPECT_EQ(caller.memory().load<std::uint64_t>(b + kStatusSlot), 0u) << "no answer written into SMRAM";
}

INSTANTIATE_ON_BOTH_RUNNERS(LockBoxFromOutsideSmm);

} // namespace
