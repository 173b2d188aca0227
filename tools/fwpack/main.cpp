// fwpack: delivers the module images as FFS files and a firmware volume, and the steps that
// takes (rebase, TE conversion) on their own; `list` reads an FFS file or a volume back.
#include <cstdio>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "sim/pe/pe_image.h"
#include "sim/pe/te_image.h"
#include "sim/platform/parse_number.h"
#include "tools/fwpack/bytes.h"
#include "tools/fwpack/error.h"
#include "tools/fwpack/ffs.h"
#include "tools/fwpack/fv.h"
#include "tools/fwpack/package.h"

#ifndef FWPACK_PEI_FILE_GUID
#error "FWPACK_PEI_FILE_GUID must be defined by the build (tools/fwpack/CMakeLists.txt)"
#endif
#ifndef FWPACK_DXE_FILE_GUID
#error "FWPACK_DXE_FILE_GUID must be defined by the build (tools/fwpack/CMakeLists.txt)"
#endif

namespace {

using namespace fwpack;

std::uint64_t parseAddress(const std::string& text, const char* option) {
  if (const auto value = sim::parseUnsigned(text))
    return *value;
  throw FwpackError(fmt::format("{} \"{}\": not an address (decimal or 0x-prefixed hex below 2^64)",
                                option, text));
}

sim::Guid parseGuid(const std::string& text) {
  try {
    return sim::Guid::parse(text);
  } catch (const std::invalid_argument&) {
    throw FwpackError(
        fmt::format("--guid \"{}\": not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)", text));
  }
}

struct ModuleOptions {
  std::string guid, name, versionString = "1.0";
  std::uint16_t buildNumber = 0;

  void add(CLI::App& cmd, const char* defaultGuid) {
    guid = defaultGuid;
    cmd.add_option("--guid", guid, "FFS file name GUID")->capture_default_str();
    cmd.add_option("--name", name, "USER_INTERFACE name (default: the image's file name stem)");
    cmd.add_option("--version-string", versionString, "VERSION section string")
        ->capture_default_str();
    cmd.add_option("--build-number", buildNumber, "VERSION section build number")
        ->capture_default_str();
  }
  ModuleInfo info(const std::filesystem::path& image) const {
    return {parseGuid(guid), name.empty() ? image.stem().string() : name, versionString,
            buildNumber};
  }
};

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"fwpack: package firmware module images as FFS files"};
  app.require_subcommand(1);

  std::string image, output, address, ffsFile, extract, size, blockSize = "0x1000";
  std::vector<std::string> ffsFiles;
  bool te = false, lzma = false;
  ModuleOptions peiModule, dxeModule;

  auto* pei = app.add_subcommand("pei", "PEI module: FFS file that runs in place at --address");
  pei->add_option("IMAGE", image, "PE32 image")->required();
  pei->add_option("--address", address, "flash address of the FFS file")->required();
  pei->add_flag("--te", te, "carry the image in TE form");
  pei->add_option("-o,--output", output, "FFS file to write")->required();
  peiModule.add(*pei, FWPACK_PEI_FILE_GUID);

  auto* dxe = app.add_subcommand("dxe", "DXE driver: FFS file");
  dxe->add_option("IMAGE", image, "PE32+ image")->required();
  dxe->add_option("-o,--output", output, "FFS file to write")->required();
  dxe->add_flag("--lzma", lzma, "carry the image in an LZMA-compressed GUID-defined section");
  dxeModule.add(*dxe, FWPACK_DXE_FILE_GUID);

  auto* fvCmd = app.add_subcommand("fv", "firmware volume (FFS2, erase polarity 1) of FFS files");
  fvCmd->add_option("FILES", ffsFiles, "FFS files, in volume order")->required();
  fvCmd->add_option("--base", address, "flash address of the volume")->required();
  fvCmd->add_option("--size", size, "volume size (default: up to 4 GiB)");
  fvCmd->add_option("--block-size", blockSize, "erase block size")->capture_default_str();
  fvCmd->add_option("-o,--output", output, "volume to write")->required();

  auto* list = app.add_subcommand("list", "check and list an FFS file or a firmware volume");
  list->add_option("FILE", ffsFile, "FFS file or firmware volume")->required();
  list->add_option("--extract", extract, "also write the PE32/TE image of an FFS file here");
  list->add_option("--base", address,
                   "a volume's flash address (default: below 4 GiB with a volume top file, "
                   "else where its in-place files say)");

  auto* rebaseCmd = app.add_subcommand("rebase", "move a PE image to another base");
  rebaseCmd->add_option("IMAGE", image, "PE image")->required();
  rebaseCmd->add_option("--base", address, "new ImageBase")->required();
  rebaseCmd->add_option("-o,--output", output, "PE image to write")->required();

  auto* teCmd = app.add_subcommand("te", "TE form of a PE image that runs in place");
  teCmd->add_option("IMAGE", image, "PE image")->required();
  teCmd->add_option("--address", address, "address where the TE file will lie")->required();
  teCmd->add_option("-o,--output", output, "TE image to write")->required();

  CLI11_PARSE(app, argc, argv);

  try {
    if (*pei) {
      const auto out = packPei(readFile(image), image, parseAddress(address, "--address"),
                               te ? ImageForm::te : ImageForm::pe32, peiModule.info(image));
      writeFile(output, out.ffs);
      fmt::print("{}: {} bytes, image at +0x{:X}, base 0x{:X}, entry 0x{:X}\n", output,
                 out.ffs.size(), out.imageOffset, out.imageBase, out.entry);
    } else if (*dxe) {
      const auto out = packDxe(readFile(image), image, dxeModule.info(image),
                               lzma ? Compression::lzma : Compression::none);
      writeFile(output, out);
      fmt::print("{}: {} bytes\n", output, out.size());
    } else if (*fvCmd) {
      std::vector<fv::Input> inputs;
      for (const auto& f : ffsFiles)
        inputs.push_back({readFile(f), f});
      fv::Options options{parseAddress(address, "--base"),
                          size.empty() ? 0 : parseAddress(size, "--size"),
                          static_cast<std::uint32_t>(parseAddress(blockSize, "--block-size"))};
      const auto volume = fv::build(inputs, options);
      writeFile(output, volume.bytes);
      fmt::print("{}: {} bytes at 0x{:X}, files end at offset 0x{:X}\n", output,
                 volume.bytes.size(), options.base, volume.used);
      for (const auto& p : volume.files)
        fmt::print("  0x{:06X} 0x{:X} {:6} bytes {:<8} {}\n", p.offset, options.base + p.offset,
                   p.size, ffs::fileTypeName(p.type), p.what);
    } else if (*list) {
      const auto bytes = readFile(ffsFile);
      if (fv::isVolume(bytes)) {
        if (!extract.empty())
          throw FwpackError("--extract takes an FFS file, not a volume");
        const auto volume = fv::parse(bytes, ffsFile);
        fmt::print("{}",
                   fv::describe(volume,
                                address.empty() ? std::nullopt
                                                : std::optional(parseAddress(address, "--base")),
                                ffsFile));
        return 0;
      }
      const auto file = ffs::parse(bytes, ffsFile);
      const std::string text = ffs::describe(file, ffsFile);
      if (!extract.empty())
        writeFile(extract, ffs::imageSection(file, ffsFile).data);
      fmt::print("{}", text);
    } else if (*rebaseCmd) {
      const auto pe = parsePe(readFile(image), image);
      const std::uint64_t base = parseAddress(address, "--base");
      writeFile(output, peCall([&] { return sim::pe::rebase(pe, base); }));
    } else if (*teCmd) {
      const auto pe = readFile(image);
      const std::uint64_t teAddress = parseAddress(address, "--address");
      const auto out = peCall([&] { return te::fromPe(pe, teAddress, image); });
      writeFile(output, out);
      fmt::print("{}: {} bytes\n", output, out.size());
    }
  } catch (const FwpackError& e) {
    fmt::print(stderr, "fwpack: error: {}\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "fwpack: error: {}\n", e.what());
    return 1;
  }
  return 0;
}
