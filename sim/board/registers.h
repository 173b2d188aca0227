// A device's registers as a table: each register has a name, an offset, a width, a power-on value,
// the bits that writes cannot change and the access sizes it takes. A block of them is what one
// address range of a device decodes (a set of I/O ports, a configuration space, a BAR window); it
// checks every access against the table, so a device file holds only its table and what its
// registers do beyond storing a value.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

// Access sizes a register takes, as a mask of widths in bytes.
enum AccessSizes : unsigned {
  kByteAccess = 1u << 1,
  kWordAccess = 1u << 2,
  kDwordAccess = 1u << 4,
  kAnyAccess = kByteAccess | kWordAccess | kDwordAccess,
};

struct Register {
  std::string name;
  std::uint32_t offset = 0;
  unsigned width = 4;          // bytes: 1 to 4
  std::uint32_t reset = 0;     // the value at power-on
  std::uint32_t readOnly = 0;  // bits that keep their value whatever is written
  unsigned sizes = kAnyAccess; // the access widths it takes (an access may cover part of it)
};

class RegisterBlock {
public:
  // `spanning`: one access may cover several registers, as a dword of configuration space
  // carries the byte lanes of its registers; it must then be naturally aligned. Without it an
  // access lies within one register.
  RegisterBlock(std::string name, std::uint64_t size, bool spanning);

  const std::string& name() const { return name_; }
  std::uint64_t size() const { return size_; }
  // Adds a register; throws std::logic_error when it overlaps another or leaves the block.
  RegisterBlock& add(Register reg);
  const std::vector<Register>& registers() const { return registers_; }

  // The registers an access reaches, by index: at most four, since a spanning block takes
  // accesses of up to 32 bits and any other block one register at a time (reach()).
  class Indices {
  public:
    const std::size_t* begin() const { return at_.data(); }
    const std::size_t* end() const { return at_.data() + count_; }
    bool empty() const { return count_ == 0; }
    std::size_t back() const { return at_[count_ - 1]; }
    void push_back(std::size_t index) { at_.at(count_++) = index; }
    void clear() { count_ = 0; }

  private:
    std::array<std::size_t, 4> at_{};
    std::size_t count_ = 0;
  };
  // Which registers [offset, offset + width) reaches, or why the hardware cannot take it.
  struct Reach {
    Indices registers;                  // in address order
    std::string refusal;                // empty: the access is good
    explicit operator bool() const { return refusal.empty(); }
  };
  Reach reach(std::uint64_t offset, unsigned width) const;
  // The names of the registers an access reaches ("VENDOR_ID/DEVICE_ID"), empty when refused.
  std::string names(std::uint64_t offset, unsigned width) const;

  // A good access (reach() said so): the bytes of the registers it covers; a write stores the
  // bits that are not read-only and tells the block's behaviour which registers changed.
  std::uint64_t read(std::uint64_t offset, unsigned width) const;
  void write(std::uint64_t offset, unsigned width, std::uint64_t value);
  // Told after a write that changed a register: the register and its value before.
  void setOnWrite(std::function<void(const Register&, std::uint32_t before)> onWrite) {
    onWrite_ = std::move(onWrite);
  }

  // The device's own view: a register's value by name (std::out_of_range for no such name).
  std::uint32_t value(const std::string& name) const;

  // Every register back to its power-on value.
  void reset();

private:
  std::size_t index(const std::string& name) const;
  std::string name_;
  std::uint64_t size_;
  bool spanning_;
  std::vector<Register> registers_; // sorted by offset
  std::vector<std::uint32_t> values_;
  std::function<void(const Register&, std::uint32_t)> onWrite_;
};

} // namespace sim
