#include "tools/fwpack/depex.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tools/fwpack/error.h"

namespace fwpack::depex {

namespace {

constexpr std::size_t kGuidSize = 16;

const char* opName(Op op) {
  switch (op) {
  case Op::before:
    return "BEFORE";
  case Op::after:
    return "AFTER";
  case Op::push:
    return "PUSH";
  case Op::and_:
    return "AND";
  case Op::or_:
    return "OR";
  case Op::not_:
    return "NOT";
  case Op::true_:
    return "TRUE";
  case Op::false_:
    return "FALSE";
  case Op::end:
    return "END";
  case Op::sor:
    return "SOR";
  }
  return "?";
}

// These three opcodes are followed by a 16-byte GUID, so they take 17 bytes and the others one;
// encode, decode and toString all ask here, which keeps them in step.
bool takesGuid(Op op) {
  return op == Op::push || op == Op::before || op == Op::after;
}

// The rules a dispatcher relies on, checked on the instruction list so that the encoder and the
// decoder refuse the same things. `where(i)` says where instruction i came from.
template <typename Where>
void check(const Expression& e, const std::string& origin, const Where& where) {
  // Throws, so the code after a call may rely on the condition that was tested. An index past the
  // last instruction, as for a missing END, gets no location, since `where` could not look it up.
  auto fail = [&](std::size_t i, const std::string& what) {
    throw FwpackError(fmt::format("{}: malformed dependency expression: {}{}", origin, what,
                                  i < e.size() ? where(i) : std::string()));
  };
  if (e.empty())
    fail(0, "it is empty (missing END)");
  std::size_t i = 0;
  // BEFORE/AFTER stand alone: the whole expression is "BEFORE <guid> END".
  if (e[0].op == Op::before || e[0].op == Op::after) {
    if (e.size() < 2)
      fail(0, fmt::format("missing END after {}", opName(e[0].op)));
    if (e[1].op != Op::end)
      fail(1, fmt::format("{} must be followed by END", opName(e[0].op)));
    if (e.size() > 2)
      fail(2, "instructions after END");
    return;
  }
  if (e[0].op == Op::sor)
    i = 1; // schedule-on-request flag, then an ordinary expression
  // The number of values is tracked, not what they are: PUSH TRUE AND END runs through depths 1,
  // 2, 1 and ends with the single result that END needs, while TRUE TRUE END stops with 2.
  std::size_t depth = 0;
  for (; i < e.size(); ++i) {
    switch (e[i].op) {
    case Op::push:
    case Op::true_:
    case Op::false_:
      ++depth;
      break;
    case Op::and_:
    case Op::or_:
      if (depth < 2)
        fail(i, fmt::format("stack underflow: {} needs two operands, the stack holds {}",
                            opName(e[i].op), depth));
      --depth;
      break;
    case Op::not_:
      if (depth < 1)
        fail(i, "stack underflow: NOT needs an operand, the stack is empty");
      break;
    case Op::end:
      if (depth != 1)
        fail(i, fmt::format("END leaves {} values on the stack instead of one", depth));
      if (i + 1 != e.size())
        fail(i + 1, "instructions after END");
      return;
    case Op::before:
    case Op::after:
    case Op::sor:
      fail(i, fmt::format("{} is allowed only as the first opcode", opName(e[i].op)));
    }
  }
  fail(e.size(), "missing END");
}

} // namespace

Expression peiModuleDepex() {
  return {{Op::true_}, {Op::end}};
}

Expression dxeDriverDepex() {
  return {{Op::push, sim::Guid::parse(sim::kPcdProtocolGuid)}, {Op::end}};
}

Bytes encode(const Expression& expression) {
  // check would let these three through as a first opcode, so they are refused before it runs.
  for (std::size_t i = 0; i < expression.size(); ++i)
    if (expression[i].op == Op::before || expression[i].op == Op::after ||
        expression[i].op == Op::sor)
      throw FwpackError(
          fmt::format("dependency expression: fwpack does not write {} (instruction {})",
                      opName(expression[i].op), i));
  check(expression, "dependency expression",
        [](std::size_t i) { return fmt::format(" (instruction {})", i); });
  Bytes out;
  for (const auto& ins : expression) {
    out.push_back(static_cast<std::uint8_t>(ins.op));
    if (takesGuid(ins.op))
      out.insert(out.end(), ins.guid.bytes.begin(), ins.guid.bytes.end());
  }
  return out;
}

Expression decode(std::span<const std::uint8_t> bytes, const std::string& origin) {
  Expression e;
  std::vector<std::size_t> offsets; // byte offset of each instruction, for the messages
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::uint8_t code = bytes[pos];
    // The opcodes run without a gap from 0x00 to 0x09, so this one comparison makes the cast below
    // yield a named Op.
    if (code > static_cast<std::uint8_t>(Op::sor))
      throw FwpackError(
          fmt::format("{}: malformed dependency expression: unknown opcode 0x{:02X} at byte {}",
                      origin, code, pos));
    Instruction ins{static_cast<Op>(code)};
    if (takesGuid(ins.op)) {
      // pos is below the size here, so the subtraction cannot wrap. PUSH, GUID and END take 18
      // bytes: at pos 0, 17 are left, enough for the 16, and the next opcode is read at 17.
      if (bytes.size() - pos - 1 < kGuidSize)
        throw FwpackError(fmt::format("{}: malformed dependency expression: truncated GUID: {} "
                                      "at byte {} needs 16 bytes, {} left",
                                      origin, opName(ins.op), pos, bytes.size() - pos - 1));
      std::copy_n(bytes.begin() + pos + 1, kGuidSize, ins.guid.bytes.begin());
    }
    e.push_back(ins);
    offsets.push_back(pos);
    pos += takesGuid(ins.op) ? 1 + kGuidSize : 1;
  }
  // Empty input gets here with no instructions and is refused as lacking END.
  check(e, origin, [&](std::size_t i) { return fmt::format(" (at byte {})", offsets[i]); });
  return e;
}

std::string toString(const Expression& expression) {
  std::string out;
  for (const auto& ins : expression) {
    if (!out.empty())
      out += ' ';
    out += opName(ins.op);
    if (takesGuid(ins.op)) {
      out += ' ' + ins.guid.str();
      // Named as the trace names it, where the platform knows the GUID.
      if (const auto name = sim::guidName(ins.guid))
        out += fmt::format(" ({})", *name);
    }
  }
  return out;
}

} // namespace fwpack::depex
