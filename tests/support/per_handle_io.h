// Transfers counted per handle, passed on to the host's table. The host's own
// open stays in the table, so the host goes on following what it opened (by
// its folder and file watches) as it does for a program. Header only.
#pragma once
#include "cla_io.h"

#include <filesystem>
#include <map>
#include <string>

namespace per_handle_io {

inline std::map<int, int> reads, writes;

inline int read_at(int h, uint32_t off, void *b, unsigned n, unsigned *got) {
  ++reads[h];
  return io_host()->read_at(h, off, b, n, got);
}
inline int write_at(int h, uint32_t off, const void *b, unsigned n, unsigned *put) {
  ++writes[h];
  return io_host()->write_at(h, off, b, n, put);
}

// Installed for the lifetime of the object, with the counts at zero.
struct Installed {
  Installed() {
    reads.clear();
    writes.clear();
    m = *io_host();
    m.read_at = read_at;
    m.write_at = write_at;
    old = io_set(&m);
  }
  ~Installed() { io_set(old); }
  Installed(const Installed &) = delete;
  Installed &operator=(const Installed &) = delete;
  io_methods m;
  const io_methods *old;
};

// The descriptor this process has open on `path`, found by its link in
// /proc (0: none).
inline int fd_of(const std::string &path) {
  std::error_code ec;
  const auto want = std::filesystem::canonical(path, ec);
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec2;
    if (std::filesystem::read_symlink(e.path(), ec2) == want) return std::stoi(e.path().filename().string());
  }
  return 0;
}

} // namespace per_handle_io
