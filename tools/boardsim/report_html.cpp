#include "report_html.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "sim/pe/link_map.h"
#include "board_file.h"

namespace boardsim {

namespace {

// What an lcov trace says of one image: its totals, and whether each function ran.
struct Coverage {
  unsigned linesFound = 0, linesHit = 0, functionsFound = 0, functionsHit = 0;
  std::map<std::string, bool> functionRan;
};

std::optional<Coverage> readLcov(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in)
    return std::nullopt;
  Coverage c;
  auto number = [](const std::string& line) { return static_cast<unsigned>(std::stoul(line.substr(3))); };
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("LF:"))
      c.linesFound += number(line);
    else if (line.starts_with("LH:"))
      c.linesHit += number(line);
    else if (line.starts_with("FNF:"))
      c.functionsFound += static_cast<unsigned>(std::stoul(line.substr(4)));
    else if (line.starts_with("FNH:"))
      c.functionsHit += static_cast<unsigned>(std::stoul(line.substr(4)));
    else if (line.starts_with("FNDA:")) {
      const auto comma = line.find(',');
      if (comma != std::string::npos) {
        bool& ran = c.functionRan[line.substr(comma + 1)];
        ran = ran || std::stoul(line.substr(5, comma - 5)) != 0;
      }
    }
  }
  return c;
}

std::string escape(const std::string& text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    default: out.push_back(ch);
    }
  }
  return out;
}

double percent(unsigned part, unsigned whole) { return whole ? 100.0 * part / whole : 0.0; }

} // namespace

void writeHtmlReport(const std::filesystem::path& out, const sim::ModuleFiles& files,
                     const std::filesystem::path& coverage) {
  std::string page = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Where the bytes go</title>
<style>
body { font-family: sans-serif; margin: 2em; color: #222; }
table { border-collapse: collapse; margin-bottom: 2em; }
td, th { padding: 2px 8px; text-align: left; font-size: 14px; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
.bar { height: 12px; display: inline-block; }
.ran { background: #3a8f3a; } .idle { background: #c0392b; } .unknown { background: #999; } .data { background: #6c7fb5; }
.totals { margin: 0.5em 0 1em; }
</style></head><body>
<h1>Where the bytes go</h1>
<p>Each function and constant of the images as the link map places it, largest first. Colour:
<span class="bar ran" style="width:12px"></span> ran under the test suites,
<span class="bar idle" style="width:12px"></span> never ran,
<span class="bar unknown" style="width:12px"></span> no coverage record (run tools/coverage-report.sh),
<span class="bar data" style="width:12px"></span> constant data.
Functions that the compiler inlined everywhere cost nothing of their own and are not listed.</p>
)";
  for (const auto& image : {files.peiImage, files.dxeImage}) {
    auto map = image;
    map.replace_extension(".map");
    auto symbols = sim::pe::symbolsFromMap(map, sim::pe::PeImage::load(image));
    std::stable_sort(symbols.begin(), symbols.end(), [](const auto& a, const auto& b) { return a.size > b.size; });
    const auto cov = readLcov(coverage / (image.stem().string() + ".info"));
    std::uint32_t largest = 1, total = 0;
    for (const auto& symbol : symbols) {
      largest = std::max(largest, symbol.size);
      total += symbol.size;
    }
    page += fmt::format("<h2>{}</h2>\n", escape(image.filename().string()));
    if (cov)
      page += fmt::format("<p class=\"totals\">Coverage of the image under the test suites: lines {} of {} "
                          "({:.1f}%), functions {} of {} ({:.1f}%).</p>\n",
                          cov->linesHit, cov->linesFound, percent(cov->linesHit, cov->linesFound),
                          cov->functionsHit, cov->functionsFound, percent(cov->functionsHit, cov->functionsFound));
    else
      page += fmt::format("<p class=\"totals\">No coverage record in {}.</p>\n", escape(coverage.string()));
    page += fmt::format("<table><tr><th>function or constant</th><th>bytes</th><th>share of {} bytes</th><th></th></tr>\n",
                        total);
    for (const auto& symbol : symbols) {
      std::string kind = "data", verdict;
      if (symbol.code) {
        // Folded names ran if any of them did: they are the same bytes.
        std::optional<bool> ran;
        std::string rest = symbol.name;
        for (std::size_t at = 0; at != std::string::npos;) {
          const auto next = rest.find(" = ", at);
          const std::string name = rest.substr(at, next == std::string::npos ? next : next - at);
          if (cov && cov->functionRan.contains(name))
            ran = ran.value_or(false) || cov->functionRan.at(name);
          at = next == std::string::npos ? next : next + 3;
        }
        kind = !ran ? "unknown" : *ran ? "ran" : "idle";
        verdict = !ran ? "" : *ran ? "ran" : "never ran";
      }
      page += fmt::format("<tr><td>{}</td><td class=\"n\">{}</td><td><span class=\"bar {}\" style=\"width:{}px\"></span> "
                          "{:.1f}%</td><td>{}</td></tr>\n",
                          escape(symbol.name), symbol.size, kind, std::max(1u, 400 * symbol.size / largest),
                          percent(symbol.size, total), verdict);
    }
    page += "</table>\n";
  }
  page += "</body></html>\n";
  std::ofstream file(out);
  file << page;
  if (!file)
    throw InputError(out.string() + ": cannot write the file");
}

} // namespace boardsim
