// The two ways to run the modules, and where their builds are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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
};

} // namespace sim
