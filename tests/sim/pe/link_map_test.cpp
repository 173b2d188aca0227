// What each function and constant costs, from the link maps of the built images.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "sim/pe/code_scan.h"
#include "sim/pe/link_map.h"

namespace {

// The parameter is a copy, so replace_extension leaves the caller's path alone; fw.efi gives
// fw.map in the same directory.
std::filesystem::path mapOf(std::filesystem::path image) { return image.replace_extension(".map"); }

// Returns a pointer into the caller's vector, so that vector must outlive it. An absent name gives
// null, which is why the tests assert on the pointer before they read its members.
const sim::pe::MapSymbol* find(const std::vector<sim::pe::MapSymbol>& symbols, const std::string& name) {
  const auto it = std::find_if(symbols.begin(), symbols.end(), [&](const auto& s) { return s.name == name; });
  return it == symbols.end() ? nullptr : &*it;
}

TEST(LinkMap, SizesTileTheCodeAndConstantsOfTheImage) {
  for (const char* path : {BOARDHOOK_PEI_IMAGE, BOARDHOOK_DXE_IMAGE}) {
    const auto image = sim::pe::PeImage::load(path);
    const auto symbols = sim::pe::symbolsFromMap(mapOf(path), image);
    ASSERT_FALSE(symbols.empty()) << path;
    // Code symbols cover exactly the code ranges that the map gives (each range starts at a
    // symbol), without overlap.
    std::uint64_t code = 0;
    for (const auto& range : sim::pe::codeRangesFromMap(mapOf(path), image))
      code += range.size;
    std::uint64_t codeSymbols = 0;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      // Constants add zero here, so the sum can be compared with the code ranges alone.
      codeSymbols += symbols[i].code ? symbols[i].size : 0;
      // Expects ascending addresses but lets gaps through: after a symbol at 0x1000 of size 0x20,
      // the next may start at 0x1020 or later.
      if (i > 0)
        EXPECT_GE(symbols[i].rva, symbols[i - 1].rva + symbols[i - 1].size) << symbols[i].name;
      EXPECT_GT(symbols[i].size, 0u) << symbols[i].name;
    }
    // With overlap excluded above, a function left out or cut short makes this sum smaller than
    // the ranges.
    EXPECT_EQ(codeSymbols, code) << path;
  }
}

TEST(LinkMap, NamesAreReadableAndFoldedNamesJoined) {
  const auto dxe = sim::pe::symbolsFromMap(mapOf(BOARDHOOK_DXE_IMAGE), sim::pe::PeImage::load(BOARDHOOK_DXE_IMAGE));
  ASSERT_NE(find(dxe, "ConfigRead32"), nullptr) << "a decorated C++ name, bare";
  EXPECT_TRUE(find(dxe, "ConfigRead32")->code);
  // Two services with the same body: the linker keeps one copy under both names.
  ASSERT_NE(find(dxe, "HookReturnFalse = HookReturnSuccess"), nullptr);
  ASSERT_NE(find(dxe, "gBoardHookProtocol"), nullptr);
  EXPECT_FALSE(find(dxe, "gBoardHookProtocol")->code);
  EXPECT_EQ(find(dxe, "gBoardHookProtocol")->size, 80u) << "ten 64-bit members";
  EXPECT_EQ(find(dxe, "DriverBootServices"), nullptr) << "writable data costs no flash";

  const auto pei = sim::pe::symbolsFromMap(mapOf(BOARDHOOK_PEI_IMAGE), sim::pe::PeImage::load(BOARDHOOK_PEI_IMAGE));
  ASSERT_NE(find(pei, "BoardHookPeiEntryPoint"), nullptr) << "IA-32 C names lose their underscore";
  ASSERT_NE(find(pei, "gBoardTable"), nullptr);
  EXPECT_EQ(find(pei, "gBoardTable")->size, 452u);

  // The flag decides whether a leading underscore goes: it is dropped with true and kept with
  // false, as _Keep shows.
  EXPECT_EQ(sim::pe::readableName("?MemZero@@YAPEAXPEAX_K@Z", false), "MemZero");
  EXPECT_EQ(sim::pe::readableName("_PeiHookReturnFalse", true), "PeiHookReturnFalse");
  EXPECT_EQ(sim::pe::readableName("_Keep", false), "_Keep");
}

} // namespace
