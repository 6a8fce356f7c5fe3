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
inline int c_open(const char *name, int ro, int *ph) { return io_host()->open(name, ro, ph); }
inline int c_close(int h) { return io_host()->close(h); }
inline int c_create(const char *name, int *ph) { return io_host()->create_new(name, ph); }
inline int c_lock(int h, uint32_t off, uint32_t len) { return io_host()->lock(h, off, len); }
inline int c_unlock(int h, uint32_t off, uint32_t len) { return io_host()->unlock(h, off, len); }
inline void c_sleep(unsigned ms) { io_host()->sleep_ms(ms); }
inline const io_methods kCounting = {c_open, c_close, c_create, c_read, c_write, c_lock, c_unlock, c_sleep};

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
