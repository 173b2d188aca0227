#include "report.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "sim/scenario/boot.h"
#include "sim/machine/emu/emu_machine.h"
#include "sim/platform/guid.h"
#include "sim/pe/footprint.h"
#include "sim/pe/link_map.h"
#include "sim/scenario/pei_phase.h"
#include "sim/platform/platform.h"
#include "sim/services/smm.h"
#include "sim/pe/te_image.h"
#include "sim/s3/boot_script.h"
#include "tools/progress.h"

namespace boardsim {

namespace {


// The smallest PE headers a loader accepts: DOS header (64), signature (4), file header (20),
// optional header (96 for PE32, 112 for PE32+) with the six data directories up to the base
// relocation one (48), and one 40-byte header per section: code, relocations, and writable data
// where the module keeps state (it cannot share the code's section: no section may be both
// writable and executable).
std::uint64_t minimalHeaders(bool pe32plus, bool writableData) {
  return 64 + 4 + 20 + (pe32plus ? 112 : 96) + 48 + 40 * (writableData ? 3 : 2);
}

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
  const auto f = sim::pe::measure(image, sim::pe::mapBeside(path));
  const bool hasWritable = std::any_of(image.sections().begin(), image.sections().end(),
                                       [](const auto& section) { return section.writable(); });
  std::uint64_t writableInMemory = 0;
  for (const auto& section : image.sections())
    writableInMemory += section.writable() ? section.virtualSize : 0;
  const std::uint64_t headerBound = minimalHeaders(image.isPe32Plus(), hasWritable);
  const std::uint64_t relocBound = minimalRelocations(image);
  return {
      {"file size", double(f.fileSize), double(headerBound + requiredData + relocBound + f.code), "bytes"},
      {"headers", double(f.headers), double(headerBound), "bytes"},
      {"code", double(f.code), {}, "bytes"},
      {"read-only data", double(f.readOnly), double(requiredData), "bytes"},
      {"writable data", double(f.writable), {}, "bytes"},
      {"writable data in memory", double(writableInMemory), {}, "bytes"},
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
//    15 into AL (two: a shift leaves bits 16 and up in AL, so a mask or a test follows),
//    return.
//  - PeiHookGetBoardTable: load two argument pointers, two stores, set EAX to 1, return.
//  - BoardHookPeiEntryPoint: a stack slot for the descriptor pointer, AllocatePool (push the
//    slot's address and the size, load PeiServices and push it, load the table, call, release
//    the arguments: seven), test and branch on the status, pop the descriptor pointer (which
//    frees the slot), three descriptor stores, InstallPpi (push the descriptor, then PeiServices
//    and the table loaded again, since the first call may clobber every register the caller
//    does not save, or kept in a saved register at the cost of its push and pop: six), turn a
//    warning into success (CDQ and AND), return: 23.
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
  figures.push_back({"BoardHookPeiEntryPoint", count([&] { pei.runEntry(); }), 23, "instructions"});
  figures.push_back({"PeiHookReturnFalse", count([&] { pei.returnFalse(); }), 2, "instructions"});
  const std::uint64_t bytes = pei.callerBuffer(4), extra = pei.callerBuffer(1);
  figures.push_back({"PeiHookGetBoardBytes", count([&] { pei.getBoardBytes(bytes, extra); }), 6, "instructions"});
  figures.push_back({"PeiHookReadBoardGpio", count([&] { pei.readBoardGpio(); }), 13, "instructions"});
  const std::uint64_t size = pei.callerBuffer(4), table = pei.callerBuffer(4);
  figures.push_back({"PeiHookGetBoardTable", count([&] { pei.getBoardTable(size, table); }), 6, "instructions"});
  return figures;
}

// The entries of a boot-script table between its header and its terminator.
std::size_t scriptEntries(const std::vector<std::uint8_t>& table) {
  const auto entries = sim::decodeBootScript(table).entries;
  return std::count_if(entries.begin(), entries.end(), [](const auto& entry) {
    return entry.opcode != sim::script::kHeaderOpcode &&
           entry.opcode != sim::script::kTerminatorOpcode;
  });
}

// The DXE driver under the emulator, on the default board. Bounds only where they can be
// stated soundly (x64, Microsoft calling convention):
//  - slots 0 and 2 (FALSE), 1 and 6 (EFI_SUCCESS), 5 (TRUE): set the return register, return.
//  - slot 3: two stores of zero (8 and 2 bytes) from a zeroed register that is also the
//    status, return.
//  - slot 4: one instruction per port and MMIO access that the slot makes, and the return.
// The entry, the policy fill and the recorder's paths call platform services whose
// argument set-up has no simple floor; they are reported as they are.
//
// The runtime entry also reports the SMM call-outs it makes (code in SMRAM reaching code outside
// it after SMM ready-to-lock), counted by what they reach, into `callOuts`.
std::vector<Figure> dxeInstructionFigures(const sim::ModuleFiles& files, std::vector<Figure>& callOuts) {
  std::vector<Figure> figures;
  auto instructions = [](sim::Boot& boot) {
    return static_cast<sim::EmuMachine&>(boot.dxe().machine()).cpu().instructionCount();
  };
  {
    // The ordinary instance's entry alone: a platform without an instance in SMRAM.
    sim::BootPlan plan;
    plan.smramInstance = false;
    sim::Boot boot(plan, sim::Runner::emulator, files);
    boot.startDxe();
    figures.push_back({"BoardHookDxeEntryPoint", double(instructions(boot)), {}, "instructions"});
  }
  sim::Boot boot(sim::BootPlan{}, sim::Runner::emulator, files);
  boot.startDxe();
  figures.push_back({"both entries (ordinary, SMRAM)", double(instructions(boot)), {}, "instructions"});
  auto count = [&](auto&& run) {
    const std::uint64_t before = instructions(boot);
    run();
    return double(instructions(boot) - before);
  };

  auto& dxe = *boot.instance(false);
  auto& bs = boot.dxe().bootServices();
  auto& memory = boot.dxe().machine().memory();
  const std::uint64_t protocol = boot.protocolOf(dxe);
  auto slot = [&](unsigned index, std::initializer_list<std::uint64_t> args, sim::ArgKind result) {
    const std::uint64_t function = memory.load<std::uint64_t>(protocol + 8 * index);
    return boot.dxe().call(dxe, function, args, result);
  };
  auto bySlot = [&](unsigned index, std::optional<double> bound, auto&& run) {
    figures.push_back({fmt::format("slot {}", index), count(run), bound, "instructions"});
  };
  bySlot(0, 2, [&] { slot(0, {0x1111, 0x2222}, sim::ArgKind::u8); });
  bySlot(1, 2, [&] { slot(1, {0x1111}, sim::ArgKind::uintn); });
  bySlot(2, 2, [&] { slot(2, {}, sim::ArgKind::u8); });
  // The records at the sizes the protocol defines, as the boot passes them.
  const std::uint64_t pair = bs.allocateCallerData(sim::consumer::kPairSize, 0xFF);
  bySlot(3, 4, [&] { slot(3, {pair}, sim::ArgKind::uintn); });
  const std::uint64_t primary = bs.allocateCallerData(sim::consumer::kPrimaryRecordSize, 0xEE),
                      list = bs.allocateCallerData(sim::consumer::kMacListSize, 0xEE);
  const std::size_t logBefore = boot.platform().log().size();
  const double macs = count([&] { slot(4, {primary, list}, sim::ArgKind::uintn); });
  std::size_t accesses = 0;
  const auto& log = boot.platform().log().entries();
  for (std::size_t i = logBefore; i < log.size(); ++i)
    accesses += log[i].isHardware() ? 1 : 0;
  figures.push_back({"slot 4", macs, double(accesses + 1), "instructions"});
  bySlot(5, 2, [&] { slot(5, {}, sim::ArgKind::u8); });
  bySlot(6, 2, [&] { slot(6, {}, sim::ArgKind::uintn); });
  // Slot 7 holds no service.
  const std::uint64_t policy = bs.allocateCallerData(sim::consumer::kPolicyRecordSize, 0xAA);
  bySlot(8, {}, [&] { slot(8, {policy}, sim::ArgKind::uintn); });
  bySlot(9, {}, [&] { boot.programRegister(dxe); });

  // Nine more register writes, so that the lock closes and saves a table of ten entries.
  for (int i = 0; i < 9; ++i)
    boot.programRegister(dxe);
  const double dxeLock = count([&] { bs.install(sim::Guid::parse(sim::kDxeSmmReadyToLockProtocolGuid), 0); });
  figures.push_back({fmt::format("DXE ready-to-lock, {} entries", scriptEntries(boot.scriptTable())), dxeLock, {},
                     "instructions"});
  figures.push_back({"SMM ready-to-lock", count([&] { boot.smm().installSmmReadyToLock(); }), {}, "instructions"});
  figures.push_back({"runtime entry (slot 9 in SMRAM)", count([&] { boot.programRegister(*boot.instance(true)); }),
                     {}, "instructions"});
  // What the runtime path reaches outside SMRAM: none of it is there once Boot Services are gone.
  std::map<std::string, unsigned> reached;
  for (const auto& callOut : boot.platform().smmCallOuts())
    ++reached[callOut.reached];
  for (const auto& [what, times] : reached)
    callOuts.push_back({what, double(times), 0.0, "calls"});
  return figures;
}

} // namespace

Report footprintReport(const sim::ModuleFiles& files, std::optional<double> testSeconds) {
  Report report;
  // Booting the images to count their instructions is what takes time (seconds in a sanitizer
  // build on a busy machine).
  tools::Progress progress("measuring the images", 4);
  // What the PEI interface hands out by address: the PPI table (nine 32-bit members), its GUID
  // and the board table.
  auto pei = imageFigures(files.peiImage, 36 + 16 + 452);
  // The Terse Executable form that fwpack carries in the PEI file: a 40-byte header in place of
  // the DOS and PE headers; the section headers stay. Its bound is the PE32 bound with the
  // same exchange.
  const auto peImage = sim::pe::PeImage::load(files.peiImage);
  const std::uint32_t stripped = sim::pe::te::strippedSize(peImage);
  const double teSize = double(peImage.fileBytes().size() - stripped + sim::pe::te::kHeaderSize);
  const double teBound = *pei.front().bound - double(minimalHeaders(false, false)) + sim::pe::te::kHeaderSize + 80;
  pei.insert(pei.begin() + 1, Figure{"TE form (fwpack)", teSize, teBound, "bytes"});
  report.groups.push_back({"BoardHookPei.efi", pei});
  progress.update(1);
  report.groups.push_back({"BoardHookPei.efi under the emulator", peiInstructionFigures(files)});
  progress.update(2);
  // What the DXE driver hands out by address or copies into messages: the protocol table (ten
  // 64-bit members) and twelve GUIDs (the protocols and events it names, the lock box handler
  // and the three lock box keys).
  report.groups.push_back({"BoardHookDxe.efi", imageFigures(files.dxeImage, 80 + 12 * 16)});
  progress.update(3);
  std::vector<Figure> callOuts;
  report.groups.push_back({"BoardHookDxe.efi under the emulator", dxeInstructionFigures(files, callOuts)});
  report.groups.push_back({"SMM call-outs of the runtime entry", callOuts});
  progress.update(4);
  if (testSeconds)
    report.groups.push_back({"host test suite", {{"wall time", *testSeconds, {}, "seconds"}}});
  // Where the bytes go: each function and each constant, largest first.
  for (const auto& path : {files.peiImage, files.dxeImage}) {
    auto symbols = sim::pe::symbolsFromMap(sim::pe::mapBeside(path), sim::pe::PeImage::load(path));
    std::stable_sort(symbols.begin(), symbols.end(), [](const auto& a, const auto& b) { return a.size > b.size; });
    std::vector<Figure> sizes;
    for (const auto& symbol : symbols)
      sizes.push_back({symbol.name + (symbol.code ? "" : " (data)"), double(symbol.size), {}, "bytes"});
    report.groups.push_back({path.filename().string() + ": bytes by function", sizes});
  }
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
    // The name column fits the longest name; a group that states no bound (the bytes of each
    // function, say) shows only its values.
    std::size_t width = 32;
    bool bounded = false;
    for (const auto& f : figures) {
      width = std::max(width, f.name.size());
      bounded = bounded || f.bound.has_value();
    }
    out += fmt::format("\n{}\n", group);
    out += fmt::format("  {:<{}} {:>10}", "figure", width, "value");
    out += bounded ? fmt::format(" {:>10} {:>7}\n", "bound", "ratio") : "\n";
    for (const auto& f : figures) {
      const std::string value = f.unit == "seconds" ? fmt::format("{:.1f}", f.value) : fmt::format("{:.0f}", f.value);
      out += fmt::format("  {:<{}} {:>10}", f.name, width, value);
      if (bounded) {
        const std::string bound = f.bound ? fmt::format("{:.0f}", *f.bound) : "-";
        const std::string ratio = f.bound && *f.bound > 0 ? fmt::format("{:.2f}", f.value / *f.bound) : "-";
        out += fmt::format(" {:>10} {:>7}", bound, ratio);
      }
      out += fmt::format(" {}\n", f.unit);
    }
  }
  return out;
}

} // namespace boardsim
