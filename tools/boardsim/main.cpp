// boardsim: boots the built firmware images on the simulated board and shows what they do.
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "sim/access_log.h"
#include "sim/emu/x86_emulator.h"
#include "sim/pe/pe_image.h"
#include "sim/pei_phase.h"
#include "sim/platform.h"
#include "sim/status.h"

namespace {

void banner(const std::string& title) { fmt::print("\n== {} ==\n", title); }

std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes)
    out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

int bootPei(const sim::ModuleFiles& files) {
  sim::Platform platform;
  platform.log().setListener([](const sim::Access& access) {
    fmt::print("  [{}] {}\n", access.machine.empty() ? "-" : access.machine, sim::describe(access));
  });

  banner("PEI phase: BoardHookPei runs in place from flash");
  sim::PeiPhase pei(platform, sim::Runner::emulator, files);
  fmt::print("  image {} at 0x{:08X} ({} bytes), entry 0x{:08X}\n", files.peiImage.string(),
             pei.module().base, pei.module().size, pei.module().entry);
  const std::uint64_t status = pei.runEntry();
  fmt::print("  BoardHookPeiEntryPoint -> {}\n", sim::status::name(status));
  if (sim::status::isError(status))
    return 1;
  auto& memory = pei.machine().memory();
  const auto installed = pei.foundation().locate(sim::Guid::parse(sim::kBoardHookPpiGuid));
  fmt::print("  BOARD_HOOK_PPI {} at 0x{:08X}, descriptor at 0x{:08X} (flags 0x{:08X})\n",
             installed->guid.str(), installed->ppi, installed->descriptor,
             memory.load<std::uint32_t>(installed->descriptor));

  banner("PEI phase: BOARD_HOOK_PPI services");
  fmt::print("  member 0 PeiHookReturnFalse -> {}\n", pei.returnFalse() ? "TRUE" : "FALSE");
  const std::uint64_t bytes = pei.callerBuffer(8, 0xFF), extra = pei.callerBuffer(2, 0xFF);
  const std::uint64_t bytesStatus = pei.getBoardBytes(bytes, extra);
  fmt::print("  member 3 PeiHookGetBoardBytes -> {}: {} / {}\n", sim::status::name(bytesStatus),
             hexBytes(memory.bytes(bytes, 4)), hexBytes(memory.bytes(extra, 1)));
  fmt::print("  member 4 PeiHookReadBoardGpio:\n");
  const bool level = pei.readBoardGpio();
  fmt::print("  member 4 PeiHookReadBoardGpio -> {}\n", level ? "TRUE" : "FALSE");
  const std::uint64_t size = pei.callerBuffer(4), table = pei.callerBuffer(4);
  const std::uint32_t tableResult = pei.getBoardTable(size, table);
  const std::uint32_t tableSize = memory.load<std::uint32_t>(size);
  const std::uint32_t tableAddress = memory.load<std::uint32_t>(table);
  std::uint32_t sum = 0;
  for (auto b : memory.bytes(tableAddress, tableSize))
    sum += b;
  fmt::print("  member 5 PeiHookGetBoardTable -> {}: {} bytes at 0x{:08X}, byte sum 0x{:X}\n",
             tableResult, tableSize, tableAddress, sum);

  if (!platform.violations().empty()) {
    for (const auto& v : platform.violations())
      fmt::print(stderr, "violation: {}\n", v);
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"boardsim: boots the board firmware images on the simulated board"};
  app.require_subcommand(1);
  sim::ModuleFiles files;
  files.peiImage = std::filesystem::path(BOARDHOOK_IMAGE_DIR) / "BoardHookPei.efi";
  auto* boot = app.add_subcommand("boot", "boot the images and trace what they do");
  boot->add_option("--pei", files.peiImage, "the PEI module image to run")->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);
  try {
    return bootPei(files);
  } catch (const std::exception& error) {
    fmt::print(stderr, "boardsim: {}\n", error.what());
    return 2;
  }
}
