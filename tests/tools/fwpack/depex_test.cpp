#include "tools/fwpack/depex.h"

#include <gtest/gtest.h>

#include "tools/fwpack/error.h"

namespace fwpack::depex {
namespace {

const sim::Guid kPcd = sim::Guid::parse(sim::kPcdProtocolGuid);
const sim::Guid kOther = sim::Guid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
// The registry form stores its first three fields little-endian.
const Bytes kPcdBytes = {0x06, 0x40, 0xB3, 0x11, 0x5B, 0xD8, 0x0A, 0x4D,
                         0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7};
// 00112233 turns into 33 22 11 00, 4455 into 55 44 and 6677 into 77 66; the last eight bytes keep
// their written order.
const Bytes kOtherBytes = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct RoundTrip {
  const char* name;
  Expression expression;
  Bytes bytes;
  std::string text;
};

class DepexRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Decoding starts from the table's bytes, not from what encode returned, so a mistake shared by
// encoder and decoder cannot cancel out.
TEST_P(DepexRoundTrip, EncodesDecodesAndPrints) {
  const auto& c = GetParam();
  EXPECT_EQ(encode(c.expression), c.bytes);
  const auto decoded = decode(c.bytes, "test.depex");
  EXPECT_EQ(decoded, c.expression);
  EXPECT_EQ(toString(decoded), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Expressions, DepexRoundTrip,
    ::testing::Values(RoundTrip{"PeiModule", peiModuleDepex(), {0x06, 0x08}, "TRUE END"},
                      RoundTrip{"DxeDriver", dxeDriverDepex(), concat({{0x02}, kPcdBytes, {0x08}}),
                                "PUSH 11B34006-D85B-4D0A-A290-D5A571310EF7 (PCD_PROTOCOL) END"},
                      RoundTrip{
                          "AndNot",
                          {{Op::push, kPcd}, {Op::push, kOther}, {Op::not_}, {Op::and_}, {Op::end}},
                          concat({{0x02}, kPcdBytes, {0x02}, kOtherBytes, {0x05, 0x03, 0x08}}),
                          "PUSH 11B34006-D85B-4D0A-A290-D5A571310EF7 (PCD_PROTOCOL) "
                          "PUSH 00112233-4455-6677-8899-AABBCCDDEEFF NOT AND END"},
                      RoundTrip{"OrFalse",
                                {{Op::false_}, {Op::push, kOther}, {Op::or_}, {Op::end}},
                                concat({{0x07, 0x02}, kOtherBytes, {0x04, 0x08}}),
                                "FALSE PUSH 00112233-4455-6677-8899-AABBCCDDEEFF OR END"}),
    [](const auto& info) { return std::string(info.param.name); });

// Written by other tools, read by ours.
TEST(Depex, DecodesOrderingOpcodes) {
  EXPECT_EQ(toString(decode(concat({{0x00}, kOtherBytes, {0x08}}), "t")),
            "BEFORE 00112233-4455-6677-8899-AABBCCDDEEFF END");
  EXPECT_EQ(toString(decode(concat({{0x01}, kOtherBytes, {0x08}}), "t")),
            "AFTER 00112233-4455-6677-8899-AABBCCDDEEFF END");
  EXPECT_EQ(toString(decode(Bytes{0x09, 0x06, 0x08}, "t")), "SOR TRUE END");
  // SOR is refused even in first place, where the decoder has just accepted it, so this expression
  // cannot go in the round-trip table.
  EXPECT_THROW(encode({{Op::sor}, {Op::true_}, {Op::end}}), FwpackError);
}

struct Malformed {
  const char* name;
  Bytes bytes;
  const char* message;
};

class DepexMalformed : public ::testing::TestWithParam<Malformed> {};

// The file name must appear in the message along with the reason. An exception of another type is
// not caught here and fails the test.
TEST_P(DepexMalformed, IsRejectedWithTheReason) {
  const auto& c = GetParam();
  try {
    decode(c.bytes, "bad.depex");
    FAIL() << "accepted";
  } catch (const FwpackError& e) {
    EXPECT_NE(std::string(e.what()).find("bad.depex"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

// Each input should break one rule only, so that the expected reason is the one reported. For
// AndUnderflow, 0x06 pushes one value and 0x03 needs two; for TwoValuesLeft, two pushes reach END
// uncombined.
INSTANTIATE_TEST_SUITE_P(
    Expressions, DepexMalformed,
    ::testing::Values(Malformed{"Empty", {}, "missing END"},
                      Malformed{"NoEnd", {0x06}, "missing END"},
                      Malformed{"TruncatedGuid", {0x02, 0x11, 0x22, 0x33}, "truncated GUID"},
                      Malformed{"AndUnderflow", {0x06, 0x03, 0x08}, "stack underflow"},
                      Malformed{"NotUnderflow", {0x05, 0x08}, "stack underflow"},
                      Malformed{"TwoValuesLeft", {0x06, 0x06, 0x08}, "leaves 2 values"},
                      Malformed{"BytesAfterEnd", {0x06, 0x08, 0x06}, "after END"},
                      Malformed{"UnknownOpcode", {0x06, 0x0A, 0x08}, "unknown opcode 0x0A"},
                      Malformed{"SorNotFirst", {0x06, 0x09, 0x08}, "only as the first"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first expression lacks END; the second gives OR one value instead of two.
TEST(Depex, EncoderRefusesWhatTheDecoderWould) {
  EXPECT_THROW(encode({{Op::true_}}), FwpackError);
  EXPECT_THROW(encode({{Op::true_}, {Op::or_}, {Op::end}}), FwpackError);
}

} // namespace
} // namespace fwpack::depex
