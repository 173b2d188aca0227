// The board's bus: it holds every device the topology places, decodes each access of the CPU to
// the device and register it reaches (I/O ports; the memory-mapped configuration space at
// 0x80000000; the windows the functions' BARs place, which it follows as they are written), checks
// it against the register's table and names it for the trace. It resets every device to its
// power-on state (S3 suspend does).
//
// Strict as a real bus and no stricter: an address that nothing decodes, a register that a
// device does not have, or a width a register does not take is a violation; a function that is
// not there reads all ones, as an empty slot does.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/devices.h"

namespace sim {

class Bus {
public:
  using Violation = std::function<void(std::string)>;
  enum class Space { io, memory };

  // Builds the devices from the board's topology; throws std::invalid_argument when the board
  // places two devices at one address, or a BAR's window over memory, flash, the configuration
  // space or another window ("board: ...").
  Bus(const Board& board, Violation violation);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus();

  // What an access of the CPU reaches, without carrying it out (a pure function of the devices'
  // state): among the rest the trace's text for it and the names of the registers ("00:1F.0 reg
  // 0x044 (ACPI_CNTL)", "ACPI_CNTL"), both empty where nothing answers.
  Route route(Space space, std::uint64_t address, unsigned width, bool write, std::uint64_t value);
  // The access carried out along the route found for it, with nothing changed since: a violation
  // where the hardware cannot take it.
  std::uint64_t read(const Route& route, Space space, std::uint64_t address, unsigned width);
  void write(const Route& route, Space space, std::uint64_t address, unsigned width,
             std::uint64_t value);

  // The model's own access to configuration space: no violation, not logged. An absent function
  // reads all ones and takes no write; a register the function lacks is a fault of the model
  // (std::out_of_range), so ask decodes() first where the register comes from outside.
  bool present(PciAddress function) const;
  bool decodes(PciAddress function, std::uint16_t offset, unsigned width) const;
  std::uint32_t configRead(PciAddress function, std::uint16_t offset, unsigned width) const;
  void configWrite(PciAddress function, std::uint16_t offset, unsigned width, std::uint32_t value);

  // Every window the devices decode as their registers place them now, the configuration space
  // first.
  std::vector<MmioWindow> windows() const;
  // Told when a BAR write (or a reset) moves a window: the emulator maps it anew.
  void setWindowsMoved(std::function<void()> moved) { windowsMoved_ = std::move(moved); }

  // Power-on state again, of every device.
  void reset();

  // The devices, for the model and the tests: a port device of type T, or the function at an
  // address (nullptr when none is there).
  template <class T> T& portDevice() {
    for (auto& device : ports_)
      if (auto* found = dynamic_cast<T*>(device.get()))
        return *found;
    throw std::out_of_range("no such port device on this board");
  }
  PciFunction* function(PciAddress address) const;

private:
  friend void placeDevices(const Board&, Bus&);
  void addPortDevice(std::unique_ptr<PortDevice> device);
  void addFunction(std::unique_ptr<PciFunction> function);
  void checkWindows() const;

  Route configRoute(ConfigRegister reg, unsigned width, int digits);
  std::string describe(Space space, std::uint64_t address) const;

  Violation violation_;
  std::function<void()> windowsMoved_;
  std::vector<std::unique_ptr<PortDevice>> ports_;
  std::map<PciAddress, std::unique_ptr<PciFunction>> functions_;
};

// The topology: builds and places on `bus` every device that `board` describes (topology.cpp).
void placeDevices(const Board& board, Bus& bus);

} // namespace sim
