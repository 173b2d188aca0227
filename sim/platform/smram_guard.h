// SMRAM's boundary as an attacker meets it. Everything outside SMRAM belongs to whoever controls
// the OS: the records behind the PCD tokens, the callers' buffers, the PCI BARs, the ACPI NVS
// pages. The guard keeps what the platform must know to tell when SMM code was made to work for
// such an attacker:
//
// - where SMRAM is (the board's TSEG, and on the host runner the libraries of the instances the
//   SMM core placed there, whose code and globals are SMRAM's in all but address);
// - the pointers that reached SMM code from outside it (an SMI caller's arguments at the sizes
//   the slot defines, a PCD token set outside SMM and read back in SMM, the table address in a
//   recorder record that lies outside SMRAM): SMM code that reads or writes SMRAM through one
//   of them is a confused deputy;
// - a secret that fills the SMRAM no module owns, so that SMRAM bytes that reach memory outside
//   it can be recognised there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

class SmramGuard {
public:
  // The recognisable bytes that fill SMRAM nobody owns, repeated from an 8-byte-aligned start.
  static constexpr std::array<std::uint8_t, 8> kSecret = {0x5E, 0xC2, 0xE7, 0x5A,
                                                          0x3D, 0x91, 0xB4, 0x6F};
  // How many consecutive bytes of the secret, in its order, count as a leak: short enough for a
  // 6-byte MAC read, long enough that ordinary data never matches.
  static constexpr std::size_t kLeakRun = 4;

  // More SMRAM than the board's TSEG: a host-built instance placed there.
  void addSmram(std::uint64_t base, std::uint64_t size, std::string what);
  bool isSmram(std::uint64_t address, std::uint64_t size = 1) const;
  // "SMRAM" or what the extra range is.
  std::string smramName(std::uint64_t address) const;
  // The extra ranges, base and size: SMRAM too, as the chipset would report it.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extraSmram() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& e : extra_)
      out.push_back({e.base, e.size});
    return out;
  }

  // A range that a pointer from outside SMM names, and where it came from ("argument 1 of slot
  // 3, passed by attack \"x\"").
  struct Outside {
    std::uint64_t base = 0, size = 0;
    std::string what;
  };
  void addOutside(Outside range);
  // Pointers of an SMI live while it runs: its arguments go with it.
  std::size_t outsideMark() const { return outside_.size(); }
  void dropOutsideFrom(std::size_t mark) { outside_.resize(std::min(mark, outside_.size())); }
  // The outside pointer whose range holds part of [address, address + size) in SMRAM.
  const Outside* outsideAt(std::uint64_t address, std::uint64_t size) const;
  const std::vector<Outside>& outside() const { return outside_; }

  // Where the secret lies in `bytes` (which start at `base`): the first address of each run of
  // at least kLeakRun bytes that follow the secret's order, in any phase.
  static std::vector<std::pair<std::uint64_t, std::size_t>> secretRuns(std::span<const std::uint8_t> bytes,
                                                                       std::uint64_t base);
  // Remembers a leak once; false when it was reported before.
  bool newLeak(std::uint64_t address);

private:
  struct Extra {
    std::uint64_t base, size;
    std::string what;
  };
  std::vector<Extra> extra_;
  std::vector<Outside> outside_;
  std::vector<std::uint64_t> leaks_;
};

} // namespace sim
