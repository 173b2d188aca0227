// The emulated machines of one boot share the board they run on.
#include "sim/machine/emu/emu_machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/platform/platform.h"

namespace {

// The PEI module runs in place from flash on the IA-32 machine; the x64 machine of the DXE phase,
// made later, reads the same bytes there (as a debugger does in every phase), and a machine made
// before the module was placed does not make it vanish for the later ones.
TEST(EmuMachine, FlashIsTheBoardsInEveryMachine) {
  sim::Platform platform;
  const std::vector<std::uint8_t> module = {'M', 'Z', 0x90, 0x00, 0xC3, 0x5A};
  constexpr std::uint64_t kAt = 0xFFFC'0000;
  sim::EmuMachine pei(platform, "pei", sim::emu::Arch::ia32);
  pei.placeInFlash(kAt, module, "the PEI module", "pei", kAt, {{4, 1, ".text"}});
  sim::EmuMachine dxe(platform, "dxe", sim::emu::Arch::x64);
  for (sim::EmuMachine* machine : {&pei, &dxe}) {
    SCOPED_TRACE(machine->name());
    std::vector<std::uint8_t> read(module.size());
    machine->memory().read(kAt, read.data(), read.size());
    EXPECT_EQ(read, module);
  }
}

} // namespace
