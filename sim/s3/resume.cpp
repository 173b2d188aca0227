#include "sim/s3/resume.h"

#include <algorithm>

#include <fmt/format.h>

#include "sim/board/memory_map.h"
#include "sim/bytes/little_endian.h"
#include "sim/platform/guids.h"
#include "sim/platform/platform.h"
#include "sim/platform/recorder_record.h"

namespace sim {

std::optional<std::uint64_t> savedTableAddress(const LockBox& lockBox) {
  static const Guid kKey = Guid::parse(kBootScriptHeaderKey); // parsed once: checks ask often
  const auto saved = lockBox.data(kKey);
  if (!saved || saved->size() != sizeof(RecorderRecord::scriptAddress))
    return std::nullopt;
  return le::read<std::uint64_t>(*saved, 0);
}

void S3Resume::suspend() {
  machine_.platform().resetDevices();
}

// One step of the resume path, in the log as the platform's own; `at`: the memory it concerns.
void S3Resume::step(const std::string& what, std::uint64_t at) {
  Access access;
  access.kind = Access::Kind::resumeStep;
  access.name = what;
  access.address = at;
  access.machine = "resume";
  machine_.platform().log().add(std::move(access));
}

S3Resume::Result S3Resume::resume() {
  // run() has several early returns with an error; logging here covers them all.
  Result result = run();
  if (!result.ok())
    step("refuses the boot script: " + result.error);
  return result;
}

S3Resume::Result S3Resume::run() {
  Result result;
  for (const auto& copy : lockBox_.copies())
    if (copy.attributes & lock_box::kRestoreInPlace)
      step(fmt::format("restores {} in place, {} bytes", guidText(copy.key), copy.length), copy.source);
  lockBox_.restoreInPlace();

  const auto saved = savedTableAddress(lockBox_);
  if (!saved) {
    result.error = "no boot-script address in the lock box";
    return result;
  }
  result.table = *saved;
  if (result.table == 0) {
    step("BootScriptHeaderKey names no table: nothing was recorded, nothing to replay");
    return result;
  }
  step("finds the boot script through BootScriptHeaderKey", result.table);

  // The only bytes of the table that the OS could not have written are those of the data copy,
  // which now lie restored over the table; the table's pages themselves are not read.
  const LockBox::Copy* copy = lockBox_.find(Guid::parse(kBootScriptDataKey));
  if (!copy || copy->source != result.table || (copy->attributes & lock_box::kRestoreInPlace) == 0) {
    result.error = fmt::format("no lock box copy of the boot script at 0x{:X} is restored in place: "
                               "nothing of it can be trusted",
                               result.table);
    return result;
  }
  const auto bytes = *lockBox_.data(copy->key);
  const ScriptListing listing = decodeBootScript(bytes, true);
  if (!listing.ok()) {
    result.error = listing.error;
    return result;
  }
  if (listing.beyond != 0) {
    result.skippedFrom = listing.beyond;
    result.skippedTo = listing.total;
    result.skipped = fmt::format("the entries at offsets {} to {} were not replayed: {}",
                                 listing.beyond, listing.total, listing.beyondWhy);
    step(fmt::format("skips offsets {} to {}: {}", listing.beyond, listing.total, listing.beyondWhy));
  }

  Platform& platform = machine_.platform();
  const std::string outer = platform.running();
  platform.setRunning("resume");
  for (const auto& entry : listing.entries) {
    if (entry.opcode != script::kMemWriteOpcode) {
      if (entry.opcode != script::kHeaderOpcode && entry.opcode != script::kTerminatorOpcode)
        step(fmt::format("does not replay the entry at {} (opcode 0x{:04X}): the platform models "
                         "memory writes only",
                         entry.offset, entry.opcode));
      continue;
    }
    step(fmt::format("replays the entry at {}: memory write 0x{:X} <- 0x{:08X}", entry.offset,
                     entry.address, entry.value));
    platform.mmioWrite(entry.address, 4, entry.value);
    result.replayed.push_back(entry);
  }
  platform.setRunning(outer);
  return result;
}

} // namespace sim
