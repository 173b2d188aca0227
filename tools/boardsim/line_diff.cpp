/*
 * Turns each distinct line of text into a number and diffs the numbers. Inside the Differ, run
 * strips the shared ends and gives the middle to bisect, which finds a point where the two
 * searches meet and, through split, calls run on either side of it. Edits are only appended, so
 * the left side must be solved before the right.
 */
#include "line_diff.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_map>

namespace boardsim {

namespace {

using Line = std::uint32_t; // lines interned as numbers: compared in one step
using Span = std::span<const Line>;

class Differ {
public:
  explicit Differ(std::size_t budget) : budget_(budget) {}

  void run(Span a, Span b) {
    // Common head and tail first: most traces differ in a few places.
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head])
      ++head;
    std::size_t tail = 0;
    // The bounds leave out the head, so no line is matched twice: {1, 1} against {1} gives head 1
    // and tail 0.
    while (tail < a.size() - head && tail < b.size() - head &&
           a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
      ++tail;
    emit(Edit::same, head);
    a = a.subspan(head, a.size() - head - tail);
    b = b.subspan(head, b.size() - head - tail);
    if (a.empty() || b.empty()) {
      emit(Edit::onlyA, a.size());
      emit(Edit::onlyB, b.size());
    } else {
      bisect(a, b);
    }
    emit(Edit::same, tail);
  }

  std::vector<Edit> edits;

private:
  void emit(Edit edit, std::size_t count) { edits.insert(edits.end(), count, edit); }

  // Finds where the forward and the backward furthest-reaching paths meet, and solves the two
  // halves on either side of that point.
  void bisect(Span a, Span b) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(a.size()), m = static_cast<std::ptrdiff_t>(b.size());
    const std::ptrdiff_t maxD = (n + m + 1) / 2, offset = maxD, length = 2 * maxD + 2;
    // Slot offset + k holds the furthest x on diagonal k = x - y, or -1 if not reached; backward
    // counts from the ends.
    std::vector<std::ptrdiff_t> forward(static_cast<std::size_t>(length), -1), backward(forward);
    forward[static_cast<std::size_t>(offset + 1)] = 0;
    backward[static_cast<std::size_t>(offset + 1)] = 0;
    const std::ptrdiff_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    std::ptrdiff_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    auto at = [](std::vector<std::ptrdiff_t>& v, std::ptrdiff_t i) -> std::ptrdiff_t& {
      return v[static_cast<std::size_t>(i)];
    };
    // Paths of D edits meet by d = D / 2 rounded up, so running out of rounds means no line is
    // shared: {1} and {2} give maxD 1, and d = 0 finds no meeting.
    for (std::ptrdiff_t d = 0; d < maxD; ++d) {
      if (spent_ > budget_)
        break;
      for (std::ptrdiff_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const std::ptrdiff_t i1 = offset + k1;
        // Comes from diagonal k1 + 1 by taking a line of b (x stays) or from k1 - 1 by dropping
        // one of a (x + 1), whichever gets further.
        std::ptrdiff_t x1 = (k1 == -d || (k1 != d && at(forward, i1 - 1) < at(forward, i1 + 1)))
                                ? at(forward, i1 + 1)
                                : at(forward, i1 - 1) + 1;
        std::ptrdiff_t y1 = x1 - k1;
        while (x1 < n && y1 < m && a[static_cast<std::size_t>(x1)] == b[static_cast<std::size_t>(y1)])
          ++x1, ++y1, ++spent_;
        ++spent_;
        at(forward, i1) = x1;
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (odd) {
          // Forward diagonal k1 is backward diagonal delta - k1: n = 5, m = 2, k1 = 1 gives 2.
          // With an odd delta D is odd, so the paths first meet in a forward step; with an even
          // one, in a backward step.
          const std::ptrdiff_t i2 = offset + delta - k1;
          if (i2 >= 0 && i2 < length && at(backward, i2) != -1 && x1 >= n - at(backward, i2))
            return split(a, b, x1, y1);
        }
      }
      for (std::ptrdiff_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const std::ptrdiff_t i2 = offset + k2;
        std::ptrdiff_t x2 = (k2 == -d || (k2 != d && at(backward, i2 - 1) < at(backward, i2 + 1)))
                                ? at(backward, i2 + 1)
                                : at(backward, i2 - 1) + 1;
        std::ptrdiff_t y2 = x2 - k2;
        while (x2 < n && y2 < m &&
               a[static_cast<std::size_t>(n - x2 - 1)] == b[static_cast<std::size_t>(m - y2 - 1)])
          ++x2, ++y2, ++spent_;
        ++spent_;
        at(backward, i2) = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!odd) {
          const std::ptrdiff_t i1 = offset + delta - k2;
          if (i1 >= 0 && i1 < length && at(forward, i1) != -1) {
            const std::ptrdiff_t x1 = at(forward, i1), y1 = offset + x1 - i1;
            if (x1 >= n - x2)
              return split(a, b, x1, y1);
          }
        }
      }
    }
    // No shared line found within the budget: all of one, then all of the other.
    emit(Edit::onlyA, a.size());
    emit(Edit::onlyB, b.size());
  }

  void split(Span a, Span b, std::ptrdiff_t x, std::ptrdiff_t y) {
    const auto ux = static_cast<std::size_t>(x), uy = static_cast<std::size_t>(y);
    run(a.first(ux), b.first(uy));
    run(a.subspan(ux), b.subspan(uy));
  }

  std::size_t budget_;
  // Shared by the whole recursion: once over budget, each later bisect gives up at once, though
  // run still trims shared ends.
  std::size_t spent_ = 0;
};

} // namespace

std::vector<Edit> lineDiff(const std::vector<std::string>& a, const std::vector<std::string>& b,
                           std::size_t stepBudget) {
  // One table for both lists, so equal text gets equal numbers: {x, y} and {y, z} become {0, 1}
  // and {1, 2}.
  std::unordered_map<std::string, Line> numbers;
  auto intern = [&](const std::vector<std::string>& lines) {
    std::vector<Line> out;
    out.reserve(lines.size());
    for (const auto& line : lines)
      out.push_back(numbers.try_emplace(line, static_cast<Line>(numbers.size())).first->second);
    return out;
  };
  const std::vector<Line> la = intern(a), lb = intern(b);
  Differ differ(stepBudget);
  differ.run(la, lb);
  // Within each stretch of changes, what only `a` has comes first, as diffs show it.
  auto& edits = differ.edits;
  for (auto begin = edits.begin(); begin != edits.end();) {
    const auto end = std::find(begin, edits.end(), Edit::same);
    // Stable and confined between two same edits, so each edit still consumes the same line.
    std::stable_partition(begin, end, [](Edit e) { return e == Edit::onlyA; });
    begin = end == edits.end() ? end : end + 1;
  }
  // edits is a reference into differ, so without the move the vector would be copied.
  return std::move(edits);
}

} // namespace boardsim
