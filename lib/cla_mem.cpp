/*
** cla_mem.cpp: the engine's one memory hook. Every block the engine obtains,
** resizes or releases goes through here, tagged with the caller's source file
** base name and line, so a program (keycheck) can trace the engine's memory.
*/
#include "cla_int.h"

#include <cstdlib>

namespace {

void *heap_obtain(size_t n, const char *, int) { return std::malloc(n ? n : 1); }
void *heap_resize(void *p, size_t n, const char *, int) { return std::realloc(p, n ? n : 1); }
void heap_release(void *p, const char *, int) { std::free(p); }

const cla_alloc_hooks kHeap = {heap_obtain, heap_resize, heap_release};
cla_alloc_hooks g_hooks = kHeap;

} // namespace

extern "C" const char *cla_basename(const char *path) {
  const char *base = path;
  for (const char *p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

extern "C" void cla_set_alloc_hooks(const cla_alloc_hooks *hooks) {
  g_hooks = hooks ? *hooks : kHeap;
}

extern "C" void cla_mem_free(void *p) {
  if (p) g_hooks.release(p, CLA_SRC, __LINE__);
}

void *cla_obtain(size_t n, const char *file, int line) { return g_hooks.obtain(n, file, line); }
void *cla_resize(void *p, size_t n, const char *file, int line) {
  return g_hooks.resize(p, n, file, line);
}
void cla_release(void *p, const char *file, int line) {
  if (p) g_hooks.release(p, file, line);
}
