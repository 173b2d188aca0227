#include "sim/services/lock_box_message.h"

#include <algorithm>

#include "sim/bytes/little_endian.h"
#include "sim/platform/guids.h"

namespace sim::lock_box {

const Operation* operation(std::uint32_t code) {
  static const Operation kOperations[] = {
      {kSave, "save", {"DataAddress", "DataSize"}},
      {kUpdate, "update", {"ByteOffset", "DataAddress", "DataSize"}},
      {kRestore, "restore", {"DataAddress", "DataSize"}},
      {kSetAttributes, "set attributes", {"AttributeBits"}},
  };
  for (const auto& op : kOperations)
    if (op.code == code)
      return &op;
  return nullptr;
}

std::optional<std::uint64_t> messageSize(std::uint32_t code) {
  const Operation* op = operation(code);
  if (!op)
    return std::nullopt;
  return kOperandsAt + 8 * op->operands.size();
}

std::optional<Request> decode(std::span<const std::uint8_t> b) {
  const std::uint64_t at = kCommunicateHeaderSize;
  if (b.size() < at + kOperandsAt)
    return std::nullopt;
  const Operation* op = operation(le::read<std::uint32_t>(b, at + kOperationAt));
  if (!op)
    return std::nullopt;
  Request r;
  r.code = op->code;
  r.operation = op->name;
  std::copy_n(b.begin() + at + kKeyAt, r.key.bytes.size(), r.key.bytes.begin());
  for (std::size_t i = 0; i < op->operands.size(); ++i) {
    const std::uint64_t offset = at + kOperandsAt + 8 * i;
    r.operands.push_back(
        {op->operands[i], offset + 8 <= b.size() ? le::read<std::uint64_t>(b, offset) : 0});
  }
  return r;
}

std::vector<std::uint8_t> encode(const Fields& f) {
  const std::uint64_t length = kOperandsAt + 8 * f.operands.size();
  std::vector<std::uint8_t> b(kCommunicateHeaderSize + length);
  const Guid handler = f.handler.value_or(Guid::parse(kLockBoxHandlerGuid));
  std::copy(handler.bytes.begin(), handler.bytes.end(), b.begin() + kHandlerGuidAt);
  le::write<std::uint64_t>(b, kMessageLengthAt, f.messageLength.value_or(length));
  const std::span<std::uint8_t> m = std::span(b).subspan(kCommunicateHeaderSize);
  le::write<std::uint32_t>(m, kOperationAt, f.operation);
  le::write<std::uint32_t>(m, kMessageSizeAt,
                           f.messageSize.value_or(static_cast<std::uint32_t>(length)));
  le::write<std::uint64_t>(m, kHandlerStatusAt, f.handlerStatus);
  std::copy(f.key.bytes.begin(), f.key.bytes.end(), m.begin() + kKeyAt);
  for (std::size_t i = 0; i < f.operands.size(); ++i)
    le::write<std::uint64_t>(m, kOperandsAt + 8 * i, f.operands[i]);
  return b;
}

} // namespace sim::lock_box
