/*
** claobj.cpp: TClaFile and TClaField. Each operation is one or a few engine
** calls; the engine's result goes to ClaErr and is reported through
** ErrEncode. Nothing is cached between calls but the pass's key value,
** record number and the leaf it stood in, and that leaf is trusted only
** after reading it again, since other programs may change the table at any
** time.
*/
#include "claobj.h"

#include "cla_cursor.h"

#include <cstring>
#include <new>

namespace {

/* Name rooms above what a 16-bit signed length holds are as good as 32767:
** no stored name is longer than 16 bytes. */
inline int16_t room(uint16_t len) { return len > 0x7FFF ? int16_t{0x7FFF} : static_cast<int16_t>(len); }

/* Key value buffers are allocated for the longest value any key file can
** hold (complen is one byte), zeroed: key_find compares over the key
** file's own keylen, which a file made for another layout, or a damaged
** one, may set above the table's complen. The bytes past complen stay 0. */
const unsigned kKeyBufRoom = 255u + 4u;

/* Text of GetErrorString, shared by every TClaFile of a thread (one per
** thread: threads each with their own object never write over each other's). */
thread_local char g_errtext[60];

} // namespace

DBTYPES TypeEncode(int16_t tp) {
  switch (tp) {
  case CLA_TYPE_LONG: return DBLONG;
  case CLA_TYPE_REAL: return DBREAL;
  case CLA_TYPE_STRING:
  case CLA_TYPE_PICT: return DBSTRING;
  case CLA_TYPE_BYTE: return DBBYTE;
  case CLA_TYPE_SHORT: return DBSHORT;
  case CLA_TYPE_DECIMAL: return DBDECIMAL;
  default: return DBNOTYPE;
  }
}

/* -------------------------------------------------------------- life cycle */

TClaFile::~TClaFile() {
  Close();
  delete pd;
  delete[] keybuf;
  delete pos_;
}

Boolean TClaFile::ErrEncode() {
  Error = ClaErr ? INTERNAL : NOERROR;
  return Error == NOERROR ? TRUE : FALSE;
}

Boolean TClaFile::Open(const char *s) {
  if (pd == nullptr) pd = new (std::nothrow) str_cla_filedescr();
  if (pd == nullptr) {
    ClaErr = ERR_MEM;
    return ErrEncode();
  }
  ClaErr = cla_open(pd, s, 0);
  if (ClaErr == ERR_NONE) SetFirst(0);
  return ErrEncode();
}

Boolean TClaFile::Close() {
  const int16_t closed = cla_close(pd);
  SetFirst(0);
  ClaErr = closed; /* the close's result, not the SetFirst's */
  return ErrEncode();
}

Boolean TClaFile::Create(const char *) {
  ClaErr = ERR_UNDEFINED; /* creating tables is not supported */
  return ErrEncode();
}

const char *TClaFile::GetErrorString() {
  cla_errstring(ClaErr, g_errtext, static_cast<int16_t>(sizeof g_errtext));
  return g_errtext;
}

Boolean TClaFile::GetMemo(void *, uint16_t) { return ErrEncode(); }
Boolean TClaFile::SetMemo(void *, uint16_t) { return ErrEncode(); }

/* --------------------------------------------------------------- forwarders */

Boolean TClaFile::FieldByName(uint16_t *n, const char *s) {
  int16_t v = 0;
  ClaErr = n ? cla_fldnum(pd, s, &v) : ERR_INVALID_POINTER;
  if (ClaErr == ERR_NONE) *n = static_cast<uint16_t>(v);
  return ErrEncode();
}

Boolean TClaFile::KeyByName(uint16_t *n, const char *s) {
  int16_t v = 0;
  ClaErr = n ? cla_keynum(pd, s, &v) : ERR_INVALID_POINTER;
  if (ClaErr == ERR_NONE) *n = static_cast<uint16_t>(v);
  return ErrEncode();
}

Boolean TClaFile::NameByField(char *pch, uint16_t len, uint16_t n) {
  ClaErr = cla_fldname(pd, static_cast<int16_t>(n), pch, room(len));
  return ErrEncode();
}

Boolean TClaFile::NameByKey(char *pch, uint16_t len, uint16_t n) {
  ClaErr = cla_keyname(pd, static_cast<int16_t>(n), pch, room(len));
  return ErrEncode();
}

Boolean TClaFile::GetRecordLen(uint16_t *rl) {
  ClaErr = cla_recbufsize(pd, rl);
  return ErrEncode();
}

Boolean TClaFile::FieldCount(uint16_t *pn) {
  int16_t v = 0;
  ClaErr = pn ? cla_fldcount(pd, &v) : ERR_INVALID_POINTER;
  if (ClaErr == ERR_NONE) *pn = static_cast<uint16_t>(v);
  return ErrEncode();
}

Boolean TClaFile::KeyCount(uint16_t *pn) {
  int16_t v = 0;
  ClaErr = pn ? cla_keycount(pd, &v) : ERR_INVALID_POINTER;
  if (ClaErr == ERR_NONE) *pn = static_cast<uint16_t>(v);
  return ErrEncode();
}

Boolean TClaFile::Put(void *recbuf) {
  /* the whole slot is written, its prefix as the caller set it */
  ClaErr = cla_put(pd, recbuf, &LastRecord());
  return ErrEncode();
}

Boolean TClaFile::Delete() {
  ClaErr = cla_delete(pd, LastRecord());
  return ErrEncode();
}

Boolean TClaFile::Begin() {
  ClaErr = is_open() ? cla_begin(pd) : ERR_INVALID_POINTER;
  return ErrEncode();
}

Boolean TClaFile::Commit() {
  ClaErr = is_open() ? cla_commit(pd) : ERR_INVALID_POINTER;
  return ErrEncode();
}

Boolean TClaFile::Rollback() {
  ClaErr = is_open() ? cla_rollback(pd) : ERR_INVALID_POINTER;
  return ErrEncode();
}

Boolean TClaFile::Add(void *recbuf) {
  LastRecord() = 0; /* record 0 makes the engine add */
  return Put(recbuf);
}

/* -------------------------------------------------------------- descriptors */

Boolean TClaFile::GetFieldDescriptor(FieldDescriptor *fd, uint16_t n) {
  if (fd == nullptr || !is_open() || n < 1 || n > pd->hdr->numflds) {
    ClaErr = ERR_INVALID_POINTER;
    return ErrEncode();
  }
  const str_cla_hdr_field &f = pd->hdr_field[n - 1];
  fd->Order = n;
  fd->Len = f.length;
  fd->Precision = f.decdec;
  fd->Type = TypeEncode(f.fldtype);
  ClaErr = ERR_NONE;
  return ErrEncode();
}

Boolean TClaFile::GetKeyDescriptor(KeyDescriptor *pkd, uint16_t n) {
  if (pkd == nullptr) {
    ClaErr = ERR_INVALID_POINTER;
    return ErrEncode();
  }
  int16_t count = 0;
  ClaErr = cla_keycount(pd, &count);
  if (ClaErr != ERR_NONE) return ErrEncode();
  if (n < 1 || n > count || pd->keys == nullptr || pd->keys[n - 1].keysect == nullptr) {
    ClaErr = ERR_NOT_FOUND;
    return ErrEncode();
  }
  const str_cla_keysect *ks = pd->keys[n - 1].keysect;
  uint16_t *comp = new (std::nothrow) uint16_t[ks->numcomps ? ks->numcomps : 1u]();
  if (comp == nullptr) {
    ClaErr = ERR_MEM;
    return ErrEncode();
  }
  /* the components follow the section; the open checked that they lie
  ** inside the header area. Each entry is the field number it draws on. */
  const auto *parts = reinterpret_cast<const str_cla_keypart *>(ks + 1);
  for (unsigned i = 0; i < ks->numcomps; ++i) comp[i] = parts[i].fldnum;
  delete[] pkd->comp;
  pkd->comp = comp;
  pkd->keyNum = n;
  pkd->numComp = ks->numcomps;
  pkd->isDup = (ks->comptype & KEY_DUPSW) ? TRUE : FALSE;
  pkd->isUpp = (ks->comptype & KEY_UPRSW) ? TRUE : FALSE;
  pkd->isOpt = (ks->comptype & KEY_OPTSW) ? TRUE : FALSE;
  pkd->isAcc = TRUE;
  return ErrEncode();
}

Boolean TClaFile::GetFileDescriptor(FileDescriptor *pfd) {
  if (pfd == nullptr || !is_open()) {
    ClaErr = ERR_INVALID_POINTER;
    return ErrEncode();
  }
  const str_cla_hdr_file &h = *pd->hdr;
  pfd->memo = (h.sfatr & CLA_FILE_MEMO) ? TRUE : FALSE;
  pfd->reclaim = (h.sfatr & CLA_FILE_RECLAIM) ? TRUE : FALSE;
  pfd->numbkeys = h.numbkeys;
  pfd->numrecs = h.numrecs;
  pfd->numdels = h.numdels;
  pfd->numflds = h.numflds;
  pfd->reclen = h.reclen;
  pfd->memolen = h.memolen;
  pfd->memowid = h.memowid;
  ClaErr = ERR_NONE;
  return ErrEncode();
}

/* --------------------------------------------------------------- navigation */

int16_t TClaFile::KeyLen(int16_t n) {
  if (!is_open()) {
    ClaErr = ERR_INVALID_POINTER;
    return 0;
  }
  if (n == 0) return 0;
  if (pd->keys != nullptr && n >= 1 && n <= pd->hdr->numbkeys && pd->keys[n - 1].keysect != nullptr)
    return pd->keys[n - 1].keysect->complen;
  ClaErr = ERR_NOT_FOUND;
  return 0;
}

Boolean TClaFile::SetKey(int16_t key, int16_t dir, void *recbuf, uint32_t rec) {
  /* The result is this call's own, never what a failed Get or the step that
  ** ended a pass left: a key without its buffer (none such, no memory) is
  ** selected again so that it fails again. */
  ClaErr = ERR_NONE;
  if (key >= 0 && (key != nKey || (key != 0 && keybuf == nullptr))) {
    nKey = key;
    delete[] keybuf;
    keybuf = nullptr;
    keybufLen_ = 0;
    if (key != 0) {
      const int16_t l = KeyLen(key);
      if (l > 0) keybuf = new (std::nothrow) uint8_t[kKeyBufRoom]();
      if (keybuf != nullptr) keybufLen_ = static_cast<size_t>(l);
      else if (l > 0) ClaErr = ERR_MEM;
    }
  }
  nSeq = rec;
  direction = dir;
  fromEnd_ = false;
  key_cur_forget(pos_);
  if (keybuf != nullptr) {
    if (recbuf != nullptr) {
      ClaErr = key_fill(pd, nKey, recbuf, keybuf);
    } else {
      /* No record to start from (SetFirst, SetLast): a forward pass starts
      ** below every key value, a backward one above every value and every
      ** record number, so the first step gives the first or last entry. */
      std::memset(keybuf, dir == 0 ? 0x00 : 0xFF, keybufLen_);
      fromEnd_ = dir != 0;
    }
  }
  return ErrEncode();
}

Boolean TClaFile::SetFirst(uint16_t n) { return SetAfter(nullptr, n, 0); }
Boolean TClaFile::SetLast(uint16_t n) { return SetBefore(nullptr, n, 0); }

Boolean TClaFile::SetBefore(void *recbuf, uint16_t key, uint32_t rec) {
  return SetKey(static_cast<int16_t>(key), 1, recbuf, rec);
}

Boolean TClaFile::SetAfter(void *recbuf, uint16_t key, uint32_t rec) {
  return SetKey(static_cast<int16_t>(key), 0, recbuf, rec);
}

Boolean TClaFile::Get(int16_t key, void *kbuf, void *recbuf, uint32_t *rec, int16_t action) {
  return read(key, kbuf, recbuf, rec, action, false);
}

str_key_cursor *TClaFile::cursor(int16_t key) {
  if (pos_ == nullptr) {
    pos_ = new (std::nothrow) str_key_cursor;
    if (pos_ == nullptr) return nullptr;
    key_cur_open(pos_, nullptr, 0);
  }
  if (pos_->pd != pd || pos_->key != key) key_cur_open(pos_, pd, key);
  return pos_;
}

namespace {

/* The record of each entry a keyed read lands on, read into the caller's
** buffer: a deleted or held record refuses the entry, which the cursor then
** looks at again under the family lock. */
struct Fetch {
  const str_cla_filedescr *pd;
  void *recbuf;
};

int16_t fetch_record(void *ctx, uint32_t rec, const uint8_t *) {
  const auto *f = static_cast<const Fetch *>(ctx);
  return dat_recget_phys(f->pd, rec, f->recbuf);
}

} // namespace

Boolean TClaFile::read(int16_t key, void *kbuf, void *recbuf, uint32_t *rec, int16_t action,
                       bool step) {
  ClaErr = ERR_NONE;
  if (!is_open() || recbuf == nullptr || rec == nullptr) {
    ClaErr = ERR_INVALID_POINTER;
    return ErrEncode();
  }
  uint32_t r = *rec;
  if (key >= 1 && key <= pd->hdr->numbkeys && pd->keys != nullptr) {
    str_key_cursor *c = cursor(key);
    if (c == nullptr) {
      ClaErr = ERR_MEM;
      return ErrEncode();
    }
    Fetch f{pd, recbuf};
    key_cur_set_fetch(c, fetch_record, &f);
    ClaErr = step ? key_cur_move(c, kbuf, r, action) : key_cur_find(c, kbuf, r, action);
    key_cur_set_fetch(c, nullptr, nullptr);
    if (ClaErr == ERR_NONE) r = key_cur_record(c);
    /* a random read leaves no position for the pass to step from */
    if (!step) key_cur_forget(c);
  } else {
    ClaErr = dat_recget_phys(pd, r, recbuf);
  }
  if (ClaErr == ERR_NONE) *rec = r;
  return ErrEncode();
}

Boolean TClaFile::Get(void *recbuf, uint32_t rec, uint16_t key) {
  ClaErr = ERR_NONE;
  if (recbuf == nullptr) {
    ClaErr = ERR_INVALID_POINTER;
    return ErrEncode();
  }
  const auto k = static_cast<int16_t>(key);
  uint8_t kbuf[kKeyBufRoom];
  if (k != 0) {
    KeyLen(k); /* sets ClaErr for a key that does not exist */
    if (ClaErr == ERR_NONE) {
      std::memset(kbuf, 0, sizeof kbuf);
      ClaErr = key_fill(pd, k, recbuf, kbuf);
    }
  }
  uint32_t r = rec;
  if (ClaErr == ERR_NONE) Get(k, k != 0 ? kbuf : nullptr, recbuf, &r, KEY_FIND_EQUAL);
  if (ClaErr == ERR_NONE) {
    access = 1;
    nRand = r;
  }
  return ErrEncode();
}

/*
** Without a key a pass walks the record numbers: a step reads the first slot
** after (or before) nSeq that holds a record, skipping deleted slots, and a
** change of direction first gives the current record again. nSeq 0 lies
** outside the table: forward from it is slot 1, backward the last slot. The
** last slot is the header's numrecs, read afresh, as other programs add.
** ERR_NOT_FOUND past either end; a held record ends the step with its error.
*/
int16_t TClaFile::walk_records(void *buf, int16_t dir, bool again, uint32_t *rec) {
  int16_t err = cla_refresh(pd, 0);
  if (err != ERR_NONE) return err;
  const uint32_t last = pd->hdr->numrecs;
  uint32_t r = nSeq;
  if (!again || r == 0) {
    if (dir == 0) r = r == UINT32_MAX ? 0 : r + 1;
    else r = r == 0 || r > last ? last : r - 1;
  }
  for (; r >= 1 && r <= last; r = dir == 0 ? r + 1 : r - 1) {
    err = dat_recget_phys(pd, r, buf);
    if (err == ERR_DELETED) continue;
    if (err == ERR_NONE) *rec = r;
    return err;
  }
  return ERR_NOT_FOUND;
}

namespace {

/* Key order of the pair (value v, record r) against (w, s): values byte by
** byte, then record numbers. */
int compare_pairs(const uint8_t *v, uint32_t r, const uint8_t *w, uint32_t s, size_t n) {
  int c = std::memcmp(v, w, n);
  if (c != 0) return c;
  return r < s ? -1 : r > s ? 1 : 0;
}

} // namespace

Boolean TClaFile::GetSeq(void *buf, int16_t dir) {
  if (nKey == 0) {
    uint32_t r = 0;
    ClaErr = !is_open() || buf == nullptr ? ERR_INVALID_POINTER
                                          : walk_records(buf, dir, dir != direction, &r);
    direction = dir;
    if (ClaErr == ERR_NONE) {
      nSeq = r;
      access = 0;
    }
    return ErrEncode();
  }
  /* a change of direction first returns the current entry once more */
  const int16_t action = static_cast<int16_t>((dir == 0 ? KEY_FIND_GREATER : KEY_FIND_LESS) +
                                              (dir != direction ? KEY_FIND_EQUAL : 0));
  /* the pair searched from; nSeq itself changes only when a record is read */
  uint32_t pos = (fromEnd_ && dir != 0) ? UINT32_MAX : nSeq;
  const Boolean ok = read(nKey, keybuf, buf, &pos, action, true);
  direction = dir;
  if (ok) {
    nSeq = pos;
    fromEnd_ = false;
    access = 0;
    /* The next step starts from the record's own key value; where that is
    ** not the entry's, the position no longer holds the pair and that step
    ** searches from the root. A record whose value lies behind its entry
    ** (rewritten behind the keys' back, or a damaged key file) would send
    ** the pass back over entries it has given already, so the pass then
    ** goes on from the entry: every step lands beyond the one before. */
    if (keybuf != nullptr) {
      ClaErr = key_fill(pd, nKey, buf, keybuf);
      const str_key_cursor *c = pos_;
      if (ClaErr == ERR_NONE && c && c->vlen > 0) {
        const int x = compare_pairs(keybuf, nSeq, key_cur_value(c), key_cur_record(c), c->vlen);
        if (dir == 0 ? x < 0 : x > 0) std::memcpy(keybuf, key_cur_value(c), c->vlen);
      }
    }
  }
  return ErrEncode();
}

Boolean TClaFile::Next(void *buf) { return GetSeq(buf, 0); }
Boolean TClaFile::Previous(void *buf) { return GetSeq(buf, 1); }

/* ---------------------------------------------------------------- TClaField */

/* The table of the bound file when the field's description still matches it
** (a file reopened on another table leaves a stale binding whose scratch may
** be shorter than the field now is). */
const str_cla_filedescr *TClaField::bound_table() const {
  const auto *f = dynamic_cast<const TClaFile *>(fl);
  if (f == nullptr || f->pd == nullptr || f->pd->hdr == nullptr) return nullptr;
  const str_cla_filedescr *pd = f->pd;
  if (fd.Order < 1 || fd.Order > pd->hdr->numflds || pd->hdr_field[fd.Order - 1].length != fd.Len)
    return nullptr;
  return pd;
}

Boolean TClaField::Get(void *rec, void *addr) {
  const str_cla_filedescr *pd = bound_table();
  const bool ok = pd != nullptr && rec != nullptr && addr != nullptr &&
                  cla_fldget(pd, static_cast<int16_t>(fd.Order), rec, addr) == ERR_NONE;
  Error = ok ? NOERROR : INTERNAL;
  return ok ? TRUE : FALSE;
}

Boolean TClaField::Set(void *rec, const void *addr) {
  const str_cla_filedescr *pd = bound_table();
  const bool ok = pd != nullptr && rec != nullptr && addr != nullptr &&
                  cla_fldput(pd, static_cast<int16_t>(fd.Order), rec, addr) == ERR_NONE;
  Error = ok ? NOERROR : INTERNAL;
  return ok ? TRUE : FALSE;
}
