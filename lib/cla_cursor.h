/*
** cla_cursor.h: a cursor over the entries of one key, in key order: the
** (value, record number) pairs of the key file's leaves. It seeks to the
** first entry at or after, or at or before, a pair, steps both ways, and
** reports the entry it stands on; a range (a low and a high value, each
** included or not) bounds a pass.
**
** Reads take no lock, so other programs split and merge nodes while a
** cursor walks. The cursor keeps the leaf of its entry and answers a step
** from it only when the leaf reads back byte for byte as it was and still
** holds the entry; a step across the leaf's end trusts the neighbour only
** when it links back. Anything else searches from the root, and a search
** that lands on a node's first entry checks that the left neighbour links
** back and ends below the target (a descent that went down while a node
** split can land to the right of the place). What still fails after some
** retries, the end of the key, a range that ends where only a search saw
** its end, and an entry whose record the caller refuses, are looked at once
** more under the family lock, where no update is half-way: that answer
** stands. Every answer lies strictly beyond the pair it was asked from, in
** the step's direction, so a damaged tree can never make a pass turn back
** or stand still.
**
** The caller owns the cursor (about 2 KiB, no allocation). It is not shared
** between threads.
*/
#ifndef CLA_CURSOR_H
#define CLA_CURSOR_H

#include "clalib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called with each entry the cursor is about to stand on (its record number
** and value); ERR_NONE takes it, any other result is the answer of the
** move (the cursor then stands on that entry, so the next step passes it).
** A refusal is tried once more under the family lock, like a miss: a record
** that another program is deleting or rewriting reads as what it is once
** that program is done. */
typedef int16_t (*key_cur_fetch)(void *ctx, uint32_t rec, const uint8_t *value);

typedef struct str_key_cursor {
  str_cla_filedescr *pd; /* the table whose key this is; null for a bare key file */
  int16_t key;           /* the key's number in pd, from 1 */
  int16_t hf;            /* the bare key file (pd null) */
  int16_t held;          /* the caller holds the family lock: no lock of its own */
  uint16_t vlen;         /* bytes of a value (the key's keylen - 4) */
  key_cur_fetch fetch;   /* null: every entry is taken */
  void *fetch_ctx;
  /* the entry the cursor stands on, once a move found one */
  uint32_t rec;
  uint8_t value[KEY_MAX_KEYLEN];
  /* the leaf that held it, as it was read; node 0 = none. A key file
  ** opened anew under the lock (another program replaced it) is read
  ** through the same node number, and trusted only where its bytes are
  ** those of the copy. */
  int16_t index;
  uint32_t node;
  uint16_t keylen;
  uint8_t keynode;
  /* a range: bits of KEY_CUR_* below */
  uint8_t range;
  uint8_t lo[KEY_MAX_KEYLEN];
  uint8_t hi[KEY_MAX_KEYLEN];
  uint8_t leaf[KEY_BLOCK];
  uint8_t work[KEY_BLOCK];
  uint8_t hdr[KEY_BLOCK];
} str_key_cursor;

#define KEY_CUR_LO      0x01 /* a low bound is set */
#define KEY_CUR_LO_OPEN 0x02 /* ... and excludes its value */
#define KEY_CUR_HI      0x04
#define KEY_CUR_HI_OPEN 0x08
#define KEY_CUR_DESC    0x10 /* the range is walked from its high end */
#define KEY_CUR_RANGED  0x20 /* key_cur_range was called */

/* A cursor on key `key` (from 1) of an open table: ERR_INVALID_POINTER for
** a key the table does not have or whose file is not open. */
int16_t key_cur_open(str_key_cursor *c, str_cla_filedescr *pd, int16_t key);
/* A cursor on an open key file alone (no family lock to retry under). */
int16_t key_cur_open_file(str_key_cursor *c, int16_t hf);
/* The callback that vets each entry (null: none). */
void key_cur_set_fetch(str_key_cursor *c, key_cur_fetch fetch, void *ctx);
/* Forgets the leaf: the next move searches from the root. */
void key_cur_forget(str_key_cursor *c);

/*
** From the pair (value, rec), the entry that `action` names, as key_find
** chooses it (KEY_FIND_EQUAL the pair itself, rec 0 any record of the
** value; KEY_FIND_GREATER the next entry, KEY_FIND_LESS the one before; a
** direction with KEY_FIND_EQUAL the pair itself first). key_cur_find
** searches from the root; key_cur_move answers from the remembered leaf
** when (value, rec) is the entry the cursor stands on and that leaf is
** unchanged. ERR_NOT_FOUND when no entry (in the range, when one is set)
** answers; ERR_FILE_CORRUPTED for a tree that cannot be followed even under
** the lock; a read error; or the fetch callback's refusal.
*/
int16_t key_cur_find(str_key_cursor *c, const void *value, uint32_t rec, int16_t action);
int16_t key_cur_move(str_key_cursor *c, const void *value, uint32_t rec, int16_t action);
/* The entry after / before the one the cursor stands on. */
int16_t key_cur_next(str_key_cursor *c);
int16_t key_cur_prev(str_key_cursor *c);

/* The entry the cursor stands on: its value (vlen bytes) and record number.
** Valid after a move that succeeded or whose entry the callback refused. */
const uint8_t *key_cur_value(const str_key_cursor *c);
uint32_t key_cur_record(const str_key_cursor *c);

/*
** A range of values for a pass: lo and hi are vlen bytes each, or null for
** no bound; lo_open / hi_open exclude the bound's own value; desc walks it
** from the high end. key_cur_first goes to the range's first entry (in its
** direction) and key_cur_step to the next; both give ERR_NOT_FOUND past the
** range's end. A range also bounds key_cur_move, next and prev.
*/
void key_cur_range(str_key_cursor *c, const void *lo, int lo_open, const void *hi, int hi_open,
                   int desc);
int16_t key_cur_first(str_key_cursor *c);
int16_t key_cur_step(str_key_cursor *c);

#ifdef __cplusplus
}
#endif

#endif /* CLA_CURSOR_H */
