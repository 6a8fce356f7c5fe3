/*
** output.cpp: export destinations (see output.h).
*/
#include "output.h"

#include "cla_tool.h"

#include "sys.h"

#include <signal.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace cla {

namespace {

/* Fixed slots, so the handler needs no allocation: unlink is safe there. */
constexpr int kSlots = 4;
// Paths of the temporary files in hand, ended by a NUL. The text in a slot counts only while its
// g_used flag is set.
char g_temp[kSlots][4096];
volatile sig_atomic_t g_used[kSlots];

// Removes the registered files, then restores the default action and raises the signal again, so
// that the process still ends by that signal.
void on_signal(int sig) {
  for (int i = 0; i < kSlots; ++i)
#ifdef _WIN32
    if (g_used[i]) ::_unlink(g_temp[i]);
#else
    if (g_used[i]) ::unlink(g_temp[i]);
#endif
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

} // namespace

void remove_on_signal(const std::string &path) {
  static bool installed = false;
  if (!installed) {
#ifdef SIGHUP
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, on_signal);
#else
    for (int sig : {SIGINT, SIGTERM}) ::signal(sig, on_signal);
#endif
    installed = true;
  }
  for (int i = 0; i < kSlots; ++i)
    if (!g_used[i] && path.size() < sizeof g_temp[i]) {
      // Path first, flag second: a signal between the two finds the slot unused, not a half-copied
      // name.
      std::memcpy(g_temp[i], path.c_str(), path.size() + 1);
      g_used[i] = 1;
      return;
    }
}

void keep_on_signal(const std::string &path) {
  for (int i = 0; i < kSlots; ++i)
    if (g_used[i] && path == g_temp[i]) g_used[i] = 0;
}

// "out/a.csv" gives "out", "/a.csv" gives "/" and "a.csv" gives ".".
std::string folder_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void sync_folder(const std::string &folder) { sys::sync_folder(folder); }

TempFile::TempFile(const std::string &final_path) : final_(final_path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // With process 71 the names tried for a.csv are a.csv.71.tmp, a.csv.71-1.tmp and so on. Only a
    // name already taken leads to another try.
    tmp_ = final_ + "." + std::to_string(sys::pid()) + (attempt ? "-" + std::to_string(attempt) : "") +
           ".tmp";
    fd_ = sys::create_new(tmp_);
    if (fd_ >= 0) {
      remove_on_signal(tmp_);
      return;
    }
    if (errno != EEXIST) break;
  }
  throw Failure("cla " + g_command + ": " + final_ + ": cannot create a file beside it: " +
                std::strerror(errno));
}

TempFile::~TempFile() {
  close_fd();
  if (!done_) sys::unlink(tmp_);
  // Released last, so that a signal during the removal still finds the file registered.
  keep_on_signal(tmp_);
}

void TempFile::close_fd() {
  if (fd_ >= 0) sys::close(fd_);
  fd_ = -1;
}

void TempFile::commit() {
  // After close_fd() the file is opened again just for the fsync, and that descriptor is closed
  // below because fd_ does not hold it.
  int fd = fd_ >= 0 ? fd_ : sys::open_read(tmp_);
  bool ok = fd >= 0 && sys::fsync(fd) == 0;
  if (fd >= 0 && fd != fd_) sys::close(fd);
  close_fd();
  // The data is synced before the rename gives it the final name. On failure done_ stays false, so
  // the destructor removes the temporary file.
  if (!ok || sys::rename(tmp_, final_) != 0)
    throw Failure("cla " + g_command + ": " + final_ + ": cannot write the file: " + std::strerror(errno));
  done_ = true;
  keep_on_signal(tmp_);
  sync_folder(folder_of(final_));
}

Output::Output(const std::string &path) {
  if (!path.empty() && path != "-") file_ = new TempFile(path);
  buf_.reserve(kFlushAt + 64 * 1024);
}

Output::~Output() { delete file_; }

void Output::flush() {
  const char *p = buf_.data();
  size_t left = buf_.size();
  int fd = file_ ? file_->fd() : 1;
  while (left > 0) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    long n = sys::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw Failure("cla " + g_command + ": cannot write the output: " + std::strerror(errno));
    p += n;
    left -= static_cast<size_t>(n);
  }
  buf_.clear();
}

// Needed for every export: the destructor does not flush, and without commit it removes the
// temporary file.
void Output::finish() {
  flush();
  if (file_) file_->commit();
}

} // namespace cla
