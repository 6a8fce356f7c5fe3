/*
** claobj.h: the object layer over CLA tables. TClaFile owns one engine
** descriptor and turns each ISAMFile operation into a few engine calls;
** TClaField moves a field's bytes with the engine's field copies. Every
** engine failure reaches the caller as INTERNAL; the engine's own code stays
** in ClaErr and GetErrorString names it.
*/
#ifndef CLA_CLAOBJ_H
#define CLA_CLAOBJ_H

#include "cla_cursor.h"
#include "clalib.h"
#include "isamfile.h"

#include <cstddef>
#include <cstdint>

/* DBTYPES of a field type code of the data file (PICT reads as text, GROUP
** and unknown codes as no type). */
DBTYPES TypeEncode(int16_t tp);

/*
** Navigation: a sequential pass along key nKey is the pair (keybuf, nSeq),
** the key value and record number of its current entry; each Next or
** Previous gives the entry after or before that pair, from the leaf that
** held it when that leaf is unchanged, else by a search from the key's root
** (the key cursor, cla_cursor.h). A step that finds nothing, meets a tree it
** cannot follow or lands on a record it cannot read is tried once more under
** the family lock, so that a half-done update of another program is never
** reported as a missing record. Without
** a key a pass walks the record numbers, skipping deleted slots. Random
** reads (Get) set nRand instead. The current record, on which Put and
** Delete act, is nRand after a Get and nSeq after Next or Previous.
*/
class TClaFile : public ISAMFile {
public:
  uint32_t nRand = 0;              /* record last read by Get */
  uint32_t nSeq = 0;               /* record of the pass's current entry */
  str_cla_filedescr *pd = nullptr; /* owned; kept empty after Close */
  uint8_t *keybuf = nullptr;       /* KeyLen(nKey) bytes in use (room for 259), owned; null without a key */
  int16_t ClaErr = 0;              /* last engine result that was assigned */
  int16_t nKey = 0;                /* key of the pass, 0 = none */
  int16_t direction = 0;           /* 0 forward, 1 backward */
  int16_t access = 0;              /* 1: current record reached by Get */

  TClaFile() = default;
  ~TClaFile() override;

  const char *GetErrorString() override;
  Boolean FieldByName(uint16_t *n, const char *s) override;
  Boolean KeyByName(uint16_t *n, const char *s) override;
  Boolean NameByField(char *pch, uint16_t len, uint16_t n) override;
  Boolean NameByKey(char *pch, uint16_t len, uint16_t n) override;
  Boolean GetFieldDescriptor(FieldDescriptor *fd, uint16_t n) override;
  Boolean GetKeyDescriptor(KeyDescriptor *pkd, uint16_t n) override;
  Boolean GetFileDescriptor(FileDescriptor *pfd) override;
  Boolean GetRecordLen(uint16_t *rl) override;
  Boolean Open(const char *s) override;
  Boolean Create(const char *s) override;
  Boolean Close() override;
  Boolean SetFirst(uint16_t n) override;
  Boolean SetLast(uint16_t n) override;
  Boolean SetBefore(void *recbuf, uint16_t key, uint32_t rec) override;
  Boolean SetAfter(void *recbuf, uint16_t key, uint32_t rec) override;
  Boolean Get(void *recbuf, uint32_t rec, uint16_t key) override;
  Boolean Next(void *buf) override;
  Boolean Previous(void *buf) override;
  Boolean Add(void *recbuf) override;
  Boolean Put(void *recbuf) override;
  Boolean Delete() override;
  Boolean FieldCount(uint16_t *pn) override;
  Boolean KeyCount(uint16_t *pn) override;
  Boolean GetMemo(void *pm, uint16_t n) override;
  Boolean SetMemo(void *pm, uint16_t n) override;

  /* A transaction over the table (cla_begin, cla_commit, cla_rollback):
  ** the family stays locked from Begin to Commit or Rollback, so keep it
  ** short; other programs give up waiting after about 9 seconds. */
  Boolean Begin();
  Boolean Commit();
  Boolean Rollback();

  /* Bytes of key n's value; 0 for n = 0 and, with ClaErr set, for a key the
  ** table does not have (ERR_NOT_FOUND) or no open table (ERR_INVALID_POINTER). */
  int16_t KeyLen(int16_t n);
  /* Error from ClaErr; TRUE exactly when ClaErr is 0. */
  Boolean ErrEncode();
  /* Selects key `key` (a negative one keeps the current key) and sets the
  ** pass's position to rec and the key value built from recbuf (if given). */
  Boolean SetKey(int16_t key, int16_t dir, void *recbuf, uint32_t rec);
  /* Reads into recbuf the record that key `key` holds next to (keybuf, *rec)
  ** by `action` (KEY_FIND_*; no search for a key outside the table), and
  ** stores its number through rec on success. */
  Boolean Get(int16_t key, void *keybuf, void *recbuf, uint32_t *rec, int16_t action);
  /* One step of the pass: dir 0 forward, 1 backward. */
  Boolean GetSeq(void *recbuf, int16_t dir);
  uint32_t &LastRecord() { return access ? nRand : nSeq; }

private:
  bool is_open() const { return pd != nullptr && pd->hdr != nullptr; }
  /* The internal read; step: from the pass's position, else from the root.
  ** The entry always lies beyond the pair it is asked from in the step's
  ** direction (at or beyond for a turn), or the tree is damaged. */
  Boolean read(int16_t key, void *kbuf, void *recbuf, uint32_t *rec, int16_t action, bool step);
  /* The pass's cursor on key `key` (also that of a random read), made on
  ** first use; null when there is no memory for it. */
  str_key_cursor *cursor(int16_t key);
  /* One step of a pass without a key. */
  int16_t walk_records(void *recbuf, int16_t dir, bool again, uint32_t *rec);
  str_key_cursor *pos_ = nullptr; /* the pass's place in its key file; owned */
  /* the pass was set by SetLast: its first backward step searches from
  ** beyond the last record number too */
  bool fromEnd_ = false;
  size_t keybufLen_ = 0; /* bytes of keybuf in use: KeyLen(nKey) */
};

/* A transaction that rolls back when it goes out of scope without Commit:
**   TClaTransaction tx(file);
**   if (!tx.Started()) ...;  file.Add(...); file.Add(...);
**   if (!tx.Commit()) ...;   // an exception or return before: rolled back */
class TClaTransaction {
public:
  explicit TClaTransaction(TClaFile &f) : f_(f), open_(f.Begin() == TRUE) {}
  ~TClaTransaction() {
    if (open_) f_.Rollback();
  }
  TClaTransaction(const TClaTransaction &) = delete;
  TClaTransaction &operator=(const TClaTransaction &) = delete;
  bool Started() const { return open_; }
  bool Commit() {
    if (!open_) return false;
    open_ = false;
    return f_.Commit() == TRUE;
  }
  bool Rollback() {
    if (!open_) return false;
    open_ = false;
    return f_.Rollback() == TRUE;
  }

private:
  TClaFile &f_;
  bool open_;
};

/* A field of a TClaFile; every conversion is DBField's. */
class TClaField : public DBField {
public:
  Boolean Get(void *rec, void *addr) override;
  Boolean Set(void *rec, const void *addr) override;

private:
  const str_cla_filedescr *bound_table() const;
};

#endif /* CLA_CLAOBJ_H */
