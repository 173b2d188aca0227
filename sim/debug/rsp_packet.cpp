/*
 * Turns the byte stream from a debugger into events and turns replies back into framed text.
 * Decoder::feed appends to a buffer and Decoder::next runs a state machine over it one byte at a
 * time; the state, partial payload and running sum stay in the decoder between calls, so a packet
 * may be split at any byte. Call next until it returns nothing, since one feed may complete
 * several events. The hex helpers share one digit reader and report bad input as an empty
 * optional.
 */
#include "sim/debug/rsp_packet.h"

#include <fmt/format.h>

namespace sim::debug::rsp {

namespace {
// Takes both letter cases; -1 marks a character that is no hex digit, which callers test before
// using the value.
int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
bool reserved(char c) { return c == '$' || c == '#' || c == '}' || c == '*'; }
} // namespace

void Decoder::feed(std::string_view bytes) {
  // Consumed bytes are dropped now and then, so that a long session keeps a short buffer.
  if (at_ > 0 && at_ == input_.size()) {
    // Clearing waits until every byte has been consumed, so unread bytes keep their place and at_
    // stays valid.
    input_.clear();
    at_ = 0;
  }
  input_.append(bytes);
}

std::optional<Event> Decoder::next() {
  while (at_ < input_.size()) {
    const char c = input_[at_++];
    switch (state_) {
    case State::idle:
      // Anything between packets other than the three single bytes is line noise.
      if (c == '+')
        return Event{Event::Kind::ack, {}};
      if (c == '-')
        return Event{Event::Kind::nak, {}};
      if (c == '\x03')
        return Event{Event::Kind::interrupt, {}};
      if (c == '$') {
        state_ = State::payload;
        payload_.clear();
        sum_ = 0;
        tooLong_ = false;
      }
      break;
    case State::payload:
    case State::escaped:
      if (c == '#' && state_ == State::payload) {
        state_ = State::checksumHigh;
        received_ = 0;
        break;
      }
      if (c == '$' && state_ == State::payload) {
        // A new start inside a packet: the one before was cut off; start over.
        payload_.clear();
        sum_ = 0;
        tooLong_ = false;
        break;
      }
      // The sum covers bytes as they travel, so '}' and the byte after it are added before
      // unescaping.
      sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
      // After a '}', the next byte is data whatever it is, even '#' or '$': '}' then 0x03 gives
      // 0x03 ^ 0x20 = '#'.
      if (state_ == State::payload && c == '}') {
        state_ = State::escaped;
        break;
      }
      // Past the limit bytes are dropped, but parsing goes on through the checksum so that the
      // next packet is read from its true start.
      if (payload_.size() < kMaxPayload)
        payload_.push_back(state_ == State::escaped ? static_cast<char>(c ^ 0x20) : c);
      else
        tooLong_ = true;
      state_ = State::payload;
      break;
    case State::checksumHigh:
    case State::checksumLow: {
      const int digit = hexDigit(c);
      // Digits '9' and 'a' give 9, then 9 * 16 + 10 = 154 (0x9A).
      received_ = received_ * 16 + (digit < 0 ? 0 : digit);
      const bool bad = digit < 0;
      if (state_ == State::checksumHigh && !bad) {
        state_ = State::checksumLow;
        break;
      }
      state_ = State::idle;
      if (bad || received_ != sum_)
        return Event{Event::Kind::corrupt, {}};
      if (tooLong_)
        return Event{Event::Kind::oversized, {}};
      // The moved-from payload_ is not read again before the next '$' clears it.
      return Event{Event::Kind::packet, std::move(payload_)};
    }
    }
  }
  return std::nullopt;
}

std::string escapeBinary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    // '*' marks run-length repeats in replies, so as plain data it goes out as '}' and 0x0A.
    if (reserved(c)) {
      out.push_back('}');
      out.push_back(static_cast<char>(c ^ 0x20));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Takes the raw payload, since escaping happens here and text already escaped would be escaped
// twice. "OK" sums to 0x4F + 0x4B = 0x9A and becomes "$OK#9a".
std::string frame(std::string_view payload) {
  const std::string body = escapeBinary(payload);
  std::uint8_t sum = 0;
  for (char c : body)
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  return fmt::format("${}#{:02x}", body, sum);
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

// Lowest byte first: 0x1234 with size 4 gives "34120000". size must not exceed 8, the width of the
// value.
std::string toHexLittleEndian(std::uint64_t value, unsigned size) {
  std::string out;
  for (unsigned i = 0; i < size; ++i)
    out += fmt::format("{:02x}", (value >> (8 * i)) & 0xFF);
  return out;
}

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) {
  if (text.size() % 2 != 0)
    return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0)
      return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

// Reverses toHexLittleEndian for one to eight bytes: "34120000" gives 0x1234.
std::optional<std::uint64_t> fromHexLittleEndian(std::string_view text) {
  const auto bytes = fromHex(text);
  if (!bytes || bytes->empty() || bytes->size() > 8)
    return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes->size(); ++i)
    value |= std::uint64_t{(*bytes)[i]} << (8 * i);
  return value;
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hexDigit(c);
    // The top four bits must be clear before another digit is shifted in; leading zeros therefore
    // never overflow, however many there are.
    if (digit < 0 || value >> 60 != 0)
      return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

} // namespace sim::debug::rsp
