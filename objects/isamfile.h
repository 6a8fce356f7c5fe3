/*
** isamfile.h: the abstract side of the object layer. ISAMFile is a table an
** application opens, describes, walks along a key and edits; DBField is one
** field of it and holds every conversion between a field's stored bytes and
** native values, built on two abstract moves (Get, Set) of those bytes.
** Widths are exact: int is int16_t, long int32_t, unsigned uint16_t and
** unsigned long uint32_t, as in the engine.
*/
#ifndef CLA_ISAMFILE_H
#define CLA_ISAMFILE_H

#include <cstdint>

enum Boolean : int16_t { FALSE = 0, TRUE = 1 };

enum DBTYPES : int16_t {
  DBNOTYPE = 0,
  DBBYTE = 1,    /* one unsigned byte */
  DBSTRING = 2,  /* Len bytes of blank-padded text, not terminated */
  DBLONG = 3,    /* 32-bit signed, little-endian */
  DBSHORT = 4,   /* 16-bit signed, little-endian */
  DBDECIMAL = 5, /* packed decimal, Precision digits after the point */
  DBREAL = 6,    /* 64-bit IEEE double, little-endian */
  DBMEMO = 7     /* Len raw bytes */
};

enum ERRORS : int16_t {
  NOERROR = 0,
  EOF_ERROR = 1,
  BOF_ERROR = 2,
  IO_ERROR = 3,
  LOGIC_ERROR = 4,
  INCORRECT_TYPE = 5,
  ACCESS = 6,
  INTERNAL = 7, /* every engine failure */
  NOFIND = 8
};

struct FieldDescriptor {
  uint16_t Order;     /* number of the field, from 1 */
  uint16_t Len;       /* stored bytes */
  uint16_t Precision; /* digits after the point (decimal fields) */
  DBTYPES Type;
};

struct FileDescriptor {
  Boolean memo;      /* the table has a memo file */
  Boolean reclaim;   /* deleted records are reused */
  uint8_t numbkeys;
  uint32_t numrecs;  /* record slots, live and deleted */
  uint32_t numdels;
  uint16_t numflds;
  uint16_t reclen;   /* record buffer length */
  uint16_t memolen;
  uint16_t memowid;
};

class ISAMFile;

class KeyDescriptor {
public:
  uint16_t keyNum = 0;
  uint16_t numComp = 0;
  uint16_t *comp = nullptr; /* numComp entries, owned; refilled by each describing call */
  Boolean isDup = FALSE;
  Boolean isOpt = FALSE;
  Boolean isUpp = FALSE;
  Boolean isAcc = FALSE;

  KeyDescriptor() = default;
  ~KeyDescriptor();
  KeyDescriptor(const KeyDescriptor &) = delete;
  KeyDescriptor &operator=(const KeyDescriptor &) = delete;

  /* Fills the descriptor from key n of f (f->GetKeyDescriptor); its result. */
  Boolean SetProperty(ISAMFile *f, uint16_t n);
};

class ISAMFile {
public:
  ERRORS Error = NOERROR; /* outcome of the last operation */
  uint32_t SPtr = 0;      /* not used by this system */
  uint32_t IPtr = 0;

  ISAMFile() = default;
  ISAMFile(const ISAMFile &) = delete;
  ISAMFile &operator=(const ISAMFile &) = delete;
  virtual ~ISAMFile() {}

  ERRORS GetError() const { return Error; }
  void ClearError() { Error = NOERROR; }

  /* Every Boolean result is TRUE for success; Error tells a failure. */
  virtual const char *GetErrorString() = 0;
  virtual Boolean FieldByName(uint16_t *n, const char *s) = 0;
  virtual Boolean KeyByName(uint16_t *n, const char *s) = 0;
  virtual Boolean NameByField(char *pch, uint16_t len, uint16_t n) = 0;
  virtual Boolean NameByKey(char *pch, uint16_t len, uint16_t n) = 0;
  virtual Boolean GetFieldDescriptor(FieldDescriptor *fd, uint16_t n) = 0;
  virtual Boolean GetKeyDescriptor(KeyDescriptor *pkd, uint16_t n) = 0;
  virtual Boolean GetFileDescriptor(FileDescriptor *pfd) = 0;
  virtual Boolean GetRecordLen(uint16_t *rl) = 0;
  virtual Boolean Open(const char *s) = 0;
  virtual Boolean Create(const char *s) = 0;
  virtual Boolean Close() = 0;
  virtual Boolean SetFirst(uint16_t n) = 0;
  virtual Boolean SetLast(uint16_t n) = 0;
  virtual Boolean SetBefore(void *recbuf, uint16_t key, uint32_t rec) = 0;
  virtual Boolean SetAfter(void *recbuf, uint16_t key, uint32_t rec) = 0;
  virtual Boolean Get(void *recbuf, uint32_t rec, uint16_t key) = 0;
  virtual Boolean Next(void *buf) = 0;
  virtual Boolean Previous(void *buf) = 0;
  virtual Boolean Add(void *recbuf) = 0;
  virtual Boolean Put(void *recbuf) = 0;
  virtual Boolean Delete() = 0;
  virtual Boolean FieldCount(uint16_t *pn) = 0;
  virtual Boolean KeyCount(uint16_t *pn) = 0;
  virtual Boolean GetMemo(void *pm, uint16_t n) = 0;
  virtual Boolean SetMemo(void *pm, uint16_t n) = 0;
};

/*
** One field of a table. Stores convert a value to the field's stored form and
** move it into a record buffer with Set; fetches move the stored bytes into
** inbf with Get and convert them. Neither ever touches more than fd.Len bytes
** of the record's field or more than the width of the native value.
*/
class DBField {
public:
  uint8_t *inbf = nullptr; /* fd.Len bytes, owned; null until bound */
  ISAMFile *fl = nullptr;  /* not owned */
  ERRORS Error = NOERROR;
  FieldDescriptor fd = {0, 0, 0, DBNOTYPE};

  DBField() = default;
  DBField(const DBField &) = delete;
  DBField &operator=(const DBField &) = delete;
  virtual ~DBField();

  ERRORS GetError() const { return Error; }
  void ClearError() { Error = NOERROR; }

  /* Binds the field to field n (or the field named n) of f. On failure Error
  ** is f's error and inbf and fd keep what they held; fl is f either way. */
  Boolean SetProperty(ISAMFile *f, uint16_t n);
  Boolean SetProperty(ISAMFile *f, const char *n);

  virtual Boolean SetAsInt(void *rec, int16_t val);
  virtual Boolean SetAsLong(void *rec, int32_t val);
  virtual Boolean SetAsDouble(void *rec, double val);
  virtual Boolean SetAsString(void *rec, const char *val);
  virtual Boolean SetAsPtr(void *rec, const void *val, uint16_t ln);
  virtual Boolean SetAsByte(void *rec, uint8_t val);
  virtual Boolean GetAsInt(void *rec, int16_t *val);
  virtual Boolean GetAsLong(void *rec, int32_t *val);
  virtual Boolean GetAsDouble(void *rec, double *val);
  virtual Boolean GetAsString(void *rec, char *val, uint16_t ln);
  virtual Boolean GetAsPtr(void *rec, void *val, uint16_t ln);
  virtual Boolean GetAsByte(void *rec, uint8_t *val);
  /* Move fd.Len stored bytes out of / into the field's place in rec. */
  virtual Boolean Get(void *rec, void *addr) = 0;
  virtual Boolean Set(void *rec, const void *addr) = 0;

private:
  Boolean bind(ISAMFile *f, uint16_t n);
  Boolean store(void *rec, const void *val, unsigned width);
  void load(void *val, unsigned width) const;
  Boolean store_text(void *rec, const char *text);
  bool int_value(int32_t *out) const;
  unsigned dec_digits() const;
  double dec_value() const;
  Boolean unusable();
};

#endif /* CLA_ISAMFILE_H */
