/*
** progress.h: a progress bar on standard error for long passes over a
** table (records done, rate, time left). It shows only when standard error
** is a terminal, so scripts and pipes see nothing of it.
*/
#ifndef CLA_PROGRESS_H
#define CLA_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

namespace cla {

class Progress {
public:
  Progress(std::string what, uint64_t total);
  ~Progress(); /* clears the bar */

  /* Cheap: looks at the clock only every few thousand calls. */
  void update(uint64_t done) {
    if (enabled_ && ++calls_ % 4096 == 0) draw(done, false);
  }
  void done() { clear(); }

private:
  void draw(uint64_t done, bool force);
  void clear();

  std::string what_;
  uint64_t total_;
  bool enabled_;
  bool shown_ = false;
  uint64_t calls_ = 0;
  std::chrono::steady_clock::time_point start_, last_;
};

} // namespace cla

#endif /* CLA_PROGRESS_H */
