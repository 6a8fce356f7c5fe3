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
    // mkdtemp replaces the X's in place, so dir is copied only afterwards.
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    // With an error_code, a failed removal does not throw out of the destructor.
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
  // Written over and then cut to length rather than opened with O_TRUNC:
  // a file cut to nothing and written again is flushed at its close by some
  // file systems, which made a run of small files cost milliseconds each.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, b + done, n - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  if (::ftruncate(fd, static_cast<off_t>(n)) != 0) std::abort();
  ::close(fd);
}

void remove_file(const std::string &p) { ::unlink(p.c_str()); }

std::string put_family(Input &in, std::vector<std::string> *out) {
  const std::string dat = path("t.dat");
  const unsigned nkeys = in.u8() % 9;
  std::vector<std::string> files;
  // File 0 is the data file; exhausted input still yields empty files.
  for (unsigned f = 0; f <= nkeys; ++f) files.push_back(in.bytes(in.u16()));
  std::vector<std::string> names{dat};
  for (unsigned k = 1; k <= 8; ++k) {
    char n[8];
    std::snprintf(n, sizeof n, "t.k%02x", k);
    names.push_back(path(n));
  }
  // With nkeys 2, t.dat, t.k01 and t.k02 are written and t.k03 to t.k08 removed, so no key file
  // survives from an earlier input.
  for (size_t f = 0; f < names.size(); ++f) {
    if (f < files.size())
      put_file(names[f], reinterpret_cast<const uint8_t *>(files[f].data()), files[f].size());
    else
      remove_file(names[f]);
  }
  if (out) *out = names;
  return dat;
}

} // namespace fz
