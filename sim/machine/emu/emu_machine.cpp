#include "sim/machine/emu/emu_machine.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "sim/board/memory_map.h"
#include "sim/pe/code_scan.h"
#include "sim/platform/platform.h"

namespace sim {

static_assert(map::kTrapRegionIa32 == emu::X86Emulator::kTrapRegionIa32 &&
                  map::kTrapRegionX64 == emu::X86Emulator::kTrapRegionX64 &&
                  map::kTrapRegionSize == emu::X86Emulator::kTrapRegionSize,
              "the board's map keeps the emulator's trap regions clear");

namespace {
// Never destroyed: an observer that lives until the process ends may still leave at its end.
std::vector<EmuObserver*>& observers() {
  static auto* all = new std::vector<EmuObserver*>;
  return *all;
}

bool inSmram(std::uint64_t address) { return address - map::kSmramBase < map::kSmramSize; }
bool inSmram(const Sentinel::Grant& grant) {
  return inSmram(grant.base) && grant.end() - map::kSmramBase <= map::kSmramSize;
}
} // namespace

void addEmuObserver(EmuObserver* observer) { observers().push_back(observer); }
void removeEmuObserver(EmuObserver* observer) { std::erase(observers(), observer); }

EmuInstructionObserver::EmuInstructionObserver() { addEmuObserver(this); }

EmuInstructionObserver::~EmuInstructionObserver() {
  removeEmuObserver(this);
  for (EmuMachine* machine : machines_)
    machine->cpu().removeWatcher(this);
}

void EmuInstructionObserver::machineCreated(EmuMachine& machine) {
  machines_.push_back(&machine);
  machine.cpu().addWatcher(this);
  started(machine);
}

void EmuInstructionObserver::machineDestroyed(EmuMachine& machine) {
  ended(machine);
  machine.cpu().removeWatcher(this);
  std::erase(machines_, &machine);
}

class EmuMachine::Memory : public GuestMemory {
public:
  explicit Memory(emu::X86Emulator& cpu) : cpu_(cpu) {}
  void read(std::uint64_t address, void* out, std::size_t size) const override {
    cpu_.read(address, out, size);
  }
  bool holds(std::uint64_t address, std::span<const std::uint8_t> expected) const override {
    return cpu_.holds(address, expected);
  }
  void write(std::uint64_t address, const void* data, std::size_t size) override {
    cpu_.write(address, data, size);
  }
  void fill(std::uint64_t address, std::span<const std::uint8_t> pattern, std::size_t size) override {
    cpu_.fill(address, pattern, size);
  }
  void fillLazily(std::uint64_t address, std::span<const std::uint8_t> pattern,
                  std::size_t size) override {
    cpu_.fillLazily(address, pattern, size);
  }

private:
  emu::X86Emulator& cpu_;
};

EmuMachine::EmuMachine(Platform& platform, std::string name, emu::Arch arch)
    : Machine(platform, std::move(name)), cpu_(arch), memory_(std::make_unique<Memory>(cpu_)) {
  cpu_.mapRam(map::kPeiRamBase, map::kPeiRamSize, "PEI memory");
  cpu_.mapRam(map::kStackBase, map::kStackSize, "stack");
  cpu_.mapRam(map::kDramBase, map::kDramSize, "boot-services memory");
  cpu_.mapRam(map::kAcpiNvsBase, map::kAcpiNvsSize, "ACPI NVS memory");
  // Mapped on first touch: a boot fills SMRAM with the secret but reaches a few chunks of it.
  cpu_.mapRam(map::kSmramBase, map::kSmramSize, "SMRAM", /*mapOnFirstTouch=*/true);
  cpu_.mapReadOnly(map::kFlashBase, map::kFlashSize, "flash");
  for (const auto& [address, bytes] : platform.flash())
    cpu_.write(address, bytes.data(), bytes.size());
  // The configuration space is always decoded (an access with no device behind it reads all
  // ones and is reported); other windows are those the board's devices decode, where their BARs
  // place them now.
  mapDeviceWindow(map::kMmconfigBase, map::kMmconfigSize, "PCI Express configuration space");
  followWindows();
  platform.onWindowsMoved([this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired())
      return false;
    followWindows();
    return true;
  });
  cpu_.setPorts(
      [this](std::uint16_t port, unsigned width) { return this->platform().portRead(port, width); },
      [this](std::uint16_t port, unsigned width, std::uint32_t value) {
        this->platform().portWrite(port, width, value);
      });
  cpu_.setCodeNames([this](std::uint64_t address) {
    return moduleAt(address) ? describeCode(address) : std::string();
  });
  cpu_.setStack(map::kStackBase, map::kStackSize);
  fill(map::kStackBase, map::kStackSize);
  sentinel().grant(map::kStackBase, map::kStackSize, Sentinel::readWrite, "the stack");
  sentinel().grant(map::kSmmStackBase, map::kSmmStackSize, Sentinel::readWrite, "the SMM stack",
                   true);
  enforceSentinel(true);
  for (EmuObserver* observer : observers())
    observer->machineCreated(*this);
}

void EmuMachine::fill(std::uint64_t base, std::uint64_t size) {
  const std::uint8_t byte = platform().freshMemoryFill();
  cpu_.fill(base, std::span(&byte, 1), size);
}

void EmuMachine::watchSmmFetch(std::uint64_t address) {
  // The fetches cleared ahead since the last one watched lay in SMRAM (in SMM only SMRAM is
  // cleared ahead, below): the last of them is the code that ran inside last.
  if (const auto cleared = cpu_.takeLastClearedFetch())
    smmLastInside_ = *cleared;
  if (inSmram(address)) {
    smmLastInside_ = address;
    smmOutside_ = false;
    return;
  }
  // Code outside: the way back into SMRAM is watched again, so that the next excursion counts.
  cpu_.allowFetchesWithin(0, 0);
  if (!smmOutside_) {
    smmOutside_ = true; // reported once per excursion, not per instruction
    platform().smmCallOut(address, "code at " + describeCode(address), smmLastInside_);
  }
}

void EmuMachine::enforceSentinel(bool on) {
  if (!on) {
    cpu_.setAccessCheck({});
    return;
  }
  cpu_.setAccessCheck([this](std::uint64_t address, unsigned width, emu::AccessKind kind) {
    // Unicorn gives an instruction it cannot decode this size: the fetch is of its first byte,
    // and the CPU then stops on the invalid instruction, a fault of the image's own.
    constexpr unsigned kUndecodable = 0xF1F1'F1F1;
    if (kind == emu::AccessKind::fetch && width == kUndecodable)
      width = 1;
    if (kind == emu::AccessKind::fetch && platform().inSmm())
      watchSmmFetch(address);
    else if (platform().inSmm())
      watchSmmAccess(address, width, kind == emu::AccessKind::write);
    std::string refusal = sentinel().check(address, width, static_cast<Sentinel::Access>(kind),
                                           [this] { return platform().inSmm(); });
    // Also a platform violation, so that the boot's report and the tests' checks list it.
    if (!refusal.empty())
      platform().violation(refusal);
    // A fetch is judged by its grant alone, which only the host changes: the rest of the grant
    // is cleared with it until the host next runs. In SMM only a grant inside SMRAM is, where a
    // fetch tells watchSmmFetch nothing but where the code is (the last one cleared, it learns).
    else if (kind == emu::AccessKind::fetch)
      if (const Sentinel::Grant* grant = sentinel().find(address))
        if (!platform().inSmm() || inSmram(*grant))
          cpu_.allowFetchesWithin(grant->base, grant->end());
    return refusal;
  });
}

EmuMachine::~EmuMachine() {
  for (EmuObserver* observer : observers())
    observer->machineDestroyed(*this);
}

// The pages of every BAR window that nothing decodes first (memory, flash, the configuration
// space, the service stubs: the address decoder serves those before any device), in runs; the
// platform itself picks the device at each address, so runs of two windows may join.
void EmuMachine::followWindows() {
  std::vector<std::uint64_t> pages;
  for (const auto& window : platform().mmioWindows()) {
    if (window.base == map::kMmconfigBase)
      continue;
    const std::uint64_t first = window.base & ~(map::kPage - 1);
    for (std::uint64_t page = first; page < window.base + window.size && page >= first; page += map::kPage)
      if (!map::fixedRegionAt(page, map::kPage))
        pages.push_back(page);
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (std::uint64_t page : pages)
    if (!runs.empty() && runs.back().first + runs.back().second == page)
      runs.back().second += map::kPage;
    else
      runs.push_back({page, map::kPage});
  if (runs == deviceRuns_)
    return;
  for (const auto& [base, size] : deviceRuns_)
    cpu_.unmapMmio(base, size);
  for (const auto& [base, size] : runs)
    mapDeviceWindow(base, size, fmt::format("device window at 0x{:X}", base));
  deviceRuns_ = std::move(runs);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> EmuMachine::takeSmmWritesOutside() {
  return std::exchange(smmWritesOutside_, {});
}

// What SMM code does to memory, beyond what the sentinel allows: SMRAM reached through a
// pointer or device window from outside SMM, and the writes it makes outside SMRAM (where a
// leak of SMRAM bytes would land).
void EmuMachine::watchSmmAccess(std::uint64_t address, unsigned width, bool write) {
  Platform& p = platform();
  if (p.guard().isSmram(address, width)) {
    if (!p.smmUseChecksArmed() || !p.smmUseWouldFire(address, width))
      return;
    // Code that reads its own image (its globals, through whatever register) reads nothing a
    // caller pointed it at, even where a caller's pointer covers that image too; a write there
    // through the caller's pointer is still a deputy's.
    if (!write)
      if (const LoadedModule* running = moduleAt(cpu_.currentPc()))
        if (running->contains(address) && running->contains(address + width - 1))
          return;
    // Code that names its own globals (relative to the instruction pointer) or its stack frame
    // uses no pointer from anywhere: only an access through a register can be a deputy's.
    std::uint8_t code[16];
    const std::uint64_t pc = cpu_.currentPc();
    try {
      cpu_.read(pc, code, sizeof code);
    } catch (const emu::EmuError&) {
      cpu_.read(pc, code, 1); // the instruction ends a mapped range: decode what there is
    }
    if (pe::reachesOnlyOwnMemory(code, sizeof code, pc))
      return;
    if (!p.checkSmmUse(address, width, write, ""))
      return;
    p.checkSmmWindowUse(address, width, write);
    return;
  }
  if (!write)
    return;
  if (!smmWritesOutside_.empty() && smmWritesOutside_.back().first + smmWritesOutside_.back().second == address)
    smmWritesOutside_.back().second += width;
  else
    smmWritesOutside_.push_back({address, width});
}

GuestMemory& EmuMachine::memory() { return *memory_; }

void EmuMachine::mapDeviceWindow(std::uint64_t base, std::uint64_t size, std::string name) {
  cpu_.mapMmio(
      base, size, std::move(name),
      [this](std::uint64_t address, unsigned width) { return platform().mmioRead(address, width); },
      [this](std::uint64_t address, unsigned width, std::uint64_t value) {
        platform().mmioWrite(address, width, value);
      });
}

std::uint64_t EmuMachine::stub(const Service& service) {
  auto [it, added] = stubs_.try_emplace(&service);
  if (!added)
    return it->second.address;
  // The trap knows its service: a call of it goes straight to the platform.
  it->second.stub = {&platform(), this, &service, pointerSize()};
  it->second.address = cpu_.addTrap(service.name, service.args, service.result,
                                    {&Platform::invoke, &it->second.stub});
  return it->second.address;
}

std::uint64_t EmuMachine::run(std::uint64_t function, std::span<const std::uint64_t> args,
                              std::span<const ArgKind> kinds, ArgKind result, bool smmStack) {
  struct Restore {
    Platform& platform;
    Platform::ViolationHook previous;
    ~Restore() { platform.exchangeViolationHook(std::move(previous)); }
  } restore{platform(), platform().exchangeViolationHook(
                            [this](const std::string& message) { cpu_.fail(message); })};
  std::optional<std::uint64_t> stackTop;
  if (smmStack) {
    // Each entry into SMM starts on its own stack in SMRAM, as fresh as any handed-out memory:
    // laid again where the last entries wrote it (the emulator sees every write while the
    // sentinel is on), whole otherwise.
    const std::uint8_t byte = platform().freshMemoryFill();
    cpu_.refresh(map::kSmmStackBase, std::span(&byte, 1), map::kSmmStackSize);
    stackTop = map::kSmmStackBase + map::kSmmStackSize;
    smmLastInside_ = function;
    smmOutside_ = false;
    cpu_.takeLastClearedFetch(); // cleared outside SMM
  }
  return cpu_.call(function, args, kinds, result, stackTop, callerName(function, platform().inSmm()));
}

std::string_view EmuMachine::callerName(std::uint64_t function, bool smm) const {
  // Named for the debugger, as a firmware engineer knows the code that calls a module: the
  // dispatcher of its phase calls its entry point; anything else the platform calls (a consumer
  // of its interface, a notification at a phase boundary, an SMI) comes from that phase's core.
  const bool entry = std::any_of(modules().begin(), modules().end(),
                                 [&](const LoadedModule& module) { return module.entry == function; });
  if (cpu_.arch() == emu::Arch::ia32)
    return entry ? "PeiDispatcher" : "PeiPlatform";
  if (smm)
    return entry ? "SmmDispatcher" : "SmmPlatform";
  return entry ? "DxeDispatcher" : "DxePlatform";
}

void EmuMachine::release(const LoadedModule& module, const std::string& why) {
  // Poisoned with INT3: should anything still run there, the CPU stops at the first byte.
  const std::vector<std::uint8_t> poison(module.size, 0xCC);
  cpu_.write(module.base, poison.data(), poison.size());
  sentinel().revokeRange(module.base, module.size,
                         fmt::format("the unload of {} ({}), {}", module.file, module.name, why));
}

const LoadedModule& EmuMachine::placeInFlash(std::uint64_t address,
                                             const std::vector<std::uint8_t>& bytes,
                                             std::string what, std::string name,
                                             std::uint64_t entry,
                                             const std::vector<pe::CodeInFile>& code) {
  if (address < map::kFlashBase || address + bytes.size() > map::kFlashBase + map::kFlashSize)
    throw pe::PeError(fmt::format("{}: 0x{:X} bytes at 0x{:X} do not fit in the flash window", what,
                                  bytes.size(), address));
  cpu_.write(address, bytes.data(), bytes.size());
  platform().programFlash(address, bytes);
  // By section, as the image's headers say: its code may run, everything else (the file's and
  // the image's headers, data, the file's other sections) may only be read. Flash refuses every
  // write, and the grants give none.
  std::vector<pe::CodeInFile> runs = code;
  std::ranges::sort(runs, {}, &pe::CodeInFile::offset);
  std::uint64_t at = 0;
  for (const auto& run : runs) {
    if (run.offset < at || run.offset + run.size > bytes.size())
      throw pe::PeError(fmt::format("{}: code {} at 0x{:X} (0x{:X} bytes) overlaps other code or "
                                    "lies outside its 0x{:X} bytes",
                                    what, run.section, run.offset, run.size, bytes.size()));
    sentinel().grant(address + at, run.offset - at, Sentinel::read, what);
    sentinel().grant(address + run.offset, run.size, Sentinel::read | Sentinel::execute,
                     fmt::format("{} {}", what, run.section));
    at = run.offset + run.size;
  }
  sentinel().grant(address + at, bytes.size() - at, Sentinel::read, what);
  return addModule({address, bytes.size(), entry, nullptr, std::move(name), std::move(what), false, 0, {}});
}

namespace {
pe::PeImage imageFor(const ModuleSource& source, abi::Arch arch) {
  pe::PeImage image = pe::PeImage::load(source.image);
  const auto wanted = arch == abi::Arch::x64 ? pe::Machine::amd64 : pe::Machine::i386;
  if (image.machine() != wanted)
    throw pe::PeError(source.image.string() + ": the machine runs " +
                      (arch == abi::Arch::x64 ? "x64" : "IA-32") + " code, the image is not");
  return image;
}
} // namespace

std::uint64_t EmuMachine::imageSize(const ModuleSource& source) const {
  return source.flash ? source.flash->bytes.size() : imageFor(source, cpu_.arch()).sizeOfImage();
}

const LoadedModule& EmuMachine::load(const ModuleSource& source, const Placement& placement,
                                     std::string name) {
  if (source.flash)
    return placeInFlash(source.flash->address, source.flash->bytes,
                        "the " + name + " module's flash content", std::move(name),
                        source.flash->entry, source.flash->code);
  const pe::PeImage image = imageFor(source, cpu_.arch());
  const std::uint64_t base = placement.base ? placement.base : image.imageBase();
  return load(image, base, placement.region, std::move(name));
}

const LoadedModule& EmuMachine::load(const pe::PeImage& image, std::uint64_t base,
                                     Placement::Region region, std::string name) {
  const std::vector<std::uint8_t> bytes = image.mapAt(base);
  if (region == Placement::Region::flash) {
    if (!image.fileIsMemoryImage())
      throw pe::PeError(image.origin() +
                        ": cannot run in place from flash: its file layout is not its memory layout");
    if (base < map::kFlashBase || base + bytes.size() > map::kFlashBase + map::kFlashSize)
      throw pe::PeError(fmt::format("{}: 0x{:X} bytes at 0x{:X} do not fit in the flash window",
                                    image.origin(), bytes.size(), base));
  }
  cpu_.write(base, bytes.data(), bytes.size());
  if (region == Placement::Region::flash)
    platform().programFlash(base, bytes);
  // The code may use its own sections, as their flags say, and nothing else of the image (the
  // headers and the relocations are the loader's). An image in SMRAM is reachable from SMRAM only.
  const bool inSmram = base >= map::kSmramBase && base < map::kSmramBase + map::kSmramSize;
  const std::string file = image.origin().substr(image.origin().find_last_of('/') + 1);
  sentinel().revokeRange(base, bytes.size(), "a new image loaded there");
  for (const auto& section : image.sections()) {
    constexpr std::uint32_t kDiscardable = 0x0200'0000;
    if (section.characteristics & kDiscardable)
      continue;
    std::uint8_t access = 0;
    access |= section.readable() ? Sentinel::read : 0;
    access |= section.writable() ? Sentinel::write : 0;
    access |= section.executable() ? Sentinel::execute : 0;
    sentinel().grant(base + section.virtualAddress, section.virtualSize, access,
                     fmt::format("{} {} at 0x{:X}", file, section.name, base), inSmram);
  }
  LoadedModule placed{base, bytes.size(), base + image.entryRva(), nullptr, std::move(name), file, inSmram, 0, {}};
  for (const auto& section : image.sections())
    placed.sections.push_back({section.name, base + section.virtualAddress, section.virtualSize});
  const LoadedModule& module = addModule(std::move(placed));
  for (EmuObserver* observer : observers())
    observer->imagePlaced(*this, module, image);
  return module;
}

} // namespace sim
