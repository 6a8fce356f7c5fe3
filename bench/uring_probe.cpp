// Is io_uring worth a place behind the platform table? The transfers of one
// step, as the engine would batch them, timed both ways on a file in the page
// cache (the case every benchmark measures):
//   reads:  two 512-byte preads (leaf, record) against one submission of both
//   writes: three 512-byte pwrites (the writes that end an update) against
//           one submission of the three, linked so that they land in order
//   uring_probe FILE [N [SETUP_FLAGS]]    FILE of at least 1 MiB, rewritten
// Built only where liburing is installed; the engine does not use it.
#include <liburing.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Submits what is queued, waits for `n` completions, and fails on any
// transfer that did not move 512 bytes.
void reap(io_uring *ring, unsigned n) {
  io_uring_submit_and_wait(ring, n);
  io_uring_cqe *c;
  unsigned head, got = 0;
  io_uring_for_each_cqe(ring, head, c) {
    if (c->res != 512) {
      std::fprintf(stderr, "uring_probe: transfer gave %d\n", c->res);
      std::exit(2);
    }
    ++got;
  }
  io_uring_cq_advance(ring, got);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: uring_probe FILE [N [SETUP_FLAGS]]\n");
    return 2;
  }
  const long n = argc > 2 ? std::atol(argv[2]) : 200000;
  int fd = open(argv[1], O_RDWR);
  const off_t blocks = fd < 0 ? 0 : lseek(fd, 0, SEEK_END) / 512;
  if (blocks < 2048) {
    std::fprintf(stderr, "uring_probe: %s: need a file of 1 MiB or more\n", argv[1]);
    return 2;
  }
  std::vector<off_t> off(3 * n);
  unsigned s = 1;
  for (auto &o : off) o = ((s = s * 1103515245u + 12345u) % blocks) * 512;
  char buf[3][512] = {};

  double t0 = now();
  for (long i = 0; i < n; ++i)
    for (int k = 0; k < 2; ++k)
      if (pread(fd, buf[k], 512, off[3 * i + k]) != 512) return 2;
  const double pread2 = (now() - t0) / n;
  t0 = now();
  for (long i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k)
      if (pwrite(fd, buf[k], 512, off[3 * i + k]) != 512) return 2;
  const double pwrite3 = (now() - t0) / n;

  io_uring ring;
  io_uring_params prm{};
  prm.flags = argc > 3 ? static_cast<unsigned>(std::atol(argv[3])) : 0;
  int r = io_uring_queue_init_params(8, &ring, &prm);
  if (r < 0) {
    std::printf("io_uring refused (%d): the platform table keeps pread/pwrite\n", r);
    return 0;
  }
  t0 = now();
  for (long i = 0; i < n; ++i) {
    for (int k = 0; k < 2; ++k) io_uring_prep_read(io_uring_get_sqe(&ring), fd, buf[k], 512, off[3 * i + k]);
    reap(&ring, 2);
  }
  const double uread2 = (now() - t0) / n;
  t0 = now();
  for (long i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      io_uring_sqe *e = io_uring_get_sqe(&ring);
      io_uring_prep_write(e, fd, buf[k], 512, off[3 * i + k]);
      if (k < 2) e->flags |= IOSQE_IO_LINK;
    }
    reap(&ring, 3);
  }
  const double uwrite3 = (now() - t0) / n;
  io_uring_queue_exit(&ring);
  std::printf("2 reads:  pread %.3f us, io_uring %.3f us (%+.0f%%)\n", pread2 * 1e6, uread2 * 1e6,
              100 * (pread2 - uread2) / pread2);
  std::printf("3 writes: pwrite %.3f us, io_uring linked %.3f us (%+.0f%%)\n", pwrite3 * 1e6,
              uwrite3 * 1e6, 100 * (pwrite3 - uwrite3) / pwrite3);
  return 0;
}
