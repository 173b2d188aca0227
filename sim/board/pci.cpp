/*
 * Keeps one byte-addressed register file per PCI function and serves it over two routes: the
 * address latch with its data ports, and the memory-mapped configuration space. Both routes end in
 * configRead and configWrite, so a value written through one is read back through the other.
 * Controller register blocks have no stored address: it is computed from the BAR bytes at each
 * access, so a BAR write moves the block at once. reset builds all functions from the stored
 * board, and the constructor then checks the resulting windows. Accesses that break a route's
 * rules are reported through the violation callback; such reads return all ones and such writes
 * are dropped.
 */
#include "sim/board/pci.h"

#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "sim/board/memory_map.h"

namespace sim {

namespace {

constexpr std::uint32_t allOnes(unsigned width) {
  // Shifting a 32-bit value by 32 is undefined, so a dword takes the constant; widths 1 and 2 give
  // 0xFF and 0xFFFF.
  return width >= 4 ? 0xFFFF'FFFFu : (1u << (width * 8)) - 1;
}

// Header bytes that the hardware fixes: identification, revision and class, header type.
bool readOnly(std::uint16_t reg) {
  // Tested per byte, so a dword write at 0x0C still changes 0x0C, 0x0D and 0x0F while the header
  // type at 0x0E stays.
  return reg < 0x04 || (reg >= 0x08 && reg < 0x0C) || reg == 0x0E;
}

constexpr std::uint16_t kCommand = 0x04;
constexpr std::uint16_t kBar0 = 0x10;
constexpr std::uint16_t kBar1 = 0x14;
constexpr std::uint16_t kBusNumbers = 0x18;
// Gates reads and writes of a controller's register block, but not whether the address is claimed.
constexpr std::uint8_t kCommandMemorySpace = 0x02;
// Bit 7 of the Command register is reserved: it reads 0 whatever is written.
constexpr std::uint8_t kCommandLowWritable = 0x7F;
// The receive-address register pair holding the MAC has its "address valid" bit in byte 7.
constexpr std::uint8_t kMacAddressValid = 0x80;

} // namespace

std::string PciAddress::str() const {
  return fmt::format("{:02X}:{:02X}.{}", bus, device, function);
}

// The windows come from the BAR bytes that reset fills in, so the check has to follow it. No
// moved-callback can be set yet, so this first reset notifies nobody.
PciDevice::PciDevice(const Board& board, Violation violation)
    : board_(board), violation_(std::move(violation)) {
  reset();
  checkWindows();
}

// Covers the board's power-on BARs only, including those whose decoding is off. BARs written later
// are not checked here; blockAt then decides which block answers.
void PciDevice::checkWindows() const {
  const auto all = windows();
  for (std::size_t i = 1; i < all.size(); ++i) { // the first is the configuration space
    const auto& w = all[i];
    // The sum wraps modulo 2^64: base 0xFFFF'FFFF'FFFF'0000 plus size 0x2'0000 gives 0x1'0000.
    // Such an end would make the interval comparisons below meaningless.
    if (w.base + w.size < w.base)
      throw std::invalid_argument(fmt::format("board: {} at 0x{:X} wraps around the address space", w.name, w.base));
    if (const auto* fixed = map::fixedRegionAt(w.base, w.size))
      throw std::invalid_argument(fmt::format(
          "board: {} at [0x{:X}, 0x{:X}) overlaps {} at [0x{:X}, 0x{:X}): a BAR must lie in the MMIO "
          "hole, where nothing else is decoded",
          w.name, w.base, w.base + w.size, fixed->name, fixed->base, fixed->base + fixed->size));
    // Each pair is compared once, as half-open ranges: blocks at 0xF7E0'0000 and 0xF7E2'0000 of
    // size 0x2'0000 touch but do not overlap.
    for (std::size_t j = 1; j < i; ++j)
      if (w.base < all[j].base + all[j].size && all[j].base < w.base + w.size)
        throw std::invalid_argument(fmt::format("board: {} at 0x{:X} overlaps {} at 0x{:X}", w.name,
                                                w.base, all[j].name, all[j].base));
  }
}

// The returned reference stays valid while more functions are added, because map nodes do not
// move; reset's clear ends it.
PciDevice::Function& PciDevice::add(PciAddress address, std::uint16_t deviceId,
                                    std::uint32_t classCode, std::uint8_t headerType) {
  auto [it, added] = functions_.try_emplace(address);
  if (!added)
    throw std::invalid_argument("board: two devices at PCI " + address.str());
  auto& regs = it->second.regs;
  regs[0x00] = kIntelVendorId & 0xFF;
  regs[0x01] = kIntelVendorId >> 8;
  regs[0x02] = deviceId & 0xFF;
  regs[0x03] = deviceId >> 8;
  // The class code is stored low byte first from 0x09: 0x06'04'00 gives 0x00, 0x04, 0x06. The
  // revision at 0x08 stays 0.
  regs[0x09] = classCode & 0xFF;
  regs[0x0A] = (classCode >> 8) & 0xFF;
  regs[0x0B] = (classCode >> 16) & 0xFF;
  regs[0x0E] = headerType;
  return it->second;
}

// Everything written since power-on is lost, including the latch and the register blocks. Pointers
// from find or blockAt do not survive this call.
void PciDevice::reset() {
  functions_.clear();
  latch_ = 0;

  Function& chipset = add(kChipset, board_.chipset.deviceId, 0x06'01'00, 0x80);
  chipset.regs[0x40] = board_.chipset.baseRegister & 0xFF;
  chipset.regs[0x41] = board_.chipset.baseRegister >> 8;
  chipset.regs[0x44] = board_.chipset.controlRegister;

  for (const auto& bridgeBoard : board_.bridges) {
    if (!bridgeBoard.present)
      continue;
    Function& bridge =
        add({0, bridgeBoard.device, bridgeBoard.function}, bridgeBoard.deviceId, 0x06'04'00, 0x81);
    // Primary bus 0; the subordinate bus is the secondary one: nothing lies further down.
    bridge.regs[kBusNumbers + 1] = bridgeBoard.secondaryBus;
    bridge.regs[kBusNumbers + 2] = std::max(bridgeBoard.subordinateBus, bridgeBoard.secondaryBus);
    // Secondary bus 0 would put the controller's functions on bus 0 among the board's own, so none
    // are added.
    if (bridgeBoard.secondaryBus == 0)
      continue;
    for (std::uint8_t f = 0; f < 2; ++f) {
      const NicFunctionBoard& nicBoard = bridgeBoard.nic[f];
      if (!nicBoard.present)
        continue;
      Function& nic = add({bridgeBoard.secondaryBus, 0, f}, nicBoard.deviceId, 0x02'00'00, 0x80);
      // The board's value passes the same mask as a run-time write, so the reserved bit reads 0
      // from the start.
      nic.regs[kCommand] = nicBoard.command & kCommandLowWritable;
      nic.regs[kCommand + 1] = nicBoard.command >> 8;
      for (unsigned i = 0; i < 4; ++i)
        nic.regs[kBar0 + i] = (nicBoard.bar0 >> (8 * i)) & 0xFF;
      // A non-empty block is what marks a function as a controller in windows, blockAt, blockOwner
      // and configWrite.
      nic.block.assign(kNicRegisterBlockSize, 0);
      for (unsigned i = 0; i < 6; ++i)
        nic.block[kNicMacOffset + i] = nicBoard.mac[i];
      nic.block[kNicMacOffset + 7] = kMacAddressValid;
    }
  }

  // Remembers the functions added by this loop, so several registers can share one. An address
  // already taken by the chipset, a bridge or a controller is not in the set, so add throws for
  // it.
  std::set<PciAddress> cpuFunctions;
  for (const auto& reg : board_.cpuRegisters.registers) {
    // Checked before functionPresent is looked at, so even an entry for an absent function needs a
    // valid address.
    const auto decoded = decodeMmconfig(reg.address);
    if (!decoded || decoded->second % 4 != 0)
      throw std::invalid_argument(
          fmt::format("board: CPU register address 0x{:X} is no dword of the configuration space",
                      reg.address));
    const auto [address, offset] = *decoded;
    if (!reg.functionPresent)
      continue;
    if (!cpuFunctions.contains(address)) {
      add(address, board_.cpuRegisters.functionDeviceId, 0x08'80'00, 0x80);
      cpuFunctions.insert(address);
    }
    auto& regs = find(address)->regs;
    for (unsigned i = 0; i < 4; ++i)
      regs[offset + i] = (reg.powerOn >> (8 * i)) & 0xFF;
  }
  // Called once the whole board is rebuilt, so the listener can query the final windows.
  if (windowsMoved_)
    windowsMoved_();
}

PciDevice::Function* PciDevice::find(PciAddress address) {
  auto it = functions_.find(address);
  return it == functions_.end() ? nullptr : &it->second;
}

const PciDevice::Function* PciDevice::find(PciAddress address) const {
  auto it = functions_.find(address);
  return it == functions_.end() ? nullptr : &it->second;
}

bool PciDevice::present(PciAddress function) const {
  return find(function) != nullptr;
}

// Bytes are assembled little-endian. Alignment is left to the callers; a range running past byte
// 4095 makes at() throw std::out_of_range.
std::uint32_t PciDevice::configRead(PciAddress function, std::uint16_t reg, unsigned width) const {
  const Function* f = find(function);
  if (!f)
    return allOnes(width);
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i)
    value |= static_cast<std::uint32_t>(f->regs.at(reg + i)) << (8 * i);
  return value;
}

void PciDevice::configWrite(PciAddress function, std::uint16_t reg, unsigned width,
                            std::uint32_t value) {
  Function* f = find(function);
  if (!f)
    return;
  bool moved = false;
  for (unsigned i = 0; i < width; ++i) {
    const std::uint16_t at = reg + i;
    std::uint8_t byte = (value >> (8 * i)) & 0xFF;
    if (readOnly(at))
      continue;
    if (at == kCommand)
      byte &= kCommandLowWritable;
    // Compared before the byte is stored, so rewriting a BAR with its present value does not count
    // as a move.
    moved = moved || (!f->block.empty() && at >= kBar0 && at < kBar1 + 4 && f->regs.at(at) != byte);
    f->regs.at(at) = byte;
  }
  // Notified after the loop, so the listener never sees a BAR with only some of this write's
  // bytes. Moving both halves of a 64-bit BAR by dwords can notify twice, with an intermediate
  // base in between.
  if (moved && windowsMoved_)
    windowsMoved_();
}

// The fields are added unmasked, so device must be below 32, function below 8 and reg below
// 0x1000. Function 0:31.0, register 0x40 gives 0x800F'8040.
std::uint64_t PciDevice::mmconfigAddress(PciAddress function, std::uint16_t reg) {
  return map::kMmconfigBase + (std::uint64_t{function.bus} << 20) +
         (std::uint64_t{function.device} << 15) + (std::uint64_t{function.function} << 12) + reg;
}

std::optional<std::pair<PciAddress, std::uint16_t>>
PciDevice::decodeMmconfig(std::uint64_t address) {
  if (address < map::kMmconfigBase || address >= map::kMmconfigBase + map::kMmconfigSize)
    return std::nullopt;
  // Example: 0x80F2'A480 has offset 0xF2'A480, which splits into bus 15, device 5, function 2 and
  // register 0x480. The window spans 256 buses of 1 MiB, so the bus fits its byte.
  const std::uint64_t offset = address - map::kMmconfigBase;
  const PciAddress function{static_cast<std::uint8_t>(offset >> 20),
                            static_cast<std::uint8_t>((offset >> 15) & 0x1F),
                            static_cast<std::uint8_t>((offset >> 12) & 0x7)};
  return std::pair{function, static_cast<std::uint16_t>(offset & 0xFFF)};
}

// --- Configuration mechanism #1 -------------------------------------------------------------

bool PciDevice::claims(std::uint16_t port) const {
  // Takes in 0xCF9 to 0xCFB as well, so that misdirected accesses to the address register reach
  // read and write and are reported.
  return port >= kAddressPort && port < kDataPort + 4;
}

std::uint32_t PciDevice::read(std::uint16_t port, unsigned width) {
  if (port < kDataPort) {
    if (port == kAddressPort && width == 4)
      return latch_;
    violation_(fmt::format("{}-bit read of port 0x{:X}: the configuration address register takes "
                           "only 32-bit accesses at 0xCF8",
                           width * 8, port));
    return allOnes(width);
  }
  const unsigned lane = port - kDataPort;
  // A word at 0xCFE has lane 2 and just fits; a word at 0xCFF would need a fifth byte.
  if (lane + width > 4) {
    violation_(fmt::format("{}-bit read of port 0x{:X} crosses the configuration data dword",
                           width * 8, port));
    return allOnes(width);
  }
  if ((latch_ & kConfigEnable) == 0) {
    violation_(fmt::format("{}-bit read of port 0x{:X} while the configuration address 0x{:08X} "
                           "has its enable bit clear",
                           width * 8, port, latch_));
    return allOnes(width);
  }
  // The cast to a byte strips the enable bit from the bus number. Latch 0x8000'F844 selects
  // 0:31.0, register 0x44; reading port 0xCFE then adds lane 2 and reaches 0x46.
  const PciAddress function{static_cast<std::uint8_t>(latch_ >> 16),
                            static_cast<std::uint8_t>((latch_ >> 11) & 0x1F),
                            static_cast<std::uint8_t>((latch_ >> 8) & 0x7)};
  return configRead(function, static_cast<std::uint16_t>((latch_ & 0xFC) + lane), width);
}

void PciDevice::write(std::uint16_t port, unsigned width, std::uint32_t value) {
  if (port < kDataPort) {
    if (port == kAddressPort && width == 4) {
      // Bits 30:24 and 1:0 are reserved and read back as 0.
      latch_ = value & 0x80FF'FFFC;
      return;
    }
    violation_(fmt::format("{}-bit write of 0x{:X} to port 0x{:X}: the configuration address "
                           "register takes only 32-bit accesses at 0xCF8",
                           width * 8, value, port));
    return;
  }
  const unsigned lane = port - kDataPort;
  if (lane + width > 4) {
    violation_(fmt::format("{}-bit write of port 0x{:X} crosses the configuration data dword",
                           width * 8, port));
    return;
  }
  // The latch persists between accesses, so one address write serves any number of data accesses
  // until it is replaced.
  if ((latch_ & kConfigEnable) == 0) {
    violation_(fmt::format("{}-bit write of 0x{:X} to port 0x{:X} while the configuration address "
                           "0x{:08X} has its enable bit clear",
                           width * 8, value, port, latch_));
    return;
  }
  const PciAddress function{static_cast<std::uint8_t>(latch_ >> 16),
                            static_cast<std::uint8_t>((latch_ >> 11) & 0x1F),
                            static_cast<std::uint8_t>((latch_ >> 8) & 0x7)};
  configWrite(function, static_cast<std::uint16_t>((latch_ & 0xFC) + lane), width, value);
}

// --- Memory windows -------------------------------------------------------------------------

std::optional<std::pair<PciAddress, std::uint64_t>> PciDevice::blockOwner(std::uint64_t address) const {
  // The subtraction is unsigned: an address below the base wraps to a huge value, so one
  // comparison checks both ends.
  for (const auto& [where, function] : functions_)
    if (!function.block.empty() && address - blockBase(function) < function.block.size())
      return std::pair(where, address - blockBase(function));
  return std::nullopt;
}

std::uint64_t PciDevice::blockBase(const Function& function) {
  std::uint64_t base = 0;
  for (unsigned i = 0; i < 4; ++i)
    base |= std::uint64_t{function.regs[kBar0 + i]} << (8 * i);
  for (unsigned i = 0; i < 4; ++i)
    base |= std::uint64_t{function.regs[kBar1 + i]} << (32 + 8 * i);
  // The low four bits of a memory BAR are type flags, not address: 0xF7E0'000C decodes at
  // 0xF7E0'0000.
  return base & ~std::uint64_t{0xF};
}

std::pair<PciDevice::Function*, std::uint64_t> PciDevice::blockAt(std::uint64_t address) {
  // Reuses the const search; casting const away is valid because this overload runs only on a
  // non-const object.
  auto [function, offset] = std::as_const(*this).blockAt(address);
  return {const_cast<Function*>(function), offset};
}

std::pair<const PciDevice::Function*, std::uint64_t>
PciDevice::blockAt(std::uint64_t address) const {
  // Goes in bus, device, function order, so if two blocks overlap the lowest PCI address answers.
  // Memory decoding is not considered; read and write test it themselves.
  for (const auto& [pci, function] : functions_) {
    if (function.block.empty())
      continue;
    const std::uint64_t base = blockBase(function);
    if (address >= base && address < base + function.block.size())
      return {&function, address - base};
  }
  return {nullptr, 0};
}

std::vector<MmioWindow> PciDevice::windows() const {
  // Must stay the first entry, because checkWindows skips index 0.
  std::vector<MmioWindow> windows = {
      {map::kMmconfigBase, map::kMmconfigSize, "PCI Express configuration space"}};
  for (const auto& [pci, function] : functions_)
    if (!function.block.empty())
      windows.push_back({blockBase(function), function.block.size(),
                         "network controller " + pci.str() + " registers",
                         (function.regs[kCommand] & kCommandMemorySpace) != 0});
  return windows;
}

// A block with decoding off is still claimed, so that the access arrives here and is reported. The
// argument type alone separates this overload from the port one.
bool PciDevice::claims(std::uint64_t address) const {
  return decodeMmconfig(address).has_value() || blockAt(address).first != nullptr;
}

std::uint64_t PciDevice::read(std::uint64_t address, unsigned width) {
  const std::uint64_t ones = width >= 8 ? ~0ull : (1ull << (width * 8)) - 1;
  // Configuration space is tried first, so it shadows a BAR moved over it. The width must not be
  // 0, since it divides the register offset.
  if (auto decoded = decodeMmconfig(address)) {
    // The configuration space takes naturally aligned accesses of up to a dword.
    if (width > 4 || decoded->second % width != 0) {
      violation_(fmt::format("{}-bit read of configuration space at 0x{:X}: not a naturally "
                             "aligned access of up to 32 bits",
                             width * 8, address));
      return ones;
    }
    return configRead(decoded->first, decoded->second, width);
  }
  auto [function, offset] = blockAt(address);
  // blockAt vouches for the first byte only: four bytes at offset 0x1'FFFE would end at 0x2'0002,
  // beyond a 0x2'0000-byte block.
  if (!function || offset + width > function->block.size()) {
    violation_(fmt::format("{}-bit read at 0x{:X} runs past a controller's register block",
                           width * 8, address));
    return ones;
  }
  if ((function->regs[kCommand] & kCommandMemorySpace) == 0) {
    violation_(fmt::format("{}-bit read at 0x{:X} while the controller's memory decoding is off",
                           width * 8, address));
    return ones;
  }
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i)
    value |= std::uint64_t{function->block[offset + i]} << (8 * i);
  return value;
}

void PciDevice::write(std::uint64_t address, unsigned width, std::uint64_t value) {
  if (auto decoded = decodeMmconfig(address)) {
    if (width > 4 || decoded->second % width != 0) {
      violation_(fmt::format("{}-bit write of configuration space at 0x{:X}: not a naturally "
                             "aligned access of up to 32 bits",
                             width * 8, address));
      return;
    }
    // The width is at most 4 here, so narrowing the value drops no byte that would be written.
    configWrite(decoded->first, decoded->second, width, static_cast<std::uint32_t>(value));
    return;
  }
  auto [function, offset] = blockAt(address);
  if (!function || offset + width > function->block.size()) {
    violation_(fmt::format("{}-bit write at 0x{:X} runs past a controller's register block",
                           width * 8, address));
    return;
  }
  if ((function->regs[kCommand] & kCommandMemorySpace) == 0) {
    violation_(fmt::format("{}-bit write at 0x{:X} while the controller's memory decoding is off",
                           width * 8, address));
    return;
  }
  // The block is plain storage without read-only bytes, so even the MAC can be overwritten and
  // stays so until reset.
  for (unsigned i = 0; i < width; ++i)
    function->block[offset + i] = (value >> (8 * i)) & 0xFF;
}

} // namespace sim
