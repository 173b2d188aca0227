/*
 * Sets up one PEI module for a simulation run and gives tests typed calls into it. The constructor
 * picks a machine, puts the module into it and then builds the PEI Foundation on the same machine.
 * runEntry() has to come first, since the other calls find their function through the PPI that the
 * module installs there. Records for those calls come from callerBuffer(), which uses memory apart
 * from the Foundation's pool.
 */
#include "sim/pei_phase.h"

#include <stdexcept>

#include "sim/emu/emu_machine.h"
#include "sim/guid.h"
#include "sim/host/host_machine.h"
#include "sim/memory_map.h"
#include "sim/platform.h"
#include "sim/status.h"

namespace sim {

std::string toString(Runner runner) { return runner == Runner::host ? "host" : "emulator"; }

namespace {
// The upper half of PEI memory holds the records that simulated consumers pass to services.
constexpr std::uint64_t kCallerMemory = map::kPeiRamBase + map::kPeiRamSize / 2;
} // namespace

// Each branch fills module_ from the concrete machine type and then moves the machine into
// machine_, as the later calls need no more than the common interface.
PeiPhase::PeiPhase(Platform& platform, Runner runner, const ModuleFiles& files)
    : runner_(runner), callerMemory_("caller memory", kCallerMemory, map::kPeiRamSize / 2) {
  // Flash content that is already laid out takes precedence over peiImage, which is then not read.
  if (runner == Runner::emulator && files.peiFlash) {
    auto machine = std::make_unique<EmuMachine>(platform, "pei", emu::Arch::ia32);
    const auto& flash = *files.peiFlash;
    module_ = machine->placeInFlash(flash.address, flash.bytes, "the PEI module's flash content",
                                    "pei", flash.entry);
    machine_ = std::move(machine);
  } else if (runner == Runner::emulator) {
    auto machine = std::make_unique<EmuMachine>(platform, "pei", emu::Arch::ia32);
    const pe::PeImage image = pe::PeImage::load(files.peiImage);
    if (image.machine() != pe::Machine::i386)
      throw pe::PeError(files.peiImage.string() + ": the PEI module must be an IA-32 image");
    // A peiBase of 0 stands for "not given" and selects the base that the image was linked for.
    const std::uint64_t base = files.peiBase ? files.peiBase : image.imageBase();
    module_ = machine->load(image, base, EmuMachine::Placement::flash, "pei");
    machine_ = std::move(machine);
  } else {
    auto machine = std::make_unique<HostMachine>(platform, "pei");
    module_ = machine->load(files.peiHostLibrary, "BoardHookPeiEntryPoint", "pei");
    machine_ = std::move(machine);
  }
  // The Foundation keeps a reference to the machine and writes its table into it, so machine_ must
  // be set by now and must not be replaced later.
  foundation_ = std::make_unique<PeiFoundation>(*machine_);
  platform.setRunning("pei");
}

PeiPhase::~PeiPhase() = default;

std::uint64_t PeiPhase::runEntry(std::uint64_t ffsHeader) {
  return machine_->callStatus(module_.entry, {ffsHeader, foundation_->peiServices()});
}

// Looked up anew on every call, so it throws until the module has installed the PPI.
std::uint64_t PeiPhase::ppi() const {
  auto installed = foundation_->locate(Guid::parse(kBoardHookPpiGuid));
  if (!installed)
    throw std::logic_error("BOARD_HOOK_PPI is not installed");
  return installed->ppi;
}

// The PPI is treated as an array of pointers: member 3 lies at offset 12 with 4-byte pointers and
// at 24 with 8-byte ones.
std::uint64_t PeiPhase::ppiMember(unsigned index) const {
  const unsigned ptr = machine_->pointerSize();
  return machine_->memory().loadPointer(ppi() + index * ptr, ptr);
}

// Fills the record with a known byte, so a test can tell which bytes the module wrote, and grants
// the module access to exactly `size` bytes.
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

// The function gets two arbitrary arguments, and a nonzero result byte counts as true.
bool PeiPhase::returnFalse() {
  return machine_->call(ppiMember(0), {0xDEAD'BEEF, 0x1234}, ArgKind::u8) != 0;
}

// The values that matter are the third and fourth arguments; `junk` fills the first two, so a test
// can vary it and see whether the result depends on them.
std::uint64_t PeiPhase::getBoardBytes(std::uint64_t bytes, std::uint64_t extra, std::uint64_t junk) {
  return machine_->callStatus(ppiMember(3), {junk, junk, bytes, extra});
}

bool PeiPhase::readBoardGpio() { return machine_->call(ppiMember(4), {}, ArgKind::u8) != 0; }

// Size goes in as the fourth argument and the table address as the sixth, with `junk` in the other
// four places.
std::uint32_t PeiPhase::getBoardTable(std::uint64_t size, std::uint64_t table, std::uint64_t junk) {
  return static_cast<std::uint32_t>(
      machine_->call(ppiMember(5), {junk, junk, junk, size, junk, table}, ArgKind::u32));
}

} // namespace sim
