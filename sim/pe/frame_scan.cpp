/*
 * Works out, for each function in the link map, how far the stack pointer lies below the frame's
 * start (the CFA) at each instruction reached, and where callee-saved registers were pushed.
 * scanFrames disassembles one function at a time and scanFunction follows its control flow from
 * the entry, keeping branch targets on a work list. A path ends where the stack pointer changes in
 * a way that is not followed, so such code gets no rows unless another path reaches it.
 */
#include "sim/pe/frame_scan.h"

#include <capstone/capstone.h>

#include <memory>
#include <optional>

#include "sim/pe/link_map.h"

namespace sim::pe {

namespace {

// DWARF's numbers for the registers that the firmware conventions make a callee save.
std::optional<unsigned> calleeSavedNumber(x86_reg reg, bool x64) {
  // The numbering differs by width: 6 is RBP in 64-bit code but ESI in 32-bit code. RSI and RDI
  // are listed because the Microsoft x64 convention, which UEFI uses, has the callee preserve
  // them.
  if (x64) {
    switch (reg) {
    case X86_REG_RBX: return 3;
    case X86_REG_RSI: return 4;
    case X86_REG_RDI: return 5;
    case X86_REG_RBP: return 6;
    case X86_REG_R12: return 12;
    case X86_REG_R13: return 13;
    case X86_REG_R14: return 14;
    case X86_REG_R15: return 15;
    default: return std::nullopt;
    }
  }
  switch (reg) {
  case X86_REG_EBX: return 3;
  case X86_REG_EBP: return 5;
  case X86_REG_ESI: return 6;
  case X86_REG_EDI: return 7;
  default: return std::nullopt;
  }
}

struct Disassembler {
  csh handle = 0;
  explicit Disassembler(bool x64) {
    if (cs_open(CS_ARCH_X86, x64 ? CS_MODE_64 : CS_MODE_32, &handle) != CS_ERR_OK)
      throw PeError("cannot start the disassembler");
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  }
  ~Disassembler() { cs_close(&handle); }
};

// Owns the array from cs_disasm and frees it with its count. It is passed by reference, since a
// copy would free the same array twice.
struct Insns {
  cs_insn* first = nullptr;
  std::size_t count = 0;
  ~Insns() {
    if (first)
      cs_free(first, count);
  }
};

bool writesStackPointer(csh handle, cs_insn& insn, x86_reg sp) {
  // Asks for implicit writes as well as operands, so that instructions such as leave, which do not
  // name the stack pointer, are caught.
  cs_regs read, written;
  std::uint8_t readCount = 0, writtenCount = 0;
  if (cs_regs_access(handle, &insn, read, &readCount, written, &writtenCount) != CS_ERR_OK)
    return true; // cannot tell: assume the worst
  for (std::uint8_t i = 0; i < writtenCount; ++i)
    if (written[i] == sp)
      return true;
  return false;
}

FunctionFrames scanFunction(csh handle, const Insns& insns, std::uint64_t start, std::uint64_t size, bool x64) {
  const unsigned ptr = x64 ? 8 : 4;
  const x86_reg sp = x64 ? X86_REG_RSP : X86_REG_ESP;
  std::map<std::uint64_t, std::size_t> at; // address -> instruction index
  for (std::size_t i = 0; i < insns.count; ++i)
    at[insns.first[i].address] = i;

  std::map<std::uint64_t, FrameRow> state; // what each reached instruction starts with
  // On entry only the return address lies between the stack pointer and the CFA, so the offset
  // starts at one pointer: 8 in x64 code, 4 in 32-bit code.
  std::vector<FrameRow> work{FrameRow{start, ptr, {}}};
  while (!work.empty()) {
    FrameRow row = std::move(work.back());
    work.pop_back();
    for (;;) {
      const auto found = at.find(row.address);
      // Ends the path outside the decoded instructions or where a row already exists. The first
      // path to arrive decides the row, and as no instruction gets two, loops in the code come to
      // an end.
      if (found == at.end() || state.contains(row.address))
        break;
      // Stored before the instruction takes effect, as a row describes the state the instruction
      // starts with.
      state[row.address] = row;
      cs_insn& insn = insns.first[found->second];
      const cs_x86& x86 = insn.detail->x86;
      const std::uint64_t next = insn.address + insn.size;
      auto reg = [&](int i) { return x86.op_count > i && x86.operands[i].type == X86_OP_REG ? x86.operands[i].reg : X86_REG_INVALID; };
      auto imm = [&](int i) -> std::optional<std::int64_t> {
        if (x86.op_count > i && x86.operands[i].type == X86_OP_IMM)
          return x86.operands[i].imm;
        return std::nullopt;
      };
      bool jump = false, call = false, ret = false;
      for (std::uint8_t g = 0; g < insn.detail->groups_count; ++g) {
        jump = jump || insn.detail->groups[g] == CS_GRP_JUMP;
        call = call || insn.detail->groups[g] == CS_GRP_CALL;
        ret = ret || insn.detail->groups[g] == CS_GRP_RET || insn.detail->groups[g] == CS_GRP_IRET;
      }
      if (ret || insn.id == X86_INS_INT3 || insn.id == X86_INS_UD2 || insn.id == X86_INS_HLT)
        break;
      if (jump) {
        const auto target = imm(0);
        // The unsigned subtraction covers both ends: a target below start wraps to a huge value
        // and fails the test too.
        const bool inside = target && static_cast<std::uint64_t>(*target) - start < size;
        if (insn.id == X86_INS_JMP) {
          if (!inside)
            break; // a tail call, or a jump through a table
          row.address = static_cast<std::uint64_t>(*target);
          continue;
        }
        // A conditional jump goes both ways: the target waits on the work list with a copy of the
        // row, and this path goes on with the next instruction. A target outside the function is
        // not followed.
        if (inside) {
          FrameRow taken = row;
          taken.address = static_cast<std::uint64_t>(*target);
          work.push_back(std::move(taken));
        }
        row.address = next;
        continue;
      }
      if (call) {
        row.address = next; // the callee takes its return address off again
        continue;
      }
      if (insn.id == X86_INS_PUSH) {
        // The offset grows first, so it is also the distance of the new slot from the CFA. In x64
        // code, push rbx on entry moves it from 8 to 16 and records register 3 at 16. A later push
        // of the same register leaves the record alone, because the first slot holds the caller's
        // value.
        row.cfaOffset += ptr;
        if (const auto number = calleeSavedNumber(reg(0), x64); number && !row.saved.contains(*number))
          row.saved[*number] = row.cfaOffset;
      } else if (insn.id == X86_INS_POP) {
        // At least one pushed slot must lie below the return address; with less, the pop would
        // take the return address itself and the path is given up.
        if (row.cfaOffset < 2 * ptr)
          break;
        // The register counts as restored only when popped from the slot it was saved in. A pop
        // from another depth leaves the record in place.
        if (const auto number = calleeSavedNumber(reg(0), x64); number && row.saved.contains(*number) &&
                                                                row.saved[*number] == row.cfaOffset)
          row.saved.erase(*number);
        row.cfaOffset -= ptr;
      } else if ((insn.id == X86_INS_SUB || insn.id == X86_INS_ADD) && reg(0) == sp && imm(1)) {
        // Positive when the frame grows: sub rsp, 0x20 takes an offset of 16 to 48, and the
        // matching add brings it back.
        const std::int64_t delta = insn.id == X86_INS_SUB ? *imm(1) : -*imm(1);
        // Compared as signed numbers, so an add that would move past the return address ends the
        // path instead of wrapping the unsigned offset.
        if (static_cast<std::int64_t>(row.cfaOffset) + delta < static_cast<std::int64_t>(ptr))
          break;
        row.cfaOffset = static_cast<std::uint32_t>(row.cfaOffset + delta);
      } else if (insn.id == X86_INS_LEA && reg(0) == sp && x86.op_count == 2 && x86.operands[1].type == X86_OP_MEM &&
                 x86.operands[1].mem.base == sp && x86.operands[1].mem.index == X86_REG_INVALID) {
        // The sign is turned because a positive displacement shrinks the frame: lea rsp,
        // [rsp+0x20] acts like add rsp, 0x20.
        const std::int64_t delta = -x86.operands[1].mem.disp;
        if (static_cast<std::int64_t>(row.cfaOffset) + delta < static_cast<std::int64_t>(ptr))
          break;
        row.cfaOffset = static_cast<std::uint32_t>(row.cfaOffset + delta);
      } else if (writesStackPointer(handle, insn, sp)) {
        break; // moved some way this does not follow
      }
      row.address = next;
    }
  }

  FunctionFrames frames{start, size, {}};
  // The map yields rows in address order, whatever order the paths were walked in; a row equal to
  // the last one kept is dropped.
  for (const auto& [address, row] : state)
    if (frames.rows.empty() || !(frames.rows.back() == row))
      frames.rows.push_back(row);
  return frames;
}

} // namespace

std::vector<FunctionFrames> scanFrames(const PeImage& image, const std::vector<std::uint8_t>& memory,
                                       std::uint64_t base, const std::filesystem::path& map) {
  const bool x64 = image.machine() == Machine::amd64;
  Disassembler cs(x64);
  std::vector<FunctionFrames> out;
  for (const auto& symbol : symbolsFromMap(map, image)) {
    // The memory is indexed by RVA, so a symbol that runs past its end is skipped, as are data
    // symbols and those without a size.
    if (!symbol.code || symbol.size == 0 || std::uint64_t{symbol.rva} + symbol.size > memory.size())
      continue;
    Insns insns;
    // Disassembled at the address where the image lies, so that jump targets and the rows'
    // addresses are those of the placed code.
    const std::uint64_t start = base + symbol.rva;
    insns.count = cs_disasm(cs.handle, memory.data() + symbol.rva, symbol.size, start, 0, &insns.first);
    FunctionFrames frames = scanFunction(cs.handle, insns, start, symbol.size, x64);
    // Empty when not even the first instruction decoded; such a function is left out.
    if (!frames.rows.empty())
      out.push_back(std::move(frames));
  }
  return out;
}

} // namespace sim::pe
