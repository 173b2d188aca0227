// The call-frame rules read from the code of the built images, checked against what the
// conventions guarantee at each instruction that leaves or calls out of a function.
#include "sim/pe/frame_scan.h"

#include <gtest/gtest.h>

#include <capstone/capstone.h>

#include <filesystem>

namespace {

const sim::pe::FrameRow& ruleAt(const sim::pe::FunctionFrames& function, std::uint64_t address) {
  auto it = std::upper_bound(function.rows.begin(), function.rows.end(), address,
                             [](std::uint64_t at, const sim::pe::FrameRow& row) { return at < row.address; });
  return *std::prev(it);
}

// At every `ret` the return address is on top of the stack and every register it saved is back;
// at every call of x64 code the stack is 16-byte aligned, so the distance to the caller's stack
// pointer before its own call is a multiple of 16. A wrong step in following the stack pointer
// breaks one of them.
TEST(FrameScan, RulesHoldWhereTheConventionsFixTheStack) {
  for (const char* path : {BOARDHOOK_PEI_IMAGE, BOARDHOOK_DXE_IMAGE}) {
    SCOPED_TRACE(path);
    const auto image = sim::pe::PeImage::load(path);
    const bool x64 = image.machine() == sim::pe::Machine::amd64;
    const unsigned ptr = x64 ? 8 : 4;
    auto map = std::filesystem::path(path);
    map.replace_extension(".map");
    const auto memory = image.mapAt(image.imageBase());
    const auto functions = sim::pe::scanFrames(image, memory, image.imageBase(), map);
    ASSERT_FALSE(functions.empty());

    csh cs = 0;
    ASSERT_EQ(cs_open(CS_ARCH_X86, x64 ? CS_MODE_64 : CS_MODE_32, &cs), CS_ERR_OK);
    unsigned rets = 0, calls = 0;
    for (const auto& function : functions) {
      SCOPED_TRACE(function.start);
      ASSERT_FALSE(function.rows.empty());
      EXPECT_EQ(function.rows.front().address, function.start);
      EXPECT_EQ(function.rows.front().cfaOffset, ptr) << "the return address alone at the entry";
      cs_insn* insns = nullptr;
      const std::size_t count = cs_disasm(cs, memory.data() + (function.start - image.imageBase()), function.size,
                                          function.start, 0, &insns);
      for (std::size_t i = 0; i < count; ++i) {
        const sim::pe::FrameRow& rule = ruleAt(function, insns[i].address);
        if (insns[i].id == X86_INS_RET) {
          ++rets;
          EXPECT_EQ(rule.cfaOffset, ptr) << "ret at 0x" << std::hex << insns[i].address;
          EXPECT_TRUE(rule.saved.empty()) << "ret at 0x" << std::hex << insns[i].address;
        } else if (insns[i].id == X86_INS_CALL && x64) {
          ++calls;
          EXPECT_EQ(rule.cfaOffset % 16, 0u) << "call at 0x" << std::hex << insns[i].address;
        }
        for (const auto& [reg, offset] : rule.saved)
          EXPECT_LE(offset, rule.cfaOffset) << "register " << reg << " saved below the stack pointer";
      }
      cs_free(insns, count);
    }
    cs_close(&cs);
    EXPECT_GT(rets, 4u);
    if (x64)
      EXPECT_GT(calls, 10u);
  }
}

} // namespace
