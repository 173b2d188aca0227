#include "sim/scenario/script_watch.h"

#include "sim/machine/machine.h"
#include "sim/platform/platform.h"
#include "sim/platform/recorder_record.h"
#include "sim/s3/boot_script.h"
#include "sim/services/pcd.h"

namespace sim {

namespace {
// An entry as the recorder leaves it once written: the header at the start, or a memory write.
// Anything else inside the used part is a reservation its caller has not filled yet.
bool written(const ScriptEntry& entry) {
  if (entry.opcode == script::kHeaderOpcode)
    return entry.offset == 0 && entry.length == script::kHeaderLength;
  return entry.opcode == script::kMemWriteOpcode && entry.length == script::kMemWriteLength;
}
} // namespace

void ScriptWatch::look(const std::string& instance) {
  for (const std::uint64_t token : {kDxeRecorderStateToken, kSmmRecorderStateToken})
    if (const std::uint64_t record = pcd_.get(token))
      lookAt(record, instance);
}

void ScriptWatch::lookAt(std::uint64_t record, const std::string& instance) {
  auto& memory = machine_.memory();
  const auto table = memory.load<std::uint64_t>(record + offsetof(RecorderRecord, scriptAddress));
  const auto used = memory.load<std::uint32_t>(record + offsetof(RecorderRecord, usedLength));
  if (table == 0 || used > 0x100'0000)
    return;
  Progress& progress = records_[record];
  // A table rebuilt from the lock box is shorter again: what it drops may be written anew.
  if (used < progress.used) {
    logged_.erase(logged_.lower_bound(used), logged_.end());
    progress.scanned = std::min<std::uint64_t>(progress.scanned, used);
  }
  progress.used = used;
  auto& log = machine_.platform().log();
  auto event = [&](const ScriptEntry& entry) {
    Access access;
    access.kind = Access::Kind::scriptEntry;
    const char* name = opcodeName(entry.opcode);
    access.name = name ? name : "unknown";
    access.args = {entry.offset, entry.opcode};
    access.address = entry.address;
    access.width = widthBytes(entry.width);
    access.value = entry.value;
    access.machine = instance;
    log.add(access);
  };
  const auto bytes = memory.bytes(table, script::closedLength(used));
  const std::span<const std::uint8_t> inUse = std::span(bytes).first(used);
  while (progress.scanned < used) {
    const auto entry = entryAt(inUse, progress.scanned);
    if (!entry || !written(*entry))
      return; // reserved, not yet written: the next look finds it
    // The header's total length changes at every close; the header itself is written once.
    const std::size_t compared =
        entry->opcode == script::kHeaderOpcode ? script::kFrameLength : entry->length;
    std::vector<std::uint8_t> content(inUse.begin() + entry->offset,
                                      inUse.begin() + entry->offset + compared);
    if (logged_[entry->offset] != content) {
      event(*entry);
      logged_[entry->offset] = std::move(content);
    }
    progress.scanned += entry->length;
  }
  const auto total = memory.load<std::uint32_t>(table + script::kTotalLengthAt);
  if (total == script::closedLength(used) && terminatorAt_ != used &&
      script::terminatorAt(bytes, used)) {
    event({used, script::kTerminatorOpcode, script::kTerminatorLength, 0, 0, 0, total});
    terminatorAt_ = used;
  }
}

} // namespace sim
