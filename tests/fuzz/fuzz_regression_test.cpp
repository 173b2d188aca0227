// Inputs on which a decoder of outside input was found to fail, each fed through it as an
// ordinary test: the decoder must refuse it with its own error type and a message that says what
// is wrong.
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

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

} // namespace
