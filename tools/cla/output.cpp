/*
** output.cpp: export destinations (see output.h).
*/
#include "output.h"

#include "cla_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace cla {

namespace {

/* Fixed slots, so the handler needs no allocation: unlink is safe there. */
constexpr int kSlots = 4;
char g_temp[kSlots][4096];
volatile sig_atomic_t g_used[kSlots];

void on_signal(int sig) {
  for (int i = 0; i < kSlots; ++i)
    if (g_used[i]) ::unlink(g_temp[i]);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

} // namespace

void remove_on_signal(const std::string &path) {
  static bool installed = false;
  if (!installed) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, on_signal);
    installed = true;
  }
  for (int i = 0; i < kSlots; ++i)
    if (!g_used[i] && path.size() < sizeof g_temp[i]) {
      std::memcpy(g_temp[i], path.c_str(), path.size() + 1);
      g_used[i] = 1;
      return;
    }
}

void keep_on_signal(const std::string &path) {
  for (int i = 0; i < kSlots; ++i)
    if (g_used[i] && path == g_temp[i]) g_used[i] = 0;
}

std::string folder_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void sync_folder(const std::string &folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

TempFile::TempFile(const std::string &final_path) : final_(final_path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp_ = final_ + "." + std::to_string(::getpid()) + (attempt ? "-" + std::to_string(attempt) : "") +
           ".tmp";
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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
  if (!done_) ::unlink(tmp_.c_str());
  keep_on_signal(tmp_);
}

void TempFile::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TempFile::commit() {
  int fd = fd_ >= 0 ? fd_ : ::open(tmp_.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0 && fd != fd_) ::close(fd);
  close_fd();
  if (!ok || ::rename(tmp_.c_str(), final_.c_str()) != 0)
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
  int fd = file_ ? file_->fd() : STDOUT_FILENO;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw Failure("cla " + g_command + ": cannot write the output: " + std::strerror(errno));
    p += n;
    left -= static_cast<size_t>(n);
  }
  buf_.clear();
}

void Output::finish() {
  flush();
  if (file_) file_->commit();
}

} // namespace cla
