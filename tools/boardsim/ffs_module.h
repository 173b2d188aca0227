// Running the PEI module from its FFS file, as a firmware volume would hold it in flash.
#pragma once

#include <filesystem>

#include "sim/machine/runner.h"

namespace boardsim {

// Reads an FFS file that holds the PEI module (as a PE32 or a TE image, rebased for the flash
// address of the file) and works out where the file lies and where the entry point is.
sim::ModuleFiles::FlashContent peiFromFfs(const std::filesystem::path& ffs);

} // namespace boardsim
