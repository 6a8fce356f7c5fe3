/*
** my_alloc.h: keycheck's allocation log. Every block the program (and, through
** the engine's allocation hooks, the engine) obtains or releases is passed to
** the heap and traced as one line of "alloc.log" in the current directory.
*/
#ifndef MY_ALLOC_H
#define MY_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Obtains sz bytes from the heap and logs the block (also a null one) with
** the caller's source file base name sf and line nf. Returns the block or
** null when the heap has none. */
void *my_malloc1(size_t sz, const char *sf, int nf);
/* Logs the release of ptr and returns it to the heap. */
void my_free1(void *ptr, const char *sf, int nf);

/* Blocks obtained minus blocks released so far in this run. */
int my_alloc_depth(void);
/* Forgets every outstanding block (depth 0). For tests that exercise the
** log in one process; the program itself never calls it. */
void my_alloc_reset(void);

#ifdef __cplusplus
}
#endif

/* The base name of the calling source file: the log never shows a build path. */
#if defined(__FILE_NAME__)
#define MY_SRC __FILE_NAME__
#else
#define MY_SRC my_alloc_basename(__FILE__)
#endif
#ifdef __cplusplus
extern "C"
#endif
const char *my_alloc_basename(const char *path);

#define MY_MALLOC(n) my_malloc1((n), MY_SRC, __LINE__)
#define MY_FREE(p) my_free1((p), MY_SRC, __LINE__)

#endif /* MY_ALLOC_H */
