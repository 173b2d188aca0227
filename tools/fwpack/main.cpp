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
#include "tools/cli.h"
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

// Exit codes, as --help lists them.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;   // the output could not be written, or fwpack itself failed
constexpr int kExitBadInput = 2; // an input file or an option that fwpack refuses

constexpr const char* kTool = "fwpack";

// Also parses --size and --block-size. `option` is only used to name the culprit in the message.
std::uint64_t parseAddress(const std::string& text, const char* option) {
  if (const auto value = sim::parseUnsigned(text))
    return *value;
  throw FwpackError(fmt::format("{} \"{}\": not an address (decimal or 0x-prefixed hex below 2^64)",
                                option, text));
}

// Turns the parser's std::invalid_argument into FwpackError, so that a mistyped GUID ends with
// exit code 2; otherwise the last handler in main would report it as 1.
sim::Guid parseGuid(const std::string& text) {
  try {
    return sim::Guid::parse(text);
  } catch (const std::invalid_argument&) {
    throw FwpackError(
        fmt::format("--guid \"{}\": not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)", text));
  }
}

// The options that `pei` and `dxe` share. CLI11 keeps references to these fields and fills them
// during parsing, so an instance must stay alive and in place from add() until the parse is over.
struct ModuleOptions {
  std::string guid, name, versionString = "1.0";
  std::uint16_t buildNumber = 0;

  void add(CLI::App& cmd, const char* defaultGuid) {
    // Has to be set before capture_default_str(), which takes the current value as the default
    // that --help shows.
    guid = defaultGuid;
    cmd.add_option("--guid", guid, "FFS file name GUID")->capture_default_str();
    cmd.add_option("--name", name,
                   "USER_INTERFACE name (default: an FFS file's own, else the file name's stem)");
    cmd.add_option("--version-string", versionString, "VERSION section string")
        ->capture_default_str();
    cmd.add_option("--build-number", buildNumber, "VERSION section build number")
        ->capture_default_str();
  }
  // Call it only after the command line is parsed. An empty name, whether left out or given as "",
  // falls back to defaultUiName, which needs the input's bytes as well as its path.
  ModuleInfo info(std::span<const std::uint8_t> input, const std::filesystem::path& path) const {
    return {parseGuid(guid), name.empty() ? defaultUiName(input, path) : name, versionString,
            buildNumber};
  }
};

} // namespace

// Declares the subcommands, parses the command line, then runs the one branch whose subcommand was
// given. Branches report refusals by throwing, and the handlers at the end turn the exception type
// into the exit code. Results go to stdout, and each output file is written only after its
// contents are complete in memory, so a refused input does not touch an existing output.
int main(int argc, char** argv) {
  CLI::App app{"fwpack: package firmware module images as FFS files"};
  app.footer("Exit codes: 0 done; 1 an output file could not be written (or fwpack failed); 2 bad\n"
             "input: a missing or unreadable file, one that is not what the command takes (not a PE\n"
             "or TE image, not an FFS file, the wrong machine for the module), a damaged file (a\n"
             "checksum, a size, a section), a file a volume cannot place, a bad option. A non-zero\n"
             "exit prints one line on stderr with the reason.");
  // Exactly one subcommand must be given, which is what lets the if/else chain below do without a
  // final else.
  app.require_subcommand(1);
  tools::addVersion(app, kTool);

  // Several subcommands bind the same variables, which works because just one of them runs.
  // `address` holds --address or --base depending on the command. Numbers stay text until their
  // branch runs, so that parseAddress can name the option, and an empty string marks an optional
  // one as not given.
  std::string image, output, address, ffsFile, extract, size, blockSize = "0x1000";
  std::vector<std::string> ffsFiles;
  bool te = false, lzma = false;
  // One instance per subcommand, since each starts with its own default GUID.
  ModuleOptions peiModule, dxeModule;

  auto* pei = app.add_subcommand("pei", "PEI module: FFS file that runs in place at --address");
  pei->add_option("IMAGE", image,
                  "PE32 (IA-32) or TE image, or an FFS file holding one (its image is repackaged)")
      ->required();
  pei->add_option("--address", address, "flash address of the FFS file")->required();
  pei->add_flag("--te", te, "carry a PE image in TE form (a TE image stays one)");
  pei->add_option("-o,--output", output, "FFS file to write")->required();
  peiModule.add(*pei, FWPACK_PEI_FILE_GUID);

  auto* dxe = app.add_subcommand("dxe", "DXE driver: FFS file");
  dxe->add_option("IMAGE", image,
                  "PE32+ (x64) image, or an FFS file holding one (its image is repackaged)")
      ->required();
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

  // A value means that the run ends here, before any input is read.
  if (const auto code = tools::parse(app, argc, argv, kTool, kExitBadInput))
    return *code;

  try {
    // A CLI11 subcommand converts to true when it was given on the command line.
    if (*pei) {
      const auto input = readFile(image);
      // `image` is passed on as the name for error messages, next to the bytes already read.
      const auto out = packPei(input, image, parseAddress(address, "--address"),
                               te ? ImageForm::te : ImageForm::pe32, peiModule.info(input, image));
      writeFile(output, out.ffs);
      fmt::print("{}: {} bytes, image at +0x{:X}, base 0x{:X}, entry 0x{:X}\n", output,
                 out.ffs.size(), out.imageOffset, out.imageBase, out.entry);
    } else if (*dxe) {
      const auto input = readFile(image);
      // The image's own base is left alone, so unlike `pei` this command takes no address.
      const auto out = packDxe(input, image, dxeModule.info(input, image),
                               lzma ? Compression::lzma : Compression::none);
      writeFile(output, out);
      fmt::print("{}: {} bytes\n", output, out.size());
    } else if (*fvCmd) {
      // Keeps the order of the command line, which is the volume order, and stores each file's
      // name with its bytes so that the name can be used in messages and in the listing below.
      std::vector<fv::Input> inputs;
      for (const auto& f : ffsFiles)
        inputs.push_back({readFile(f), f});
      // A size of 0 stands for "not given", so an explicit --size 0 means the same as leaving the
      // option out.
      fv::Options options{parseAddress(address, "--base"),
                          size.empty() ? 0 : parseAddress(size, "--size"),
                          static_cast<std::uint32_t>(parseAddress(blockSize, "--block-size"))};
      const auto volume = fv::build(inputs, options);
      writeFile(output, volume.bytes);
      fmt::print("{}: {} bytes at 0x{:X}, files end at offset 0x{:X}\n", output,
                 volume.bytes.size(), options.base, volume.used);
      // Shows each file's offset in the volume and its flash address: with base 0xFFE00000, offset
      // 0x48 is listed as 0xFFE00048.
      for (const auto& p : volume.files)
        fmt::print("  0x{:06X} 0x{:X} {:6} bytes {:<8} {}\n", p.offset, options.base + p.offset,
                   p.size, ffs::fileTypeName(p.type), p.what);
    } else if (*list) {
      const auto bytes = readFile(ffsFile);
      // The contents decide between volume and single file, not an option or the file's extension.
      if (fv::isVolume(bytes)) {
        // Checked before the volume is parsed, so the wrong option is reported even when the
        // volume is damaged too.
        if (!extract.empty())
          throw FwpackError("--extract takes an FFS file, not a volume");
        const auto volume = fv::parse(bytes, ffsFile);
        // Without --base no address is passed at all, leaving describe() to work one out; 0 could
        // not serve as the marker because it is a legal address.
        fmt::print("{}",
                   fv::describe(volume,
                                address.empty() ? std::nullopt
                                                : std::optional(parseAddress(address, "--base")),
                                ffsFile));
        // The rest of this branch treats the input as a single FFS file.
        return kExitOk;
      }
      // A file with a bad checksum is listed all the same, the checksum marked bad, and refused.
      const auto file = ffs::parse(bytes, ffsFile, ffs::Checksums::report);
      // Printed before the checksum test, so the listing reaches stdout even when the command then
      // exits with 2.
      fmt::print("{}", ffs::describe(file, ffsFile));
      // When both checksums are bad, the header's error is the one reported.
      if (!file.checksumsValid())
        throw FwpackError(fmt::format("{}: {}", ffsFile,
                                      file.headerChecksumError.empty() ? file.fileChecksumError
                                                                       : file.headerChecksumError));
      // Reached only with valid checksums, so no image is extracted from a file that was just
      // refused.
      if (!extract.empty()) {
        const auto& section = ffs::imageSection(file, ffsFile);
        writeFile(extract, section.data);
        fmt::print("{}: {} bytes, the {} image of the section at offset 0x{:X}\n", extract,
                   section.data.size(), ffs::sectionTypeName(section.type), section.offset);
      }
    } else if (*rebaseCmd) {
      // `pe` stays unchanged by the rebase, which returns new bytes; that is why the old ImageBase
      // can still be printed below.
      const auto pe = parsePe(readFile(image), image);
      const std::uint64_t base = parseAddress(address, "--base");
      const auto out = peCall([&] { return sim::pe::rebase(pe, base); });
      writeFile(output, out);
      // The entry point moves with the base because its RVA stays the same: base 0x10000 and RVA
      // 0x400 give 0x10400.
      fmt::print("{}: {} bytes, ImageBase 0x{:X} (was 0x{:X}), entry 0x{:X}\n", output,
                 out.size(), base, pe.imageBase(), base + pe.entryRva());
    } else if (*teCmd) {
      const auto pe = readFile(image);
      const std::uint64_t teAddress = parseAddress(address, "--address");
      const auto out = peCall([&] { return te::fromPe(pe, teAddress, image); });
      writeFile(output, out);
      // Parses the bytes just made, so the base and entry printed are those the TE header really
      // gives, not values worked out separately here.
      const auto made = peCall([&] { return te::parse(out, output); });
      fmt::print("{}: {} bytes, TE header at 0x{:X}, image base 0x{:X}, entry 0x{:X}\n", output,
                 out.size(), teAddress, made.imageBase, made.imageBase + made.entryRva);
    }
  } catch (const OutputError& e) {
    // The input was fine but the result could not be stored, hence 1 and not 2.
    tools::printError(kTool, e.what());
    return kExitFailed;
  } catch (const FwpackError& e) {
    tools::printError(kTool, e.what());
    return kExitBadInput;
  } catch (const sim::pe::PeError& e) {
    // PE errors that reach main without having been turned into FwpackError still count as bad
    // input.
    tools::printError(kTool, e.what());
    return kExitBadInput;
  } catch (const std::exception& e) {
    // Handlers are tried from top to bottom, so this general one must stay last. It catches what
    // is not known to be the input's fault, such as std::bad_alloc.
    tools::printError(kTool, e.what());
    return kExitFailed;
  }
  return kExitOk;
}
