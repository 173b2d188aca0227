// How far a long run has come and about how long it has left: one line on the terminal,
// rewritten as the run goes and erased when it ends.
//
// Only where a person watches: when stdout or stderr is not a terminal (a log, a pipe, CI) it
// prints nothing at all, so what a run writes is the same wherever it goes. The line goes to
// stderr; output that the run writes meanwhile should clear() it first.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace tools {

class Progress {
public:
  // `total` steps of `what` ("random boots").
  Progress(std::string what, std::size_t total)
      : Progress(std::move(what), total, isatty(STDOUT_FILENO) != 0 && isatty(STDERR_FILENO) != 0) {}
  Progress(std::string what, std::size_t total, bool shown)
      : what_(std::move(what)), total_(total), shown_(shown), start_(Clock::now()) {
    update(0);
  }
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of the steps are over. The line changes at most ten times a second, and at once when
  // the first step is over, which gives the first estimate.
  void update(std::size_t done) {
    if (!shown_)
      return;
    const auto now = Clock::now();
    if (done != 0 && done != 1 && done < total_ && now - lastShown_ < std::chrono::milliseconds(100))
      return;
    lastShown_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const std::string left = done == 0 || done > total_ ? "estimating the time left"
                                                         : timeLeft(elapsed / double(done) * double(total_ - done));
    fmt::print(stderr, "\r\033[K{}: {} of {} ({}%), {}", what_, done, total_, total_ ? 100 * done / total_ : 100,
               left);
    std::fflush(stderr);
    onLine_ = true;
  }

  void clear() {
    if (!onLine_)
      return;
    fmt::print(stderr, "\r\033[K");
    std::fflush(stderr);
    onLine_ = false;
  }

  // "about 3 min 20 s left", rounded to what a person plans by.
  static std::string timeLeft(double seconds) {
    const auto s = static_cast<long long>(seconds + 0.5);
    if (s < 1)
      return "less than a second left";
    if (s < 60)
      return fmt::format("about {} s left", s);
    if (s < 3600)
      return fmt::format("about {} min {} s left", s / 60, s % 60);
    return fmt::format("about {} h {} min left", s / 3600, s % 3600 / 60);
  }

private:
  using Clock = std::chrono::steady_clock;
  std::string what_;
  std::size_t total_;
  bool shown_;
  bool onLine_ = false;
  Clock::time_point start_, lastShown_;
};

} // namespace tools
