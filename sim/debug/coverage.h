// Which instructions of the real images ran: one bit per byte of each image, set at the first
// byte of every instruction executed there, across every emulated machine of the process (one
// boot, a test suite, a randomised campaign), kept per image file (its instances merged).
//
// The record is a text file, one image a block: its path, its size in memory and a hex bitmap
// (bit n of byte k: offset 8k+n from the image base), which tools/coverage maps to source lines
// through the image's debug copy. Records of several processes are merged by OR-ing the bitmaps
// of the same path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sim/machine/emu/emu_machine.h"

namespace sim::debug {

class CoverageRecorder final : public EmuInstructionObserver {
public:
  // With `countHits`, also how often each instruction ran (saturating at 255), for a fuzzer that
  // tells a loop run twice from one run a hundred times.
  explicit CoverageRecorder(bool countHits = false) : countHits_(countHits) {}

  // Executed offsets per image path, one bit per byte; with countHits, a count per byte.
  struct Image {
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bits;
    std::vector<std::uint8_t> hits;
    bool executed(std::uint64_t offset) const {
      return offset < size && (bits[offset / 8] >> (offset % 8) & 1) != 0;
    }
  };
  const std::map<std::string, Image>& images() const { return images_; }
  void write(const std::filesystem::path& file) const;

  void imagePlaced(EmuMachine& machine, const LoadedModule& module, const pe::PeImage& image) override;
  void beforeInstruction(emu::X86Emulator& cpu, std::uint64_t address, std::uint32_t size) override;

private:
  void started(EmuMachine& machine) override;
  void ended(EmuMachine& machine) override;

  struct Placed {
    std::uint64_t base, size;
    Image* image;
  };
  bool countHits_ = false;
  std::map<std::string, Image> images_;
  std::map<const emu::X86Emulator*, std::vector<Placed>> placed_;
  // The last image hit, which almost every instruction hits again.
  const emu::X86Emulator* lastCpu_ = nullptr;
  Placed lastHit_{0, 0, nullptr};
};

// With BOARDSIM_COVERAGE=<folder> in the environment, records coverage for the rest of the
// process and writes it into the folder when the process ends (<program>-<pid>.cov). Without
// it, does nothing and costs nothing.
void recordCoverageFromEnvironment(const char* program);

} // namespace sim::debug
