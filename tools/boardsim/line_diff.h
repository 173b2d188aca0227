// The shortest edit script between two sequences of lines, in memory linear in their length
// (Myers' O(ND) algorithm, bisecting on the middle snake), and in bounded time: where finding the
// shortest script would take more than a budget of steps, the rest of that stretch is given as
// all removed, then all added, which is a correct script if not the shortest.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace boardsim {

enum class Edit { same, onlyA, onlyB };

// Edits that turn `a` into `b`, in order: `same` consumes a line of each, `onlyA` one of `a`,
// `onlyB` one of `b`; within a stretch of changes, the `onlyA` edits come first.
std::vector<Edit> lineDiff(const std::vector<std::string>& a, const std::vector<std::string>& b,
                           std::size_t stepBudget = 50'000'000);

} // namespace boardsim
