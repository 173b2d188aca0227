// The simulated board and its platform: devices, the access log, fault injection and the strict
// checks. Phase models (the PEI Foundation, Boot Services, SMM) sit on top of it, and machines
// call into it for every service call and every device access.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/access_log.h"
#include "sim/board.h"
#include "sim/devices.h"
#include "sim/gpio.h"
#include "sim/pci.h"
#include "sim/service.h"

namespace sim {

class Machine;

// A service made to fail: on its `onCall`-th call (counted from 1), or on every call when 0.
struct Fault {
  std::string service;
  std::uint64_t status = 0;
  unsigned onCall = 0;
};

class Platform {
public:
  explicit Platform(Board board = {});
  ~Platform();

  const Board& board() const { return board_; }
  AccessLog& log() { return log_; }
  const AccessLog& log() const { return log_; }

  // Fault injection.
  void inject(Fault fault) { faults_.push_back(std::move(fault)); }
  unsigned callCount(const std::string& service) const;

  // Strictness: every unexpected call, unmodelled access or forbidden write is a violation. It
  // is recorded, and the machine that is running is told, so that an emulated run stops there.
  void violation(std::string message);
  const std::vector<std::string>& violations() const { return violations_; }
  using ViolationHook = std::function<void(const std::string&)>;
  ViolationHook exchangeViolationHook(ViolationHook hook) { return std::exchange(violationHook_, std::move(hook)); }

  // A service call from module code running on `machine`; `returnAddress` is where the call
  // returns to in that code (which function made it), 0 when the machine cannot tell.
  std::uint64_t invoke(Machine& machine, const Service& service, std::vector<std::uint64_t> args,
                       std::uint64_t returnAddress = 0);

  // Device accesses, logged in order.
  std::uint32_t portRead(std::uint16_t port, unsigned width);
  void portWrite(std::uint16_t port, unsigned width, std::uint32_t value);
  std::uint64_t mmioRead(std::uint64_t address, unsigned width);
  void mmioWrite(std::uint64_t address, unsigned width, std::uint64_t value);
  void addPortDevice(std::shared_ptr<PortDevice> device) { portDevices_.push_back(std::move(device)); }
  void addMmioDevice(std::shared_ptr<MmioDevice> device) { mmioDevices_.push_back(std::move(device)); }

  GpioDevice& gpio() { return *gpio_; }

  // S3 suspend: the board's devices go back to their power-on state.
  void resetDevices() {
    gpio_->reset(board_.gpio);
    pci_->reset();
  }
  PciDevice& pci() { return *pci_; }

  // Every window that some device decodes.
  std::vector<MmioWindow> mmioWindows() const;

  // The module instance whose code runs now: tags log entries, and tells the SMM services
  // whether their caller runs inside SMRAM (instances marked so by markSmram()).
  void setRunning(const std::string& instance) { running_ = instance; }
  const std::string& running() const { return running_; }
  void markSmram(const std::string& instance) { smramInstances_.push_back(instance); }
  bool runningInSmram() const;
  // How many images the SMM core has placed in SMRAM so far.
  unsigned& smramImagesLoaded() { return smramImagesLoaded_; }

private:
  Board board_;
  AccessLog log_;
  std::vector<Fault> faults_;
  std::map<std::string, unsigned> calls_;
  std::vector<std::string> violations_;
  std::function<void(const std::string&)> violationHook_;
  std::vector<std::shared_ptr<PortDevice>> portDevices_;
  std::vector<std::shared_ptr<MmioDevice>> mmioDevices_;
  std::shared_ptr<GpioDevice> gpio_;
  std::shared_ptr<PciDevice> pci_;
  std::string running_;
  std::vector<std::string> smramInstances_;
  unsigned smramImagesLoaded_ = 0;
};

} // namespace sim
