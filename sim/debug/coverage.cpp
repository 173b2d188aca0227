/*
 * Marks the first byte of each instruction executed inside a placed image. imagePlaced() adds an
 * address range to the CPU's list, pointing to a record that instances of the same origin share;
 * beforeInstruction() finds the range and sets the bit. write() turns the records into text, at
 * process exit when the environment asks for it.
 */
#include "sim/debug/coverage.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include <fmt/format.h>

namespace sim::debug {

// Creates the CPU's empty list; without an entry, the other callbacks ignore that CPU.
void CoverageRecorder::started(EmuMachine& machine) { placed_[&machine.cpu()]; }

void CoverageRecorder::ended(EmuMachine& machine) {
  placed_.erase(&machine.cpu());
  // A later CPU could be allocated at the same address and match the stale cache.
  if (lastCpu_ == &machine.cpu())
    lastCpu_ = nullptr;
}

void CoverageRecorder::imagePlaced(EmuMachine& machine, const LoadedModule& module, const pe::PeImage& image) {
  auto found = placed_.find(&machine.cpu());
  if (found == placed_.end())
    return;
  // Map nodes do not move, so the pointers kept in Placed stay valid as images are added.
  Image& record = images_[image.origin()];
  if (record.size < module.size) {
    record.size = module.size;
    record.bits.resize((module.size + 7) / 8);
    if (countHits_)
      record.hits.resize(module.size);
  }
  // Newest first: an image loaded where an unloaded one lay takes its place.
  found->second.insert(found->second.begin(), Placed{module.base, module.size, &record});
  // The new image may cover the cached range, so the next instruction must search again.
  lastCpu_ = nullptr;
}

void CoverageRecorder::beforeInstruction(emu::X86Emulator& cpu, std::uint64_t address, std::uint32_t) {
  // Unsigned subtraction: an address below base wraps to a huge number and fails the size test
  // too.
  if (lastCpu_ != &cpu || address - lastHit_.base >= lastHit_.size) {
    const auto found = placed_.find(&cpu);
    if (found == placed_.end())
      return;
    const Placed* hit = nullptr;
    for (const Placed& placed : found->second)
      if (address - placed.base < placed.size) {
        hit = &placed;
        break;
      }
    if (hit == nullptr)
      return; // not image code (a stub, say)
    lastCpu_ = &cpu;
    lastHit_ = *hit;
  }
  const std::uint64_t offset = address - lastHit_.base;
  // Offset 19 sets bit 3 of byte 2.
  lastHit_.image->bits[offset / 8] |= static_cast<std::uint8_t>(1u << (offset % 8));
  if (countHits_) {
    std::uint8_t& hits = lastHit_.image->hits[offset];
    // Adds 0 once the count is 255, so it never wraps to 0.
    hits += hits != 0xFF;
  }
}

void CoverageRecorder::write(const std::filesystem::path& file) const {
  std::ofstream out(file);
  for (const auto& [path, image] : images_) {
    out << "image " << path << "\n" << "size " << image.size << "\n" << "bits ";
    for (std::uint8_t byte : image.bits)
      out << fmt::format("{:02x}", byte);
    out << "\n";
  }
  if (!out)
    throw std::runtime_error("cannot write the coverage record " + file.string());
}

void recordCoverageFromEnvironment(const char* program) {
  const char* folder = std::getenv("BOARDSIM_COVERAGE");
  if (folder == nullptr || *folder == '\0')
    return;
  struct AtExit {
    std::filesystem::path file;
    CoverageRecorder recorder;
    ~AtExit() {
      // An exception leaving a destructor would terminate the process.
      try {
        recorder.write(file);
      } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n", e.what());
      }
    }
  };
  // Being static, it is destroyed at normal process exit, which writes the file; a second call
  // finds it set and returns.
  static std::unique_ptr<AtExit> record;
  if (record)
    return;
  std::filesystem::create_directories(folder);
  const std::string name = std::filesystem::path(program).filename().string();
  record = std::make_unique<AtExit>();
  record->file = std::filesystem::path(folder) / fmt::format("{}-{}.cov", name, ::getpid());
}

} // namespace sim::debug
