// The two kinds of device the bus decodes: a block of registers behind I/O ports, and a PCI
// function (its configuration space, and the memory window its BAR places). A device is its
// register table plus what its registers do; the bus routes each access to it, checks it against
// the table and names it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/pci_address.h"
#include "sim/board/registers.h"

namespace sim {

// Where one access goes, as a device or the bus decodes it.
struct Route {
  RegisterBlock* block = nullptr; // the registers it reaches; nullptr: none
  std::uint64_t offset = 0;       // in the block
  bool absent = false;            // an empty slot of the bus: reads all ones, writes vanish
  std::string refusal;            // why the hardware cannot take it (a violation); empty: it can
  std::string where;              // the place, for messages: "00:1F.0 reg 0x044", "port 0x0530"
  std::string text;               // the place and its registers, as the trace shows the access
  std::string registers;          // the names of the registers reached ("VENDOR_ID/DEVICE_ID")
};

// A device's address range as the emulator maps it.
struct MmioWindow {
  std::uint64_t base;
  std::uint64_t size;
  std::string name;
  bool decoding = true; // the device answers there now (a PCI function's memory space enabled)
};

class PortDevice {
public:
  PortDevice(std::string name, std::uint16_t firstPort, RegisterBlock registers)
      : name_(std::move(name)), first_(firstPort), registers_(std::move(registers)) {}
  virtual ~PortDevice() = default;

  const std::string& name() const { return name_; }
  std::uint16_t firstPort() const { return first_; }
  std::uint32_t portCount() const { return static_cast<std::uint32_t>(registers_.size()); }
  bool claims(std::uint16_t port) const { return port >= first_ && port - first_ < portCount(); }
  RegisterBlock& registers() { return registers_; }
  const RegisterBlock& registers() const { return registers_; }

  // Where an access to `port` goes (the port lies in the device's range). By default, the
  // register at that offset of the block, named "<device> <register>".
  virtual Route route(std::uint16_t port, unsigned width, bool write, std::uint64_t value);
  // Power-on state.
  virtual void reset() { registers_.reset(); }

private:
  std::string name_;
  std::uint16_t first_;
  RegisterBlock registers_;
};

class PciFunction {
public:
  // `name` says what the function is ("network controller"); its place follows it in messages.
  PciFunction(std::string name, PciAddress address);
  virtual ~PciFunction() = default;

  std::string name() const { return name_ + " " + address_.str(); }
  PciAddress address() const { return address_; }
  RegisterBlock& config() { return config_; }
  const RegisterBlock& config() const { return config_; }

  // The memory window its BAR places now, and its registers there; none by default.
  virtual std::optional<MmioWindow> window() const { return std::nullopt; }
  virtual RegisterBlock* windowRegisters() { return nullptr; }
  // The window's name as the trace places an access in it ("02:00.0 BAR0").
  virtual std::string windowPlace() const { return address_.str(); }

  // Told when a write moves the function's window (the bus tells the machines).
  void setMoved(std::function<void()> moved) { moved_ = std::move(moved); }
  // Power-on state.
  virtual void reset() { config_.reset(); }

protected:
  void moved() const {
    if (moved_)
      moved_();
  }

private:
  std::string name_;
  PciAddress address_;
  RegisterBlock config_;
  std::function<void()> moved_;
};

} // namespace sim
