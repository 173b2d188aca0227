// The GDB remote protocol's framing on its own: what a client may send, whole, in pieces,
// corrupted or too long, and what the server sends back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/debug/rsp_packet.h"

namespace {

using sim::debug::rsp::Decoder;
using sim::debug::rsp::Event;
using Kind = Event::Kind;

// Checks the packet layer of the GDB remote protocol in both directions: Decoder turns received
// bytes into events, frame() builds the bytes to send, and the hex helpers convert numbers and
// byte strings. Input goes in through feed(), and next() hands out one event at a time until it
// has none, which is the loop decodeAll() runs. The table cases give a fresh decoder its whole
// input at once; the later decoder tests keep one decoder across many feeds, so its state between
// calls matters.
std::vector<Event> decodeAll(Decoder& decoder) {
  std::vector<Event> events;
  while (auto event = decoder.next())
    events.push_back(std::move(*event));
  return events;
}

// The decoder lives only for this call, so an unfinished packet cannot carry over into the next
// case.
std::vector<Event> decode(const std::string& bytes) {
  Decoder decoder;
  decoder.feed(bytes);
  return decodeAll(decoder);
}

// `body` as sent: '$', the bytes, '#', their sum in two hex digits.
std::string packet(const std::string& body) {
  // The body is summed as given and not escaped, so callers pass bytes that are already escaped.
  // For "g" the sum is 0x67, which gives "$g#67".
  unsigned sum = 0;
  for (char c : body)
    sum += static_cast<unsigned char>(c);
  // Room for two digits and the terminator; masking the sum with 0xFF keeps it to two digits.
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", sum & 0xFF);
  return "$" + body + "#" + hex;
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// Events other than packets are expected with an empty payload.
struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::pair<Kind, std::string>> expected;
};

class DecoderCases : public ::testing::TestWithParam<Case> {};

TEST_P(DecoderCases, GivesTheEventsInOrder) {
  const Case& c = GetParam();
  const auto events = decode(c.bytes);
  // An ASSERT, because the loop below indexes both lists by the same position.
  ASSERT_EQ(events.size(), c.expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, c.expected[i].first) << "event " << i;
    EXPECT_EQ(events[i].payload, c.expected[i].second) << "event " << i;
  }
}

// One byte over the limit; substr(1) of it is exactly the longest payload accepted.
const std::string kLong(sim::debug::rsp::kMaxPayload + 1, 'a');

// An escaped byte is '}' followed by the original XOR 0x20, so "}\x03" stands for '#' (0x23). An
// unescaped '$' inside a packet drops what came before without an event. The checksum is judged
// ahead of the length, so a packet that fails both is corrupt, not oversized.
INSTANTIATE_TEST_SUITE_P(
    Framing, DecoderCases,
    ::testing::Values(
        Case{"Plain", "$g#67", {{Kind::packet, "g"}}},
        Case{"Empty", "$#00", {{Kind::packet, ""}}},
        Case{"UpperCaseChecksum", "$qC#B4", {{Kind::packet, "qC"}}},
        Case{"AcksAndInterrupt", "+-\x03", {{Kind::ack, ""}, {Kind::nak, ""}, {Kind::interrupt, ""}}},
        Case{"NoiseBetweenPacketsIgnored", "xyz\n$g#67 ", {{Kind::packet, "g"}}},
        Case{"EscapedBytes", packet("X0,2:}\x03}\x04"), {{Kind::packet, "X0,2:#$"}}},
        Case{"WrongChecksum", "$g#68", {{Kind::corrupt, ""}}},
        Case{"ChecksumNotHex", "$g#6z", {{Kind::corrupt, ""}}},
        Case{"ChecksumFirstDigitNotHex", "$g#z7", {{Kind::corrupt, ""}}},
        Case{"RestartInsidePacket", "$m10$g#67", {{Kind::packet, "g"}}},
        Case{"CorruptThenGood", "$g#00$g#67", {{Kind::corrupt, ""}, {Kind::packet, "g"}}},
        Case{"Oversized", packet(kLong) + "$g#67", {{Kind::oversized, ""}, {Kind::packet, "g"}}},
        Case{"LargestAccepted", packet(kLong.substr(1)), {{Kind::packet, kLong.substr(1)}}},
        Case{"OversizedWithBadChecksumIsCorrupt", "$" + kLong + "#00", {{Kind::corrupt, ""}}},
        Case{"UnfinishedPacketGivesNothing", "$g#6", {}},
        Case{"UnfinishedPayloadGivesNothing", "$qSupported:multipro", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RspDecoder, AssemblesPacketsFedByteByByte) {
  Decoder decoder;
  const std::string bytes = "+" + packet("mfffc0000,4");
  std::vector<std::size_t> arrivedAt;
  std::vector<Event> events;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Draining after each single byte ties every event to the index of the byte that completed it.
    decoder.feed(bytes.substr(i, 1));
    for (auto& event : decodeAll(decoder)) {
      events.push_back(event);
      arrivedAt.push_back(i);
    }
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::ack);
  EXPECT_EQ(arrivedAt[0], 0u);
  EXPECT_EQ(events[1].kind, Kind::packet);
  EXPECT_EQ(events[1].payload, "mfffc0000,4");
  EXPECT_EQ(arrivedAt[1], bytes.size() - 1); // not before its checksum's last digit

  // The same check with the cut in the middle of the payload: the first half gives no event, and
  // the second completes it.
  Decoder split;
  split.feed("$qSupp");
  EXPECT_FALSE(split.next());
  split.feed("orted#37");
  const auto event = split.next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, Kind::packet);
  EXPECT_EQ(event->payload, "qSupported");
}

TEST(RspDecoder, KeepsItsBufferShortOverALongSession) {
  Decoder decoder;
  for (int i = 0; i < 100000; ++i) {
    decoder.feed("$g#67");
    const auto event = decoder.next();
    ASSERT_TRUE(event);
    ASSERT_EQ(event->kind, Kind::packet);
  }
  // A payload that keeps coming without an end is capped, not stored.
  const std::string chunk(1 << 16, 'x');
  decoder.feed("$");
  for (int i = 0; i < 64; ++i) {
    // The verdict on length waits for the end of the packet, so no event appears while the payload
    // is still arriving.
    decoder.feed(chunk);
    EXPECT_FALSE(decoder.next());
  }
  // 4 MiB of 'x' sum to 0x00 modulo 256: a well-formed packet, refused for its length.
  decoder.feed("#00$g#67");
  const auto events = decodeAll(decoder);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::oversized);
  // The decoder finds the next packet straight after the refused one, with none of the x's left in
  // its payload.
  EXPECT_EQ(events[1].payload, "g");
}

TEST(RspFrame, EscapesReservedBytesAndSumsWhatIsSent) {
  using sim::debug::rsp::frame;
  EXPECT_EQ(frame("OK"), "$OK#9a");
  EXPECT_EQ(frame(""), "$#00");
  // '}' escapes $, #, } and *; the checksum covers the escaped bytes. What the decoder
  // reads back is the original.
  const std::string binary = std::string("a$b#c}d*e\0f", 11);
  const std::string framed = frame(binary);
  // The last two characters, the checksum, are cut off here and checked by decoding below. The
  // literal is split after "\x04" because a following 'b' would be read as another hex digit of
  // the escape.
  EXPECT_EQ(framed.substr(0, framed.size() - 2), std::string("$a}\x04" "b}\x03" "c}]d}\x0a" "e\0f#", 17));
  const auto events = decode(framed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::packet);
  EXPECT_EQ(events[0].payload, binary);
}

TEST(RspHex, NumbersAndBytes) {
  using namespace sim::debug::rsp;
  EXPECT_EQ(parseNumber("fffc0400"), 0xFFFC0400u);
  // Sixteen digits fill 64 bits exactly, and the case of the letters may be mixed.
  EXPECT_EQ(parseNumber("FfFfFfFfFfFfFfFf"), ~0ull);
  EXPECT_FALSE(parseNumber(""));
  EXPECT_FALSE(parseNumber("10000000000000000")); // 65 bits
  // One bad character rejects the whole text; the leading "12" is not returned on its own.
  EXPECT_FALSE(parseNumber("12g4"));
  EXPECT_FALSE(parseNumber("-1"));

  // The second argument counts bytes: 0x1234 in four bytes is 34 12 00 00, lowest first and padded
  // with zeros.
  EXPECT_EQ(toHexLittleEndian(0x1234, 4), "34120000");
  EXPECT_EQ(fromHexLittleEndian("34120000"), 0x1234u);
  EXPECT_EQ(fromHexLittleEndian("efcdab8967452301"), 0x0123456789ABCDEFull);
  EXPECT_FALSE(fromHexLittleEndian(""));
  EXPECT_FALSE(fromHexLittleEndian("001122334455667788")); // nine bytes
  EXPECT_FALSE(fromHexLittleEndian("3x"));

  const std::vector<std::uint8_t> bytes{0x00, 0x7F, 0x80, 0xFF};
  EXPECT_EQ(toHex(bytes), "007f80ff");
  // Upper and lower case are both read, though toHex writes only lower case.
  EXPECT_EQ(fromHex("007F80ff"), bytes);
  EXPECT_FALSE(fromHex("abc")); // odd length
  EXPECT_FALSE(fromHex("zz"));
}

} // namespace
