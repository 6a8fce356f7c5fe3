/*
** cla_rec1.cpp: adding, rewriting and deleting records with every open key
** file kept in step. Each operation is one unit under the data file's lock,
** which keeps every other writer out, and the locks of the key files it
** changes: lock, re-read the header, lock the keys the operation changes,
** check unique keys, change the slot and the key entries, write the header
** back when a counter changed, unlock. An operation that fails after it
** wrote anything (a failed transfer, a key file that refuses the entry or
** cannot be read) takes back every write before it unlocks, so the table is
** as it was; the first error is returned and the family is always unlocked
** again.
*/
#include "cla_int.h"

namespace {

/* A key is maintained, and checked, only while its file is open; files that
** were missing but tolerated at open carry a negative handle. */
inline bool key_open(const str_cla_keydescr &k) { return k.hf > 0 && k.keysect != nullptr; }

/*
** One buffer for the key values of every key of the table. A key value is
** complen bytes (at most 255); the engine has always sized this buffer by
** reclen, which holds every value built from distinct fields, but a key
** whose components repeat fields can be longer than the record. The buffer
** is therefore the larger of the two plus 4 spare bytes (room for an entry
** head). It is zeroed before every key's value is built, so a key file whose
** entries are longer than the key value never compares against (or stores)
** the bytes of another key's value or of a separator an insertion left.
*/
size_t keybuf_size(const str_cla_filedescr *pd) {
  size_t n = pd->hdr->reclen;
  if (n < 255) n = 255;
  return n + 4;
}

void *keybuf_new(const str_cla_filedescr *pd) { return CLA_MALLOC(keybuf_size(pd)); }

/* Key k's value in the buffer, zero beyond its complen bytes. */
int16_t fill_key(const str_cla_filedescr *pd, int k, const void *recbuf, void *kbuf) {
  std::memset(kbuf, 0, keybuf_size(pd));
  return key_fill(pd, static_cast<int16_t>(k), recbuf, kbuf);
}

/* A slot shorter than its 5-byte prefix cannot be a record. */
inline int16_t slot_sane(const str_cla_filedescr *pd) {
  return pd->hdr->reclen < REC_PREFIX ? ERR_FILE_CORRUPTED : ERR_NONE;
}

inline bool is_unique(const str_cla_keydescr &k) { return (k.keysect->comptype & KEY_DUPSW) == 0; }

/* For every open key k in order for which want(kd) holds, builds the
** record's value of k afresh and runs op(kd, value); the first error ends
** the walk and is returned. */
template <typename Want, typename Op>
int16_t each_key_value(str_cla_filedescr *pd, const void *recbuf, Want want, Op op) {
  if (!pd || !pd->hdr || !recbuf) return ERR_INVALID_POINTER;
  if (!pd->keys) return ERR_NONE;
  void *kbuf = keybuf_new(pd);
  if (!kbuf) return ERR_MEM;
  int16_t err = ERR_NONE;
  for (int k = 1; k <= pd->hdr->numbkeys && err == ERR_NONE; ++k) {
    const str_cla_keydescr &kd = pd->keys[k - 1];
    if (!key_open(kd) || !want(kd)) continue;
    err = fill_key(pd, k, recbuf, kbuf);
    if (err == ERR_NONE) err = op(kd, kbuf);
  }
  CLA_FREE(kbuf);
  return err;
}

} // namespace

/*
** Checks the record in recbuf against every open key that admits no
** duplicate values. rec is the number of the record being rewritten (its own
** entries do not count), 0 for a new record. ERR_KEYVIOL at the first key
** where another record holds the value; the error of key_fill or of the
** key file read otherwise. Reads only.
*/
namespace {

/* ERR_KEYVIOL when another record than rec holds the value in kbuf of the
** unique key kd. */
int16_t value_free(const str_cla_keydescr &kd, void *kbuf, uint32_t rec) {
  /* The first entry of this value, whatever its record number. */
  uint32_t n = 0;
  int16_t err = key_find(kd.hf, kbuf, &n, KEY_FIND_EQUAL);
  if (err == ERR_NOT_FOUND) return int16_t{ERR_NONE}; /* the value is free */
  if (err == ERR_NONE && n != rec) return int16_t{ERR_KEYVIOL};
  return err;
}

} // namespace

int16_t cla_queryunique(str_cla_filedescr *pd, const void *recbuf, uint32_t rec) {
  return each_key_value(pd, recbuf, is_unique,
                        [rec](const str_cla_keydescr &kd, void *kbuf) { return value_free(kd, kbuf, rec); });
}

/*
** Adds the entries of record rec (its contents in recbuf) to every open key
** (bit 0 of del clear) or removes them (bit 0 set). The first failing key
** ends the loop: the keys before it keep the change, the others do not get
** it. The value is built afresh for every key since an insertion may
** overwrite the buffer.
*/
int16_t cla_allkeys(str_cla_filedescr *pd, const void *recbuf, uint32_t rec, int16_t del) {
  return each_key_value(
      pd, recbuf, [](const str_cla_keydescr &) { return true; },
      [rec, del](const str_cla_keydescr &kd, void *kbuf) {
        return (del & 1) ? key_delete(kd.hf, kbuf, rec) : key_insert(kd.hf, kbuf, rec);
      });
}

namespace {

/* Whether key k gives the two records different values. A value that
** cannot be built counts as changed, so that the key's own maintenance
** meets and reports the error. */
bool value_changed(const str_cla_filedescr *pd, int k, const void *a, const void *b, void *abuf, void *bbuf) {
  if (fill_key(pd, k, a, abuf) != ERR_NONE || fill_key(pd, k, b, bbuf) != ERR_NONE) return true;
  return std::memcmp(abuf, bbuf, pd->keys[k - 1].keysect->complen) != 0;
}

/* Rewrites live record rec: ERR_KEYVIOL, before anything is written, when a
** unique key whose value changes would get a value another record holds;
** then its old entries leave every key before the slot is overwritten, and
** the new ones go in after. A key whose value the
** rewrite leaves as it was keeps its entry (the same value and record
** number) untouched: removing it and putting it back would give the same
** entries for a dozen more round trips to the key file. The header is not
** written; no counter changes. */
int16_t rewrite(str_cla_filedescr *pd, const void *recbuf, uint32_t rec) {
  void *old = CLA_MALLOC(pd->hdr->reclen);
  void *abuf = keybuf_new(pd), *bbuf = keybuf_new(pd);
  int16_t err = (old && abuf && bbuf) ? ERR_NONE : ERR_MEM;
  if (err == ERR_NONE) err = dat_recget_phys(pd, rec, old); /* deleted, held, unreadable: stop */
  const unsigned nk = pd->keys ? pd->hdr->numbkeys : 0u;
  uint8_t *changed = nullptr; /* one flag per key */
  if (err == ERR_NONE && nk > 0) {
    changed = static_cast<uint8_t *>(CLA_MALLOC(nk));
    if (!changed) err = ERR_MEM;
  }
  for (unsigned k = 1; err == ERR_NONE && k <= nk; ++k)
    changed[k - 1] = key_open(pd->keys[k - 1]) && value_changed(pd, static_cast<int>(k), old, recbuf, abuf, bbuf);
  /* Only the key files that change are locked (and so read) beside the
  ** data file's lock; a rewrite of fields no key is made of locks none. */
  if (err == ERR_NONE && nk > 0) {
    uint8_t want[2 + 255] = {};
    std::memcpy(want + 2, changed, nk);
    err = cla_lock_need(pd, want);
  }
  auto moved = [pd, changed](const str_cla_keydescr &kd) { return changed[&kd - pd->keys] != 0; };
  /* Only a unique key whose value changes can meet another record's value:
  ** the keys the rewrite leaves alone are not read at all. */
  auto moved_unique = [&moved](const str_cla_keydescr &kd) { return moved(kd) && is_unique(kd); };
  if (err == ERR_NONE && nk > 0)
    err = each_key_value(pd, recbuf, moved_unique,
                         [rec](const str_cla_keydescr &kd, void *kbuf) { return value_free(kd, kbuf, rec); });
  if (err == ERR_NONE && nk > 0)
    err = each_key_value(pd, old, moved, [rec](const str_cla_keydescr &kd, void *kbuf) {
      return key_delete(kd.hf, kbuf, rec);
    });
  if (err == ERR_NONE) err = dat_recput_phys(pd, rec, recbuf);
  if (err == ERR_NONE && nk > 0)
    err = each_key_value(pd, recbuf, moved, [rec](const str_cla_keydescr &kd, void *kbuf) {
      return key_insert(kd.hf, kbuf, rec);
    });
  CLA_FREE(changed);
  CLA_FREE(bbuf);
  CLA_FREE(abuf);
  CLA_FREE(old);
  return err;
}

/* Adds a new record: the slot and the header are on disk before any key
** receives its entry. *rec receives the chosen number (also when writing
** the slot fails afterwards). */
int16_t add(str_cla_filedescr *pd, const void *recbuf, uint32_t *rec) {
  const str_cla_hdr_file *h = pd->hdr;
  /* A free chain head outside the table would put the record into a slot
  ** that numrecs does not cover. */
  if ((h->sfatr & CLA_FILE_RECLAIM) && h->freerec > h->numrecs) return ERR_FILE_CORRUPTED;
  const bool reuse = (h->sfatr & CLA_FILE_RECLAIM) && h->freerec != 0;
  int16_t err = dat_freerec(pd, rec);
  /* A reused slot leaves the free chain on disk before it is overwritten: a
  ** writer stopped between the two writes then leaves one deleted slot off
  ** the chain, where the other order would leave the chain's head on a live
  ** record and every later add failing. A new slot at the end is written
  ** before the header counts it, so numrecs never covers a missing slot. */
  if (reuse) {
    if (err == ERR_NONE) err = cla_refresh(pd, 1);
    if (err == ERR_NONE) err = dat_recput_phys(pd, *rec, recbuf);
  } else {
    if (err == ERR_NONE) err = dat_recput_phys(pd, *rec, recbuf);
    if (err == ERR_NONE) err = cla_refresh(pd, 1);
  }
  return err;
}

/* The start of a record operation under the family lock: a unit of its own
** (locked here), or one step of the descriptor's transaction, which then
** sets a savepoint of the write set so that a failure takes back this step
** alone. */
struct Step {
  bool implicit = false;
  bool marked = false; /* a savepoint of the transaction's write set */
  str_cla_hdr_file before{};
};

int16_t step_begin(str_cla_filedescr *pd, Step *st) {
  int16_t err = cla_txn_op_begin(pd, &st->implicit);
  if (err != ERR_NONE) return err;
  if (!st->implicit) {
    err = cla_txn_mark(pd);
    st->marked = err == ERR_NONE;
    cla_undo_off(true); /* the savepoint takes back the key operations too */
  }
  /* A transaction read the header at its start and keeps it in step: only
  ** a unit of its own must read it now, under its fresh lock. */
  if (err == ERR_NONE && (st->implicit || !cla_txn_hdr_known(pd))) {
    err = cla_refresh(pd, 0);
    if (err == ERR_NONE && !st->implicit) cla_txn_hdr_set(pd, true);
  }
  st->before = *pd->hdr;
  if (err != ERR_NONE) {
    if (!st->implicit) {
      cla_undo_off(false);
      if (st->marked) cla_txn_unmark(pd, true);
    }
    return cla_txn_op_end(pd, st->implicit, err);
  }
  return ERR_NONE;
}

/* Ends the operation with its result: a failed one leaves nothing (its
** writes never reach the files, or are taken back) and the header in memory
** goes back to what it was. ERR_UNDO_FAIL when taking back failed. */
int16_t step_end(str_cla_filedescr *pd, Step *st, int16_t err) {
  if (!st->implicit) {
    cla_undo_off(false);
    if (!cla_txn_unmark(pd, err != ERR_NONE) && err != ERR_NONE) err = ERR_UNDO_FAIL;
  }
  if (err == ERR_UNDO_FAIL && !st->implicit) cla_txn_hdr_set(pd, false);
  err = cla_txn_op_end(pd, st->implicit, err);
  if (err != ERR_NONE && err != ERR_UNDO_FAIL) *pd->hdr = st->before;
  return err;
}

} // namespace

/*
** Adds recbuf as a new record when *rec is 0 (its number goes to *rec) or
** rewrites record *rec. recbuf is a whole slot of reclen bytes, written as
** given. ERR_KEYVIOL before anything is written when a unique key would get
** a value another record holds; ERR_DELETED / ERR_LOCKED for a rewrite of a
** deleted or held record; ERR_NOT_FOUND for a rewrite of a number beyond
** numrecs; ERR_LOCK_FAIL when the family cannot be locked. A later error
** takes back what was written (the record's entries, the slot, the header):
** the table is as before, and *rec of a failed add still names the number
** that was chosen. ERR_UNDO_FAIL when taking back failed too.
*/
int16_t cla_put(str_cla_filedescr *pd, const void *recbuf, uint32_t *rec) {
  if (!pd || !pd->hdr || !recbuf || !rec) return ERR_INVALID_POINTER;
  Step st;
  int16_t err = step_begin(pd, &st);
  if (err != ERR_NONE) return err;
  err = slot_sane(pd);
  if (err == ERR_NONE && *rec > pd->hdr->numrecs) err = ERR_NOT_FOUND;
  if (err == ERR_NONE && *rec == 0) err = cla_lock_keys(pd); /* an add writes every key */
  if (err == ERR_NONE && *rec == 0) {
    /* The insertion into a unique key refuses a value that is taken: its one
    ** search down the tree is the check too. Nothing reaches the files
    ** before the unit ends, so a refusal at any key, after the slot and the
    ** keys before it got their change, still leaves the table as it was. */
    err = add(pd, recbuf, rec);
    if (err == ERR_NONE)
      err = each_key_value(pd, recbuf, [](const str_cla_keydescr &) { return true; },
                           [rec](const str_cla_keydescr &kd, void *kbuf) {
                             return key_insert_new(kd.hf, kbuf, *rec, is_unique(kd));
                           });
    if (err == ERR_KEYVIOL) *rec = 0; /* refused as a whole: no number was given */
  } else if (err == ERR_NONE) {
    err = rewrite(pd, recbuf, *rec);
  }
  return step_end(pd, &st, err);
}

/*
** Deletes record rec: its entries leave every open key, then the slot gets
** the deleted bit (other status bits as read) and goes on the front of the
** free chain (its nextfree takes the old freerec), and the header is
** written with numdels + 1. The field bytes stay in the slot; numrecs does
** not change. ERR_NOT_FOUND for record 0 or a number beyond numrecs, before
** anything changes; ERR_DELETED / ERR_LOCKED for a deleted or held record.
** A later error takes back what was written, as cla_put does.
*/
int16_t cla_delete(str_cla_filedescr *pd, uint32_t rec) {
  if (!pd || !pd->hdr) return ERR_INVALID_POINTER;
  if (rec == 0) return ERR_NOT_FOUND; /* names no slot */
  Step st;
  int16_t err = step_begin(pd, &st);
  if (err != ERR_NONE) return err;
  uint8_t *buf = nullptr;
  err = slot_sane(pd);
  if (err == ERR_NONE && rec > pd->hdr->numrecs) err = ERR_NOT_FOUND;
  if (err == ERR_NONE) {
    buf = static_cast<uint8_t *>(CLA_MALLOC(pd->hdr->reclen));
    if (!buf) err = ERR_MEM;
  }
  if (err == ERR_NONE) err = dat_recget_phys(pd, rec, buf);
  /* A live slot at the head of the free chain would be linked to itself. */
  if (err == ERR_NONE && pd->hdr->freerec == rec) err = ERR_FILE_CORRUPTED;
  if (err == ERR_NONE) err = cla_lock_keys(pd); /* every key loses the record's entry */
  if (err == ERR_NONE) err = cla_allkeys(pd, buf, rec, 1);
  if (err == ERR_NONE) {
    buf[0] = static_cast<uint8_t>(buf[0] | REC_DELETED);
    put_u32(buf + 1, pd->hdr->freerec);
    pd->hdr->freerec = rec;
    pd->hdr->numdels = pd->hdr->numdels + 1;
    err = dat_recput_phys(pd, rec, buf);
  }
  if (err == ERR_NONE) err = cla_refresh(pd, 1);
  CLA_FREE(buf);
  return step_end(pd, &st, err);
}
