#include "sim/board/bus.h"

#include <stdexcept>

#include <fmt/format.h>

#include "sim/board/config_ports.h"
#include "sim/board/memory_map.h"

namespace sim {

namespace {

std::uint64_t allOnes(unsigned width) {
  return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
}

bool overlaps(std::uint64_t a, std::uint64_t aSize, std::uint64_t b, std::uint64_t bSize) {
  return a < b + bSize && b < a + aSize;
}

} // namespace

Bus::Bus(const Board& board, Violation violation) : violation_(std::move(violation)) {
  // The host bridge's configuration ports decode into the functions the topology places.
  addPortDevice(std::make_unique<ConfigPorts>(
      [this](ConfigRegister reg, unsigned width) { return configRoute(reg, width, 2); }));
  placeDevices(board, *this);
  checkWindows();
}

Bus::~Bus() = default;

void Bus::addPortDevice(std::unique_ptr<PortDevice> device) {
  for (const auto& other : ports_)
    if (overlaps(device->firstPort(), device->portCount(), other->firstPort(), other->portCount()))
      throw std::invalid_argument(fmt::format(
          "board: {} at ports 0x{:X}-0x{:X} overlaps {} at 0x{:X}-0x{:X}", device->name(),
          device->firstPort(), device->firstPort() + device->portCount() - 1, other->name(),
          other->firstPort(), other->firstPort() + other->portCount() - 1));
  if (device->firstPort() + device->portCount() > 0x1'0000)
    throw std::invalid_argument(fmt::format("board: {} at port 0x{:X} runs past the I/O space",
                                            device->name(), device->firstPort()));
  ports_.push_back(std::move(device));
}

void Bus::addFunction(std::unique_ptr<PciFunction> function) {
  const PciAddress at = function->address();
  if (at.device > 31 || at.function > 7)
    throw std::invalid_argument(fmt::format("board: {} is no PCI function", function->name()));
  if (functions_.contains(at))
    throw std::invalid_argument("board: two devices at PCI " + at.str());
  function->setMoved([this] {
    if (windowsMoved_)
      windowsMoved_();
  });
  functions_.emplace(at, std::move(function));
}

void Bus::checkWindows() const {
  const auto all = windows();
  for (std::size_t i = 1; i < all.size(); ++i) { // the first is the configuration space
    const auto& w = all[i];
    if (w.base + w.size < w.base)
      throw std::invalid_argument(
          fmt::format("board: {} at 0x{:X} wraps around the address space", w.name, w.base));
    if (const auto* fixed = map::fixedRegionAt(w.base, w.size))
      throw std::invalid_argument(fmt::format("board: {} at [0x{:X}, 0x{:X}) overlaps {} at "
                                              "[0x{:X}, 0x{:X}): a BAR must lie in the MMIO "
                                              "hole, where nothing else is decoded",
                                              w.name, w.base, w.base + w.size, fixed->name,
                                              fixed->base, fixed->base + fixed->size));
    for (std::size_t j = 1; j < i; ++j)
      if (overlaps(w.base, w.size, all[j].base, all[j].size))
        throw std::invalid_argument(fmt::format("board: {} at 0x{:X} overlaps {} at 0x{:X}", w.name,
                                                w.base, all[j].name, all[j].base));
  }
}

PciFunction* Bus::function(PciAddress address) const {
  auto it = functions_.find(address);
  return it == functions_.end() ? nullptr : it->second.get();
}

// --- Decoding --------------------------------------------------------------------------------

Route Bus::configRoute(ConfigRegister reg, unsigned width, int digits) {
  Route route;
  route.where = fmt::format("{} reg 0x{:0{}X}", reg.function, reg.offset, digits);
  route.text = route.where;
  PciFunction* function = this->function(reg.function);
  if (!function) {
    route.absent = true;
    return route;
  }
  route.block = &function->config();
  route.offset = reg.offset;
  if (const auto reach = route.block->reach(reg.offset, width); !reach)
    route.refusal = reach.refusal;
  route.registers = route.block->names(reg.offset, width);
  if (!route.registers.empty())
    route.text += " (" + route.registers + ")";
  return route;
}

Route Bus::route(Space space, std::uint64_t address, unsigned width, bool write,
                 std::uint64_t value) {
  if (space == Space::io) {
    for (auto& device : ports_)
      if (device->claims(static_cast<std::uint16_t>(address)))
        return device->route(static_cast<std::uint16_t>(address), width, write, value);
    return {};
  }
  if (const auto reg = pci::fromMmconfig(address)) {
    // The configuration space takes naturally aligned accesses of up to a dword, present
    // function or not.
    if (width > 4 || reg->offset % width != 0) {
      Route route;
      route.where = fmt::format("configuration space at 0x{:X}", address);
      route.refusal = "not a naturally aligned access of up to 32 bits";
      return route;
    }
    return configRoute(*reg, width, 3);
  }
  for (auto& [at, function] : functions_) {
    const auto window = function->window();
    if (!window || address < window->base || address - window->base >= window->size)
      continue;
    Route route;
    route.block = function->windowRegisters();
    route.offset = address - window->base;
    route.where = fmt::format("{}+0x{:X}", function->windowPlace(), route.offset);
    route.text = route.where;
    if (!window->decoding)
      route.refusal = "the function's memory decoding is off";
    else if (const auto reach = route.block->reach(route.offset, width); !reach)
      route.refusal = reach.refusal;
    route.registers = route.block->names(route.offset, width);
    if (!route.registers.empty())
      route.text += " (" + route.registers + ")";
    return route;
  }
  return {};
}

std::string Bus::describe(Space space, std::uint64_t address) const {
  return space == Space::io ? fmt::format("I/O port 0x{:04X}", address)
                            : fmt::format("device address 0x{:X}", address);
}

std::uint64_t Bus::read(const Route& route, Space space, std::uint64_t address, unsigned width) {
  if (!route.refusal.empty()) {
    violation_(fmt::format("{}-bit read of {}: {}", width * 8, route.where, route.refusal));
    return allOnes(width);
  }
  if (route.absent)
    return allOnes(width);
  if (!route.block) {
    violation_(fmt::format("{}-bit read of unmodelled {}", width * 8, describe(space, address)));
    return allOnes(width);
  }
  return route.block->read(route.offset, width);
}

void Bus::write(const Route& route, Space space, std::uint64_t address, unsigned width,
                std::uint64_t value) {
  if (!route.refusal.empty()) {
    violation_(fmt::format("{}-bit write of 0x{:X} to {}: {}", width * 8, value, route.where,
                           route.refusal));
    return;
  }
  if (route.absent)
    return;
  if (!route.block) {
    violation_(fmt::format("{}-bit write of 0x{:X} to unmodelled {}", width * 8, value,
                           describe(space, address)));
    return;
  }
  route.block->write(route.offset, width, value);
}

// --- The model's own access ----------------------------------------------------------------

bool Bus::present(PciAddress function) const {
  return this->function(function) != nullptr;
}

bool Bus::decodes(PciAddress function, std::uint16_t offset, unsigned width) const {
  const PciFunction* f = this->function(function);
  return f && f->config().reach(offset, width);
}

std::uint32_t Bus::configRead(PciAddress function, std::uint16_t offset, unsigned width) const {
  const PciFunction* f = this->function(function);
  if (!f)
    return static_cast<std::uint32_t>(allOnes(width));
  if (const auto reach = f->config().reach(offset, width); !reach)
    throw std::out_of_range(
        fmt::format("{} reg 0x{:X}: {}", function.str(), offset, reach.refusal));
  return static_cast<std::uint32_t>(f->config().read(offset, width));
}

void Bus::configWrite(PciAddress function, std::uint16_t offset, unsigned width,
                      std::uint32_t value) {
  PciFunction* f = this->function(function);
  if (!f)
    return;
  if (const auto reach = f->config().reach(offset, width); !reach)
    throw std::out_of_range(
        fmt::format("{} reg 0x{:X}: {}", function.str(), offset, reach.refusal));
  f->config().write(offset, width, value);
}

// --- Windows and reset ---------------------------------------------------------------------

std::vector<MmioWindow> Bus::windows() const {
  std::vector<MmioWindow> windows = {
      {map::kMmconfigBase, map::kMmconfigSize, "PCI Express configuration space"}};
  for (const auto& [at, function] : functions_)
    if (auto window = function->window())
      windows.push_back(std::move(*window));
  return windows;
}

void Bus::reset() {
  for (auto& device : ports_)
    device->reset();
  for (auto& [at, function] : functions_)
    function->reset();
  if (windowsMoved_)
    windowsMoved_();
}

} // namespace sim
