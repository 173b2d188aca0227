// Device models behind I/O ports and MMIO ranges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class PortDevice {
public:
  virtual ~PortDevice() = default;
  virtual std::string name() const = 0;
  virtual bool claims(std::uint16_t port) const = 0;
  virtual std::uint32_t read(std::uint16_t port, unsigned width) = 0;
  virtual void write(std::uint16_t port, unsigned width, std::uint32_t value) = 0;
};

struct MmioWindow {
  std::uint64_t base;
  std::uint64_t size;
  std::string name;
  bool decoding = true; // the device answers there now (a PCI function's memory space enabled)
};

class MmioDevice {
public:
  virtual ~MmioDevice() = default;
  virtual std::string name() const = 0;
  // The address ranges the device decodes (4 KiB aligned), for machines that must map them.
  virtual std::vector<MmioWindow> windows() const = 0;
  virtual bool claims(std::uint64_t address) const = 0;
  virtual std::uint64_t read(std::uint64_t address, unsigned width) = 0;
  virtual void write(std::uint64_t address, unsigned width, std::uint64_t value) = 0;
};

} // namespace sim
