/*
 * Joins two sources into one HTML page: the symbols that the link map gives for an image, and the
 * lcov trace that tells which of its functions ran. For each image, writeHtmlReport loads and
 * sorts the symbols, takes the first trace that readLcov can open, and matches the two by function
 * name. readLcov gathers one source file's records at a time and hands them to countFunctionLines
 * at the end of each. A missing trace is no failure: the functions are drawn as unknown and the
 * caller gets a sentence about it.
 */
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

// What an lcov trace says of one image: its totals, and of each function whether it ran and how
// many of its lines did.
struct Coverage {
  // A line is its source file (the record's number in the trace) and its number there, so that
  // names folded onto one body count the lines they share once.
  using Line = std::pair<unsigned, unsigned>;
  // Filled from two sides: `ran` comes from the FNDA records, the line sets from FN and DA. Either
  // side alone creates the entry, so a function can have run and still have no lines.
  struct Function {
    bool ran = false;
    std::set<Line> lines, linesRun;
  };
  // The trace's own LF, LH, FNF and FNH figures, summed over its records. They are not derived
  // from `functions`, so lines shared by several names do not inflate them.
  unsigned linesFound = 0, linesHit = 0, functionsFound = 0, functionsHit = 0;
  std::map<std::string, Function> functions;
};

// A function's lines are the source lines with code from its first line up to the next function
// of the same file: lcov names a function by its first line only.
void countFunctionLines(Coverage& c, unsigned file, const std::multimap<unsigned, std::string>& starts,
                        const std::map<unsigned, bool>& lines) {
  for (auto it = starts.begin(); it != starts.end(); ++it) {
    const auto next = starts.upper_bound(it->first); // functions that start on one line share it
    Coverage::Function& f = c.functions[it->second];
    for (auto line = lines.lower_bound(it->first);
         line != lines.end() && (next == starts.end() || line->first < next->first); ++line) {
      f.lines.insert({file, line->first});
      if (line->second)
        f.linesRun.insert({file, line->first});
    }
  }
}

// An empty result means only that the file could not be opened; an empty file gives a Coverage
// with zero totals. A count that is not a number makes std::stoul throw, and nothing here catches
// it.
std::optional<Coverage> readLcov(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in)
    return std::nullopt;
  Coverage c;
  // Cuts a prefix of three characters, so it fits LF: and LH: only; FNF: and FNH: are one longer
  // and are cut at 4.
  auto number = [](const std::string& line) { return static_cast<unsigned>(std::stoul(line.substr(3))); };
  std::multimap<unsigned, std::string> starts; // of the current source file: first line -> function
  std::map<unsigned, bool> lines;         // line -> ran
  unsigned file = 0;
  for (std::string line; std::getline(in, line);) {
    // The colon in the prefix keeps FNF:, FNH: and FNDA: out of this branch.
    if (line.starts_with("FN:")) {
      const auto comma = line.find(',');
      if (comma != std::string::npos)
        starts.emplace(static_cast<unsigned>(std::stoul(line.substr(3, comma - 3))), line.substr(comma + 1));
    } else if (line.starts_with("DA:")) {
      const auto comma = line.find(',');
      if (comma != std::string::npos) {
        bool& ran = lines[static_cast<unsigned>(std::stoul(line.substr(3, comma - 3)))];
        ran = ran || std::stoul(line.substr(comma + 1)) != 0;
      }
    } else if (line == "end_of_record") {
      // The ranges need every first line of the file, which is certain only here. Clearing both
      // maps and raising the file number keeps equal line numbers of the next file apart.
      countFunctionLines(c, file++, starts, lines);
      starts.clear();
      lines.clear();
    } else if (line.starts_with("LF:"))
      c.linesFound += number(line);
    else if (line.starts_with("LH:"))
      c.linesHit += number(line);
    else if (line.starts_with("FNF:"))
      c.functionsFound += static_cast<unsigned>(std::stoul(line.substr(4)));
    else if (line.starts_with("FNH:"))
      c.functionsHit += static_cast<unsigned>(std::stoul(line.substr(4)));
    else if (line.starts_with("FNDA:")) {
      // The count comes first here and the name second, the reverse of FN and DA: FNDA:3,Foo marks
      // Foo as run.
      const auto comma = line.find(',');
      if (comma != std::string::npos) {
        bool& ran = c.functions[line.substr(comma + 1)].ran;
        ran = ran || std::stoul(line.substr(5, comma - 5)) != 0;
      }
    }
  }
  return c;
}

// Enough for text between tags. Quotes pass through unchanged, so the result does not belong in an
// attribute value.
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

// An empty whole gives 0 instead of a division by zero, as for a trace without totals or an image
// without symbols.
double percent(unsigned part, unsigned whole) { return whole ? 100.0 * part / whole : 0.0; }

} // namespace

std::vector<std::filesystem::path> defaultCoverageFolders(const std::filesystem::path& images) {
  std::vector<std::filesystem::path> folders{images.parent_path() / "coverage"};
#ifdef BOARDHOOK_DEV_COVERAGE_DIR
  const std::filesystem::path dev(BOARDHOOK_DEV_COVERAGE_DIR);
  // Compares the normalised spelling without touching the disk, so a/../b/coverage equals
  // b/coverage. A folder listed twice would also be named twice in the message about missing
  // traces.
  if (dev.lexically_normal() != folders.front().lexically_normal())
    folders.push_back(dev);
#endif
  return folders;
}

std::string writeHtmlReport(const std::filesystem::path& out, const sim::ModuleFiles& files,
                            const std::vector<std::filesystem::path>& coverage) {
  std::string looked;
  for (const auto& folder : coverage)
    looked += (looked.empty() ? "" : " and ") + folder.string();
  std::string missing;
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
<span class="bar unknown" style="width:12px"></span> no coverage record (run <code>cmake --build --preset dev --target coverage</code>),
<span class="bar data" style="width:12px"></span> constant data.
Functions that the compiler inlined everywhere cost nothing of their own and are not listed.</p>
)";
  for (const auto& image : {files.peiImage, files.dxeImage}) {
    auto symbols = sim::pe::symbolsFromMap(sim::pe::mapBeside(image), sim::pe::PeImage::load(image));
    // Stable, so that symbols of equal size keep the order in which they were loaded.
    std::stable_sort(symbols.begin(), symbols.end(), [](const auto& a, const auto& b) { return a.size > b.size; });
    std::optional<Coverage> cov;
    std::filesystem::path trace;
    // The order of the folders is their priority: the first trace that opens is used alone, and
    // traces are not merged.
    for (const auto& folder : coverage)
      if ((cov = readLcov(folder / (image.stem().string() + ".info")))) {
        trace = folder / (image.stem().string() + ".info");
        break;
      }
    // `largest` starts at 1 because the bar widths divide by it.
    std::uint32_t largest = 1, total = 0;
    for (const auto& symbol : symbols) {
      largest = std::max(largest, symbol.size);
      total += symbol.size;
    }
    page += fmt::format("<h2>{}</h2>\n", escape(image.filename().string()));
    if (cov) {
      page += fmt::format("<p class=\"totals\">Coverage of the image under the test suites: lines {} of {} "
                          "({:.1f}%), functions {} of {} ({:.1f}%), from {}.</p>\n",
                          cov->linesHit, cov->linesFound, percent(cov->linesHit, cov->linesFound),
                          cov->functionsHit, cov->functionsFound, percent(cov->functionsHit, cov->functionsFound),
                          escape(trace.string()));
    } else {
      page += fmt::format("<p class=\"totals\">No coverage record: looked for {}.info in {}.</p>\n",
                          escape(image.stem().string()), escape(looked));
      missing += (missing.empty() ? "" : ", ") + image.stem().string() + ".info";
    }
    page += fmt::format("<table><tr><th>function or constant</th><th>bytes</th><th>share of {} bytes</th><th>under the test suites</th></tr>\n",
                        total);
    for (const auto& symbol : symbols) {
      std::string kind = "data", verdict;
      if (symbol.code) {
        // Folded names ran if any of them did: they are the same bytes. Their lines are those of
        // each of them.
        std::optional<bool> ran;
        std::set<Coverage::Line> lines, linesRun;
        const std::string& rest = symbol.name;
        // Takes a folded symbol apart at each " = ": "A = B" gives A, then B from position 4, and
        // `at` becomes npos after the last name.
        for (std::size_t at = 0; at != std::string::npos;) {
          const auto next = rest.find(" = ", at);
          const std::string name = rest.substr(at, next == std::string::npos ? next : next - at);
          if (cov && cov->functions.contains(name)) {
            const auto& f = cov->functions.at(name);
            // Stays unset until one of the names has a record, which is what separates "unknown"
            // from "never ran".
            ran = ran.value_or(false) || f.ran;
            lines.insert(f.lines.begin(), f.lines.end());
            linesRun.insert(f.linesRun.begin(), f.linesRun.end());
          }
          at = next == std::string::npos ? next : next + 3;
        }
        // These words are also the CSS class names in the page's style block, so the two must
        // change together.
        kind = !ran ? "unknown" : *ran ? "ran" : "idle";
        verdict = !ran ? "" : *ran ? "ran" : "never ran";
        if (ran && !lines.empty())
          verdict += fmt::format(", {} of {} lines", linesRun.size(), lines.size());
      }
      // The largest symbol of the image gets 400 pixels. With a largest of 1200 bytes, 300 bytes
      // give 100 pixels, and 2 bytes round down to 0 and are raised to 1 so that they stay
      // visible. Bars of different images therefore have different scales.
      page += fmt::format("<tr><td>{}</td><td class=\"n\">{}</td><td><span class=\"bar {}\" style=\"width:{}px\"></span> "
                          "{:.1f}%</td><td>{}</td></tr>\n",
                          escape(symbol.name), symbol.size, kind, std::max(1u, 400 * symbol.size / largest),
                          percent(symbol.size, total), verdict);
    }
    page += "</table>\n";
  }
  page += "</body></html>\n";
  // Opened only once the whole page is built, so an exception while reading maps or traces leaves
  // an earlier page as it was. A failed open also shows in the test after the write.
  std::ofstream file(out);
  file << page;
  if (!file)
    throw InputError(out.string() + ": cannot write the file");
  return missing.empty() ? std::string()
                         : fmt::format("no coverage record {} in {}: the page shows those functions in grey",
                                       missing, looked);
}

} // namespace boardsim
