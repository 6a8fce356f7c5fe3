// A platform table that counts the calls of the seam that reach the system
// (each transfer, lock and unlock attempt is one system call: pread, pwrite,
// fcntl; the others are a stat, fstat, fsync or ftruncate each, bar the
// first look at a handle) and passes them on to the table it was installed
// over. Calls that
// a table above it serves (the update cache) are not counted. Header only,
// for the benchmarks and the soak program alike.
#pragma once
#include "cla_io.h"

namespace counting_io {

struct Calls {
  long reads = 0, writes = 0, locks = 0, unlocks = 0;
  long others = 0; // same_file, get_size, set_size, sync
  long total() const { return reads + writes + locks + unlocks + others; }
};

inline Calls calls;
inline const io_methods *below = nullptr;

inline int read_at(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot) {
  ++calls.reads;
  return below->read_at(h, off, buf, n, pgot);
}
inline int write_at(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  ++calls.writes;
  return below->write_at(h, off, buf, n, pput);
}
inline int lock(int h, uint32_t off, uint32_t len) {
  ++calls.locks;
  return below->lock(h, off, len);
}
inline int unlock(int h, uint32_t off, uint32_t len) {
  ++calls.unlocks;
  return below->unlock(h, off, len);
}

inline int get_size(int h, uint32_t *plen) {
  ++calls.others;
  return below->get_size(h, plen);
}
inline int set_size(int h, uint32_t len) {
  ++calls.others;
  return below->set_size(h, len);
}
inline int sync(int h) {
  ++calls.others;
  return below->sync(h);
}
inline int same_file(int h, const char *name) {
  ++calls.others;
  return below->same_file(h, name);
}

inline io_methods table;

// Installs the counting table over the one in use; returns that one.
inline const io_methods *install() {
  below = io_get();
  table = *below;
  table.read_at = read_at;
  table.write_at = write_at;
  table.lock = lock;
  table.unlock = unlock;
  table.get_size = get_size;
  table.set_size = set_size;
  table.sync = sync;
  table.same_file = same_file;
  return io_set(&table);
}

} // namespace counting_io
