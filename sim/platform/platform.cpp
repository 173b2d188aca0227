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
  Access access{Access::Kind::smmCallOut, target, 0, 0, reached, {}, running_, 0, false, caller};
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
  const std::size_t entry =
      log_.beginCall({Access::Kind::call, 0, 0, 0, service.name, args, running_, 0, service.returnsStatus, returnAddress});
  std::uint64_t result = 0;
  bool faulted = false;
  for (const auto& fault : faults_) {
    if (fault.service == service.name && (fault.onCall == 0 || fault.onCall == count)) {
      result = fault.status;
      faulted = true;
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

std::uint32_t Platform::portRead(std::uint16_t port, unsigned width) {
  std::uint32_t value = width == 4 ? 0xFFFF'FFFFu : (1u << (width * 8)) - 1;
  bool claimed = false;
  for (auto& device : portDevices_) {
    if (device->claims(port)) {
      value = device->read(port, width);
      claimed = true;
      break;
    }
  }
  Access access = Access::portRead(port, width, value);
  access.machine = running_;
  log_.add(access);
  if (!claimed)
    violation(fmt::format("{}-bit read of unmodelled I/O port 0x{:04X}", width * 8, port));
  return value;
}

void Platform::portWrite(std::uint16_t port, unsigned width, std::uint32_t value) {
  Access access = Access::portWrite(port, width, value);
  access.machine = running_;
  log_.add(access);
  for (auto& device : portDevices_) {
    if (device->claims(port)) {
      device->write(port, width, value);
      return;
    }
  }
  violation(fmt::format("{}-bit write of 0x{:X} to unmodelled I/O port 0x{:04X}", width * 8, value,
                        port));
}

std::uint64_t Platform::mmioRead(std::uint64_t address, unsigned width) {
  std::uint64_t value = width == 8 ? ~0ull : (1ull << (width * 8)) - 1;
  bool claimed = false;
  for (auto& device : mmioDevices_) {
    if (device->claims(address)) {
      value = device->read(address, width);
      claimed = true;
      break;
    }
  }
  Access access = Access::mmioRead(address, width, value);
  access.machine = running_;
  log_.add(access);
  if (!claimed)
    violation(fmt::format("{}-bit read of unmodelled device address 0x{:X}", width * 8, address));
  return value;
}

void Platform::mmioWrite(std::uint64_t address, unsigned width, std::uint64_t value) {
  Access access = Access::mmioWrite(address, width, value);
  access.machine = running_;
  log_.add(access);
  for (auto& device : mmioDevices_) {
    if (device->claims(address)) {
      device->write(address, width, value);
      return;
    }
  }
  violation(fmt::format("{}-bit write of 0x{:X} to unmodelled device address 0x{:X}", width * 8,
                        value, address));
}

} // namespace sim
