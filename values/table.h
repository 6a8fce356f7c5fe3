/*
** table.h: an open table and what its header area says about it, checked
** against the record length so that nothing read from a hostile file can
** send a value read outside a record buffer.
*/
#ifndef CLA_TABLE_H
#define CLA_TABLE_H

#include "cla_io.h"
#include "clalib.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cla {

class CodePage;

struct FieldInfo {
  int num = 0;              /* from 1 */
  std::string name;         /* without its prefix */
  std::string full;         /* as stored, prefix included */
  uint8_t type = 0;         /* CLA_TYPE_* */
  uint16_t foffset = 0, length = 0;
  uint8_t decsig = 0, decdec = 0;
  uint16_t arrnum = 0, picnum = 0;
  std::string picture;      /* empty when none */
  std::vector<uint16_t> dims; /* upper bound of each dimension; empty: not an array */
  uint32_t count = 1;       /* elements (1 for a plain field) */
  uint32_t stride = 0;      /* bytes from one element to the next */
  uint32_t width = 0;       /* bytes of one element's value */
  uint32_t start = 0, end = 0; /* its bytes in a record buffer, [start, end) */
  bool fits = false;        /* every element lies inside the record buffer */
  bool is_date = false, is_time = false; /* a LONG with a date or time picture */
  bool covered = false;     /* a GROUP whose bytes its member fields cover */

  bool is_array() const { return !dims.empty(); }
  const char *type_name() const;
};

struct KeyInfo {
  int num = 0;
  std::string name, full;
  std::vector<uint16_t> fields; /* fldnum of each component */
  uint8_t comptype = 0, complen = 0;
  bool components_ok = true;    /* every component names a field */

  bool unique() const { return (comptype & KEY_DUPSW) == 0; }
  bool nocase() const { return (comptype & KEY_UPRSW) != 0; }
};

class Table {
public:
  enum Mode { ReadWrite, ReadOnly, WriteIfAllowed };
  /* Opens the table with cla_open and reads its shape; a Failure naming
  ** the file and the engine's error when it cannot. ReadOnly opens every
  ** file of the family for reading only, so a command that only looks can
  ** never change the table, and tables on read-only media can be read.
  ** WriteIfAllowed opens for writing, or for reading only when a file of
  ** the family may be read but not written (a copy of mode 0444, another
  ** user's files, a read-only mount): read_only then says why. */
  Table(const std::string &path, int16_t repair, const CodePage &cp, Mode mode = ReadOnly);
  ~Table();
  Table(const Table &) = delete;
  Table &operator=(const Table &) = delete;

  str_cla_filedescr pd{};
  std::string path;
  /* Why the table is open for reading only ("Permission denied",
  ** "orders.k01: Read-only file system"); empty when it may be written or
  ** was opened ReadOnly without asking whether it could be written. */
  std::string read_only;
  std::string recname, recpre, filpre, memnam;
  std::vector<FieldInfo> fields;
  std::vector<KeyInfo> keys;

  const str_cla_hdr_file &hdr() const { return *pd.hdr; }
  uint16_t reclen() const { return pd.hdr->reclen; }
  /* The key file's name, formed as the engine forms it. */
  std::string key_path(int k) const;
  std::string memo_path() const;
  /* The file name without folder and extension. */
  std::string stem() const;
  /* Whether `path` is the entry of a file of the table (data, memo or key
  ** file), which a command writing to `path` would replace or write into.
  ** A symbolic link there counts only as itself (lstat), the table's own
  ** names are followed to what they name. */
  bool is_own_file(const std::string &path) const;

  /* Whether the table has a memo (the header's memo flag), and what the
  ** header says of it: "NOTES, length 1000, width 50". The memo file's
  ** layout is not part of what this system reads, so no front end reads
  ** memo contents; each says so once per table (memo_warning). */
  bool has_memo() const { return (pd.hdr->sfatr & CLA_FILE_MEMO) != 0; }
  std::string memo_summary() const;
  std::string memo_warning() const;

  /* The unique key in which another record than `self` (0: any record)
  ** already holds the value the record buffer rec gives it; null when
  ** none does. For the message of a refused add or rewrite. */
  const KeyInfo *held_unique_key(const uint8_t *rec, uint32_t self) const;

  /* Closes the table; a Failure when a close fails. */
  void close();

private:
  void read_shape(const CodePage &cp);
  bool inside(const void *p, size_t n) const;
};

/* A path's file name without its folder ("data/orders.dat": orders.dat). */
std::string file_name_of(const std::string &path);

/* A path's file name without folder and extension ("data/orders.dat": orders). */
std::string file_stem(const std::string &path);

/* The name a table takes in a database, unless one is given: its file's
** base name in lower case ("data/ORDERS.DAT": orders), for the export and
** for SQL over live tables alike, so one table has one name everywhere. */
std::string table_name_of(const std::string &path);

/* The bytes a LONG, REAL, BYTE or SHORT takes; 0 for the types whose
** length the field gives. */
uint32_t type_width(uint8_t type);

/* The part of a stored 16-byte name after its prefix, trimmed. */
std::string strip_prefix(const char *name16);

} // namespace cla

#endif /* CLA_TABLE_H */
