/*
 * Checks and carries out accesses against a block's register table. add() keeps two parallel
 * vectors, the registers and their current values, in offset order. reach() turns an offset and a
 * width into indices into both, and read(), write() and names() go through it, so a refused access
 * reads 0, stores nothing and has no names. The reason for a refusal comes from reach() alone.
 */
#include "sim/board/registers.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace sim {

namespace {

// Width 4 has its own case because shifting a 32-bit value by 32 is undefined; width 2 gives
// 0xFFFF.
std::uint32_t widthMask(unsigned width) {
  return width >= 4 ? 0xFFFF'FFFFu : (1u << (8 * width)) - 1;
}

// For refusal texts: kAnyAccess gives "8, 16 or 32-bit".
std::string sizeList(unsigned sizes) {
  std::vector<std::string> widths;
  for (unsigned width : {1u, 2u, 4u})
    if (sizes & (1u << width))
      widths.push_back(std::to_string(8 * width));
  std::string text;
  for (std::size_t i = 0; i < widths.size(); ++i)
    text += (i == 0 ? "" : i + 1 == widths.size() ? " or " : ", ") + widths[i];
  return text + "-bit";
}

} // namespace

RegisterBlock::RegisterBlock(std::string name, std::uint64_t size, bool spanning)
    : name_(std::move(name)), size_(size), spanning_(spanning) {}

RegisterBlock& RegisterBlock::add(Register reg) {
  if (reg.width == 0 || reg.width > 4 || reg.offset + reg.width > size_)
    throw std::logic_error(fmt::format("{}: register {} at 0x{:X} ({} bytes) does not fit", name_,
                                       reg.name, reg.offset, reg.width));
  // The registers are sorted and disjoint, so only the two neighbours of the insertion point can
  // overlap the new one.
  auto it =
      std::lower_bound(registers_.begin(), registers_.end(), reg.offset,
                       [](const Register& r, std::uint32_t offset) { return r.offset < offset; });
  const bool clearBefore =
      it == registers_.begin() || std::prev(it)->offset + std::prev(it)->width <= reg.offset;
  const bool clearAfter = it == registers_.end() || reg.offset + reg.width <= it->offset;
  if (!clearBefore || !clearAfter)
    throw std::logic_error(
        fmt::format("{}: register {} at 0x{:X} overlaps another", name_, reg.name, reg.offset));
  reg.reset &= widthMask(reg.width);
  const auto at = it - registers_.begin();
  // Same position in both vectors, so that values_[i] stays the value of registers_[i]. This goes
  // first because the next line moves from reg.
  values_.insert(values_.begin() + at, reg.reset);
  registers_.insert(it, std::move(reg));
  return *this;
}

RegisterBlock::Reach RegisterBlock::reach(std::uint64_t offset, unsigned width) const {
  Reach reach;
  if (spanning_ && (width > 4 || offset % width != 0)) {
    reach.refusal = "not a naturally aligned access of up to 32 bits";
    return reach;
  }
  // Comparing with size_ - offset avoids a sum that could wrap; the first test keeps the
  // subtraction from going below zero.
  if (offset >= size_ || width > size_ - offset) {
    reach.refusal = "runs past the registers";
    return reach;
  }
  // Finds the first register that starts after offset; the one before it is the only one that can
  // contain offset.
  auto it = std::upper_bound(registers_.begin(), registers_.end(), offset,
                             [](std::uint64_t at, const Register& r) { return at < r.offset; });
  if (it != registers_.begin())
    --it;
  for (std::uint64_t byte = offset; byte < offset + width;) {
    while (it != registers_.end() && it->offset + it->width <= byte)
      ++it;
    if (it == registers_.end() || it->offset > byte) {
      reach.refusal = fmt::format("no register at offset 0x{:X}", byte);
      reach.registers.clear();
      return reach;
    }
    // A width above 4 is tested as bit 5, which no AccessSizes value holds, so it is refused
    // without an oversized shift.
    if (!(it->sizes & (1u << std::min(width, 5u)))) {
      reach.refusal = fmt::format("{} takes {} accesses", it->name, sizeList(it->sizes));
      reach.registers.clear();
      return reach;
    }
    if (!reach.registers.empty() && !spanning_) {
      reach.refusal =
          fmt::format("crosses from {} into {}", registers_[reach.registers.back()].name, it->name);
      reach.registers.clear();
      return reach;
    }
    reach.registers.push_back(static_cast<std::size_t>(it - registers_.begin()));
    // Continues at the register's end: a dword at 0 over two 16-bit registers visits bytes 0 and
    // 2.
    byte = it->offset + it->width;
  }
  return reach;
}

std::string RegisterBlock::names(std::uint64_t offset, unsigned width) const {
  std::string text;
  for (std::size_t i : reach(offset, width).registers)
    text += (text.empty() ? "" : "/") + registers_[i].name;
  return text;
}

std::uint64_t RegisterBlock::read(std::uint64_t offset, unsigned width) const {
  std::uint64_t value = 0;
  for (std::size_t i : reach(offset, width).registers) {
    const Register& reg = registers_[i];
    for (unsigned b = 0; b < reg.width; ++b) {
      const std::uint64_t at = reg.offset + b;
      // Only bytes inside the access count, each moved to its place in it: byte 0 of a register at
      // 2, read by a dword at 0, lands at bit 16.
      if (at >= offset && at < offset + width)
        value |= std::uint64_t{(values_[i] >> (8 * b)) & 0xFF} << (8 * (at - offset));
    }
  }
  return value;
}

void RegisterBlock::write(std::uint64_t offset, unsigned width, std::uint64_t value) {
  for (std::size_t i : reach(offset, width).registers) {
    const Register& reg = registers_[i];
    std::uint32_t written = 0, lanes = 0;
    for (unsigned b = 0; b < reg.width; ++b) {
      const std::uint64_t at = reg.offset + b;
      if (at >= offset && at < offset + width) {
        // A byte write of 0x12 at offset 5 to a 16-bit register at 4 gives written 0x1200 and
        // lanes 0xFF00, so the low byte keeps its value.
        written |= static_cast<std::uint32_t>((value >> (8 * (at - offset))) & 0xFF) << (8 * b);
        lanes |= 0xFFu << (8 * b);
      }
    }
    const std::uint32_t before = values_[i];
    const std::uint32_t changeable = lanes & ~reg.readOnly;
    values_[i] = (before & ~changeable) | (written & changeable);
    // The new value is already stored when the callback runs, but registers further on in the same
    // access still hold their old ones.
    if (values_[i] != before && onWrite_)
      onWrite_(reg, before);
  }
}

std::size_t RegisterBlock::index(const std::string& name) const {
  for (std::size_t i = 0; i < registers_.size(); ++i)
    if (registers_[i].name == name)
      return i;
  throw std::out_of_range(fmt::format("{}: no register {}", name_, name));
}

std::uint32_t RegisterBlock::value(const std::string& name) const {
  return values_[index(name)];
}

// Restores the values directly, so onWrite_ is not told.
void RegisterBlock::reset() {
  for (std::size_t i = 0; i < registers_.size(); ++i)
    values_[i] = registers_[i].reset;
}

} // namespace sim
