// The simulated board and its platform: devices, the access log, fault injection and the strict
// checks. Phase models (the PEI Foundation, Boot Services, SMM) sit on top of it, and machines
// call into it for every service call and every device access.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/platform/access_log.h"
#include "sim/board/board.h"
#include "sim/board/bus.h"
#include "sim/platform/service.h"
#include "sim/platform/smram_guard.h"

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
  // Each call a fault answered, in the order of the boot: which fault, the call's entry in the
  // log, and which call of its service it was (counted from 1).
  struct FiredFault {
    std::size_t fault = 0;
    std::size_t logEntry = 0;
    unsigned call = 0;
  };
  const std::vector<FiredFault>& firedFaults() const { return firedFaults_; }
  unsigned callCount(const std::string& service) const;

  // Strictness: every unexpected call, unmodelled access or forbidden write is a violation. It
  // is recorded, and the machine that is running is told, so that an emulated run stops there.
  // The message ends with the module code at work when the boot can tell it ("by the code at
  // BoardHookDxe.efi (dxe) +0x1A0 (HookX+0x10)").
  void violation(std::string message);
  const std::vector<std::string>& violations() const { return violations_; }
  // Where module code is at work now, as text; empty when no module code is.
  void setCodeSite(std::function<std::string()> site) { codeSite_ = std::move(site); }
  using ViolationHook = std::function<void(const std::string&)>;
  ViolationHook exchangeViolationHook(ViolationHook hook) { return std::exchange(violationHook_, std::move(hook)); }
  // Hears of every violation of every platform in the process (a test harness that fails the
  // test in which one happens).
  static void observeViolations(ViolationHook observer);

  // A service call from module code, as its stub hands it over: `stub` is the ServiceStub the
  // machine made for the service (a plain pointer, so that an emulator trap and a host stub both
  // call this very function), `args` the arguments by position, masked to their kinds, and
  // `returnAddress` where the call returns to in the module (which function made it), 0 when the
  // machine cannot tell. The one place every call passes: it is counted and logged, attacks may
  // strike before and after it, an injected fault answers it, a call from SMM that leaves SMRAM
  // is reported, an unexpected member or a broken phase rule is a violation, and otherwise the
  // member's thunk runs its handler. Returns the result as the machine's register holds it (a
  // status in the machine's width).
  static std::uint64_t invoke(const void* stub, std::span<const std::uint64_t> args,
                              std::uint64_t returnAddress);

  // The milestones of the boot, which the phase rules of the services name.
  void reach(Milestone milestone) { reached_[static_cast<std::size_t>(milestone)] = true; }
  bool reached(Milestone milestone) const { return reached_[static_cast<std::size_t>(milestone)]; }

  // Device accesses, logged in order, each with the register the bus names.
  std::uint32_t portRead(std::uint16_t port, unsigned width);
  void portWrite(std::uint16_t port, unsigned width, std::uint32_t value);
  std::uint64_t mmioRead(std::uint64_t address, unsigned width);
  void mmioWrite(std::uint64_t address, unsigned width, std::uint64_t value);

  // The board's devices, as the topology placed them.
  Bus& bus() { return *bus_; }
  const Bus& bus() const { return *bus_; }
  // S3 suspend: the board's devices go back to their power-on state.
  void resetDevices() { bus_->reset(); }

  // Every window that some device decodes, as the devices' registers place them now.
  std::vector<MmioWindow> mmioWindows() const { return bus_->windows(); }
  // Told whenever a BAR write (or a reset) moves a device window: the emulator maps it anew. A
  // listener that returns false is gone (a machine may end before the platform, or after it).
  void onWindowsMoved(std::function<bool()> listener) { windowListeners_.push_back(std::move(listener)); }

  // A log for a trace: each call also records the kinds and roles of its arguments, and the names
  // `namer` gives them as the call is made (what a GUID pointer points to, say). Off by default
  // (tests compare the plain log).
  using ArgumentNamer = std::function<std::vector<std::string>(
      Machine&, const Service&, std::span<const std::uint64_t> args)>;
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
  void lockSmm() { reach(Milestone::smmReadyToLock); }
  bool smmLocked() const { return reached(Milestone::smmReadyToLock); }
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

  // --- Module code the platform or a scenario calls ----------------------------------------------
  // An entry point, a service of a module's interface or a notification function: counted by
  // name, a frame in a detailed log (what it causes nests under it), and a point where an attack
  // may strike, before it runs and after it returns.
  struct ModuleFrame {
    std::string name;     // "BoardHookDxeEntryPoint", "HookClearPair", "DxeSmmReadyToLockNotify"
    std::string instance; // the module instance whose code it is
    std::uint64_t function = 0;
    std::vector<std::uint64_t> args;
    ArgKind result = ArgKind::uintn;
    bool boolean = false;
  };
  struct FrameToken {
    std::optional<std::size_t> logged;
    std::string name, instance;
    unsigned count = 0;
  };
  FrameToken enterModule(ModuleFrame frame);
  void leaveModule(const FrameToken& token, std::uint64_t result);
  // How often frames of this name ran (of this instance, when one is given).
  unsigned frameCount(const std::string& name, const std::string& instance = "") const;
  // Before and after every platform service call and every module frame: `count` is the k-th
  // call of `name` over the boot, `instanceCount` the k-th by that instance.
  struct CallPoint {
    const std::string& name;
    const std::string& instance;
    unsigned count, instanceCount;
    bool after;
    bool frame; // a module's own frame, not a platform service
  };
  void setCallPointHook(std::function<void(const CallPoint&)> hook) { callPointHook_ = std::move(hook); }
  // Called as each frame finishes, before its result is logged (a watcher that logs what module
  // code did to memory meanwhile, say).
  void setFrameObserver(std::function<void(const std::string& instance)> observer) {
    frameObserver_ = std::move(observer);
  }

  // --- The attacker ----------------------------------------------------------------------------
  // SMRAM's boundary, the pointers from outside SMM and the secret in SMRAM (smram_guard.h).
  SmramGuard& guard() { return guard_; }
  const SmramGuard& guard() const { return guard_; }
  // An attack of the board file acted: from then on a check that fires names it.
  void attackActed(const std::string& name);
  const std::vector<std::string>& attacksActed() const { return attacksActed_; }
  // ` (attack "x")`, ` (attacks "x", "y")` for the attacks that acted so far, or nothing.
  std::string blame() const;
  // Guest memory as the platform sees it, for the checks that look at bytes (read-only; set by
  // the phase that owns the machine).
  void setMemoryPeek(std::function<bool(std::uint64_t, void*, std::size_t)> peek) { peek_ = std::move(peek); }
  bool peek(std::uint64_t address, void* out, std::size_t size) const { return peek_ && peek_(address, out, size); }
  void setMemoryPoke(std::function<bool(std::uint64_t, const void*, std::size_t)> poke) { poke_ = std::move(poke); }
  // A pointer that SMM code got from outside SMM, or a buffer SMM code names for a service to
  // read or write on its behalf: a violation when [address, address + size) lies in SMRAM and
  // an outside pointer names it. `what` says what the access is. False when it is one.
  bool checkSmmUse(std::uint64_t address, std::uint64_t size, bool write, const std::string& what);
  // An access by SMM code to SMRAM at an address that a device window (a BAR, which code outside
  // SMM programs) covers: SMM code that took the window's address from the BAR reaches SMRAM
  // instead of the device. A violation; false when it is one.
  bool checkSmmWindowUse(std::uint64_t address, std::uint64_t size, bool write);
  // Cheap: whether any of the two checks above could fire now (an outside pointer or record is
  // known, or a device window lies in SMRAM), so that a runner pays for them only then.
  bool smmUseWouldFire(std::uint64_t address, std::uint64_t size) const;
  bool smmUseChecksArmed() const { return !guard_.outside().empty() || !outsideRecords_.empty() || windowInSmram_; }
  // A PCD token set by code outside SMM, read back by SMM code (its value becomes an outside
  // pointer to the record it names, and the table that record names is followed too).
  void outsideTokenRead(std::uint64_t token, std::uint64_t value, const std::string& setBy);
  // How far the boot-script table behind a record reaches, from the record's UsedLength: told by
  // the layer that knows the table's format (the boot gives the codec's); without it, and without
  // the memory peek, a record's table is not followed.
  void setTableExtent(std::function<std::uint64_t(std::uint32_t usedLength)> extent) {
    tableExtent_ = std::move(extent);
  }
  // Told as SMM code starts to run and as it stops (the outermost entry into SMM), and as an
  // SMI handler of the platform's runs on behalf of code outside SMM.
  struct SmmObserver {
    std::function<void()> entering, left;
  };
  void setSmmObserver(SmmObserver observer) { smmObserver_ = std::move(observer); }
  void smmEntering();
  void smmLeft(bool notify = true);

  // --- Module images ----------------------------------------------------------------------------
  // Every image the loaders placed, in order. The dispatcher may unload one, and its range may
  // then be handed out again, to a later image: calls there run the new image. What the old one
  // left behind (an event, a notification, an interface registered while it was there) still
  // belongs to the old one, and is a violation when it is used.
  struct Image {
    std::size_t id = 0;
    std::string name; // the instance, e.g. "dxe"
    std::string file; // the image file
    std::uint64_t base = 0, size = 0;
    std::optional<std::string> unloaded; // why the dispatcher unloaded it
    bool contains(std::uint64_t address) const { return address - base < size; }
  };
  std::size_t imageLoaded(std::string name, std::string file, std::uint64_t base, std::uint64_t size);
  void imageUnloaded(std::size_t id, std::string why);
  const Image& image(std::size_t id) const { return images_.at(id); }
  // The image whose code lies at `address` now: the latest one placed over it, unloaded or not.
  const Image* imageAt(std::uint64_t address) const;
  // The image at `address`, when it has been unloaded and no image took its place.
  const Image* unloadedAt(std::uint64_t address) const;
  // The image that holds `address` as the platform takes a function to call later (an event's
  // notify function, say); asked again with unloadedOwner() when the platform calls it.
  std::optional<std::size_t> ownerOf(std::uint64_t address) const;
  // The image `owner` names, when it has been unloaded since, whatever lies in its range now.
  const Image* unloadedOwner(std::optional<std::size_t> owner) const;
  // "X.efi (dxe) at [a, b), unloaded after ...", and which image holds the range now, if one does.
  std::string describeUnloaded(const Image& image) const;

  // The byte that fills memory the platform hands out (pages, pool, stacks): never zero unless
  // the board says so, so that code relying on zeroed memory shows.
  std::uint8_t freshMemoryFill() const { return board_.memory.fill; }

  // What lies in the board's flash: the bytes laid into the flash window (a module that runs in
  // place, a firmware file), by address. Flash is the board's, not a phase's: every machine of
  // the boot maps it as it is, so code and debugger read the same bytes in every phase.
  void programFlash(std::uint64_t address, std::vector<std::uint8_t> bytes) { flash_[address] = std::move(bytes); }
  const std::map<std::uint64_t, std::vector<std::uint8_t>>& flash() const { return flash_; }

private:
  std::uint64_t deviceAccess(Access access);
  // An MMIO access that falls in SMRAM (a BAR moved there): SMM code reaches SMRAM, which the
  // address decoder serves first in SMM; code outside SMM reaches nothing. True when handled.
  bool smramDecode(std::uint64_t address, unsigned width, bool write, std::uint64_t& value);
  std::optional<std::string> outsideRecordPointer(std::uint64_t address, std::uint64_t size) const;

  Board board_;
  AccessLog log_;
  std::vector<Fault> faults_;
  std::vector<unsigned> faultsFired_;
  std::vector<FiredFault> firedFaults_;
  // Calls by service name: how many in all, how many by each caller, and which of the injected
  // faults name the service. A service finds its entry through its address after its first call,
  // checked by name (a service that went may leave its address to another): a call compares and
  // copies no names to be counted.
  struct CallCounts {
    unsigned total = 0;
    std::vector<std::pair<std::string, unsigned>> byCaller; // few: the phases' module instances
    std::size_t faultsSeen = 0;                             // faults_ looked through for the name
    std::vector<std::size_t> faults;                        // those of them that name it, in order
  };
  using CallTable = std::map<std::string, CallCounts, std::less<>>;
  CallTable calls_;
  std::unordered_map<const Service*, CallTable::iterator> callsOf_;
  CallCounts& countsOf(const Service& service);
  std::vector<std::string> violations_;
  std::function<void(const std::string&)> violationHook_;
  std::function<std::string()> codeSite_;
  std::unique_ptr<Bus> bus_;
  std::string running_;
  // Counted, logged and answered by a fault if one applies; what invoke does before the handler.
  struct OpenCall {
    std::size_t entry = 0;
    unsigned count = 0, mine = 0;
    std::string caller;
    bool faulted = false;
    std::uint64_t result = 0;
  };
  OpenCall beginCall(Machine& machine, const Service& service, std::span<const std::uint64_t> args,
                     std::uint64_t returnAddress);
  // Whether a call may reach its handler; if not, the violation is recorded.
  bool admits(const Service& service);
  void finishCall(const Service& service, const OpenCall& call);

  bool inSmm_ = false, strictSmm_ = false, detailedLog_ = false;
  std::array<bool, 2> reached_{}; // by Milestone
  std::function<void()> callObserver_;
  ArgumentNamer argumentNamer_;
  std::vector<SmmCallOut> smmCallOuts_;
  std::vector<Image> images_; // by id
  std::map<std::pair<std::string, std::string>, unsigned> frames_; // by name and instance
  std::function<void(const CallPoint&)> callPointHook_;
  std::function<void(const std::string&)> frameObserver_;
  std::vector<std::function<bool()>> windowListeners_;
  SmramGuard guard_;
  std::vector<std::string> attacksActed_;
  std::function<bool(std::uint64_t, void*, std::size_t)> peek_;
  std::function<bool(std::uint64_t, const void*, std::size_t)> poke_;
  struct OutsideRecord {
    std::uint64_t token, address;
    std::string setBy;
  };
  std::vector<OutsideRecord> outsideRecords_;
  std::function<std::uint64_t(std::uint32_t)> tableExtent_;
  bool windowInSmram_ = false; // some device window lies (partly) in SMRAM
  SmmObserver smmObserver_;
  unsigned smmDepth_ = 0;
  std::map<std::uint64_t, std::vector<std::uint8_t>> flash_;
};

} // namespace sim
