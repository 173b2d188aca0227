#include "sim/pe/link_map.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>

namespace sim::pe {

std::string readableName(std::string_view name, bool ia32) {
  // "?Foo@@YAXXZ" has its first '@' at index 4, so three characters from index 1 give "Foo".
  if (name.starts_with('?'))
    return std::string(name.substr(1, name.find('@') == std::string_view::npos ? name.npos : name.find('@') - 1));
  if (ia32 && name.starts_with('_'))
    name.remove_prefix(1);
  return std::string(name);
}

std::filesystem::path mapBeside(std::filesystem::path image) { return image.replace_extension(".map"); }

std::vector<MapSymbol> symbolsFromMap(const std::filesystem::path& map, const PeImage& image) {
  std::ifstream in(map);
  if (!in)
    throw PeError("cannot read the link map " + map.string());
  // " 0001:000000a4 000001f8H .rdata   CODE": a range; " 0001:0000004c  _Name  00000000fffc024c
  // Object.obj": a symbol.
  // Compiled once: compiling them was most of the cost of reading a map (5% of a quiet boot).
  static const std::regex rangeLine(
      R"(^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+([0-9a-fA-F]{8})H\s+(\S+)\s+\S+)");
  static const std::regex symbolLine(
      R"(^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+[0-9a-fA-F]{16}\s+\S+)");
  struct Range {
    std::uint32_t start, end;
    bool code;
  };
  std::vector<Range> ranges;
  std::map<std::uint32_t, std::vector<std::string>> names; // by RVA
  const bool ia32 = image.machine() == Machine::i386;
  auto rvaOf = [&](const std::string& section, const std::string& offset) -> std::optional<std::uint32_t> {
    const auto index = std::stoul(section, nullptr, 16);
    if (index == 0 || index > image.sections().size())
      return std::nullopt;
    return image.sections()[index - 1].virtualAddress + static_cast<std::uint32_t>(std::stoul(offset, nullptr, 16));
  };
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_search(text, m, rangeLine)) {
      const std::string name = m[4];
      const bool code = name == ".text" || name.starts_with(".text$");
      if (!code && name != ".rdata" && !name.starts_with(".rdata$"))
        continue; // writable data costs no flash
      if (const auto start = rvaOf(m[1], m[2]))
        ranges.push_back({*start, *start + static_cast<std::uint32_t>(std::stoul(m[3], nullptr, 16)), code});
    } else if (std::regex_search(text, m, symbolLine)) {
      if (const auto rva = rvaOf(m[1], m[2])) {
        auto& at = names[*rva];
        const std::string name = readableName(m[3].str(), ia32);
        if (std::find(at.begin(), at.end(), name) == at.end())
          at.push_back(name);
      }
    }
  }
  std::vector<MapSymbol> symbols;
  for (auto it = names.begin(); it != names.end(); ++it) {
    const auto range = std::find_if(ranges.begin(), ranges.end(),
                                    [&](const Range& r) { return it->first >= r.start && it->first < r.end; });
    if (range == ranges.end())
      continue;
    const auto next = std::next(it);
    const std::uint32_t end = next != names.end() && next->first < range->end ? next->first : range->end;
    MapSymbol symbol{it->second.front(), it->first, end - it->first, range->code};
    for (std::size_t i = 1; i < it->second.size(); ++i)
      symbol.name += " = " + it->second[i];
    symbols.push_back(std::move(symbol));
  }
  return symbols;
}

} // namespace sim::pe
