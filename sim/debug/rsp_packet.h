// The framing of GDB's remote serial protocol: packets `$payload#cs` (cs: the modulo-256 sum of
// the payload's bytes, two hex digits), acknowledgements `+` and `-`, and the interrupt byte 0x03.
// The decoder takes bytes as they arrive from the socket, in pieces of any size, and never
// trusts a length it was not given: a packet longer than kMaxPayload is swallowed and reported.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::debug::rsp {

// The largest payload accepted, after unescaping; announced to the client as PacketSize.
inline constexpr std::size_t kMaxPayload = 4096;

struct Event {
  enum class Kind {
    packet,    // a whole packet whose checksum matched: `payload` holds it, unescaped
    ack,       // '+'
    nak,       // '-': the client asks for the last packet again
    interrupt, // 0x03: the client asks the target to stop
    corrupt,   // a packet whose checksum did not match or was not hex: ask for it again
    oversized, // a packet longer than kMaxPayload, swallowed whole
  };
  Kind kind;
  std::string payload;
};

class Decoder {
public:
  void feed(std::string_view bytes);
  // The next event, once its last byte has arrived.
  std::optional<Event> next();

private:
  enum class State { idle, payload, escaped, checksumHigh, checksumLow };
  std::string input_;
  std::size_t at_ = 0;
  State state_ = State::idle;
  std::string payload_;
  std::uint8_t sum_ = 0;
  int received_ = 0; // the checksum's digits so far
  bool tooLong_ = false;
};

// `payload` framed as a packet, with the characters that the protocol reserves escaped.
std::string frame(std::string_view payload);
// Binary data (a qXfer reply) with $, #, } and * escaped.
std::string escapeBinary(std::string_view data);

std::string toHex(std::span<const std::uint8_t> bytes);
// Little-endian, `size` bytes: how registers travel.
std::string toHexLittleEndian(std::uint64_t value, unsigned size);
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text);
std::optional<std::uint64_t> fromHexLittleEndian(std::string_view text);
// A big-endian hex number as addresses and lengths are written ("fffc0400"); none if empty,
// not hex or wider than 64 bits.
std::optional<std::uint64_t> parseNumber(std::string_view text);

} // namespace sim::debug::rsp
