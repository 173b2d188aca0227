// The summary's SHA-256: the standard's own examples, and every length around the block and
// padding boundaries (where a digest goes wrong first) against coreutils' sha256sum.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/boardsim/sha256.h"

namespace {

std::string digestOf(const std::string& text) {
  return boardsim::sha256Hex(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(Sha256, TheStandardsExamples) {
  const struct {
    std::string message, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(digestOf(c.message), c.digest) << c.message.size() << " bytes";
}

// 55 bytes is the most that one padded block holds, 56 the first that needs a second; 64 and
// 119/120 are the same edges one block later.
TEST(Sha256, AgreesWithSha256sumAroundEveryPaddingEdge) {
  const std::string path = ::testing::TempDir() + "sha256-input";
  for (std::size_t length :
       {1, 54, 55, 56, 57, 63, 64, 65, 118, 119, 120, 121, 127, 128, 129, 1000}) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 131 + length);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    std::FILE* pipe = ::popen(fmt::format("sha256sum '{}'", path).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);
    EXPECT_EQ(boardsim::sha256Hex(bytes), std::string(line, 64)) << length << " bytes";
  }
  std::remove(path.c_str());
}

} // namespace
