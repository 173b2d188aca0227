#include "report.h"

#include <fmt/format.h>

#include "sim/emu/emu_machine.h"
#include "sim/pe/footprint.h"
#include "sim/pei_phase.h"
#include "sim/platform.h"

namespace boardsim {

namespace {

std::filesystem::path mapOf(std::filesystem::path image) { return image.replace_extension(".map"); }

// The smallest PE headers a loader accepts for an image with a code and a relocation section:
// DOS header (64), signature (4), file header (20), optional header (96 for PE32, 112 for
// PE32+) with the six data directories up to the base relocation one (48), two section headers
// (80).
std::uint64_t minimalHeaders(bool pe32plus) { return 64 + 4 + 20 + (pe32plus ? 112 : 96) + 48 + 80; }

// The relocation table's least size: one 8-byte block header per 4 KiB page touched and two
// bytes per fix-up, padded to four bytes.
std::uint64_t minimalRelocations(const sim::pe::PeImage& image) {
  std::vector<std::uint32_t> pages;
  for (const auto& r : image.relocations())
    if (pages.empty() || pages.back() != (r.rva & ~0xFFFu))
      pages.push_back(r.rva & ~0xFFFu);
  return (pages.size() * 8 + image.relocations().size() * 2 + 3) & ~3ull;
}

std::vector<Figure> imageFigures(const std::filesystem::path& path, std::uint64_t requiredData) {
  const auto image = sim::pe::PeImage::load(path);
  const auto f = sim::pe::measure(image, mapOf(path));
  const std::uint64_t headerBound = minimalHeaders(image.isPe32Plus());
  const std::uint64_t relocBound = minimalRelocations(image);
  return {
      {"file size", double(f.fileSize), double(headerBound + requiredData + relocBound + f.code), "bytes"},
      {"headers", double(f.headers), double(headerBound), "bytes"},
      {"code", double(f.code), {}, "bytes"},
      {"read-only data", double(f.readOnly), double(requiredData), "bytes"},
      {"writable data", double(f.writable), {}, "bytes"},
      {"relocations", double(f.relocations), double(relocBound), "bytes"},
      {"alignment padding", double(f.padding), 0.0, "bytes"},
      {"relocation count", double(f.relocationCount), {}, ""},
      {"instructions in the image", double(f.instructions), {}, ""},
      {"LZMA compressed", double(f.lzmaSize), {}, "bytes"},
  };
}

// Instructions that the PEI services need at the least, from the accesses and stores they are
// specified to make (IA-32, cdecl):
//  - PeiHookReturnFalse: clear AL, return.
//  - PeiHookGetBoardBytes: load two argument pointers, store the four bytes as one dword and
//    the fifth byte, clear EAX, return.
//  - PeiHookReadBoardGpio: three port numbers into DX, three IN, two OR, two OUT, extract bit
//    15 into AL (two), return.
//  - PeiHookGetBoardTable: load two argument pointers, two stores, set EAX to 1, return.
//  - BoardHookPeiEntryPoint: reach the services table (two loads), AllocatePool (three argument
//    pushes, one of them computed, call, stack release), test and branch on the status, three
//    descriptor stores and the pointer reload, InstallPpi (two pushes, call, release), turn a
//    warning into success (two), return.
std::vector<Figure> peiInstructionFigures(const sim::ModuleFiles& files) {
  sim::Platform platform;
  sim::PeiPhase pei(platform, sim::Runner::emulator, files);
  auto& cpu = static_cast<sim::EmuMachine&>(pei.machine()).cpu();
  auto count = [&](auto&& run) {
    const std::uint64_t before = cpu.instructionCount();
    run();
    return double(cpu.instructionCount() - before);
  };
  std::vector<Figure> figures;
  figures.push_back({"BoardHookPeiEntryPoint", count([&] { pei.runEntry(); }), 22, "instructions"});
  figures.push_back({"PeiHookReturnFalse", count([&] { pei.returnFalse(); }), 2, "instructions"});
  const std::uint64_t bytes = pei.callerBuffer(4), extra = pei.callerBuffer(1);
  figures.push_back({"PeiHookGetBoardBytes", count([&] { pei.getBoardBytes(bytes, extra); }), 6, "instructions"});
  figures.push_back({"PeiHookReadBoardGpio", count([&] { pei.readBoardGpio(); }), 13, "instructions"});
  const std::uint64_t size = pei.callerBuffer(4), table = pei.callerBuffer(4);
  figures.push_back({"PeiHookGetBoardTable", count([&] { pei.getBoardTable(size, table); }), 6, "instructions"});
  return figures;
}

} // namespace

Report footprintReport(const sim::ModuleFiles& files) {
  Report report;
  // What the PEI interface hands out by address: the PPI table (nine 32-bit members), its GUID
  // and the board table.
  report.groups.push_back({"BoardHookPei.efi", imageFigures(files.peiImage, 36 + 16 + 452)});
  report.groups.push_back({"BoardHookPei.efi under the emulator", peiInstructionFigures(files)});
  return report;
}

nlohmann::json Report::toJson() const {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [group, figures] : groups) {
    auto& entries = out[group];
    for (const auto& f : figures) {
      nlohmann::json entry = {{"value", f.value}, {"unit", f.unit}};
      if (f.bound) {
        entry["bound"] = *f.bound;
        entry["ratio"] = *f.bound > 0 ? f.value / *f.bound : 0.0;
      }
      entries[f.name] = entry;
    }
  }
  return out;
}

std::string Report::toTable() const {
  std::string out;
  for (const auto& [group, figures] : groups) {
    out += fmt::format("\n{}\n", group);
    out += fmt::format("  {:<32} {:>10} {:>10} {:>7}\n", "figure", "value", "bound", "ratio");
    for (const auto& f : figures) {
      const std::string bound = f.bound ? fmt::format("{:.0f}", *f.bound) : "-";
      const std::string ratio = f.bound && *f.bound > 0 ? fmt::format("{:.2f}", f.value / *f.bound) : "-";
      out += fmt::format("  {:<32} {:>10.0f} {:>10} {:>7} {}\n", f.name, f.value, bound, ratio, f.unit);
    }
  }
  return out;
}

} // namespace boardsim
