// Which function of a module made a platform call: the call's return address, looked up in the
// symbol table of the host-built module library (built without optimisation, so every function
// of the source, static ones included, keeps its own code and its own name).
#pragma once

#include <dlfcn.h>
#include <elf.h>

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/platform/access_log.h"

namespace reliability {

class ModuleSymbols {
public:
  explicit ModuleSymbols(const std::filesystem::path& library) {
    std::ifstream in(library, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
    if (file.size() < sizeof(Elf64_Ehdr))
      throw std::runtime_error("not an ELF file: " + library.string());
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    auto section = [&](unsigned index) {
      Elf64_Shdr s;
      std::memcpy(&s, file.data() + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof s);
      return s;
    };
    for (unsigned i = 0; i < header.e_shnum; ++i) {
      const Elf64_Shdr table = section(i);
      if (table.sh_type != SHT_SYMTAB)
        continue;
      const Elf64_Shdr names = section(table.sh_link);
      for (std::uint64_t at = table.sh_offset;
           at + sizeof(Elf64_Sym) <= table.sh_offset + table.sh_size; at += sizeof(Elf64_Sym)) {
        Elf64_Sym symbol;
        std::memcpy(&symbol, file.data() + at, sizeof symbol);
        if (ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && symbol.st_size != 0)
          functions_[symbol.st_value] = {symbol.st_value + symbol.st_size,
                                         plainName(file.data() + names.sh_offset + symbol.st_name)};
      }
    }
    if (functions_.empty())
      throw std::runtime_error("no symbol table in " + library.string());
  }

  // The function whose code holds `offset` (from the library's load base), or "?".
  std::string at(std::uint64_t offset) const {
    auto it = functions_.upper_bound(offset);
    if (it == functions_.begin())
      return "?";
    --it;
    return offset < it->second.end ? it->second.name : "?";
  }

private:
  // "LockBoxSend" from the mangled name of a static function; C names stay as they are.
  static std::string plainName(const char* name) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string plain = status == 0 ? demangled : name;
    std::free(demangled);
    return plain.substr(0, plain.find('('));
  }
  struct Function {
    std::uint64_t end;
    std::string name;
  };
  std::map<std::uint64_t, Function> functions_;
};

// The module function that made `call` on the host runner ("pei" calls come from the PEI
// module, all others from the DXE driver), or "?" where the return address says nothing.
inline std::string callerOf(const sim::Access& call) {
  static const ModuleSymbols pei(BOARDHOOK_PEI_HOST_LIBRARY), dxe(BOARDHOOK_DXE_HOST_LIBRARY);
  Dl_info info{};
  if (call.returnAddress == 0 || !dladdr(reinterpret_cast<void*>(call.returnAddress), &info))
    return "?";
  const auto base = reinterpret_cast<std::uint64_t>(info.dli_fbase);
  return (call.machine == "pei" ? pei : dxe).at(call.returnAddress - base);
}

} // namespace reliability
