/*
 * Takes code ranges from a link map and runs Capstone over them, either to list instructions that
 * use floating-point or vector units or to count them. Both go through disassemble, which hands
 * each decoded instruction to a visitor and throws if a range is not decoded to its last byte. A
 * separate check looks at the memory operands of a single x64 instruction and needs no image.
 */
#include "sim/pe/code_scan.h"

#include <capstone/capstone.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string_view>

namespace sim::pe {

std::vector<CodeRange> codeRangesFromMap(const std::filesystem::path& map, const PeImage& image) {
  std::ifstream in(map);
  if (!in)
    throw PeError("cannot read the link map " + map.string());
  // " 0001:000000a4 000001f8H .rdata   CODE": section number, offset in it, length, input name.
  const std::regex line(R"(^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+([0-9a-fA-F]{8})H\s+(\S+)\s+(\S+))");
  std::vector<CodeRange> ranges;
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_search(text, m, line))
      continue;
    const std::string name = m[4];
    // Accepts .text itself and names that begin with .text$, which linkers use for grouped parts
    // of the section; .rdata lines merged into the code section are passed over.
    if (name != ".text" && name.rfind(".text$", 0) != 0)
      continue;
    const auto section = std::stoul(m[1], nullptr, 16);
    // Map section numbers are hexadecimal and start at 1, hence the test for 0 and the - 1 below.
    // With section 1 at RVA 0x1000, offset 0xa4 gives a range at 0x10a4.
    if (section == 0 || section > image.sections().size())
      throw PeError(map.string() + ": names section " + std::string(m[1]) + " which the image lacks");
    const auto offset = static_cast<std::uint32_t>(std::stoul(m[2], nullptr, 16));
    const auto size = static_cast<std::uint32_t>(std::stoul(m[3], nullptr, 16));
    ranges.push_back({image.sections()[section - 1].virtualAddress + offset, size});
  }
  if (ranges.empty())
    throw PeError(map.string() + ": no code ranges found");
  return ranges;
}

namespace {

struct Capstone {
  csh handle = 0;
  explicit Capstone(const PeImage& image) {
    const cs_mode mode = image.machine() == Machine::amd64 ? CS_MODE_64 : CS_MODE_32;
    if (cs_open(CS_ARCH_X86, mode, &handle) != CS_ERR_OK)
      throw PeError("cannot start the disassembler");
    // Without this option Capstone fills in no groups or operands, and forbidden reads both
    // through insn.detail.
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  }
  ~Capstone() { cs_close(&handle); }
};

struct Capstone64 {
  csh handle = 0;
  Capstone64() {
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK)
      throw PeError("cannot start the disassembler");
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  }
  ~Capstone64() { cs_close(&handle); }
};

bool forbidden(csh handle, const cs_insn& insn) {
  const cs_detail& detail = *insn.detail;
  for (std::uint8_t i = 0; i < detail.groups_count; ++i) {
    switch (detail.groups[i]) {
    case X86_GRP_FPU: case X86_GRP_MMX: case X86_GRP_3DNOW: case X86_GRP_SSE1: case X86_GRP_SSE2:
    case X86_GRP_SSE3: case X86_GRP_SSE41: case X86_GRP_SSE42: case X86_GRP_SSE4A: case X86_GRP_SSSE3:
    case X86_GRP_AVX: case X86_GRP_AVX2: case X86_GRP_AVX512: case X86_GRP_FMA: case X86_GRP_FMA4:
    case X86_GRP_F16C: case X86_GRP_AES: case X86_GRP_PCLMUL: case X86_GRP_SHA: case X86_GRP_XOP:
      return true;
    default:
      break;
    }
  }
  // The groups do not settle it alone: an instruction outside them still counts if an operand is
  // an x87, MMX or vector register.
  for (std::uint8_t i = 0; i < detail.x86.op_count; ++i) {
    const cs_x86_op& op = detail.x86.operands[i];
    if (op.type != X86_OP_REG)
      continue;
    const std::string_view name = cs_reg_name(handle, op.reg);
    if (name.starts_with("xmm") || name.starts_with("ymm") || name.starts_with("zmm") ||
        name.starts_with("st") || name.starts_with("mm"))
      return true;
  }
  return false;
}

template <class Visit> void disassemble(const PeImage& image, const std::vector<CodeRange>& code, Visit visit) {
  Capstone cs(image);
  // Mapped as loaded, so an RVA is directly an index into this buffer.
  const std::vector<std::uint8_t> memory = image.mapAt(image.imageBase());
  for (const auto& range : code) {
    // Added in 64 bits, as a 32-bit sum could wrap: 0xFFFFF000 + 0x2000 would come out as 0x1000
    // and pass.
    if (std::uint64_t{range.rva} + range.size > memory.size())
      throw PeError(image.origin() + ": code range outside the image");
    cs_insn* insns = nullptr;
    const std::size_t count = cs_disasm(cs.handle, memory.data() + range.rva, range.size,
                                        image.imageBase() + range.rva, 0, &insns);
    std::unique_ptr<cs_insn, void (*)(cs_insn*)> owner(insns, [](cs_insn* p) { cs_free(p, 1); });
    std::uint64_t decoded = 0;
    for (std::size_t i = 0; i < count; ++i) {
      visit(cs.handle, insns[i]);
      decoded += insns[i].size;
    }
    // Freed with the full count, because Capstone allocates a detail record for each instruction
    // in the array.
    cs_free(owner.release(), count);
    // Capstone stops at the first bytes it cannot decode, so a sum short of the range size shows
    // that the rest was not visited.
    if (decoded != range.size)
      throw PeError(image.origin() + ": code that does not disassemble at RVA 0x" +
                    std::to_string(range.rva + decoded));
  }
}

} // namespace

std::vector<Instruction> forbiddenInstructions(const PeImage& image, const std::vector<CodeRange>& code) {
  std::vector<Instruction> found;
  disassemble(image, code, [&](csh handle, const cs_insn& insn) {
    if (forbidden(handle, insn))
      found.push_back({insn.address, std::string(insn.mnemonic) + " " + insn.op_str});
  });
  return found;
}

std::size_t countInstructions(const PeImage& image, const std::vector<CodeRange>& code) {
  std::size_t count = 0;
  disassemble(image, code, [&](csh, const cs_insn&) { ++count; });
  return count;
}

bool reachesOnlyOwnMemory(const std::uint8_t* bytes, std::size_t size, std::uint64_t address) {
  // Opened on the first call and kept for later ones, which saves starting Capstone for each
  // instruction.
  static Capstone64 capstone;
  cs_insn* insn = nullptr;
  if (cs_disasm(capstone.handle, bytes, size, address, 1, &insn) != 1)
    return false;
  bool own = true;
  const cs_x86& x86 = insn->detail->x86;
  for (std::uint8_t i = 0; i < x86.op_count; ++i) {
    const cs_x86_op& op = x86.operands[i];
    // An index register rules the operand out even with RSP as base. So [rip+0x10] and [rsp+8]
    // pass, while [rcx] and [rsp+rcx*8] do not; an instruction without a memory operand passes.
    if (op.type == X86_OP_MEM && op.mem.index == X86_REG_INVALID &&
        (op.mem.base == X86_REG_RIP || op.mem.base == X86_REG_RSP))
      continue;
    if (op.type == X86_OP_MEM)
      own = false;
  }
  cs_free(insn, 1);
  return own;
}

} // namespace sim::pe
