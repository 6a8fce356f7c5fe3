#include "fuzz_util.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>
#include <fcntl.h>

namespace fz {

namespace {

struct Scratch {
  std::string dir;
  Scratch() {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/clafuzz.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

} // namespace

const std::string &scratch() {
  static Scratch s;
  return s.dir;
}

std::string path(const std::string &name) { return scratch() + "/" + name; }

void put_file(const std::string &p, const uint8_t *b, size_t n) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, b + done, n - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  ::close(fd);
}

void remove_file(const std::string &p) { ::unlink(p.c_str()); }

} // namespace fz
