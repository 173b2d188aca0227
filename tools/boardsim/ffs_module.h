// The module files a boot runs, from what the command line names: a PE image, and for the PEI
// module also its TE image or its FFS file (both run in place, as a firmware volume holds them in
// flash), for the DXE driver also its FFS file; or a whole firmware volume that holds both.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/runner.h"

namespace boardsim {

// `files` as the boot takes them: a PEI module given as an FFS file or a TE image becomes flash
// content; a DXE driver given as an FFS file (its PE32 section, also one inside an LZMA section)
// is written out as the PE image the platform loads, as a DXE core copies it out of the volume,
// into a folder of its own that goes with this object. Refuses a file that is none of these, or
// holds an image of the wrong machine for its slot, naming the file.
class BootInputs {
public:
  explicit BootInputs(sim::ModuleFiles files);
  // Both modules out of a firmware volume, as they would be flashed: its one PEIM file runs in
  // place where it lies in the volume (which must be where its image was rebased for), its one
  // DRIVER file is loaded as the DXE core loads it. Anything else is refused, naming the volume.
  static BootInputs fromVolume(const std::filesystem::path& volume, sim::ModuleFiles files);
  ~BootInputs();
  BootInputs(const BootInputs&) = delete;
  BootInputs& operator=(const BootInputs&) = delete;

  const sim::ModuleFiles& files() const { return files_; }

private:
  BootInputs(sim::ModuleFiles files, const std::vector<std::uint8_t>& dxeImage);
  // Writes the DXE driver's image where the platform loads it from.
  void keepDxe(const std::vector<std::uint8_t>& image, const std::string& stem);

  sim::ModuleFiles files_;
  std::filesystem::path scratch_; // where the DXE driver taken from an FFS file lies, if one was
};

} // namespace boardsim
