// Where things lie in the simulated board's physical address space. Both runners use the same
// addresses, so a scenario sees the same values on the host and under emulation.
#pragma once

#include <cstdint>

namespace sim::map {

inline constexpr std::uint64_t kPage = 0x1000;

// Pool memory of the PEI phase (the PEI Foundation's heap before DRAM is initialised).
inline constexpr std::uint64_t kPeiRamBase = 0x0010'0000;
inline constexpr std::uint64_t kPeiRamSize = 0x0010'0000;

// Stack of the module calls (one per machine): 128 KiB below 0x300000, the size a DXE core
// commonly gives the phase. Each machine fills it afresh; a larger one only cost page faults.
inline constexpr std::uint64_t kStackSize = 0x0002'0000;
inline constexpr std::uint64_t kStackBase = 0x0030'0000 - kStackSize;

// Boot-services memory: loaded DXE images, pool, boot-services pages.
inline constexpr std::uint64_t kDramBase = 0x1000'0000;
inline constexpr std::uint64_t kDramSize = 0x0400'0000;

// ACPI NVS memory below 4 GiB, handed out top-down like a real allocator does.
inline constexpr std::uint64_t kAcpiNvsBase = 0x7E00'0000;
inline constexpr std::uint64_t kAcpiNvsSize = 0x0100'0000;

// SMRAM (TSEG): the SMRAM image instance, SMM pool, the lock box's copies.
inline constexpr std::uint64_t kSmramBase = 0x7F00'0000;
inline constexpr std::uint64_t kSmramSize = 0x0080'0000;

// SMRAM is split between the images that run in it, the stack that SMM code runs on, and the
// SMM core's pool (with the lock box).
inline constexpr std::uint64_t kSmramImageBase = kSmramBase;
inline constexpr std::uint64_t kSmramImageSize = 0x000C'0000;
inline constexpr std::uint64_t kSmmStackBase = kSmramImageBase + kSmramImageSize;
inline constexpr std::uint64_t kSmmStackSize = 0x0004'0000;
inline constexpr std::uint64_t kSmramPoolBase = kSmmStackBase + kSmmStackSize;
inline constexpr std::uint64_t kSmramPoolSize = kSmramSize - (kSmramPoolBase - kSmramBase);

// Boot-services memory is split between the platform's own data (service tables, interfaces,
// event and handle records) at the bottom and the pages it hands out above.
inline constexpr std::uint64_t kFirmwareDataBase = kDramBase;
inline constexpr std::uint64_t kFirmwareDataSize = 0x0010'0000;
inline constexpr std::uint64_t kCallerDataBase = kDramBase + kFirmwareDataSize;
inline constexpr std::uint64_t kCallerDataSize = 0x0010'0000;
inline constexpr std::uint64_t kDramPagesBase = kCallerDataBase + kCallerDataSize;
inline constexpr std::uint64_t kDramPagesSize = kDramSize - kFirmwareDataSize - kCallerDataSize;

// PCI Express enhanced configuration space.
inline constexpr std::uint64_t kMmconfigBase = 0x8000'0000;
inline constexpr std::uint64_t kMmconfigSize = 0x1000'0000;

// The flash window just below 4 GiB, read-only while modules run in place from it.
inline constexpr std::uint64_t kFlashBase = 0xFF00'0000;
inline constexpr std::uint64_t kFlashSize = 0x0100'0000;

// The emulator's trap regions for service stubs (see machine/emu/x86_emulator.h): nothing of the
// board may be decoded there.
inline constexpr std::uint64_t kTrapRegionIa32 = 0xFEF0'0000;
inline constexpr std::uint64_t kTrapRegionX64 = 0x0000'000F'F000'0000;
inline constexpr std::uint64_t kTrapRegionSize = 0x1'0000;

// What the address decoder answers before any device window: memory, flash, the configuration
// space and the emulator's trap regions. A BAR that a board file places over one of them is bad
// input; a BAR moved over one at run time is shadowed by it (the memory controller decodes it
// first), except SMRAM, which only SMM code sees in place of the device.
struct FixedRegion {
  std::uint64_t base, size;
  const char* name;
  bool ram;
};
inline constexpr FixedRegion kFixedRegions[] = {
    {kPeiRamBase, kPeiRamSize, "PEI memory", true},
    {kStackBase, kStackSize, "the stack", true},
    {kDramBase, kDramSize, "boot-services memory", true},
    {kAcpiNvsBase, kAcpiNvsSize, "ACPI NVS memory", true},
    {kSmramBase, kSmramSize, "SMRAM", true},
    {kMmconfigBase, kMmconfigSize, "the PCI Express configuration space", false},
    {kTrapRegionIa32, kTrapRegionSize, "the IA-32 service stubs", false},
    {kFlashBase, kFlashSize, "flash", false},
    {kTrapRegionX64, kTrapRegionSize, "the x64 service stubs", false},
};
inline const FixedRegion* fixedRegionAt(std::uint64_t base, std::uint64_t size) {
  for (const auto& region : kFixedRegions)
    if (base < region.base + region.size && region.base < base + size)
      return &region;
  return nullptr;
}
inline bool inSmram(std::uint64_t address, std::uint64_t size = 1) {
  return address < kSmramBase + kSmramSize && kSmramBase < address + size;
}

} // namespace sim::map
