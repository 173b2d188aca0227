/*
 * Puts the PEI module on an ia32 machine, gives it a PEI Foundation, and then plays the part of a
 * consumer that calls the module's PPI. The constructor only loads; runEntry() is a separate step,
 * and the service calls work once the PPI is installed in the foundation. Each of them looks the
 * table up again through ppi() and ppiMember(), so a call made too early throws instead of jumping
 * through a stale address.
 */
#include "sim/scenario/pei_phase.h"

#include <stdexcept>

#include "sim/platform/guid.h"
#include "sim/board/memory_map.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"

namespace sim {

namespace {
// The upper half of PEI memory holds the records that simulated consumers pass to services.
constexpr std::uint64_t kCallerMemory = map::kPeiRamBase + map::kPeiRamSize / 2;
} // namespace

PeiPhase::PeiPhase(Platform& platform, Runner runner, const ModuleFiles& files)
    : runner_(runner), callerMemory_("caller memory", kCallerMemory, map::kPeiRamSize / 2) {
  // The machine has to exist first, since both the load and the foundation work on it.
  machine_ = makeMachine(runner, platform, "pei", abi::Arch::ia32);
  // The module runs in place from flash: at the address it was packaged for, or its image at
  // the chosen base.
  const ModuleSource source{files.peiImage, files.peiHostLibrary, files.peiHostEntry, files.peiFlash};
  module_ = machine_->load(source, {Placement::Region::flash, files.peiBase, false}, "pei");
  foundation_ = std::make_unique<PeiFoundation>(*machine_);
  platform.setRunning("pei");
}

PeiPhase::~PeiPhase() = default;

std::uint64_t PeiPhase::runEntry(std::uint64_t ffsHeader) {
  return machine_->callStatus(module_.entry, {ffsHeader, foundation_->peiServices()});
}

std::uint64_t PeiPhase::ppi() const {
  auto installed = foundation_->locate(Guid::parse(kBoardHookPpiGuid));
  if (!installed)
    throw std::logic_error("BOARD_HOOK_PPI is not installed");
  return installed->ppi;
}

std::uint64_t PeiPhase::ppiMember(unsigned index) const {
  // Members are one pointer wide: with 4-byte pointers member 3 is read at ppi() + 12, with 8-byte
  // pointers at ppi() + 24.
  const unsigned ptr = machine_->pointerSize();
  return machine_->memory().loadPointer(ppi() + index * ptr, ptr);
}

// Nothing here gives a buffer back, so each call uses up more of the upper half until the
// allocator has no room and this throws.
std::uint64_t PeiPhase::callerBuffer(std::size_t size, std::uint8_t fill) {
  auto address = callerMemory_.allocate(size);
  if (!address)
    throw std::runtime_error("out of caller memory");
  std::vector<std::uint8_t> bytes(size, fill);
  machine_->memory().write(*address, bytes.data(), size);
  machine_->sentinel().grant(*address, size, Sentinel::readWrite,
                             "a caller's " + std::to_string(size) + "-byte record");
  return *address;
}

bool PeiPhase::returnFalse() {
  return machine_->call(ppiMember(0), {0xDEAD'BEEF, 0x1234}, ArgKind::u8) != 0;
}

std::uint64_t PeiPhase::getBoardBytes(std::uint64_t bytes, std::uint64_t extra, std::uint64_t junk) {
  return machine_->callStatus(ppiMember(3), {junk, junk, bytes, extra});
}

bool PeiPhase::readBoardGpio() { return machine_->call(ppiMember(4), {}, ArgKind::u8) != 0; }

// The size travels as the fourth argument and the table as the sixth; `junk` fills the other four
// positions.
std::uint32_t PeiPhase::getBoardTable(std::uint64_t size, std::uint64_t table, std::uint64_t junk) {
  return static_cast<std::uint32_t>(
      machine_->call(ppiMember(5), {junk, junk, junk, size, junk, table}, ArgKind::u32));
}

} // namespace sim
