// The debug copies beside the images (images/debug/): built from the same objects, they must hold
// the shipped code byte for byte at the same offsets, so that a debugger's symbols and the
// coverage tool's line table describe the code that runs; and only they carry DWARF.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "sim/pe/pe_image.h"

namespace {

std::filesystem::path debugCopyOf(const std::filesystem::path& image) {
  return image.parent_path() / "debug" / image.filename();
}

bool contains(const std::vector<std::uint8_t>& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

class DebugCopy : public ::testing::TestWithParam<const char*> {};

TEST_P(DebugCopy, HoldsTheImagesCodeAtTheSameOffsets) {
  const auto shipped = sim::pe::PeImage::load(GetParam());
  const auto debug = sim::pe::PeImage::load(debugCopyOf(GetParam()));
  EXPECT_EQ(debug.machine(), shipped.machine());
  // The debug copy carries a debug directory (28 bytes and a 25-byte CodeView record) at the end
  // of its merged constant data: where the image's code and data come within 53 bytes of a page
  // end, the copy's data moves to the next page and every address of a global in its DWARF is
  // wrong. Code that grows there must shrink elsewhere (or the data move in the image too).
  for (const auto& section : shipped.sections()) {
    const auto same = std::find_if(debug.sections().begin(), debug.sections().end(),
                                   [&](const auto& other) { return other.name == section.name; });
    if (same != debug.sections().end() && section.writable())
      EXPECT_EQ(same->virtualAddress - debug.sections().front().virtualAddress,
                section.virtualAddress - shipped.sections().front().virtualAddress)
          << section.name << " lies elsewhere in the debug copy";
  }
  std::size_t compared = 0;
  for (const auto& section : shipped.sections()) {
    if (!section.executable())
      continue;
    const auto same = std::find_if(debug.sections().begin(), debug.sections().end(),
                                   [&](const auto& other) { return other.name == section.name; });
    ASSERT_NE(same, debug.sections().end()) << section.name;
    // The copy's larger headers may move the section (the run-in-place module's sections are
    // packed behind them): mapped so that the section lies where the image's does, every byte
    // must match, relocated addresses included.
    const std::uint64_t shift = same->virtualAddress - section.virtualAddress;
    const auto ours = shipped.mapAt(shipped.imageBase());
    const auto theirs = debug.mapAt(shipped.imageBase() - shift);
    ASSERT_GE(same->virtualSize, section.virtualSize) << section.name;
    EXPECT_TRUE(std::equal(ours.begin() + section.virtualAddress,
                           ours.begin() + section.virtualAddress + section.virtualSize,
                           theirs.begin() + same->virtualAddress))
        << section.name << " differs from the image's";
    EXPECT_EQ(debug.entryRva() - same->virtualAddress, shipped.entryRva() - section.virtualAddress)
        << "the entry point moved within " << section.name;
    compared += section.virtualSize;
  }
  EXPECT_GT(compared, 0u);
}

TEST_P(DebugCopy, CarriesTheLineAndVariableInformationTheImageLacks) {
  const auto shipped = sim::pe::PeImage::load(GetParam());
  const auto debug = sim::pe::PeImage::load(debugCopyOf(GetParam()));
  for (const char* section : {".debug_info", ".debug_line", ".debug_loc"}) {
    EXPECT_TRUE(contains(debug.fileBytes(), section)) << section;
    EXPECT_FALSE(contains(shipped.fileBytes(), section)) << section;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, DebugCopy, ::testing::Values(BOARDHOOK_PEI_IMAGE, BOARDHOOK_DXE_IMAGE),
                         [](const auto& info) {
                           return std::filesystem::path(info.param).stem().string();
                         });

} // namespace
