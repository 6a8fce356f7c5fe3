// Shared by the key benchmarks: a platform table that counts the block
// transfers it passes to the host, and a fresh empty key file (the layout a
// new key file has, duplicates allowed) in /tmp, removed again at the end.
#pragma once
#include "cla_io.h"
#include "clalib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace bench {

inline unsigned long g_reads = 0, g_writes = 0;

inline int c_read(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot) {
  ++g_reads;
  return io_host()->read_at(h, off, buf, n, pgot);
}
inline int c_write(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  ++g_writes;
  return io_host()->write_at(h, off, buf, n, pput);
}
inline const io_methods kCounting = [] {
  io_methods m = *io_host();
  m.read_at = c_read;
  m.write_at = c_write;
  return m;
}();

struct KeyFile {
  std::string path;
  int16_t hf = 0;
  explicit KeyFile(uint16_t keylen) {
    char tmpl[] = "/tmp/key_bench_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    path = tmpl;
    str_key_hdr h;
    std::memset(&h, 0, sizeof h);
    h.root = h.numnode = h.lastnod = 1;
    h.numlvls = 1;
    h.keytyp = KEY_DUPSW;
    h.keynode = static_cast<uint8_t>(499 / keylen);
    h.numcmps = 1;
    h.keylen = keylen;
    std::string b(reinterpret_cast<const char *>(&h), sizeof h);
    b += std::string(512, '\0');
    if (write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) std::abort();
    close(fd);
    int ih = 0;
    if (io_host()->open(path.c_str(), 0, &ih) != IO_OK) std::abort();
    hf = static_cast<int16_t>(ih);
  }
  ~KeyFile() {
    io_host()->close(hf);
    std::remove(path.c_str());
  }
  KeyFile(const KeyFile &) = delete;
  KeyFile &operator=(const KeyFile &) = delete;
};

} // namespace bench
