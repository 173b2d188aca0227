// The two ways to run the modules, and where their builds are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>
#include <string>

namespace sim {

enum class Runner { host, emulator };
std::string toString(Runner runner);

struct ModuleFiles {
  std::filesystem::path peiImage;       // BoardHookPei.efi
  std::filesystem::path peiHostLibrary; // the PEI module built for the host
  std::filesystem::path dxeImage;       // BoardHookDxe.efi
  std::filesystem::path dxeHostLibrary; // the DXE driver built for the host
  std::uint64_t peiBase = 0;            // where in flash to place the PEI image; 0: its linked base

  // Instead of a bare image: bytes laid into flash as they are (an FFS file holding the PEI
  // module, say), with the entry point of the image inside them.
  struct FlashContent {
    std::uint64_t address = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t entry = 0;
  };
  std::optional<FlashContent> peiFlash;
};

} // namespace sim
