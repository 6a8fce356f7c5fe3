/*
** output.cpp: export destinations (see output.h).
*/
#include "output.h"

#include "cla_errors.h"

#include "sys.h"

#include <signal.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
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
char g_temp[kSlots][4096];
volatile sig_atomic_t g_used[kSlots];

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

void sync_folder(const std::string &folder) { sys::sync_folder(folder); }

TempFile::TempFile(const std::string &final_path) : final_(final_path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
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
  keep_on_signal(tmp_);
}

void TempFile::close_fd() {
  if (fd_ >= 0) sys::close(fd_);
  fd_ = -1;
}

void TempFile::commit() {
  int fd = fd_ >= 0 ? fd_ : sys::open_read(tmp_);
  bool ok = fd >= 0 && sys::fsync(fd) == 0;
  if (fd >= 0 && fd != fd_) sys::close(fd);
  close_fd();
  if (!ok || sys::rename(tmp_, final_) != 0)
    throw Failure("cla " + g_command + ": " + final_ + ": cannot write the file: " + std::strerror(errno));
  done_ = true;
  keep_on_signal(tmp_);
  sync_folder(folder_of(final_));
}

#ifdef _WIN32
/* Windows files carry no owner and mode bits of this kind: the new file
** gets the folder's access rules, as the old one had. */
void TempFile::take_owner_and_mode(const struct stat &) {}
#else
void TempFile::take_owner_and_mode(const struct stat &old) {
  /* The owner first: a change of owner clears the set-id bits. Giving a
  ** file away needs the right to; without it the file stays the caller's. */
  if (::fchown(fd_, old.st_uid, old.st_gid) != 0) {
    if (::fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0) {
      /* not permitted: the caller's group stays */
    }
  }
  if (::fchmod(fd_, old.st_mode & 07777) != 0)
    throw Failure("cla " + g_command + ": " + final_ + ": cannot give the new file the mode of the old one: " +
                  std::strerror(errno));
}
#endif

namespace {

[[noreturn]] void refuse(const std::string &path, const std::string &why) {
  throw Failure("cla " + g_command + ": " + path + ": " + why);
}

} // namespace

#ifdef _WIN32
/* Windows: a new name, or a regular file (replaced by the finished export);
** a folder or a device is refused. */
Target output_target(const std::string &path, struct stat &st) {
  st = {};
  if (!sys::exists(path)) return Target::New;
  if (!sys::is_regular_file(path)) refuse(path, "is not a regular file");
  return Target::Regular;
}
#else
Target output_target(const std::string &path, struct stat &st) {
  struct stat link;
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno == ENOENT) return Target::New;
    refuse(path, std::strerror(errno));
  }
  /* Looked at without blocking (a FIFO would wait for a writer) and
  ** through the descriptor, so the answer is about the file opened. */
  int fd = sys::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && (errno == ENXIO || errno == EACCES)) fd = sys::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && S_ISLNK(link.st_mode)) refuse(path, "is a symbolic link to nothing; give the file itself");
    refuse(path, std::strerror(errno));
  }
  const int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0) refuse(path, std::strerror(errno));
  if (S_ISREG(st.st_mode)) {
    /* The export is renamed into place, which would replace the link and
    ** leave the file it names as it was. */
    if (S_ISLNK(link.st_mode)) refuse(path, "is a symbolic link to a regular file; give the file itself");
    return Target::Regular;
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return Target::Direct;
  if (S_ISDIR(st.st_mode)) refuse(path, "is a directory");
  if (S_ISBLK(st.st_mode)) refuse(path, "is a block device; an export is never written onto a disk");
  refuse(path, "is not a regular file, a FIFO or a character device");
}
#endif

Output::Output(const std::string &path) {
  buf_.reserve(kFlushAt + 64 * 1024);
  if (path.empty() || path == "-") return;
  struct stat st;
  switch (output_target(path, st)) {
  case Target::New: file_ = new TempFile(path); break;
  case Target::Regular:
    file_ = new TempFile(path);
    try {
      file_->take_owner_and_mode(st);
    } catch (...) {
      delete file_;
      throw;
    }
    break;
  case Target::Direct: {
#ifndef _WIN32
    /* Opened for writing as it is (a FIFO waits here for its reader), and
    ** only written when it is still what was looked at. A file removed
    ** meanwhile may leave its inode number to the next one made there, so
    ** the kind of file and the device it stands for count too. */
    direct_ = sys::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    struct stat now;
    if (direct_ < 0) refuse(path, std::strerror(errno));
    if (::fstat(direct_, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
        (now.st_mode & S_IFMT) != (st.st_mode & S_IFMT) || now.st_rdev != st.st_rdev) {
      ::close(direct_);
      refuse(path, "was replaced while it was opened");
    }
#endif
    break;
  }
  }
}

Output::~Output() {
  delete file_;
  if (direct_ >= 0) sys::close(direct_);
}

void Output::flush() {
  const char *p = buf_.data();
  size_t left = buf_.size();
  int fd = file_ ? file_->fd() : direct_ >= 0 ? direct_ : 1;
  while (left > 0) {
    long n = sys::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) throw ReaderGone{};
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
  if (direct_ >= 0 && sys::close(direct_) != 0) {
    direct_ = -1;
    throw Failure("cla " + g_command + ": cannot write the output: " + std::strerror(errno));
  }
  direct_ = -1;
}

} // namespace cla
