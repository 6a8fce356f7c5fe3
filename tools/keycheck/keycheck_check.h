/*
** keycheck_check.h: the check of one key file against the records.
*/
#ifndef KEYCHECK_CHECK_H
#define KEYCHECK_CHECK_H

#include "clalib.h"

#include <cstddef>
#include <cstdio>

/* Checks key k (from 1) of the open table against records 1..numrecs: for
** every live or held record the key value is built into kbuf (klen bytes)
** and looked up; a lookup that does not give the record itself prints
** "\nRecord %ld not match - found %ld" to out. rbuf holds reclen bytes. The
** check stops at the first error, which is the key's status (0 when every
** slot was checked). */
int16_t keycheck_key(std::FILE *out, str_cla_filedescr *pd, int16_t k, uint32_t numrecs,
                     void *rbuf, void *kbuf, size_t klen);

#endif
