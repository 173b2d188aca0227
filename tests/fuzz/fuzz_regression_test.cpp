// Inputs on which a decoder of outside input was found to fail, each fed through it as an
// ordinary test: the decoder must refuse it with its own error type and a message that says what
// is wrong. And the boot fuzzer's input form: its seeds are the repository's board files, any
// input is a board the platform accepts, and an input replays as its board file.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <random>

#include <gtest/gtest.h>

#include "boot_input.h"
#include "reliability/random_boot.h"
#include "sim/scenario/platform_services.h"
#include "support/module_files.h"
#include "tools/boardsim/board_file.h"
#include "tools/fwpack/error.h"
#include "tools/fwpack/ffs.h"
#include "tools/fwpack/fv.h"

// A decoder that allocates what a small input merely claims shows up here as an abort, in the
// builds with AddressSanitizer, rather than as a slow test or a machine out of memory.
extern "C" const char* __asan_default_options() {
  return "max_allocation_size_mb=256";
}

namespace {

std::string corpusFile(const std::string& name) {
  std::ifstream in(std::filesystem::path(FUZZ_CORPUS_DIR) / name, std::ios::binary);
  if (!in) // an empty text would be refused too, and hide the missing case
    throw std::runtime_error("cannot read the corpus file " + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

nlohmann::json slurpJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

std::string nested(std::size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

struct BoardCase {
  const char* name;
  std::string text;
  const char* message; // part of the InputError's message
  friend std::ostream& operator<<(std::ostream& out, const BoardCase& c) { return out << c.name; }
};

class BoardFileRegression : public ::testing::TestWithParam<BoardCase> {};

TEST_P(BoardFileRegression, IsRefusedWithAnInputError) {
  const auto& c = GetParam();
  sim::BootPlan plan;
  try {
    boardsim::applyBoardDescription(c.text, "case.json", plan);
    ADD_FAILURE() << "accepted";
  } catch (const boardsim::InputError& error) {
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Found, BoardFileRegression,
    ::testing::Values(
        // JSON numbers beyond a double's range come out of the parser as another exception type.
        BoardCase{"NumberOverflowFromFuzzer", corpusFile("board_file/number_overflow.json"),
                  "case.json: not valid JSON"},
        BoardCase{"NumberOverflow", R"({"gpio": {"level": 1e400}})", "case.json: not valid JSON"},
        // A status given as a list used to be printed back to text, recursively: deep enough, the
        // stack overflowed.
        BoardCase{"DeeplyNestedStatus",
                  R"({"faults": [{"service": "LocateProtocol", "status": )" + nested(200'000, "1") +
                      "}]}",
                  "faults[0].status must be a status name"},
        BoardCase{"ObjectStatus",
                  R"({"faults": [{"service": "LocateProtocol", "status": {"EFI_NOT_FOUND": 1}}]})",
                  "faults[0].status must be a status name"}),
    [](const auto& info) { return info.param.name; });

// 5730 bytes whose PE32 section claims a SizeOfImage of 0x50000000: reading its relocations used
// to lay the whole image out first, 1.25 GiB for a file that carries 5 KiB.
TEST(FfsRegression, ImageClaimingGigabytesIsReadWithoutLayingItOut) {
  const std::string text = corpusFile("ffs/huge_size_of_image.ffs");
  const fwpack::Bytes bytes(text.begin(), text.end());
  const auto file = fwpack::ffs::parse(bytes, "case.ffs");
  try {
    (void)fwpack::ffs::describe(file, "case.ffs");
    ADD_FAILURE() << "accepted";
  } catch (const fwpack::FwpackError& error) {
    EXPECT_NE(
        std::string(error.what()).find("relocation block at directory offset 0x0 is malformed"),
        std::string::npos)
        << error.what();
  }
}

// A 4 KiB volume whose LZMA section's header asks for a 2.6 GiB dictionary to decode 3.5 KiB:
// the decoder used to allocate what the header asked for.
TEST(FvRegression, LzmaDictionaryIsBoundedByTheOutput) {
  const std::string text = corpusFile("fv/huge_lzma_dictionary.fv");
  try {
    (void)fwpack::fv::parse(fwpack::Bytes(text.begin(), text.end()), "case.fv");
    ADD_FAILURE() << "accepted";
  } catch (const fwpack::FwpackError& error) {
    EXPECT_NE(std::string(error.what()).find("GUID_DEFINED section at offset 0x30: LZMA stream"),
              std::string::npos)
        << error.what();
  }
}

// --- The boot fuzzer's input form ---------------------------------------------------------------

namespace fs = std::filesystem;

const std::vector<sim::Attack>& templates() {
  static const auto all = fuzz::attackTemplates(ATTACK_LIBRARY);
  return all;
}

std::string describe(const sim::BootPlan& plan) {
  return boardsim::boardDescription(plan).dump(2);
}

// The repository's board files: the seeds of the boot fuzzer.
std::vector<fs::path> boardFiles() {
  std::vector<fs::path> files;
  for (const char* folder : {"tools/boardsim/boards", "tests/attacks"})
    for (const auto& entry : fs::directory_iterator(fs::path(BOARDHOOK_SOURCE_DIR) / folder))
      if (entry.path().extension() == ".json")
        files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

fuzz::Bytes bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// A board file encodes to the input that decodes back to it: what the file says of the board,
// the platform, the faults and the attacks is what the fuzzer boots. The attacks of files whose
// boot fails are no templates (the fuzzer would find them on every input), and leave the seed.
TEST(BootInput, BoardFilesOfTheRepositoryDecodeBackFromTheirSeeds) {
  for (const auto& file : boardFiles()) {
    sim::BootPlan plan = boardsim::loadBoardFile(file);
    const auto document = slurpJson(file);
    const bool holds =
        !document.contains("expect") || document["expect"].value("verdict", "") == "holds";
    if (!holds)
      plan.attacks.clear();
    const auto decoded =
        fuzz::decodeBootInput(fuzz::encodeBootInput(plan, templates()), templates());
    EXPECT_EQ(describe(decoded), describe(plan)) << file;
  }
}

// The committed seeds (corpus/boot/<file>.bin) are the encodings of today's board files; with
// BOOT_FUZZER_UPDATE_CORPUS=1 the test writes them afresh.
TEST(BootInput, CommittedSeedsAreTheBoardFilesEncoded) {
  const fs::path corpus = fs::path(FUZZ_CORPUS_DIR) / "boot";
  const bool update = std::getenv("BOOT_FUZZER_UPDATE_CORPUS") != nullptr;
  for (const auto& file : boardFiles()) {
    const auto seed = fuzz::encodeBootInput(boardsim::loadBoardFile(file), templates());
    const fs::path committed = corpus / (file.stem().string() + ".bin");
    if (update) {
      fs::create_directories(corpus);
      std::ofstream(committed, std::ios::binary)
          .write(reinterpret_cast<const char*>(seed.data()),
                 static_cast<std::streamsize>(seed.size()));
      continue;
    }
    EXPECT_EQ(bytesOf(corpusFile("boot/" + committed.filename().string())), seed)
        << committed << " is not the encoding of " << file
        << " (BOOT_FUZZER_UPDATE_CORPUS=1 writes it)";
  }
}

// Whatever the bytes, the plan is one a real board and core give: a board the platform accepts
// (buses and register blocks of their own), faults only with statuses the failing service
// returns, and never where a real core cannot fail; and its board file reads back to it.
TEST(BootInput, AnyBytesGiveARealisticBoardFile) {
  std::mt19937 random(1);
  const auto files = testing_support::moduleFiles();
  unsigned faults = 0, attacks = 0;
  for (int i = 0; i < 400; ++i) {
    fuzz::Bytes input(random() % 160);
    for (auto& b : input)
      b = static_cast<std::uint8_t>(random() % 4 == 0 ? 0xFF : random());
    const sim::BootPlan plan = fuzz::decodeBootInput(input, templates());
    EXPECT_NO_THROW({ sim::Boot boot(plan, sim::Runner::emulator, files); }) << describe(plan);
    EXPECT_TRUE(reliability::realistic(plan)) << describe(plan);
    for (const auto& fault : plan.faults) {
      const auto& statuses = sim::serviceFailures(fault.service);
      EXPECT_NE(std::find(statuses.begin(), statuses.end(), fault.status), statuses.end())
          << fault.service << " " << fault.status;
    }
    sim::BootPlan reread;
    boardsim::applyBoardDescription(describe(plan), "input.json", reread);
    EXPECT_EQ(describe(reread), describe(plan));
    faults += !plan.faults.empty();
    attacks += !plan.attacks.empty();
  }
  // The bytes reach faults and attacks, not only the board.
  EXPECT_GT(faults, 100u);
  EXPECT_GT(attacks, 100u);
}

// A finding of the boot fuzzer, replayed: the input decodes to a board file, and that board
// file boots as the fuzzer booted the input, checked as the fuzzer checks it. Each case is an
// input the fuzzer wrote, kept in corpus/boot/ as a seed.
struct BootFindingCase {
  const char* name;
  const char* input; // under corpus/
  friend std::ostream& operator<<(std::ostream& out, const BootFindingCase& c) {
    return out << c.name;
  }
};

class BootFinding : public ::testing::TestWithParam<BootFindingCase> {};

TEST_P(BootFinding, ReplaysAsItsBoardFileAndIsSound) {
  const auto plan = fuzz::decodeBootInput(bytesOf(corpusFile(GetParam().input)), templates());
  sim::BootPlan boardFile;
  boardsim::applyBoardDescription(describe(plan), "finding.json", boardFile);
  ASSERT_EQ(describe(boardFile), describe(plan));
  std::string text;
  for (const auto& finding : fuzz::bootFindings(boardFile, testing_support::moduleFiles()))
    text += "\n  - " + finding;
  EXPECT_EQ(text, "") << describe(boardFile);
}

INSTANTIATE_TEST_SUITE_P(
    Found, BootFinding,
    ::testing::Values(
        // A chipset control register with bit 4 set and its enable bit 7 clear, which the entry
        // must enable: written against a model that took bit 4 for an enable bit too (planted to
        // see the fuzzer find it; a few hundred runs did).
        BootFindingCase{"ChipsetEnableBit", "boot/found_chipset_enable_bit.bin"},
        // Token 55 set to SMRAM, then the OS writing the header of "the table" it names: the
        // secret read as the table's address, an address nothing decodes. The attacker took it
        // for a device's, through two lists of windows compared as one, and the platform then
        // reported its own attacker's writes as a platform fault.
        BootFindingCase{"AttackWriteNothingDecodes",
                        "boot/found_attack_write_through_smram_pointer.bin"}),
    [](const auto& info) { return info.param.name; });

} // namespace
