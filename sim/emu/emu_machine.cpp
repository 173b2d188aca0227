/*
 * Connects an emulated CPU to the platform model. The constructor lays out the guest's memory and
 * routes device and port accesses to the platform; load copies an image in, and call runs its
 * code. When that code calls a service, the trap made by stub collects the arguments, lets the
 * platform handle them and hands back the result. The callbacks hold a pointer to this machine, so
 * it must stay in place as long as the CPU can run.
 */
#include "sim/emu/emu_machine.h"

#include <fmt/format.h>

#include "sim/memory_map.h"
#include "sim/platform.h"
#include "sim/status.h"

namespace sim {

// Lets the platform model reach guest memory through the CPU's own mappings. It keeps only a
// reference, so the CPU must outlive it.
class EmuMachine::Memory : public GuestMemory {
public:
  explicit Memory(emu::X86Emulator& cpu) : cpu_(cpu) {}
  void read(std::uint64_t address, void* out, std::size_t size) const override {
    cpu_.read(address, out, size);
  }
  void write(std::uint64_t address, const void* data, std::size_t size) override {
    cpu_.write(address, data, size);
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
  cpu_.mapRam(map::kSmramBase, map::kSmramSize, "SMRAM");
  // Guest code sees flash as read-only; load fills it from the host side through cpu_.write.
  cpu_.mapReadOnly(map::kFlashBase, map::kFlashSize, "flash");
  // The configuration space is always decoded (an access with no device behind it reads all
  // ones and is reported); other windows are those the board's devices decode.
  mapDeviceWindow(map::kMmconfigBase, map::kMmconfigSize, "PCI Express configuration space");
  // The device windows are read once, here, so the board's devices must be known to the platform
  // before the machine is built. The configuration space is skipped because it was mapped just
  // above.
  for (const auto& window : platform.mmioWindows())
    if (window.base != map::kMmconfigBase)
      mapDeviceWindow(window.base, window.size, window.name);
  cpu_.setPorts(
      [this](std::uint16_t port, unsigned width) { return this->platform().portRead(port, width); },
      [this](std::uint16_t port, unsigned width, std::uint32_t value) {
        this->platform().portWrite(port, width, value);
      });
  cpu_.setStack(map::kStackBase, map::kStackSize);
}

EmuMachine::~EmuMachine() = default;

GuestMemory& EmuMachine::memory() { return *memory_; }

void EmuMachine::mapDeviceWindow(std::uint64_t base, std::uint64_t size, std::string name) {
  cpu_.mapMmio(
      base, size, std::move(name),
      [this](std::uint64_t address, unsigned width) { return platform().mmioRead(address, width); },
      [this](std::uint64_t address, unsigned width, std::uint64_t value) {
        platform().mmioWrite(address, width, value);
      });
}

// Traps are cached by the Service object's address: asking twice for one object returns the same
// address, while two equal objects get a trap each. The callback keeps a reference to the service.
std::uint64_t EmuMachine::stub(const Service& service) {
  if (auto it = stubs_.find(&service); it != stubs_.end())
    return it->second;
  const std::uint64_t address = cpu_.addTrap(
      service.name, service.args, service.result, [this, &service](const emu::TrapFrame& frame) {
        std::vector<std::uint64_t> args;
        for (std::size_t i = 0; i < service.args.size(); ++i)
          args.push_back(frame.arg(i));
        const std::uint64_t result = platform().invoke(*this, service, std::move(args));
        // A UEFI status carries its error flag in the top bit of the native word, so an error is
        // 0x80000002 on a 32-bit CPU and 0x8000000000000002 on a 64-bit one. Other results pass
        // unchanged.
        return service.returnsStatus ? status::toMachine(result, pointerSize()) : result;
      });
  stubs_[&service] = address;
  return address;
}

std::uint64_t EmuMachine::call(std::uint64_t function, std::span<const std::uint64_t> args,
                               std::span<const ArgKind> kinds, ArgKind result) {
  // While guest code runs, a violation the platform reports goes to cpu_.fail. The exchange
  // happens as restore is built, before the CPU starts, and the destructor puts the earlier hook
  // back even on an exception, so nested calls unwind in order.
  struct Restore {
    Platform& platform;
    Platform::ViolationHook previous;
    ~Restore() { platform.exchangeViolationHook(std::move(previous)); }
  } restore{platform(), platform().exchangeViolationHook(
                            [this](const std::string& message) { cpu_.fail(message); })};
  return cpu_.call(function, args, kinds, result);
}

// Both flash checks come before the write, so a rejected image leaves guest memory untouched.
LoadedModule EmuMachine::load(const pe::PeImage& image, std::uint64_t base, Placement placement) {
  const std::vector<std::uint8_t> bytes = image.mapAt(base);
  if (placement == Placement::flash) {
    if (!image.fileIsMemoryImage())
      throw pe::PeError(image.origin() +
                        ": cannot run in place from flash: its file layout is not its memory layout");
    // The image may end exactly at the end of the window, but not one byte beyond.
    if (base < map::kFlashBase || base + bytes.size() > map::kFlashBase + map::kFlashSize)
      throw pe::PeError(fmt::format("{}: 0x{:X} bytes at 0x{:X} do not fit in the flash window",
                                    image.origin(), bytes.size(), base));
  }
  cpu_.write(base, bytes.data(), bytes.size());
  // The entry is an offset from the base: RVA 0x1000 in an image at 0x80000000 gives 0x80001000.
  return {base, bytes.size(), base + image.entryRva()};
}

} // namespace sim
