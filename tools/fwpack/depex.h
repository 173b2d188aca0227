// Dependency expressions of the PI firmware file format: the postfix byte code that a PEIM's or
// a DXE driver's depex section holds, and that the dispatcher evaluates before running it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/platform/guid.h"
#include "sim/platform/guids.h"
#include "tools/fwpack/bytes.h"

namespace fwpack::depex {

enum class Op : std::uint8_t {
  before = 0x00, // BEFORE/AFTER/SOR are read, never written: our modules have no use for them
  after = 0x01,
  push = 0x02,
  and_ = 0x03,
  or_ = 0x04,
  not_ = 0x05,
  true_ = 0x06,
  false_ = 0x07,
  end = 0x08,
  sor = 0x09,
};

struct Instruction {
  Op op;
  sim::Guid guid{}; // PUSH, BEFORE, AFTER only
  bool operator==(const Instruction&) const = default;
};
using Expression = std::vector<Instruction>;

// The expressions our two modules ship with.
Expression peiModuleDepex(); // TRUE END: the PEIM needs nothing but the PEI Foundation
Expression dxeDriverDepex(); // PUSH <PCD protocol> END

// Byte code of a well-formed expression built from PUSH, AND, OR, NOT, TRUE, FALSE and END;
// anything else throws FwpackError.
Bytes encode(const Expression& expression);

// Reads and checks byte code (missing END, truncated GUID, stack underflow, trailing bytes, ...);
// `origin` names the file in the error message.
Expression decode(std::span<const std::uint8_t> bytes, const std::string& origin);

// "PUSH 11B34006-D85B-4D0A-A290-D5A571310EF7 (PCD_PROTOCOL) END"
std::string toString(const Expression& expression);

} // namespace fwpack::depex
