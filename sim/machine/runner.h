// The two ways to run the modules, where their builds are, and the machine each runner makes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "sim/machine/abi.h"
#include "sim/pe/pe_image.h"

namespace sim {

enum class Runner { host, emulator };
std::string toString(Runner runner);

struct ModuleFiles {
  std::filesystem::path peiImage;       // BoardHookPei.efi
  std::filesystem::path peiHostLibrary; // the PEI module built for the host
  std::filesystem::path dxeImage;       // BoardHookDxe.efi
  std::filesystem::path dxeHostLibrary; // the DXE driver built for the host
  std::uint64_t peiBase = 0;            // where in flash to place the PEI image; 0: its linked base
  // The entry points by name, which only the host builds need (an image names its own).
  std::string peiHostEntry = "BoardHookPeiEntryPoint";
  std::string dxeHostEntry = "BoardHookDxeEntryPoint";

  // Instead of a bare image: bytes laid into flash as they are (an FFS file holding the PEI
  // module, say), with the entry point of the image inside them.
  struct FlashContent {
    std::uint64_t address = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t entry = 0;
    // The stretches of `bytes` that hold code (the image's executable sections); the rest (the
    // file's and the image's headers, data, other sections) may be read but not run.
    std::vector<pe::CodeInFile> code;
  };
  std::optional<FlashContent> peiFlash;
};

class Machine;
class Platform;
// A machine of `runner` for code of `arch` (the host runner runs only x64 code, as the host
// builds of the modules are).
std::unique_ptr<Machine> makeMachine(Runner runner, Platform& platform, std::string name,
                                     abi::Arch arch);

} // namespace sim
