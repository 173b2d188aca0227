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

#include "sim/platform/access_log.h"
#include "sim/board/board.h"
#include "sim/board/devices.h"
#include "sim/board/gpio.h"
#include "sim/board/pci.h"
#include "sim/platform/service.h"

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
  void inject(Fault fault) {
    faults_.push_back(std::move(fault));
    faultsFired_.push_back(0);
  }
  const std::vector<Fault>& faults() const { return faults_; }
  // How many calls the fault faults_[index] answered.
  unsigned timesFired(std::size_t index) const { return faultsFired_.at(index); }
  unsigned callCount(const std::string& service) const;

  // Strictness: every unexpected call, unmodelled access or forbidden write is a violation. It
  // is recorded, and the machine that is running is told, so that an emulated run stops there.
  void violation(std::string message);
  const std::vector<std::string>& violations() const { return violations_; }
  using ViolationHook = std::function<void(const std::string&)>;
  ViolationHook exchangeViolationHook(ViolationHook hook) { return std::exchange(violationHook_, std::move(hook)); }
  // Hears of every violation of every platform in the process (a test harness that fails the
  // test in which one happens).
  static void observeViolations(ViolationHook observer);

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

  // A log for a trace: each call also records the kinds and roles of its arguments, and the names
  // `namer` gives them as the call is made (what a GUID pointer points to, say). Off by default
  // (tests compare the plain log).
  using ArgumentNamer = std::function<std::vector<std::string>(
      Machine&, const Service&, const std::vector<std::uint64_t>& args)>;
  void setDetailedLog(ArgumentNamer namer) {
    detailedLog_ = true;
    argumentNamer_ = std::move(namer);
  }
  bool detailedLog() const { return detailedLog_; }
  // Called as each service call begins, before it is logged (a watcher that logs what module
  // code did to memory since the last call, say).
  void setCallObserver(std::function<void()> observer) { callObserver_ = std::move(observer); }

  // The module instance whose code runs now: tags log entries.
  void setRunning(const std::string& instance) { running_ = instance; }
  const std::string& running() const { return running_; }

  // --- SMM ------------------------------------------------------------------------------------
  // The CPU's mode. Code runs in SMM when the SMM core called it (the images it loaded into
  // SMRAM, its notifications, the SMI handlers) and in every call that code makes; SMRAM is
  // closed to code that does not run in SMM, and the SMM services serve nobody else.
  bool inSmm() const { return inSmm_; }
  void setSmm(bool on) { inSmm_ = on; }

  // SMM ready-to-lock has been installed and its notifications have run. From then on, each time
  // code running in SMM reaches code outside SMRAM (a service whose code lies there, or any
  // other instruction fetch) it is an SMM call-out: reported, and a violation when SMM is strict
  // (as on processors that refuse such fetches).
  void lockSmm() { smmLocked_ = true; }
  bool smmLocked() const { return smmLocked_; }
  void setStrictSmm(bool strict) { strictSmm_ = strict; }
  bool strictSmm() const { return strictSmm_; }
  struct SmmCallOut {
    std::uint64_t target = 0; // the address reached outside SMRAM (0 for a service)
    std::string reached;      // what lies there: a service's name, or the code's owner
    std::uint64_t caller = 0; // the SMRAM code it came from (a return address), 0 if unknown
    std::string instance;     // the module instance that ran
  };
  // Code in SMM reached `reached`: recorded and logged once SMM is locked, ignored before.
  void smmCallOut(std::uint64_t target, std::string reached, std::uint64_t caller);
  const std::vector<SmmCallOut>& smmCallOuts() const { return smmCallOuts_; }

  // --- Images the dispatcher unloaded ------------------------------------------------------------
  // Whatever still points into them (an event, a notification, an interface) is a violation when
  // it is used.
  struct UnloadedImage {
    std::string name; // the instance, e.g. "dxe"
    std::string file; // the image file
    std::uint64_t base = 0, size = 0;
    std::string why;
    std::string describe() const;
  };
  void unloaded(UnloadedImage image) { unloaded_.push_back(std::move(image)); }
  const UnloadedImage* unloadedAt(std::uint64_t address) const;

  // The byte that fills memory the platform hands out (pages, pool, stacks): never zero unless
  // the board says so, so that code relying on zeroed memory shows.
  std::uint8_t freshMemoryFill() const { return board_.memory.fill; }

private:
  template <class Device>
  std::uint64_t deviceAccess(const std::vector<std::shared_ptr<Device>>& devices, Access access);

  Board board_;
  AccessLog log_;
  std::vector<Fault> faults_;
  std::vector<unsigned> faultsFired_;
  std::map<std::string, unsigned> calls_;
  std::vector<std::string> violations_;
  std::function<void(const std::string&)> violationHook_;
  std::vector<std::shared_ptr<PortDevice>> portDevices_;
  std::vector<std::shared_ptr<MmioDevice>> mmioDevices_;
  std::shared_ptr<GpioDevice> gpio_;
  std::shared_ptr<PciDevice> pci_;
  std::string running_;
  bool inSmm_ = false, smmLocked_ = false, strictSmm_ = false, detailedLog_ = false;
  std::function<void()> callObserver_;
  ArgumentNamer argumentNamer_;
  std::vector<SmmCallOut> smmCallOuts_;
  std::vector<UnloadedImage> unloaded_;
};

} // namespace sim
