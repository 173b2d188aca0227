// The PEI module runs in place from read-only flash, on both runners. A module that writes its
// own global (the fixture WritesItsGlobal) is stopped by the flash on the emulator and caught on
// the host, where its build has writable data that the platform maps read-only while PEI code
// runs. BoardHookPei itself writes nothing of its own.
#include <gtest/gtest.h>

#include "sim/machine/emu/x86_emulator.h"
#include "sim/pe/pe_image.h"
#include "sim/pe/te_image.h"
#include "sim/platform/sentinel.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"
#include "sim/scenario/pei_phase.h"
#include "support/module_files.h"
#include "support/violations.h"

namespace {

namespace status = sim::status;

class PeiInPlace : public ::testing::TestWithParam<sim::Runner> {};

TEST_P(PeiInPlace, AModuleThatWritesItsGlobalIsCaught) {
  testing_support::ExpectViolations violationsAreTheSubject;
  sim::Platform platform;
  sim::PeiPhase pei(platform, GetParam(), testing_support::fixtureFiles("WritesItsGlobal"));
  // Each call is watched afresh: the host catches the write in every call, not only the first.
  for (unsigned call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    if (GetParam() == sim::Runner::emulator) {
      // The flash itself refuses the write, and the run stops there.
      try {
        pei.runEntry();
        ADD_FAILURE() << "the write went through";
      } catch (const sim::emu::EmuError& stopped) {
        EXPECT_NE(std::string(stopped.what()).find("write of 4 bytes to flash"), std::string::npos)
            << stopped.what();
      }
      continue;
    }
    EXPECT_EQ(pei.runEntry(), status::success) << "the host lets the write through, and reports it";
    ASSERT_EQ(platform.violations().size(), call);
    const std::string& violation = platform.violations().back();
    EXPECT_NE(violation.find("write to flash at 0x"), std::string::npos) << violation;
    EXPECT_NE(violation.find("by the code at libWritesItsGlobal.so (pei) +0x"), std::string::npos)
        << violation;
  }
}

TEST_P(PeiInPlace, BoardHookPeiWritesNothingOfItsOwn) {
  sim::Platform platform;
  sim::PeiPhase pei(platform, GetParam(), testing_support::moduleFiles());
  EXPECT_EQ(pei.runEntry(), status::success);
  EXPECT_FALSE(pei.returnFalse());
  const std::uint64_t bytes = pei.callerBuffer(4), extra = pei.callerBuffer(1);
  EXPECT_EQ(pei.getBoardBytes(bytes, extra), status::success);
  pei.readBoardGpio();
  const std::uint64_t size = pei.callerBuffer(4), table = pei.callerBuffer(pei.machine().pointerSize());
  pei.getBoardTable(size, table);
  EXPECT_TRUE(platform.violations().empty()) << platform.violations().front();
}

INSTANTIATE_ON_BOTH_RUNNERS(PeiInPlace);

// Given as a TE image, the module gets flash by section, as its headers say: the TE header and
// the section table may be read, the code run, and nothing written. The module runs as it does
// from its PE image; code that jumps into the header is stopped there.
TEST(PeiInPlaceAsTe, FlashBySection) {
  testing_support::ExpectViolations violationsAreTheSubject;
  const auto image = sim::pe::PeImage::load(BOARDHOOK_PEI_IMAGE);
  const std::uint64_t teAddress =
      image.imageBase() + sim::pe::te::strippedSize(image) - sim::pe::te::kHeaderSize;
  const auto placed = sim::pe::te::placeInPlace(sim::pe::te::fromPe(image.fileBytes(), teAddress, "pei"),
                                                teAddress, "pei.te");
  ASSERT_FALSE(placed.code.empty());
  auto files = testing_support::moduleFiles();
  files.peiFlash = sim::ModuleFiles::FlashContent{placed.address, placed.bytes, placed.entry, placed.code};
  sim::Platform platform;
  sim::PeiPhase pei(platform, sim::Runner::emulator, files);
  EXPECT_EQ(pei.runEntry(), status::success);
  EXPECT_TRUE(platform.violations().empty()) << platform.violations().front();

  const auto& text = placed.code.front();
  const struct {
    const char* what;
    std::uint64_t address;
    bool runs;
  } places[] = {
      {"the TE header", teAddress, false},
      {"the section table", teAddress + sim::pe::te::kHeaderSize, false},
      {"the entry point", placed.entry, true},
      {"the code's last byte", teAddress + text.offset + text.size - 1, true},
      {"the last byte of the file", teAddress + placed.bytes.size() - 1, placed.bytes.size() == text.offset + text.size},
  };
  auto& sentinel = pei.machine().sentinel();
  for (const auto& place : places) {
    SCOPED_TRACE(place.what);
    EXPECT_EQ(sentinel.check(place.address, 1, sim::Sentinel::read, false), "");
    EXPECT_EQ(sentinel.check(place.address, 1, sim::Sentinel::execute, false).empty(), place.runs);
    EXPECT_NE(sentinel.check(place.address, 1, sim::Sentinel::write, false), "");
  }

  EXPECT_THROW(pei.machine().call(teAddress, {}, sim::ArgKind::uintn), sim::emu::EmuError);
  ASSERT_EQ(platform.violations().size(), 1u);
  EXPECT_NE(platform.violations()[0].find("fetch of"), std::string::npos) << platform.violations()[0];
  EXPECT_NE(platform.violations()[0].find("not allowed in the pei module's flash content"), std::string::npos)
      << platform.violations()[0];
}

} // namespace
