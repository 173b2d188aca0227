// The diff under `boardsim diff`: the edit script turns one sequence into the other, is as short
// as a longest common subsequence makes it, and stays within its budget on inputs with nothing in
// common.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tools/boardsim/line_diff.h"

namespace {

using boardsim::Edit;
using Lines = std::vector<std::string>;

// Applies the script: what it keeps of `a` and adds of `b` must be `b`, and it must consume all
// of both.
bool turnsInto(const std::vector<Edit>& edits, const Lines& a, const Lines& b) {
  std::size_t i = 0, j = 0;
  for (Edit edit : edits) {
    if (edit == Edit::same) {
      if (i >= a.size() || j >= b.size() || a[i] != b[j])
        return false;
      ++i, ++j;
    } else if (edit == Edit::onlyA) {
      if (i++ >= a.size())
        return false;
    } else if (j++ >= b.size()) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

std::size_t kept(const std::vector<Edit>& edits) {
  return static_cast<std::size_t>(std::count(edits.begin(), edits.end(), Edit::same));
}

// The length of a longest common subsequence, the slow way.
std::size_t lcs(const Lines& a, const Lines& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = a.size(); i-- > 0;)
    for (std::size_t j = b.size(); j-- > 0;)
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
  return t[0][0];
}

TEST(LineDiff, ScriptIsCorrectAndShortest) {
  const struct {
    Lines a, b;
  } cases[] = {
      {{}, {}},
      {{"x"}, {}},
      {{}, {"x"}},
      {{"a", "b", "c"}, {"a", "b", "c"}},
      {{"a", "b", "c", "a", "b", "b", "a"}, {"c", "b", "a", "b", "a", "c"}}, // Myers' example
      {{"phase", "call", "call"}, {"phase", "call", "read", "call"}},
      {{"a", "b"}, {"c", "d"}},
  };
  for (const auto& c : cases) {
    const auto edits = boardsim::lineDiff(c.a, c.b);
    EXPECT_TRUE(turnsInto(edits, c.a, c.b));
    EXPECT_EQ(kept(edits), lcs(c.a, c.b));
  }
  // Random sequences over a few lines, so that many match in many ways.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    Lines a(random() % 40), b(random() % 40);
    for (auto& line : a)
      line = std::string(1, static_cast<char>('a' + random() % 4));
    for (auto& line : b)
      line = std::string(1, static_cast<char>('a' + random() % 4));
    const auto edits = boardsim::lineDiff(a, b);
    ASSERT_TRUE(turnsInto(edits, a, b)) << "round " << round;
    EXPECT_EQ(kept(edits), lcs(a, b)) << "round " << round;
    for (std::size_t i = 1; i < edits.size(); ++i)
      EXPECT_FALSE(edits[i - 1] == Edit::onlyB && edits[i] == Edit::onlyA)
          << "round " << round << ": an addition before a removal at " << i;
  }
}

// Two long traces that share nothing: where the search runs out of its budget, the script is
// still one that turns one into the other (all removed, then all added).
TEST(LineDiff, LongInputsWithNothingInCommonStayCorrect) {
  Lines a(100'000), b(100'000);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = "a" + std::to_string(i);
    b[i] = "b" + std::to_string(i);
  }
  b[50'000] = a[10]; // one line in common, far apart
  const auto edits = boardsim::lineDiff(a, b, 1'000'000);
  EXPECT_TRUE(turnsInto(edits, a, b));
  EXPECT_LE(kept(edits), 1u);
}

} // namespace
