#include "sim/debug/platform_symbols.h"

#include <algorithm>
#include <string>

namespace sim::debug {

namespace {

using emu::X86Emulator;

// The DWARF register numbers of the System V psABIs, which debuggers use for x86 whatever the
// image format.
struct DwarfRegs {
  unsigned sp, ip;
  unsigned number(abi::Reg reg) const;
  bool x64;
};

unsigned DwarfRegs::number(abi::Reg reg) const {
  using abi::Reg;
  if (x64) {
    switch (reg) {
    case Reg::ax: return 0;
    case Reg::dx: return 1;
    case Reg::cx: return 2;
    case Reg::bx: return 3;
    case Reg::si: return 4;
    case Reg::di: return 5;
    case Reg::bp: return 6;
    case Reg::sp: return 7;
    default: return 8 + static_cast<unsigned>(reg) - static_cast<unsigned>(Reg::r8);
    }
  }
  switch (reg) {
  case Reg::ax: return 0;
  case Reg::cx: return 1;
  case Reg::dx: return 2;
  case Reg::bx: return 3;
  case Reg::sp: return 4;
  case Reg::bp: return 5;
  case Reg::si: return 6;
  case Reg::di: return 7;
  default: return 0; // IA-32 has no R8-R15, and no convention saves them
  }
}

// Little-endian bytes, as both ELF and DWARF write them on x86.
class Bytes {
public:
  std::vector<std::uint8_t> data;
  void u8(std::uint64_t v) { data.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint64_t v) { put(v, 2); }
  void u32(std::uint64_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void put(std::uint64_t v, unsigned size) {
    for (unsigned i = 0; i < size; ++i)
      u8(v >> (8 * i));
  }
  void uleb(std::uint64_t v) {
    do {
      std::uint8_t byte = v & 0x7F;
      v >>= 7;
      u8(v ? byte | 0x80 : byte);
    } while (v);
  }
  void sleb(std::int64_t v) {
    for (bool more = true; more;) {
      std::uint8_t byte = v & 0x7F;
      v >>= 7;
      more = !((v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40)));
      u8(more ? byte | 0x80 : byte);
    }
  }
  void align(std::size_t to, std::uint8_t fill = 0) {
    while (data.size() % to)
      u8(fill);
  }
  void patch32(std::size_t at, std::uint32_t v) {
    for (unsigned i = 0; i < 4; ++i)
      data[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::size_t size() const { return data.size(); }
};

constexpr std::uint8_t kCfaDefCfa = 0x0C, kCfaDefCfaOffset = 0x0E, kCfaUndefined = 0x07, kCfaOffset = 0x80,
                       kCfaRestore = 0xC0, kCfaAdvanceLoc4 = 0x04, kCfaNop = 0x00;

// .debug_frame: one CIE whose initial rules are those at a function's first instruction (the
// return address on top of the stack), and FDEs for the parts of the slots that differ.
std::vector<std::uint8_t> debugFrame(emu::Arch arch, const std::vector<emu::TrapSymbol>& slots,
                                     const std::vector<pe::FunctionFrames>& moduleFrames) {
  const bool x64 = arch == emu::Arch::x64;
  const unsigned ptr = x64 ? 8 : 4;
  const DwarfRegs regs{x64 ? 7u : 4u, x64 ? 16u : 8u, x64};
  Bytes out;
  const std::size_t cie = out.size();
  out.u32(0);          // length, patched below
  out.u32(0xFFFFFFFF); // the CIE's id in .debug_frame
  out.u8(1);           // version
  out.u8(0);           // no augmentation
  out.uleb(1);         // code alignment
  out.sleb(-static_cast<std::int64_t>(ptr));
  out.u8(regs.ip);
  out.u8(kCfaDefCfa);
  out.uleb(regs.sp);
  out.uleb(ptr);
  out.u8(kCfaOffset | regs.ip);
  out.uleb(1); // the return address at CFA - ptr
  out.align(ptr, kCfaNop);
  out.patch32(cie, static_cast<std::uint32_t>(out.size() - cie - 4));

  auto fde = [&](std::uint64_t start, std::uint64_t length, const Bytes& rules) {
    const std::size_t at = out.size();
    out.u32(0);
    out.u32(static_cast<std::uint32_t>(cie));
    out.put(start, ptr);
    out.put(length, ptr);
    out.data.insert(out.data.end(), rules.data.begin(), rules.data.end());
    out.align(ptr, kCfaNop);
    out.patch32(at, static_cast<std::uint32_t>(out.size() - at - 4));
  };
  // A service's return point: the service's frame, found through the frame pointer that the
  // callback was given and has kept, holds the image's callee-saved registers below its return
  // address into the image.
  Bytes serviceReturn;
  const auto saves = X86Emulator::callerFrameSaves(arch);
  serviceReturn.u8(kCfaDefCfa);
  serviceReturn.uleb(regs.number(abi::Reg::bp));
  serviceReturn.uleb((saves.size() + 1) * ptr);
  for (std::size_t i = 0; i < saves.size(); ++i) {
    serviceReturn.u8(kCfaOffset | regs.number(saves[i]));
    serviceReturn.uleb(i + 2);
  }
  // A caller's return point: the platform code that called the image first has no caller the
  // debugger could see.
  Bytes outermost;
  outermost.u8(kCfaUndefined);
  outermost.uleb(regs.ip);

  constexpr std::uint64_t half = X86Emulator::kReturnPointOffset - 1;
  for (const auto& slot : slots) {
    const std::uint64_t rest = X86Emulator::kTrapSlotSize - half;
    if (slot.kind == emu::TrapSymbol::Kind::service) {
      fde(slot.address, half, Bytes{}); // entered by a call from the image: the CIE's rules
      fde(slot.address + half, rest, serviceReturn);
    } else {
      fde(slot.address + half, rest, outermost);
    }
  }
  // The modules' functions, row by row from the CIE's rules at their entry.
  for (const auto& function : moduleFrames) {
    Bytes rules;
    pe::FrameRow last{function.start, ptr, {}};
    for (const auto& row : function.rows) {
      if (row == last)
        continue;
      rules.u8(kCfaAdvanceLoc4);
      rules.u32(row.address - last.address);
      if (row.cfaOffset != last.cfaOffset) {
        rules.u8(kCfaDefCfaOffset);
        rules.uleb(row.cfaOffset);
      }
      for (const auto& [reg, offset] : row.saved)
        if (!last.saved.contains(reg) || last.saved.at(reg) != offset) {
          rules.u8(kCfaOffset | reg);
          rules.uleb(offset / ptr);
        }
      for (const auto& [reg, offset] : last.saved)
        if (!row.saved.contains(reg))
          rules.u8(kCfaRestore | reg);
      last = row;
    }
    fde(function.start, function.size, rules);
  }
  return out.data;
}

} // namespace

std::vector<std::uint8_t> platformSymbolFile(emu::Arch arch, std::uint64_t trapRegion,
                                             const std::vector<emu::TrapSymbol>& slots,
                                             const std::vector<pe::FunctionFrames>& moduleFrames) {
  const bool x64 = arch == emu::Arch::x64;
  const unsigned ptr = x64 ? 8 : 4;
  const std::uint64_t textSize = std::max<std::uint64_t>(slots.size(), 1) * X86Emulator::kTrapSlotSize;

  // Section contents.
  const std::vector<std::uint8_t> text(textSize, 0xF4); // the HLT that fills the region
  const std::vector<std::uint8_t> frames = debugFrame(arch, slots, moduleFrames);
  Bytes strtab;
  strtab.u8(0);
  Bytes symtab;
  auto symbol = [&](std::uint32_t name, std::uint64_t value, std::uint64_t size, std::uint8_t info,
                    std::uint16_t section) {
    if (x64) {
      symtab.u32(name);
      symtab.u8(info);
      symtab.u8(0);
      symtab.u16(section);
      symtab.u64(value);
      symtab.u64(size);
    } else {
      symtab.u32(name);
      symtab.u32(value);
      symtab.u32(size);
      symtab.u8(info);
      symtab.u8(0);
      symtab.u16(section);
    }
  };
  symbol(0, 0, 0, 0, 0);
  constexpr std::uint8_t kGlobalFunction = 0x12;
  constexpr std::uint16_t kTextSection = 1;
  for (const auto& slot : slots) {
    const auto name = static_cast<std::uint32_t>(strtab.size());
    for (char c : slot.name)
      strtab.u8(static_cast<std::uint8_t>(c));
    strtab.u8(0);
    symbol(name, slot.address, X86Emulator::kTrapSlotSize, kGlobalFunction, kTextSection);
  }
  const std::string names[] = {"", ".text", ".debug_frame", ".symtab", ".strtab", ".shstrtab"};
  Bytes shstrtab;
  std::vector<std::uint32_t> nameAt;
  for (const auto& name : names) {
    nameAt.push_back(static_cast<std::uint32_t>(shstrtab.size()));
    for (char c : name)
      shstrtab.u8(static_cast<std::uint8_t>(c));
    shstrtab.u8(0);
  }

  // Layout: headers, then the code at a page offset (as the segment's address is page aligned),
  // then the other sections, then the section headers.
  const unsigned ehSize = x64 ? 64 : 52, phSize = x64 ? 56 : 32, shSize = x64 ? 64 : 40;
  Bytes file;
  file.data.resize(0x1000, 0);
  const std::uint64_t textAt = file.size();
  file.data.insert(file.data.end(), text.begin(), text.end());
  file.align(ptr);
  const std::uint64_t framesAt = file.size();
  file.data.insert(file.data.end(), frames.begin(), frames.end());
  file.align(ptr);
  const std::uint64_t symtabAt = file.size();
  file.data.insert(file.data.end(), symtab.data.begin(), symtab.data.end());
  const std::uint64_t strtabAt = file.size();
  file.data.insert(file.data.end(), strtab.data.begin(), strtab.data.end());
  const std::uint64_t shstrtabAt = file.size();
  file.data.insert(file.data.end(), shstrtab.data.begin(), shstrtab.data.end());
  file.align(ptr);
  const std::uint64_t sectionsAt = file.size();

  struct Section {
    std::uint32_t type;
    std::uint64_t flags, address, offset, size;
    std::uint32_t link, info;
    std::uint64_t align, entrySize;
  };
  const Section sections[] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0},
      {1 /*PROGBITS*/, 0x6 /*ALLOC|EXEC*/, trapRegion, textAt, text.size(), 0, 0, 16, 0},
      {1, 0, 0, framesAt, frames.size(), 0, 0, ptr, 0},
      {2 /*SYMTAB*/, 0, 0, symtabAt, symtab.size(), 4 /*.strtab*/, 1 /*first global*/, ptr, x64 ? 24u : 16u},
      {3 /*STRTAB*/, 0, 0, strtabAt, strtab.size(), 0, 0, 1, 0},
      {3, 0, 0, shstrtabAt, shstrtab.size(), 0, 0, 1, 0},
  };
  for (std::size_t i = 0; i < std::size(sections); ++i) {
    const Section& s = sections[i];
    file.u32(nameAt[i]);
    file.u32(s.type);
    file.put(s.flags, ptr);
    file.put(s.address, ptr);
    file.put(s.offset, ptr);
    file.put(s.size, ptr);
    file.u32(s.link);
    file.u32(s.info);
    file.put(s.align, ptr);
    file.put(s.entrySize, ptr);
  }

  Bytes head;
  head.u8(0x7F);
  head.u8('E');
  head.u8('L');
  head.u8('F');
  head.u8(x64 ? 2 : 1); // class
  head.u8(1);           // little-endian
  head.u8(1);           // version
  head.align(16);
  head.u16(2);               // an executable
  head.u16(x64 ? 62 : 3);    // x86-64, i386
  head.u32(1);
  head.put(0, ptr);          // no entry point
  head.put(ehSize, ptr);     // program headers right after this one
  head.put(sectionsAt, ptr); // section headers
  head.u32(0);
  head.u16(ehSize);
  head.u16(phSize);
  head.u16(1);
  head.u16(shSize);
  head.u16(static_cast<std::uint16_t>(std::size(sections)));
  head.u16(5); // .shstrtab
  // The one segment: the code, where the CPU has the trap region.
  head.u32(1); // PT_LOAD
  if (x64) {
    head.u32(5); // R+X
    head.u64(textAt);
    head.u64(trapRegion);
    head.u64(trapRegion);
    head.u64(text.size());
    head.u64(text.size());
    head.u64(0x1000);
  } else {
    head.u32(static_cast<std::uint32_t>(textAt));
    head.u32(static_cast<std::uint32_t>(trapRegion));
    head.u32(static_cast<std::uint32_t>(trapRegion));
    head.u32(static_cast<std::uint32_t>(text.size()));
    head.u32(static_cast<std::uint32_t>(text.size()));
    head.u32(5);
    head.u32(0x1000);
  }
  std::copy(head.data.begin(), head.data.end(), file.data.begin());
  return file.data;
}

} // namespace sim::debug
