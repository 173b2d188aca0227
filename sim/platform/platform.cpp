#include "sim/platform/platform.h"

#include <fmt/format.h>

#include "sim/platform/status.h"

namespace sim {

Platform::Platform(Board board) : board_(std::move(board)) {
  gpio_ = std::make_shared<GpioDevice>(board_.gpio, [this](std::string m) { violation(std::move(m)); });
  addPortDevice(gpio_);
  pci_ = std::make_shared<PciDevice>(board_, [this](std::string m) { violation(std::move(m)); });
  addPortDevice(pci_);
  addMmioDevice(pci_);
}

Platform::~Platform() = default;

std::vector<MmioWindow> Platform::mmioWindows() const {
  std::vector<MmioWindow> windows;
  for (const auto& device : mmioDevices_)
    for (auto& window : device->windows())
      windows.push_back(window);
  return windows;
}

void Platform::smmCallOut(std::uint64_t target, std::string reached, std::uint64_t caller) {
  if (!smmLocked_)
    return; // before the lock the SMM drivers may still use what lies outside
  Access access;
  access.kind = Access::Kind::smmCallOut;
  access.address = target;
  access.name = reached;
  access.machine = running_;
  access.returnAddress = caller;
  log_.add(access);
  smmCallOuts_.push_back({target, reached, caller, running_});
  if (strictSmm_)
    violation(fmt::format("SMM call-out after SMM ready-to-lock: {} reached {} at 0x{:X} from 0x{:X}",
                          running_, reached, target, caller));
}

std::string Platform::UnloadedImage::describe() const {
  return fmt::format("{} ({}) at [0x{:X}, 0x{:X}), unloaded {}", file, name, base, base + size, why);
}

const Platform::UnloadedImage* Platform::unloadedAt(std::uint64_t address) const {
  for (const auto& image : unloaded_)
    if (address - image.base < image.size)
      return &image;
  return nullptr;
}

unsigned Platform::callCount(const std::string& service) const {
  auto it = calls_.find(service);
  return it == calls_.end() ? 0 : it->second;
}

namespace {
Platform::ViolationHook& violationObserver() {
  static Platform::ViolationHook observer;
  return observer;
}
} // namespace

void Platform::observeViolations(ViolationHook observer) { violationObserver() = std::move(observer); }

void Platform::violation(std::string message) {
  if (violationObserver())
    violationObserver()(message);
  violations_.push_back(message);
  if (violationHook_)
    violationHook_(message);
}

std::uint64_t Platform::invoke(Machine& machine, const Service& service,
                               std::vector<std::uint64_t> args, std::uint64_t returnAddress) {
  const unsigned count = ++calls_[service.name];
  Access call;
  call.kind = Access::Kind::call;
  call.name = service.name;
  call.args = args;
  call.machine = running_;
  call.returnsStatus = service.returnsStatus;
  call.returnAddress = returnAddress;
  if (detailedLog_) {
    call.argKinds = service.args;
    call.roles = service.roles;
    call.resultKind = service.result;
    if (argumentNamer_)
      call.argNames = argumentNamer_(machine, service, args);
  }
  if (callObserver_)
    callObserver_();
  const std::size_t entry = log_.beginCall(std::move(call));
  std::uint64_t result = 0;
  bool faulted = false;
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    const Fault& fault = faults_[i];
    if (fault.service == service.name && (fault.onCall == 0 || fault.onCall == count)) {
      result = fault.status;
      faulted = true;
      ++faultsFired_[i];
      break;
    }
  }
  // A call from SMM into a service whose code lies outside SMRAM leaves SMRAM: reported before
  // the service runs, so that the trace shows it where it happened.
  if (inSmm_ && !service.inSmram)
    smmCallOut(0, service.name, returnAddress);
  if (!faulted) {
    if (!service.handler) {
      violation(fmt::format("unexpected call of {} by {}", service.name, running_));
      result = status::unsupported;
    } else {
      result = service.handler(machine, args);
    }
  }
  log_.finishCall(entry, result);
  return result;
}

namespace {

// The device that answers at `address`, if any: the first that claims it.
template <class Device>
Device* claimant(const std::vector<std::shared_ptr<Device>>& devices, std::uint64_t address) {
  for (const auto& device : devices)
    if (device->claims(address))
      return device.get();
  return nullptr;
}

// What a read of `width` bytes returns where no device answers: all ones.
std::uint64_t floating(unsigned width) { return width == 8 ? ~0ull : (1ull << (width * 8)) - 1; }

} // namespace

// One device access: the claiming device serves it and the log records it as the running code's.
// Where no device claims the address, a read returns all ones and either is a violation.
template <class Device>
std::uint64_t Platform::deviceAccess(const std::vector<std::shared_ptr<Device>>& devices,
                                     Access access) {
  using Kind = Access::Kind;
  const bool read = access.kind == Kind::portRead || access.kind == Kind::mmioRead;
  Device* device = claimant(devices, access.address);
  if (read)
    access.value = device ? device->read(access.address, access.width) : floating(access.width);
  access.machine = running_;
  log_.add(access);
  if (device && !read)
    device->write(access.address, access.width, access.value);
  if (!device) {
    const std::string where = access.kind == Kind::portRead || access.kind == Kind::portWrite
                                  ? fmt::format("I/O port 0x{:04X}", access.address)
                                  : fmt::format("device address 0x{:X}", access.address);
    if (read)
      violation(fmt::format("{}-bit read of unmodelled {}", access.width * 8, where));
    else
      violation(fmt::format("{}-bit write of 0x{:X} to unmodelled {}", access.width * 8,
                            access.value, where));
  }
  return access.value;
}

std::uint32_t Platform::portRead(std::uint16_t port, unsigned width) {
  return static_cast<std::uint32_t>(deviceAccess(portDevices_, Access::portRead(port, width, 0)));
}
void Platform::portWrite(std::uint16_t port, unsigned width, std::uint32_t value) {
  deviceAccess(portDevices_, Access::portWrite(port, width, value));
}
std::uint64_t Platform::mmioRead(std::uint64_t address, unsigned width) {
  return deviceAccess(mmioDevices_, Access::mmioRead(address, width, 0));
}
void Platform::mmioWrite(std::uint64_t address, unsigned width, std::uint64_t value) {
  deviceAccess(mmioDevices_, Access::mmioWrite(address, width, value));
}

} // namespace sim
