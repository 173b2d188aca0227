// One simulated DXE boot with the platform services the recorder meets (PCD, SMM, the lock
// box), and the means to look into the recorder: its shared records, its table and the lock box
// messages it sent.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/bytes/little_endian.h"
#include "sim/platform/guid.h"
#include "sim/platform/recorder_record.h"
#include "sim/platform/status.h"
#include "sim/s3/boot_script.h"
#include "sim/s3/resume.h"
#include "sim/services/lock_box.h"
#include "support/dxe_platform.h"

namespace bootscript_test {

namespace status = sim::status;

inline const sim::Guid kDataKey = sim::Guid::parse(sim::kBootScriptDataKey);
inline const sim::Guid kBootTimeKey = sim::Guid::parse(sim::kBootScriptBootTimeKey);
inline const sim::Guid kHeaderKey = sim::Guid::parse(sim::kBootScriptHeaderKey);
inline constexpr std::uint64_t kDxeToken = 55, kSmmToken = 56;

using Record = sim::RecorderRecord;
namespace script = sim::script;
using Bytes = std::vector<std::uint8_t>;

// The entry slot 9 records, and a table of one and of two such entries: the bytes in use, and
// the length once closed.
inline constexpr std::uint8_t kEntryLength = script::kMemWriteLength;
inline constexpr std::uint32_t kOneEntry = script::kHeaderLength + kEntryLength;
inline constexpr std::uint32_t kOneEntryClosed = script::closedLength(kOneEntry);
inline constexpr std::uint32_t kTwoEntries = kOneEntry + kEntryLength;
inline constexpr std::uint32_t kTwoEntriesClosed = script::closedLength(kTwoEntries);
// The frame a memory write begins with, and such an entry whose other bytes are `fill`.
inline Bytes memWriteFrame() {
  Bytes frame = script::memWrite(0, 0);
  frame.resize(script::kFrameLength);
  return frame;
}
inline Bytes filledEntry(std::uint8_t fill) {
  Bytes entry = memWriteFrame();
  entry.resize(kEntryLength, fill);
  return entry;
}

struct Services {
  bool pcd = true, smmBase2 = true, communication = true;
  bool lockBoxOpenAfterLock = false; // the lock box keeps taking changes after SMM ready-to-lock
  bool smmAccess2 = true;            // the SMRAM map
};

// A lock box message as it went out, with the operands of its operation.
struct Sent {
  std::uint32_t operation;
  sim::Guid key;
  std::vector<std::uint64_t> operands;
  bool operator==(const Sent&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Sent& sent) {
  out << "op " << sent.operation << " " << sent.key.str();
  for (auto operand : sent.operands)
    out << " 0x" << std::hex << operand << std::dec;
  return out;
}

// Every 8-byte operand slot the buffer holds, however many the operation takes.
inline Sent parse(const sim::LockBox::Message& message) {
  namespace lock_box = sim::lock_box;
  const std::span<const std::uint8_t> m =
      std::span(message.bytes).subspan(lock_box::kCommunicateHeaderSize);
  Sent sent{sim::le::read<std::uint32_t>(m, lock_box::kOperationAt), {}, {}};
  std::copy_n(m.begin() + lock_box::kKeyAt, sent.key.bytes.size(), sent.key.bytes.begin());
  for (std::size_t offset = lock_box::kOperandsAt; offset + 8 <= m.size(); offset += 8)
    sent.operands.push_back(sim::le::read<std::uint64_t>(m, offset));
  return sent;
}
inline Sent save(const sim::Guid& key, std::uint64_t address, std::uint64_t size) {
  return {sim::lock_box::kSave, key, {address, size}};
}
inline Sent update(std::uint64_t offset, std::uint64_t address, std::uint64_t size) {
  return {sim::lock_box::kUpdate, kDataKey, {offset, address, size}};
}
inline Sent restore(const sim::Guid& key, std::uint64_t address, std::uint64_t size) {
  return {sim::lock_box::kRestore, key, {address, size}};
}
inline Sent setAttributes(const sim::Guid& key) {
  return {sim::lock_box::kSetAttributes, key, {1}};
}

// The recorder's view of a DXE boot: its shared records, its table, the lock box messages it
// sent, and (host runner) its table functions.
class Boot : public testing_support::DxePlatform {
public:
  Boot(sim::Runner runner, Services services = {})
      : DxePlatform(runner, {.board = {},
                             .pcd = services.pcd,
                             .smmBase2 = services.smmBase2,
                             .communication = services.communication,
                             .cpuRegisters = false,
                             .smmAccess2 = services.smmAccess2,
                             .lockBoxOpenAfterLock = services.lockBoxOpenAfterLock}) {}

  Record record(std::uint64_t address) { return memory().load<Record>(address); }
  Record bootRecord() { return record(pcd.get(kDxeToken)); }
  Record smmRecord() { return record(pcd.get(kSmmToken)); }
  std::vector<std::uint8_t> table(std::uint64_t length) {
    return memory().bytes(bootRecord().scriptAddress, length);
  }

  std::vector<Sent> sent(std::size_t from = 0) {
    std::vector<Sent> out;
    for (std::size_t i = from; i < lockBox.messages().size(); ++i)
      out.push_back(parse(lockBox.messages()[i]));
    return out;
  }

  // Host runner: reserving and completing a table entry as the instance's code does.
  std::uint64_t reserve(const sim::DxePhase::Instance& instance, std::uint8_t length) {
    return reinterpret_cast<std::uint64_t>(
        internals(instance).call<void*>("ScriptReserveEntry", length));
  }
  void sync(const sim::DxePhase::Instance& instance, std::uint64_t entry) {
    internals(instance).call<void>("ScriptSyncEntry", reinterpret_cast<void*>(entry));
  }
};

class BootTest : public ::testing::Test {
protected:
  Boot& make(sim::Runner runner, Services services = {}) {
    boot.reset(); // one machine at a time
    boot = std::make_unique<Boot>(runner, services);
    return *boot;
  }
  std::unique_ptr<Boot> boot;
};

class BothRunners : public BootTest, public ::testing::WithParamInterface<sim::Runner> {
protected:
  Boot& make(Services services = {}) { return BootTest::make(GetParam(), services); }
};

} // namespace bootscript_test
