#include "sim/machine/host/host_machine.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/hw_io_host/HwIoKind.h"
#include "sim/board/memory_map.h"
#include "sim/machine/abi.h"
#include "sim/platform/platform.h"

namespace sim {

namespace {

// The RAM regions of the board, mapped once per process at their physical addresses so that a
// host-compiled module can use the addresses the platform hands it as plain pointers.
void mapArena() {
  static const bool mapped = [] {
    const std::pair<std::uint64_t, std::uint64_t> regions[] = {
        {map::kPeiRamBase, map::kPeiRamSize},
        {map::kDramBase, map::kDramSize},
        {map::kAcpiNvsBase, map::kAcpiNvsSize},
        {map::kSmramBase, map::kSmramSize},
    };
    for (auto [base, size] : regions) {
      void* at = mmap(reinterpret_cast<void*>(base), size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (at != reinterpret_cast<void*>(base))
        throw std::runtime_error(fmt::format(
            "cannot map simulated RAM at 0x{:X} in this process: {}", base, std::strerror(errno)));
    }
    return true;
  }();
  (void)mapped;
}

// The allocated sections of a host library as loaded at `loadBase`, from its ELF section headers.
std::vector<LoadedModule::Section> sectionsOf(const std::filesystem::path& library, std::uintptr_t loadBase) {
  std::ifstream in(library, std::ios::binary);
  const std::string file{std::istreambuf_iterator<char>(in), {}};
  std::vector<LoadedModule::Section> sections;
  Elf64_Ehdr header;
  if (file.size() < sizeof header)
    return sections;
  std::memcpy(&header, file.data(), sizeof header);
  if (header.e_shoff == 0 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr) > file.size() || header.e_shstrndx >= header.e_shnum)
    return sections;
  auto sectionHeader = [&](unsigned i) {
    Elf64_Shdr s;
    std::memcpy(&s, file.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  const Elf64_Shdr names = sectionHeader(header.e_shstrndx);
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr s = sectionHeader(i);
    if ((s.sh_flags & SHF_ALLOC) == 0 || names.sh_offset + s.sh_name >= file.size())
      continue;
    sections.push_back({std::string(file.c_str() + names.sh_offset + s.sh_name), loadBase + s.sh_addr, s.sh_size});
  }
  return sections;
}

// Host memory is reached directly: host-built modules hand the platform real pointers (into the
// arena, their own constants, their stack). AddressSanitizer watches these accesses.
class HostMemory : public GuestMemory {
public:
  void read(std::uint64_t address, void* out, std::size_t size) const override {
    std::memcpy(out, reinterpret_cast<const void*>(address), size);
  }
  void write(std::uint64_t address, const void* data, std::size_t size) override {
    std::memcpy(reinterpret_cast<void*>(address), data, size);
  }
};

HostMemory gHostMemory;

// What each host stub stands for. Stubs are a fixed set of distinct functions, since module code
// compares nothing but calls through the address it is given.
constexpr int kStubCount = 512;
std::array<ServiceStub, kStubCount> gStubSlots;
Platform* gRunningPlatform = nullptr;

// The host is x64: its values are masked as the x64 convention masks them.
std::uint64_t mask(std::uint64_t value, ArgKind kind) {
  return value & abi::mask(abi::Arch::x64, kind);
}

using HostFunction = std::uint64_t(__attribute__((ms_abi))*)(std::uint64_t, std::uint64_t,
                                                            std::uint64_t, std::uint64_t,
                                                            std::uint64_t, std::uint64_t);

// A service's stub: called straight from module code (its return address lies in the module),
// it hands the arguments its service takes, masked to their kinds, to the platform.
template <int Index>
std::uint64_t __attribute__((ms_abi)) stubFunction(std::uint64_t a0, std::uint64_t a1,
                                                  std::uint64_t a2, std::uint64_t a3,
                                                  std::uint64_t a4, std::uint64_t a5) {
  const ServiceStub& stub = gStubSlots[Index];
  std::array<std::uint64_t, 6> args{a0, a1, a2, a3, a4, a5};
  const std::size_t count = std::min(stub.service->args.size(), args.size());
  for (std::size_t i = 0; i < count; ++i)
    args[i] = mask(args[i], stub.service->args[i]);
  return Platform::invoke(&stub, std::span(args).first(count),
                          reinterpret_cast<std::uint64_t>(__builtin_return_address(0)));
}

template <int... Index>
constexpr std::array<HostFunction, kStubCount> makeStubs(std::integer_sequence<int, Index...>) {
  return {&stubFunction<Index>...};
}
constexpr auto kStubs = makeStubs(std::make_integer_sequence<int, kStubCount>{});

} // namespace

HostMachine::HostMachine(Platform& platform, std::string name) : Machine(platform, std::move(name)) {
  mapArena();
}

HostMachine::~HostMachine() {
  for (auto [service, index] : stubs_)
    gStubSlots[index] = {};
  for (void* library : libraries_)
    dlclose(library);
}

GuestMemory& HostMachine::memory() { return gHostMemory; }

std::uint64_t HostMachine::stub(const Service& service) {
  if (auto it = stubs_.find(&service); it != stubs_.end())
    return reinterpret_cast<std::uint64_t>(kStubs[it->second]);
  for (int index = 0; index < kStubCount; ++index) {
    if (gStubSlots[index].service == nullptr) {
      gStubSlots[index] = {&platform(), this, &service, pointerSize()};
      stubs_[&service] = index;
      return reinterpret_cast<std::uint64_t>(kStubs[index]);
    }
  }
  throw std::runtime_error("out of host service stubs");
}

// Module functions are called through one generic signature: under the Microsoft x64 convention
// the unused argument registers and slots are harmless, and the result is masked to its kind.
// Each argument fills its whole register or slot, so a narrow one (UINT8, UINT16, UINT32) comes
// with junk above it, as the convention allows: code that reads it wider than it is sees that.
__attribute__((no_sanitize("function"))) std::uint64_t
HostMachine::run(std::uint64_t function, std::span<const std::uint64_t> args,
                 std::span<const ArgKind> kinds, ArgKind result, bool) {
  if (args.size() > 6)
    throw std::invalid_argument("host calls take at most six arguments");
  std::array<std::uint64_t, 6> a{};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ArgKind kind = i < kinds.size() ? kinds[i] : ArgKind::uintn;
    junkState_ = junkState_ * 6364136223846793005ULL + 1442695040888963407ULL;
    a[i] = mask(args[i], kind) | (junkState_ & ~abi::mask(abi::Arch::x64, kind));
  }
  Platform* outer = std::exchange(gRunningPlatform, &platform());
  // A module in flash runs with its data read-only, from the outermost call to its return.
  const bool outermost = depth_++ == 0;
  if (outermost && !flash_.empty())
    flash_.protect();
  struct Leave {
    HostMachine& machine;
    bool outermost;
    ~Leave() {
      --machine.depth_;
      if (outermost && !machine.flash_.empty())
        machine.reportFlashWrites(machine.flash_.unprotect());
    }
  };
  std::uint64_t value;
  {
    const Leave leave{*this, outermost};
    value = reinterpret_cast<HostFunction>(function)(a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  gRunningPlatform = outer;
  return mask(value, result);
}

void HostMachine::reportFlashWrites(const std::vector<FlashGuard::Write>& writes) {
  for (const auto& write : writes)
    platform().violation(fmt::format(
        "write to flash at 0x{:X} ({}), where the module runs in place, by the code at {}",
        write.address, describeCode(write.address), describeCode(write.code)));
}

const LoadedModule& HostMachine::load(const ModuleSource& source, const Placement& placement,
                                      std::string name) {
  const std::filesystem::path& library = source.hostLibrary;
  const std::string& entry = source.entry;
  const bool inSmram = placement.inSmram;
  // dlopen hands out the same instance for the same file, so each load opens a private copy.
  char pattern[] = "/tmp/boardhook-module-XXXXXX.so";
  const int fd = mkstemps(pattern, 3);
  if (fd < 0)
    throw std::runtime_error("cannot create a temporary copy of " + library.string());
  close(fd);
  std::filesystem::copy_file(library, pattern, std::filesystem::copy_options::overwrite_existing);
  void* handle = dlopen(pattern, RTLD_NOW | RTLD_LOCAL);
  std::filesystem::remove(pattern);
  if (!handle)
    throw std::runtime_error(fmt::format("cannot load {}: {}", library.string(), dlerror()));
  libraries_.push_back(handle);
  LoadedModule module;
  module.library = handle;
  module.entry = symbol(module, entry);
  module.name = std::move(name);
  module.file = library.filename().string();
  module.inSmram = inSmram;
  // Where the copy's segments lie, so that an address can be traced to its instance.
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
    throw std::runtime_error("cannot locate the loaded copy of " + library.string());
  struct Range {
    std::uintptr_t loadBase, low = ~std::uintptr_t{0}, high = 0;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> writable; // PT_LOAD segments the code may write
    std::pair<std::uintptr_t, std::uintptr_t> relro{0, 0};          // already read-only once loaded
  } range{map->l_addr, ~std::uintptr_t{0}, 0, {}, {0, 0}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& r = *static_cast<Range*>(data);
        if (info->dlpi_addr != r.loadBase)
          return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& segment = info->dlpi_phdr[i];
          const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr, end = begin + segment.p_memsz;
          if (segment.p_type == PT_GNU_RELRO)
            r.relro = {begin, end};
          if (segment.p_type != PT_LOAD)
            continue;
          r.low = std::min<std::uintptr_t>(r.low, begin);
          r.high = std::max<std::uintptr_t>(r.high, end);
          if (segment.p_flags & PF_W)
            r.writable.emplace_back(begin, end);
        }
        return 1;
      },
      &range);
  // A module that runs in place from flash has nothing it may write in its image: its host
  // build's writable pages are read-only while its code runs (the pages the loader made
  // read-only after relocation stay as they are).
  if (placement.region == Placement::Region::flash) {
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t relroEnd = (range.relro.second + page - 1) & ~(page - 1);
    for (auto [begin, end] : range.writable) {
      begin &= ~(page - 1);
      end = (end + page - 1) & ~(page - 1);
      if (begin < relroEnd && range.relro.first <= begin)
        begin = relroEnd;
      flash_.add(begin, end);
    }
  }
  if (range.high <= range.low)
    throw std::runtime_error("cannot find the segments of the loaded copy of " + library.string());
  module.base = range.low;
  module.size = range.high - range.low;
  module.sections = sectionsOf(library, range.loadBase);
  // The SMM core's instance: its code and globals are SMRAM's, wherever the host keeps them.
  if (inSmram)
    platform().guard().addSmram(module.base, module.size,
                                fmt::format("SMRAM (the {} instance's host library)", module.name));
  return addModule(std::move(module));
}

std::uint64_t HostMachine::symbol(const LoadedModule& module, const std::string& name) const {
  void* address = dlsym(module.library, name.c_str());
  if (!address)
    throw std::runtime_error("module has no symbol " + name);
  return reinterpret_cast<std::uint64_t>(address);
}

} // namespace sim

// The host backend of the hardware facade lands here.
extern "C" __attribute__((visibility("default"))) std::uint64_t
SimHostHwAccess(std::uint32_t kind, std::uint64_t address, std::uint32_t width, std::uint64_t value) {
  sim::Platform* platform = sim::gRunningPlatform;
  if (!platform)
    throw std::logic_error("hardware access outside a module call");
  switch (static_cast<HW_IO_KIND>(kind)) {
  case HwIoPortRead:
    return platform->portRead(static_cast<std::uint16_t>(address), width);
  case HwIoPortWrite:
    platform->portWrite(static_cast<std::uint16_t>(address), width, static_cast<std::uint32_t>(value));
    return 0;
  case HwIoMmioRead:
    return platform->mmioRead(address, width);
  case HwIoMmioWrite:
    platform->mmioWrite(address, width, value);
    return 0;
  }
  throw std::logic_error("hardware access of unknown kind " + std::to_string(kind));
}
