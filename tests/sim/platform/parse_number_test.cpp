// The one reader of numbers that board files, fault lists and fwpack's options share.
#include "sim/platform/parse_number.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sim {
namespace {

TEST(ParseUnsigned, DecimalOrPrefixedHexAndNothingElse) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"0x80F2A480", 0x80F2'A480},
      {"0XfF", 0xFF},
      {"010", 10}, // decimal: no octal surprise
      {"18446744073709551615", ~0ull},
      {"0xFFFFFFFFFFFFFFFF", ~0ull},
      {"18446744073709551616", std::nullopt}, // 2^64
      {"0x10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12abc", std::nullopt},
      {"0x1g", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseUnsigned(c.text), c.value) << '"' << c.text << '"';
}

} // namespace
} // namespace sim
