// A suggestion for a misspelt name: the nearest of the names a tool knows, when it is near enough
// to be what was meant.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tools {

// Edits (insertions, deletions, substitutions, and swaps of two neighbouring letters, the
// commonest slip of all) that turn one name into the other.
inline std::size_t editDistance(const std::string& a, const std::string& b) {
  // Three rows of the table (the row two back sees a swap), so that a long name costs no more
  // memory than its length.
  std::vector<std::size_t> twoBack(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::swap(twoBack, previous);
    std::swap(previous, row);
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        row[j] = std::min(row[j], twoBack[j - 2] + 1);
    }
  }
  return row[b.size()];
}

// "; did you mean "boot"?" for the nearest of `names`, when it is a slip away: one edit in
// three letters of what was typed, one at least and three at most. Empty otherwise.
inline std::string didYouMean(const std::string& name, const std::vector<std::string>& names) {
  const std::string* nearest = nullptr;
  for (const auto& candidate : names)
    if (!nearest || editDistance(candidate, name) < editDistance(*nearest, name))
      nearest = &candidate;
  const std::size_t slip = std::clamp<std::size_t>(name.size() / 3, 1, 3);
  if (!nearest || editDistance(*nearest, name) > slip)
    return {};
  return fmt::format("; did you mean \"{}\"?", *nearest);
}

} // namespace tools
