/*
** progress.cpp: the terminal progress bar (see progress.h).
*/
#include "progress.h"

#include "sys.h"

#include <cstdio>

namespace cla {

namespace {

// Rounds to the nearest second and shows hours only from 3600 up: 65.4 gives 1:05, 3725 gives
// 1:02:05.
std::string clock_text(double seconds) {
  long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

} // namespace

// last_ copies start_, so start_ must stay declared before it in the class.
Progress::Progress(std::string what, uint64_t total)
    : what_(std::move(what)), total_(total), enabled_(sys::stderr_is_terminal()),
      start_(std::chrono::steady_clock::now()), last_(start_) {}

Progress::~Progress() { clear(); }

void Progress::draw(uint64_t done, bool force) {
  auto now = std::chrono::steady_clock::now();
  // force skips only this 200 ms limit; the 500 ms wait below still applies.
  if (!force && now - last_ < std::chrono::milliseconds(200)) return;
  /* Short passes finish before a bar would help. */
  if (!shown_ && now - start_ < std::chrono::milliseconds(500)) return;
  last_ = now;
  double elapsed = std::chrono::duration<double>(now - start_).count();
  double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  double frac = total_ ? static_cast<double>(done) / static_cast<double>(total_) : 1;
  // Without this cap, done above total_ would make width - filled negative, and the cast to size_t
  // huge.
  if (frac > 1) frac = 1;
  const int width = 24;
  int filled = static_cast<int>(frac * width);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '.');
  // done < total_ keeps the unsigned subtraction from wrapping. With 8192 of 32768 done in 2 s,
  // the rate is 4096/s and 0:06 is left.
  std::string left = rate > 0 && done < total_
                         ? clock_text(static_cast<double>(total_ - done) / rate) + " left"
                         : "";
  std::fprintf(stderr, "\r\033[K%s [%s] %3d%%  %llu/%llu records  %.0f/s  %s", what_.c_str(),
               bar.c_str(), static_cast<int>(frac * 100), static_cast<unsigned long long>(done),
               static_cast<unsigned long long>(total_), rate, left.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void Progress::clear() {
  // Nothing is written if no bar was drawn, so the destructor's call after done() has no effect.
  if (shown_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  shown_ = false;
}

} // namespace cla
