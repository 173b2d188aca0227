// fwpack as a firmware engineer runs it: what it refuses and how (one line on stderr, exit 2),
// its other exit codes, what it says it wrote, and a damaged file listed all the same.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/pe/pe_image.h"
#include "sim/pe/te_image.h"
#include "support/command.h"
#include "support/pe_builder.h"
#include "tools/fwpack/bytes.h"
#include "tools/fwpack/ffs.h"

namespace {

namespace fs = std::filesystem;
using fwpack::Bytes;

// Runs the fwpack executable through a shell and checks its exit code, stdout and stderr, with the
// files in a temporary folder of the test's own. Real module images from the build serve as good
// input; synthetic TE images, plain text and flipped bytes serve as bad input. Tests that need a
// packaged file make it with fwpack first, through ok, and then feed it to the command under test.
// Expected figures come from reading the written files back with the libraries, so the printed
// text is held against the bytes on disk.
constexpr const char* kPeiAddress = "0xFFFC0068";

using testing_support::Outcome;

// Gives each test an empty folder and the helpers to fill it and run commands. file writes a file
// and returns its path, while path only forms the name, for outputs and for files that must be
// missing.
class FwpackCli : public ::testing::Test {
protected:
  void SetUp() override {
    // The process ID and the test name keep tests that run in parallel out of each other's
    // folders.
    dir = fs::temp_directory_path() /
          fmt::format("fwpack-test-{}-{}", ::getpid(),
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string file(const std::string& name, const Bytes& content) {
    fwpack::writeFile(dir / name, content);
    return (dir / name).string();
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  // The arguments reach the shell as plain text, so paths and options must not need quoting.
  Outcome run(const std::string& args) {
    return testing_support::runShell(std::string(FWPACK) + " " + args, dir);
  }

  // Runs a command that must succeed and returns what it printed.
  std::string ok(const std::string& args) {
    // A failure is recorded but does not stop the test, because GoogleTest's ASSERT macros need a
    // function that returns void. Later checks may then fail as a result of this one.
    const Outcome r = run(args);
    EXPECT_EQ(r.exit, 0) << args << "\n" << r.err;
    return r.out;
  }

  fs::path dir;
};

// An in-place x64 image in TE form, and an IA-32 one whose relocation directory is gone.
Bytes x64Te() {
  // The image has a relocation and a proper TE header, so its x64 machine type is what sets it
  // apart from an acceptable PEI module.
  testing_support::TestPe pe;
  pe.plus = true;
  pe.relocations = {{0x204, testing_support::kDir64}};
  return sim::pe::te::fromPe(pe.build(), 0xFFF0'0120, "x64.efi");
}

Bytes teWithoutRelocations() {
  testing_support::TestPe pe;
  pe.relocations = {{0x204, testing_support::kHighLow}};
  Bytes te = sim::pe::te::fromPe(pe.build(), 0xFFF0'0110, "t.efi");
  // In the 40-byte TE header this entry takes bytes 24 to 31, its address and its size. With both
  // at zero the image cannot be moved from the address it was made for.
  std::fill(te.begin() + 24, te.begin() + 32, 0); // the relocation directory entry
  return te;
}

TEST_F(FwpackCli, RefusedInputGivesOneLineAndExitCodeTwo) {
  const std::string pei = BOARDHOOK_PEI_IMAGE, dxe = BOARDHOOK_DXE_IMAGE;
  const std::string peiFfs = path("pei.ffs"), peiTeFfs = path("pei_te.ffs");
  // These two files are good ones. They become bad input below, when a PEIM is offered to the dxe
  // command.
  ok(fmt::format("pei {} --address {} -o {}", pei, kPeiAddress, peiFfs));
  ok(fmt::format("pei {} --address {} --te -o {}", pei, kPeiAddress, peiTeFfs));
  // The text is 26 bytes, long enough to hold a 24-byte FFS header. Byte 18, where the file type
  // would be, is the 'u' of "just", hence the 0x75 in the messages; changing the text can change
  // that figure.
  const std::string text = file("notes.txt", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'F', 'F', 'S',
                                                   ' ', 'f', 'i', 'l', 'e', ',', ' ', 'j', 'u',
                                                   's', 't', ' ', 't', 'e', 'x', 't'});
  // The message is a fragment of the expected line, so the folder in front of a file name can be
  // left out.
  const struct {
    std::string args, message;
  } cases[] = {
      {fmt::format("pei {} --address {} -o x.ffs", dxe, kPeiAddress),
       dxe + ": a PE32+ (x64) image, but a PEI module must be a PE32 (IA-32) or an IA-32 TE image"},
      {fmt::format("pei {} --address {} -o x.ffs", file("x64.te", x64Te()), kPeiAddress),
       "x64.te: an x64 TE image, but a PEI module must be"},
      {fmt::format("pei {} --address {} -o x.ffs", file("norel.te", teWithoutRelocations()),
                   kPeiAddress),
       "norel.te: cannot move the TE image: it has no base relocations"},
      {fmt::format("dxe {} -o x.ffs", pei),
       pei + ": a PE32 (IA-32) image, but a DXE driver must be a PE32+ (x64) image"},
      {fmt::format("dxe {} -o x.ffs", peiFfs),
       "pei.ffs: PE32 section at offset 0x34: a PE32 (IA-32) image, but a DXE driver"},
      {fmt::format("dxe {} -o x.ffs", peiTeFfs),
       "pei_te.ffs: TE section at offset 0x3C: a TE image, but a DXE driver"},
      {fmt::format("dxe {} -o x.ffs", text),
       "notes.txt: neither a PE or TE image (no MZ or VZ signature) nor an FFS file (its Type byte "
       "0x75 is no file type)"},
      {fmt::format("list {}", text), "notes.txt: not an FFS file: its Type byte 0x75 is no file type"},
      {fmt::format("list {}", pei), ": not an FFS file: its Type byte 0x00 is no file type"},
      {fmt::format("fv {} --base 0xFFFC0000 -o x.fv", pei), ": not an FFS file"},
      {fmt::format("pei {} --address {} -o x.ffs", path("missing.efi"), kPeiAddress),
       "missing.efi: no such file"},
      {fmt::format("pei {} -o x.ffs", pei), "--address is required"},
      {fmt::format("dxe {} --colour -o x.ffs", dxe), "--colour"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exit, 2) << c.args << "\n" << r.err;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.err.rfind("fwpack: error: ", 0), 0u) << c.args << "\nstderr: " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\nstderr: " << r.err;
    // Exactly one newline means the message neither spreads over several lines nor lacks its line
    // end.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
  }
}

// 0 is success, 1 an output that cannot be written, and 2, in the other tests, refused input.
TEST_F(FwpackCli, ExitCodesSayWhatHappened) {
  const Outcome version = run("--version");
  EXPECT_EQ(version.exit, 0);
  EXPECT_EQ(version.out.rfind("fwpack ", 0), 0u) << version.out;

  const Outcome done = run(fmt::format("dxe {} -o {}", BOARDHOOK_DXE_IMAGE, path("dxe.ffs")));
  EXPECT_EQ(done.exit, 0) << done.err;
  // A successful run must leave stderr empty, so scripts can take any text there as trouble.
  EXPECT_EQ(done.err, "");

  // The input was fine; the output's folder does not exist.
  const Outcome unwritable =
      run(fmt::format("dxe {} -o {}", BOARDHOOK_DXE_IMAGE, path("no/such/folder/dxe.ffs")));
  EXPECT_EQ(unwritable.exit, 1);
  EXPECT_EQ(unwritable.err, fmt::format("fwpack: error: {}: cannot create file\n",
                                        path("no/such/folder/dxe.ffs")));
  // The missing folders must not be created on the way to the failure.
  EXPECT_FALSE(fs::exists(path("no/such/folder/dxe.ffs")));
}

// rebase, te and list --extract end with one line naming what they wrote, its size and where it
// runs, each figure read back from the file written.
TEST_F(FwpackCli, SaysWhatItWrote) {
  const std::string pei = BOARDHOOK_PEI_IMAGE;
  // The untouched input supplies the old ImageBase for the "was" part of the line.
  const auto original = sim::pe::PeImage::load(pei);

  const std::string rebased = path("rebased.efi");
  // The entry address printed is the new base plus the entry RVA, which is read from the rebased
  // file below.
  const std::string rebaseOut = ok(fmt::format("rebase {} --base 0x100000 -o {}", pei, rebased));
  const auto moved = sim::pe::PeImage::load(rebased);
  EXPECT_EQ(moved.imageBase(), 0x100000u);
  EXPECT_EQ(rebaseOut, fmt::format("{}: {} bytes, ImageBase 0x100000 (was 0x{:X}), entry 0x{:X}\n",
                                   rebased, fs::file_size(rebased), original.imageBase(),
                                   0x100000 + moved.entryRva()));

  const std::string te = path("pei.te");
  const std::string teOut = ok(fmt::format("te {} --address 0xFFF000A8 -o {}", pei, te));
  const Bytes teBytes = fwpack::readFile(te);
  // The address must be the one given to the command above, since the image base and entry are
  // worked out from it.
  const auto placed = sim::pe::te::placeInPlace(teBytes, 0xFFF0'00A8, te);
  EXPECT_EQ(teOut, fmt::format("{}: {} bytes, TE header at 0xFFF000A8, image base 0x{:X}, entry "
                               "0x{:X}\n",
                               te, teBytes.size(), placed.base, placed.entry));

  const std::string ffs = path("pei.ffs"), extracted = path("extracted.efi");
  ok(fmt::format("pei {} --address {} -o {}", pei, kPeiAddress, ffs));
  const std::string listing = ok(fmt::format("list {} --extract {}", ffs, extracted));
  const auto file = fwpack::ffs::parse(fwpack::readFile(ffs), ffs);
  const auto& section = fwpack::ffs::imageSection(file, ffs);
  // The extracted file must be the section's data alone, without the section header.
  EXPECT_EQ(fwpack::readFile(extracted), section.data);
  // Starting the search at size - 2 skips the newline that ends the output: in "a\nb\n" it finds
  // index 1 and leaves "b\n". With a single line nothing is found, and npos + 1 wraps to 0, which
  // keeps the whole text.
  const std::string last = listing.substr(listing.rfind('\n', listing.size() - 2) + 1);
  EXPECT_EQ(last, fmt::format("{}: {} bytes, the PE32 image of the section at offset 0x{:X}\n",
                              extracted, section.data.size(), section.offset));
}

// A file whose checksum is wrong is still listed, header and sections, with the checksum marked
// bad; then it is refused.
TEST_F(FwpackCli, ListShowsADamagedFileAndMarksTheChecksum) {
  const std::string ffs = path("pei.ffs");
  ok(fmt::format("pei {} --address {} -o {}", BOARDHOOK_PEI_IMAGE, kPeiAddress, ffs));
  const Bytes good = fwpack::readFile(ffs);
  // marked is a format string for the full line expected in the listing. Each flip sets a low bit
  // that was clear, which adds 1, so a sum that was 0 becomes 0x01.
  const struct {
    const char* name;
    std::size_t at; // the byte flipped
    const char* marked;
  } cases[] = {
      // The name's first byte: the header no longer sums to 0, its Size still fits the file.
      {"header", 0, "  Header checksum 0x{:02X} BAD: bad header checksum: the header sums to 0x01 "
                    "instead of 0\n"},
      // A digit of the VERSION string ("1.0" becomes "1.1"): only the data changes.
      {"data", good.size() - 4, "  File checksum   0x{:02X} BAD: bad file checksum: the data and "
                                "checksum 0x{:02X} sum to 0x01 instead of 0\n"},
  };
  for (const auto& c : cases) {
    Bytes damaged = good;
    damaged[c.at] ^= 1;
    // this-> is needed because the new variable already hides the member function of the same name
    // in its own initializer.
    const std::string file = this->file(std::string(c.name) + ".ffs", damaged);
    const Outcome r = run("list " + file);
    EXPECT_EQ(r.exit, 2) << c.name;
    // Byte 16 is the header checksum and byte 17 the file checksum; neither is the byte flipped.
    // The header pattern has one placeholder and ignores the second argument. fmt::runtime is
    // required because the pattern is picked at run time.
    const std::string marked = fmt::format(fmt::runtime(c.marked), damaged[c.at == 0 ? 16 : 17],
                                           damaged[17]);
    EXPECT_NE(r.out.find(marked), std::string::npos) << c.name << "\n" << r.out;
    // These fields must appear even though a checksum is bad, so the damage must not cut the
    // listing short.
    for (const std::string field :
         {std::string("  Name            "), std::string("  Type            0x06 PEIM\n"),
          fmt::format("  Size            0x{:06X}\n", good.size()), std::string("PEI_DEPEX"),
          std::string("VERSION")})
      EXPECT_NE(r.out.find(field), std::string::npos) << c.name << ": " << field << "\n" << r.out;
    // The 5 skips "BAD: " itself. The rest keeps its newline, so the next check can compare the
    // whole of stderr and prove that the listing and the error give the same reason.
    const std::string reason = marked.substr(marked.find("BAD: ") + 5);
    EXPECT_EQ(r.err, "fwpack: error: " + file + ": " + reason) << c.name;
  }
}

} // namespace

namespace {

// The README's figures of the delivered files are the build's: the LZMA-compressed driver's file
// and section against the plain ones, and the bytes each volume's module files take (from the
// volume's start to the end of its last module file, pads included).
TEST(FwpackReadme, FiguresAreTheDeliveredFiles) {
  const std::string readme = testing_support::slurp(std::string(BOARDHOOK_SOURCE_DIR) + "/README.md");
  const fs::path images = BOARDHOOK_IMAGE_DIR;
  auto number = [](std::string text) {
    std::erase(text, ',');
    return std::stoul(text);
  };
  // The size of the section after the DXE_DEPEX section (header 24, depex section padded to 24).
  auto imageSection = [](const Bytes& file) {
    return static_cast<unsigned long>(fwpack::le::readField(file, 0x30, 3));
  };
  const Bytes plain = fwpack::readFile(images / "BoardHookDxe.ffs");
  const Bytes lzma = fwpack::readFile(images / "BoardHookDxeLzma.ffs");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(readme, m, std::regex(R"(: ([\d,]+) bytes instead of ([\d,]+), the image's section ([\d,]+) bytes\s+instead of ([\d,]+)\.)")));
  EXPECT_EQ(number(m[1]), lzma.size());
  EXPECT_EQ(number(m[2]), plain.size());
  EXPECT_EQ(number(m[3]), imageSection(lzma));
  EXPECT_EQ(number(m[4]), imageSection(plain));

  for (const char* volume : {"BoardHook.fv", "BoardHookCompact.fv"}) {
    SCOPED_TRACE(volume);
    const Outcome listed = testing_support::runShell(std::string(FWPACK) + " list " + (images / volume).string(), images);
    ASSERT_EQ(listed.exit, 0) << listed.err;
    unsigned long used = 0;
    const std::regex file(R"(file at 0x([0-9A-F]+) \(0x[0-9A-F]+\): FFS file, (\d+) bytes\n\s+Name\s+\S+\n\s+Type\s+0x(06|07) )");
    for (std::sregex_iterator it(listed.out.begin(), listed.out.end(), file), end; it != end; ++it)
      used = std::max(used, std::stoul((*it)[1], nullptr, 16) + std::stoul((*it)[2]));
    ASSERT_TRUE(std::regex_search(readme, m, std::regex("\\| `" + std::string(volume) + R"(` \|[^|]*\| ([\d,]+) \|)")));
    EXPECT_EQ(number(m[1]), used);
  }
}

} // namespace
