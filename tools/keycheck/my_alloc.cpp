/*
** my_alloc.cpp: the allocation log behind my_malloc1/my_free1. Each request
** and release appends one line to "alloc.log":
**   "\n" dots address TAB marker TAB size TAB source TAB "[" line "]"
** indented by one dot per block outstanding (at most 52). A release is marked
** "   -" when it returns the most recently obtained block still outstanding
** and "????" otherwise, so the log shows whether blocks come back in the
** reverse order of their requests. With more releases than requests the
** depth goes negative and lines start with "<<" instead of dots.
** The file is opened for appending once, on the first line, and each line
** then goes out whole in one write; it is never truncated, so it gathers the
** lines of every run. (Opening and closing it for every line would give the
** same file at several times the cost: a check of a large table logs
** millions of lines.) On this platform "%p" prints the address
** as the C library does (0x... in lowercase, "(nil)" for null) and a line
** break is a single '\n': there is no text-mode translation.
*/
#include "my_alloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
/* binary: a line break stays a single '\n'; not handed to child programs */
constexpr int kLogFlags = O_WRONLY | O_APPEND | O_CREAT | O_BINARY | O_NOINHERIT;
#else
#include <unistd.h>
constexpr int kLogFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
#endif

namespace {

const char s_dot[] = "....................................................";
static_assert(sizeof s_dot - 1 == 52, "52 indentation dots");

/* Room for this many outstanding blocks; deeper ones are logged and served
** but not remembered, so their releases are marked "????". */
constexpr int kMaxBlocks = 1000;

int16_t off = 0;            /* blocks obtained minus released: depth of the next block */
void *arr[kMaxBlocks];      /* arr[d]: the block obtained at depth d */

int log_fd = -1; /* alloc.log, opened for appending on first use */

void add_log(void *ptr, const char *s, size_t n, const char *sf, int nf) {
  if (log_fd < 0) {
    log_fd = ::open("alloc.log", kLogFlags, 0666);
    if (log_fd < 0) return; /* a lost line must not change the request itself */
  }
  /* "%.0zu" prints nothing for a size of 0: release lines carry two tabs in a row. */
  char line[512];
  int len;
  if (off >= 0)
    len = std::snprintf(line, sizeof line, "\n%.*s%p\t%s\t%.0zu\t%s\t[%d]",
                        off > 52 ? 52 : static_cast<int>(off), s_dot, ptr, s, n, sf ? sf : "", nf);
  else
    len = std::snprintf(line, sizeof line, "\n<<%p\t%s\t%.0zu\t%s\t[%d]", ptr, s, n, sf ? sf : "", nf);
  if (len <= 0) return;
  size_t want = static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1;
  ssize_t put = ::write(log_fd, line, want);
  (void)put; /* a short or failed write loses the line, never the request */
}

} // namespace

extern "C" {

void *my_malloc1(size_t sz, const char *sf, int nf) {
  void *p = std::malloc(sz ? sz : 1);
  add_log(p, "+   ", sz, sf, nf);
  if (off >= 0 && off < kMaxBlocks) arr[off] = p;
  off = static_cast<int16_t>(off + 1);
  return p;
}

void my_free1(void *ptr, const char *sf, int nf) {
  off = static_cast<int16_t>(off - 1);
  bool last = off >= 0 && off < kMaxBlocks && arr[off] == ptr;
  add_log(ptr, last ? "   -" : "????", 0, sf, nf);
  std::free(ptr);
}

int my_alloc_depth(void) { return off; }

void my_alloc_reset(void) {
  off = 0;
  if (log_fd >= 0) ::close(log_fd); /* the next line opens alloc.log afresh */
  log_fd = -1;
}

const char *my_alloc_basename(const char *path) {
  const char *base = path;
  for (const char *p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

} // extern "C"
