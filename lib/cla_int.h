/*
** cla_int.h: what the engine modules share and callers never see: the memory
** hook macros (each call tagged with this file's base name and line), the
** transfer helpers over the platform seam, and the key entry accessor.
*/
#ifndef CLA_INT_H
#define CLA_INT_H

#include "cla_io.h"
#include "clalib.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

/* Base name of the current source file: logs never show a build path. */
#if defined(__FILE_NAME__)
#define CLA_SRC __FILE_NAME__
#else
#define CLA_SRC cla_basename(__FILE__)
#endif

extern "C" const char *cla_basename(const char *path);

void *cla_obtain(size_t n, const char *file, int line);
void *cla_resize(void *p, size_t n, const char *file, int line);
void cla_release(void *p, const char *file, int line);

#define CLA_MALLOC(n) cla_obtain((n), CLA_SRC, __LINE__)
#define CLA_REALLOC(p, n) cla_resize((p), (n), CLA_SRC, __LINE__)
#define CLA_FREE(p) cla_release((p), CLA_SRC, __LINE__)

/* Name of a companion file: the data file name with what follows the last
** '.' of its file name replaced by c0 c1 c2 ("mem", "k01"); a '.' is added
** when the file name has none. A new block (CLA_FREE), or null. */
char *cla_companion_name(const char *fname, char c0, char c1, char c2);
/* The same name into s, which has room for fname's length + 5 bytes. */
void companion_into(char *s, const char *fname, char c0, char c1, char c2);

/* Another program may replace a table file by renaming a new one over it;
** a handle opened before then goes on naming the old, unlinked file. For
** every open file of the family whose name now names another file, opens
** that file in place of the old handle (closed) and sets *changed. ERR_OPEN
** (ERR_ACCESS) when a name cannot be opened, with the handle kept. */
int16_t cla_follow_replaced(str_cla_filedescr *pd, bool *changed);

/* Installs a table in front of the program's for this thread only (null:
** none) and returns the one it replaces. The wrappers an update installs
** for its length go here: they hold that update's state, and threads each
** running their own update never see each other's. */
const io_methods *io_thread_set(const io_methods *m);

/* The program's table, behind every wrapper (what the transactions write
** through). */
const io_methods *io_program(void);
/* The transactions' table m goes in front of the program's while at least
** one unit is under way (each hold one release). */
void io_front_hold(const io_methods *m);
void io_front_release(void);

/* ---- the writer's lock (cla_lock.cpp) ----
** Every writer takes the data file's lock first and holds it to its end, so
** the data file's lock alone keeps writers apart. An update therefore starts
** with that lock only (cla_lock_update) and adds the memo and key files it
** is about to write (cla_lock_need), always in family order, so a program
** that honours locks while it reads a file is kept away only from the files
** that change. A cla_lockfamily hold, and a journal to take back, take every
** file. Files are numbered as in a journal: 0 data, 1 memo, 2 + k - 1 key
** k. */
struct cla_lockset {
  bool partial;           /* held[] says what is locked, else the whole family */
  uint8_t held[2 + 255];  /* 1: locked by this descriptor */
};
/* The descriptor's lock set (kept with its updates' state); null when there
** is no memory for that state. */
cla_lockset *cla_txn_lockset(str_cla_filedescr *pd);
/* Takes the data file's lock (nesting as cla_lockfamily does), follows a
** replaced file, and takes back a journal left behind. */
int16_t cla_lock_update(str_cla_filedescr *pd);
/* Adds the locks of the files want[] names (indices as above) that are not
** held yet, in family order; a file below one held is taken by first
** letting the higher ones go and taking them again after it, so locks are
** only ever waited for in ascending order. ERR_LOCK_FAIL when one cannot be
** had (what is held stays held until the unlock). Nothing to do under a
** whole-family hold. */
int16_t cla_lock_need(str_cla_filedescr *pd, const uint8_t *want);
/* The same for every key file (keys) or every file of the family (all). */
int16_t cla_lock_keys(str_cla_filedescr *pd);
int16_t cla_lock_rest(str_cla_filedescr *pd);

/* ---- updates as units (cla_txn.cpp) ----
** cla_txn_op_begin starts a record operation: inside cla_begin .. cla_commit
** it does nothing (*implicit false: the operation takes itself back through
** the undo recorder when it fails); otherwise it locks the family and starts
** a unit of this one operation (*implicit true). cla_txn_op_end ends it with
** the operation's result: a unit of one operation is written (or dropped
** when err is an error) and the family unlocked. */
int16_t cla_txn_op_begin(str_cla_filedescr *pd, bool *implicit);
int16_t cla_txn_op_end(str_cla_filedescr *pd, bool implicit, int16_t err);
/* Savepoints of pd's unit under way: cla_txn_mark sets one (ERR_TXN without
** a unit); cla_txn_unmark removes the last one, with `back` first taking
** back every change of the write set made since it (false: no memory for
** that). */
int16_t cla_txn_mark(str_cla_filedescr *pd);
bool cla_txn_unmark(str_cla_filedescr *pd, bool back);
/* Inside a unit under way that serves handle h: its view of the 512-byte
** page at off (a multiple of 512) where one buffer holds all of it, with
** *written (when not null) saying whether those are bytes the unit wrote;
** null where a read must assemble the page. Valid until the unit next
** writes h, takes changes back, or reads any of its files: a read that
** finds the budget spent drops every page the unit read, and the buffers
** go to the next pages read. */
const uint8_t *cla_txn_page(int h, uint32_t off, bool *written);
/* Whether a unit of pd is under way (it holds the family lock). */
bool cla_txn_holds_lock(const str_cla_filedescr *pd);
/* Inside cla_begin .. cla_commit: whether pd->hdr is the header as the
** unit holds it (read under its lock, followed since), and setting that. */
bool cla_txn_hdr_known(const str_cla_filedescr *pd);
void cla_txn_hdr_set(str_cla_filedescr *pd, bool known);
/* Under a freshly taken family lock: takes back the update a journal left. */
int16_t cla_txn_recover(str_cla_filedescr *pd);
/* Ends what pd's unit holds (an open transaction rolls back) and frees it. */
void cla_txn_release(str_cla_filedescr *pd);
/* Journalling on (default) or off: off, the descriptor neither reads nor
** writes a journal, as the programs that know nothing of journals. Tests. */
void cla_txn_journal(str_cla_filedescr *pd, bool on);
/* The checksum a journal of `total` bytes carries in its head and trailer
** (for tests that make journals of their own). */
uint64_t cla_journal_sum(const uint8_t *j, size_t total);

/* Exactly n bytes at off, in one call of the seam; the IO_* result. */
inline int io_read_exact(int h, uint32_t off, void *buf, unsigned n) {
  unsigned got = 0;
  int r = io_get()->read_at(h, off, buf, n, &got);
  return (r == IO_OK && got != n) ? IO_FAIL : r;
}

inline int io_write_exact(int h, uint32_t off, const void *buf, unsigned n) {
  unsigned put = 0;
  int r = io_get()->write_at(h, off, buf, n, &put);
  return (r == IO_OK && put != n) ? IO_FAIL : r;
}

/* Entry i of a node buffer (KEY_BLOCK bytes) with entries of kl bytes. The
** caller has checked that 13 + (i + 1) * kl <= KEY_BLOCK. */
inline uint8_t *key_entry_at(str_key_node *n, int i, unsigned kl) {
  return reinterpret_cast<uint8_t *>(n) + KEY_NODE_HEAD + static_cast<unsigned>(i) * kl;
}
inline const uint8_t *key_entry_at(const str_key_node *n, int i, unsigned kl) {
  return reinterpret_cast<const uint8_t *>(n) + KEY_NODE_HEAD + static_cast<unsigned>(i) * kl;
}

/* Little-endian 32-bit values at any address (entries are not aligned). */
inline uint32_t get_u32(const void *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void put_u32(void *p, uint32_t v) { std::memcpy(p, &v, 4); }


/* ---- shared by the key modules (search, insertion, deletion, rebuild) ----
** A key operation reads the header once and passes it down; these take it. */

/* ERR_FILE_CORRUPTED when a key header is impossible: keylen outside 5..249,
** keynode below 2 or more entries than fit in a node, numlvls 0 or more
** levels than numnode nodes can form, root, lastnod, numnode or unused out
** of range. */
int16_t key_checkhdr(const str_key_hdr *h);
/* ERR_FILE_CORRUPTED when a node read from disk holds more than keynode
** entries (so an entry would lie outside the 512-byte buffer). */
int16_t key_checknode(const str_key_hdr *h, const str_key_node *n);
/* key_findnode over a header the caller has read and checked. */
int16_t key_findnode_h(int16_t hf, const str_key_hdr *h, const void *buf, uint32_t rec,
                       str_key_node *pnode, uint32_t *pn, int16_t *pi, int16_t *pcmp);
/* Reads the header into h and checks it, then finds the position of
** (buf, rec) as key_findnode does; the caller keeps the header for the rest
** of its operation. */
int16_t key_hdr_findnode(int16_t hf, str_key_hdr *h, const void *buf, uint32_t rec,
                         str_key_node *pnode, uint32_t *pn, int16_t *pi, int16_t *pcmp);
/* key_puthdr for an operation that read the header whole and changed only
** its fields: the same bytes on the file, fewer through the write set
** (key_io.cpp). */
int16_t key_puthdr_fields(int16_t hf, const str_key_hdr *phdr);
/* key_insert for a record being added (key_insert.cpp): with `unique` a
** value already present is ERR_KEYVIOL, before the key file changes. */
int16_t key_insert_new(int16_t hf, void *buf, uint32_t rec, bool unique);
/* key_build's insertion (key_insert.cpp): the header is the caller's and
** rec lies above every record number of the tree the build is making; the
** search starts at node `from` (level from_lvl) when that is not 0. */
int16_t key_build_insert(int16_t hf, str_key_hdr *h, str_key_node *node, void *buf, uint32_t rec, uint32_t from,
                         unsigned from_lvl);
/* A link read from disk names a node of this file, or it is damage. */
inline bool key_link_ok(const str_key_hdr *h, uint32_t n) { return n != 0 && n <= h->numnode; }
/* Reads node n, a link taken from disk, and checks that its entries fit the
** buffer: ERR_FILE_CORRUPTED for a link outside 1..numnode or a node that
** holds more than keynode entries, else the read's result. */
int16_t key_getnode_checked(int16_t hf, const str_key_hdr *h, uint32_t n, str_key_node *pnode);
/* The same for a node the caller only reads: where the unit under way holds
** the node whole, *pat points at it there (valid as cla_txn_page says: not
** past the next read or write of the unit); otherwise it is read into buf
** and *pat is buf. */
int16_t key_node_ref(int16_t hf, const str_key_hdr *h, uint32_t n, str_key_node *buf, const str_key_node **pat);
/* relrec of entry i. */
inline uint32_t key_entry_rec(const str_key_node *pnode, int i, unsigned kl) {
  return get_u32(key_entry_at(pnode, i, kl));
}
/* Fills the KEY_BLOCK header buffer of an empty key of section ks (whose
** complen + 4 the caller has checked to lie in KEY_MIN_KEYLEN..KEY_MAX_KEYLEN). */
void key_emptyhdr(const str_cla_keysect *ks, str_key_hdr *hdr);
/* Key values compare as unsigned bytes, as memcmp does (only the sign of
** the result means anything). Searches make this comparison once per entry
** they pass, mostly over a few bytes, so it runs inline: whole words first,
** read big-end first so that their order is the order of their bytes. */
inline int key_cmp(const void *a, const void *b, unsigned len) {
  const auto *x = static_cast<const uint8_t *>(a);
  const auto *y = static_cast<const uint8_t *>(b);
  for (; len >= 8; x += 8, y += 8, len -= 8) {
    uint64_t u, v;
    std::memcpy(&u, x, 8);
    std::memcpy(&v, y, 8);
    if (u != v) return __builtin_bswap64(u) < __builtin_bswap64(v) ? -1 : 1;
  }
  if (len >= 4) {
    uint32_t u, v;
    std::memcpy(&u, x, 4);
    std::memcpy(&v, y, 4);
    if (u != v) return __builtin_bswap32(u) < __builtin_bswap32(v) ? -1 : 1;
    x += 4;
    y += 4;
    len -= 4;
  }
  for (; len > 0; ++x, ++y, --len)
    if (*x != *y) return *x < *y ? -1 : 1;
  return 0;
}

/* The first entry of a node in order whose value lies above v (upper) or
** is not below v (lower), keycnt when there is none, by binary search. The
** upper bound is where a pair with a record number above every other of its
** value goes, in a tree that is in order; the lower bound is the entry a
** descent for v goes down, and where v's first entry lies in a leaf. The
** halving does not branch on the comparison (the processor could not guess
** its outcome, and every add and every rebuild make this search at every
** level): the range [base, base + n] holds the answer throughout. */
template <bool Upper> inline int key_bound_by_value(const str_key_node *pnode, unsigned kl, const void *v) {
  int n = pnode->keycnt;
  if (n == 0) return 0;
  const uint8_t *e = key_entry_at(pnode, 0, kl) + 4;
  auto past = [&](int j) {
    const int c = key_cmp(v, e + unsigned(j) * kl, kl - 4);
    return Upper ? c >= 0 : c > 0;
  };
  int base = 0;
  while (n > 1) {
    const int half = n / 2;
    base = past(base + half) ? base + half : base;
    n -= half;
  }
  return base + (past(base) ? 1 : 0);
}
inline int key_upper_by_value(const str_key_node *pnode, unsigned kl, const void *v) {
  return key_bound_by_value<true>(pnode, kl, v);
}
inline int key_lower_by_value(const str_key_node *pnode, unsigned kl, const void *v) {
  return key_bound_by_value<false>(pnode, kl, v);
}

/* ---- a key file held in memory for the length of one call ----
** key_mem_begin loads the file of handle hf into an image and installs a
** platform table that serves hf from it and passes every other handle on;
** key_mem_end writes the image out in large sequential transfers and puts
** the previous table back. The image holds at most the budget (by default a
** share of physical memory, cla_set_key_memory): what lies past it stays on
** the file and is worked on there, so the bytes on disk never depend on
** where the work was done. */
#define KEY_MEM_MAX_BYTES (uint64_t{1} << 32) /* the largest key file */
struct key_mem;
int16_t key_mem_begin(key_mem **pm, int16_t hf);
int16_t key_mem_end(key_mem *pm);
void key_mem_drop(key_mem *pm);
/* key_mem_park sets an installed image aside unwritten (its file does not
** hold it meanwhile); key_mem_begin for the same file takes it up again
** instead of loading the file; key_mem_discard(hf) releases it (0: the one
** there is). For a scratch file nobody reads in between. */
int16_t key_mem_park(key_mem *pm);
void key_mem_discard(int16_t hf);
/* The bytes [off, off + n) of hf's file where an installed image holds
** them in one piece, valid until the image ends or goes to the file; a
** change made there is a change of the file's bytes. Null where the file
** itself must be read and written. */
uint8_t *key_mem_at(int16_t hf, uint32_t off, unsigned n);
/* Asks the processor for whole nodes held in an image (from key_mem_at),
** which a later step reads: the first line of every node first, then the
** rest. Over a large image nearly every node misses the address
** translation cache and waits for its translation; requests made in one
** run wait together, where requests spread between other work wait one
** after the other. */
void key_mem_prefetch(const uint8_t *const *nodes, unsigned n);
/* The image budget in bytes (tests shrink it to cross into the file), and
** the one in force. */
void key_mem_set_budget(uint64_t bytes);
uint64_t key_mem_budget();

/* ---- taking back a failed update ----
** cla_undo_begin starts recording, for every write, the bytes it overwrites
** (and the length of every file that grows); cla_undo_end with the
** operation's result stops, and when that result is an error puts every
** file back as it was before the first write. The result is then err, or
** ERR_UNDO_FAIL when putting back failed (the files are left part-way, in a
** state keycheck reports). Inside an update that already records, begin
** gives a null recorder and end passes err on: the outer update takes back
** the whole. ERR_MEM when the recorder cannot be had (nothing was written).
** cla_undo_off(true) .. (false) brackets work that needs no recording (a
** rebuild into a file of its own, which is removed when it fails). */
struct cla_undo;
int16_t cla_undo_begin(cla_undo **pu);
int16_t cla_undo_end(cla_undo *u, int16_t err);
void cla_undo_off(bool off);

#endif /* CLA_INT_H */
