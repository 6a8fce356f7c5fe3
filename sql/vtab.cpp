/*
** vtab.cpp: the "cla" virtual table module. A query plan is a scan of the
** record slots in 64 KiB blocks, one slot read for rowid = N, or a pass
** along one key between two key values built by the key's own builder
** (key_fill) from the constraint values. SQLite re-checks every constraint
** on the rows it gets, so a pass only has to return a superset of the
** matching rows: where SQL's comparison and the key's byte order could
** disagree (text padding and case, a REAL zero, a value the conversion
** cannot make), the key values are chosen wide enough, or the plan falls
** back to a scan.
**
** A pass walks with the engine's key cursor (cla_cursor.h), which keeps it
** right while other programs split and merge nodes, and looks once more
** under the family lock before it ends a pass or gives up on a tree; an
** entry whose slot no longer holds its record is skipped. Writes go through
** cla_put and cla_delete. A statement that changes the table holds the
** family lock from before its first read to its end ("the statement's
** hold" below), so no other program changes a row between the statement's
** read and its write.
*/
#include "cla_sql.h"

#include "cla_cursor.h"
#include "cla_errors.h"
#include "cla_io.h"
#include "columns.h"
#include "slots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace clasql {

namespace {

using cla::Table;

/* How a key component can serve a constraint. */
enum class Use {
  None,   /* not at all: the plan stops before it */
  Ord,    /* integers: =, ranges and ORDER BY agree with the key's order */
  Date,   /* dates: = and ranges through the day number; ORDER BY not (NULLs) */
  TextEq, /* text: = only, as the range of its blank- or zero-padded forms */
  RealEq, /* REAL: = only (the key puts negative values in the order of their
          ** magnitude), and not for 0, which is two keys (0.0 and -0.0) */
};

struct Comp {
  int col = -1;      /* the column that holds the component's field whole */
  Use use = Use::None;
  unsigned off = 0;  /* position and length in the key value */
  unsigned len = 0;
};

struct KeyPlan {
  int num = 0;
  std::string name;
  bool unique = false, nocase = false;
  std::vector<Comp> comps; /* the leading components a plan may use */
  bool whole = false;      /* comps are all the key's components */
};

constexpr unsigned kMaxKey = 256; /* complen is a byte; keylen - 4 is below 249 */

struct Vtab : sqlite3_vtab {
  sqlite3 *db = nullptr;
  std::string path, encoding = "cp437";
  bool raw_dates = false;
  cla::DecodeOptions decode; /* raw_dates, once the arguments are read */
  std::unique_ptr<cla::CodePage> cp;
  std::unique_ptr<Encoder> enc;
  std::unique_ptr<Table> t;
  std::vector<Column> cols;
  std::vector<KeyPlan> keys;
  std::string missing_key; /* a key file that is missing: writes are refused */
  uint64_t changed = 0;    /* rows changed since the statement began */
  bool held = false;       /* a changing statement holds the table (see "the statement's hold") */
  std::unordered_map<uint32_t, uint64_t> read; /* rows it read: record number, digest of the slot */
  /* SQLite's savepoint numbers (index) and the engine's savepoint levels of
  ** the table's transaction (value), while SQLite's transaction is open. */
  std::vector<uint16_t> savepoints;
  bool tvf = false;        /* the table-valued function cla('file.dat'): each cursor opens its own */
  bool read_only = false;  /* mode=ro: opened for reading only, as asked */
  struct Group *group = nullptr; /* the connection's tables that can be written (see "lock order") */
  uint64_t dev = 0, ino = 0;     /* the data file's identity: its place in the lock order */
  bool begun = false;            /* SQLite began it in its transaction (xBegin) and has not ended it */
  std::vector<bool> runs_read;   /* runs of slots read whole in this transaction (see read_record) */
  std::vector<uint8_t> runbuf;
  std::vector<uint8_t> blank, row; /* a record of empty values; a new row being filled */
};

/* The tables of one connection that can be written, and how far their
** family locks are taken as one set (see "lock order" below). Only the
** connection's thread uses it; the map that finds it is shared. */
struct Group {
  std::vector<Vtab *> tables;
  int members = 0; /* tables begun by SQLite and not yet ended */
  int cursors = 0; /* open cursors over the tables */
};
std::mutex g_groups_mutex;
std::unordered_map<sqlite3 *, std::unique_ptr<Group>> g_groups;

/* The table-valued function's columns: the record as one JSON object, and
** its arguments. */
enum { kTvfRecord = 0, kTvfPath = 1, kTvfEncoding = 2, kTvfDates = 3 };
const char kTvfSchema[] = "CREATE TABLE x(record TEXT, path HIDDEN, encoding HIDDEN, dates HIDDEN)";

void set_error(sqlite3_vtab *vt, const std::string &msg) {
  sqlite3_free(vt->zErrMsg);
  vt->zErrMsg = sqlite3_mprintf("%s", msg.c_str());
}

std::string errname(int16_t err) {
  char buf[32];
  cla_errstring(err, buf, static_cast<int16_t>(sizeof buf));
  return buf;
}

/* The SQLite result for an engine error, with a message naming the file. */
int engine_error(Vtab *v, int16_t err, const std::string &what) {
  set_error(v, v->path + ": " + what + " (" + errname(err) + ")");
  switch (err) {
  case ERR_KEYVIOL: return SQLITE_CONSTRAINT_UNIQUE;
  case ERR_LOCK_FAIL: return SQLITE_BUSY;
  case ERR_LOCKED: return SQLITE_CONSTRAINT;
  case ERR_FILE_CORRUPTED: return SQLITE_CORRUPT;
  case ERR_MEM: return SQLITE_NOMEM;
  default: return SQLITE_IOERR;
  }
}

std::string trim_quotes(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) {
    const char q = s.front();
    std::string out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      out += s[i];
      if (s[i] == q && i + 2 < s.size() && s[i + 1] == q) ++i;
    }
    return out;
  }
  return s;
}

void build_keys(Vtab *v) {
  const Table &t = *v->t;
  for (const auto &k : t.keys) {
    KeyPlan kp;
    kp.num = k.num;
    kp.name = k.name.empty() ? "key" + std::to_string(k.num) : k.name;
    kp.unique = k.unique();
    kp.nocase = k.nocase();
    if (!k.components_ok || t.pd.keys[k.num - 1].hf <= 0) {
      v->keys.push_back(kp);
      continue;
    }
    const str_cla_keysect *ks = t.pd.keys[k.num - 1].keysect;
    const auto *parts = reinterpret_cast<const str_cla_keypart *>(ks + 1);
    unsigned off = 0;
    for (size_t i = 0; i < k.fields.size(); ++i) {
      str_cla_keypart part;
      std::memcpy(&part, &parts[i], sizeof part);
      Comp c;
      c.off = off;
      c.len = part.elmlen;
      off += part.elmlen;
      const cla::FieldInfo &f = t.fields[k.fields[i] - 1];
      const unsigned width = f.type == CLA_TYPE_LONG ? 4 : f.type == CLA_TYPE_SHORT ? 2 : f.type == CLA_TYPE_BYTE ? 1 : f.length;
      /* A component whose bytes are not exactly its field's cannot be
      ** built from a constraint with confidence. */
      if (off > ks->complen || c.len != width) break;
      for (size_t ci = 0; ci < v->cols.size(); ++ci)
        if (v->cols[ci].f == &f && !f.is_array() && v->cols[ci].kind != Kind::Absent) c.col = static_cast<int>(ci);
      if (c.col < 0) break;
      switch (v->cols[static_cast<size_t>(c.col)].kind) {
      case Kind::Int: c.use = Use::Ord; break;
      case Kind::Date: c.use = Use::Date; break;
      case Kind::Text: c.use = Use::TextEq; break;
      case Kind::Real: c.use = Use::RealEq; break;
      default: break;
      }
      if (c.use == Use::None) break;
      kp.comps.push_back(c);
    }
    kp.whole = kp.comps.size() == k.fields.size();
    v->keys.push_back(kp);
  }
}

/* Opens v->path and reads its shape; an SQLite result, the message in *err. */
int open_table(Vtab *v, char **err) {
  /* A path that names a FIFO or a device could block the open or never end
  ** a read: only a regular file is a table (looked at without blocking). */
  const int fd = ::open(v->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  const bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const int e = errno;
  if (fd >= 0) ::close(fd);
  if (!regular) {
    *err = sqlite3_mprintf("cla: %s: %s", v->path.c_str(), fd < 0 ? std::strerror(e) : "not a regular file");
    return SQLITE_ERROR;
  }
  try {
    v->cp = std::make_unique<cla::CodePage>(v->encoding);
    v->enc = std::make_unique<Encoder>(*v->cp);
    /* writable when the files allow it, else read-only (a rescue copy) */
    v->t = std::make_unique<Table>(v->path, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, *v->cp,
                                   v->read_only ? Table::ReadOnly : Table::WriteIfAllowed);
  } catch (const std::exception &e) {
    *err = sqlite3_mprintf("%s", e.what());
    return SQLITE_ERROR;
  } catch (...) {
    *err = sqlite3_mprintf("cla: %s: out of memory", v->path.c_str());
    return SQLITE_NOMEM;
  }
  v->cols = make_columns(*v->t, v->raw_dates);
  v->decode.raw_dates = v->raw_dates;
  for (const auto &k : v->t->keys)
    if (v->t->pd.keys[k.num - 1].hf <= 0 && v->missing_key.empty()) v->missing_key = v->t->key_path(k.num);
  build_keys(v);
  return SQLITE_OK;
}

void join_group(Vtab *v);
void leave_group(Vtab *v);
int hold_group(Vtab *v);
void cursor_counted(Vtab *v, int delta);
void stmt_end(Vtab *v);

/* CREATE VIRTUAL TABLE x USING cla('path' [, encoding=CP] [, dates=iso|raw]),
** or, without arguments, the table-valued function cla('path', ...). */
int x_connect_body(sqlite3 *db, void *, int argc, const char *const *argv, sqlite3_vtab **out, char **err) {
  auto v = std::make_unique<Vtab>();
  std::memset(static_cast<sqlite3_vtab *>(v.get()), 0, sizeof(sqlite3_vtab));
  if (argc == 3) {
    v->tvf = true;
    int rc = sqlite3_declare_vtab(db, kTvfSchema);
    if (rc == SQLITE_OK) *out = v.release();
    return rc;
  }
  if (argc < 4) {
    *err = sqlite3_mprintf("cla: give the data file: CREATE VIRTUAL TABLE t USING cla('orders.dat')");
    return SQLITE_ERROR;
  }
  v->path = trim_quotes(argv[3]);
  v->db = db;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    std::string name = trim_quotes(eq == std::string::npos ? a : a.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : trim_quotes(a.substr(eq + 1));
    if (name == "encoding") {
      v->encoding = value;
    } else if (name == "dates" && (value == "iso" || value == "raw")) {
      v->raw_dates = value == "raw";
    } else if (name == "mode" && (value == "ro" || value == "rw")) {
      v->read_only = value == "ro";
    } else {
      *err = sqlite3_mprintf("cla: unknown argument '%s' (use encoding=CP, dates=iso or dates=raw, mode=ro)",
                             argv[i]);
      return SQLITE_ERROR;
    }
  }
  int rc = open_table(v.get(), err);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_declare_vtab(db, declaration(v->cols).c_str());
  /* A unique value that is taken follows the statement's ON CONFLICT. */
  if (rc == SQLITE_OK) rc = sqlite3_vtab_config(db, SQLITE_VTAB_CONSTRAINT_SUPPORT, 1);
  if (rc != SQLITE_OK) {
    *err = sqlite3_mprintf("cla: %s: cannot declare its columns: %s", v->path.c_str(), sqlite3_errmsg(db));
    return rc;
  }
  join_group(v.get());
  *out = v.release();
  return SQLITE_OK;
}

int x_disconnect(sqlite3_vtab *vt) {
  Vtab *v = static_cast<Vtab *>(vt);
  if (v->t && cla_in_txn(&v->t->pd)) cla_rollback(&v->t->pd);
  stmt_end(v);
  leave_group(v);
  delete v;
  return SQLITE_OK;
}

/* ---------------------------------------------------------------- plans */

/* idxNum: the plan's kind in bits 0-1, descending in bit 2, at most one
** row in bit 3 (every component of a unique key held equal), the key from
** bit 8. idxStr: one letter per argument (E equal, L lower bound, H upper
** bound), then what EXPLAIN QUERY PLAN shows. */
enum { kScan = 0, kRowid = 1, kKey = 2, kDesc = 4, kOne = 8 };

struct Candidate {
  int idx = kScan;
  std::string roles, shown = "scan";
  std::vector<int> args; /* constraint index of each argument, in order */
  double cost = 0, rows = 0, score = 0;
  bool ordered = false, unique = false;
  bool exact = false; /* the pass gives exactly the rows the constraints accept */
};

bool is_eq(unsigned char op) { return op == SQLITE_INDEX_CONSTRAINT_EQ; }
bool is_lo(unsigned char op) { return op == SQLITE_INDEX_CONSTRAINT_GT || op == SQLITE_INDEX_CONSTRAINT_GE; }
bool is_hi(unsigned char op) { return op == SQLITE_INDEX_CONSTRAINT_LT || op == SQLITE_INDEX_CONSTRAINT_LE; }
bool is_glob(unsigned char op) { return op == SQLITE_INDEX_CONSTRAINT_GLOB; }
bool is_like(unsigned char op) { return op == SQLITE_INDEX_CONSTRAINT_LIKE; }

int find_constraint(const sqlite3_index_info *info, int col, bool (*want)(unsigned char)) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto &c = info->aConstraint[i];
    if (c.usable && c.iColumn == col && want(c.op)) return i;
  }
  return -1;
}

/* Whether a pass along the key gives the rows in the ORDER BY's order:
** the terms name the components that follow the leading `points`
** components held equal (or start at the first), all integers, all in one
** direction. -1 no, 0 ascending, 1 descending. */
int order_of(const KeyPlan &k, size_t points, const sqlite3_index_info *info) {
  const int n = info->nOrderBy;
  if (n == 0) return -1;
  const bool desc = info->aOrderBy[0].desc;
  for (size_t s = 0; s <= points; ++s) {
    bool ok = s + static_cast<size_t>(n) <= k.comps.size();
    for (int t = 0; ok && t < n; ++t) {
      const Comp &c = k.comps[s + static_cast<size_t>(t)];
      ok = info->aOrderBy[t].desc == desc && c.col == info->aOrderBy[t].iColumn && c.use == Use::Ord;
    }
    if (ok) return desc ? 1 : 0;
  }
  return -1;
}

Candidate key_candidate(const KeyPlan &k, const sqlite3_index_info *info, double N) {
  Candidate c;
  size_t j = 0, points = 0;
  double rows = N;
  bool ranged = false;
  for (; j < k.comps.size(); ++j) {
    int i = find_constraint(info, k.comps[j].col, is_eq);
    if (i < 0) break;
    c.args.push_back(i);
    c.roles += 'E';
    rows /= 10;
    if (k.comps[j].use == Use::TextEq) {
      ranged = true; /* the padded forms make a range: nothing after it */
      ++j;
      break;
    }
    ++points;
  }
  /* A prefix match on the text component that follows: GLOB compares case,
  ** so its prefix bounds any key; LIKE ignores the case of Latin letters,
  ** as only a key that upper-cases them does. */
  if (!ranged && j < k.comps.size() && k.comps[j].use == Use::TextEq) {
    int i = find_constraint(info, k.comps[j].col, is_glob);
    if (i >= 0) c.roles += 'G';
    if (i < 0 && k.nocase && (i = find_constraint(info, k.comps[j].col, is_like)) >= 0) c.roles += 'P';
    if (i >= 0) c.args.push_back(i), rows /= 10;
  }
  if (!ranged && j < k.comps.size() && k.comps[j].use != Use::TextEq && k.comps[j].use != Use::RealEq) {
    int lo = find_constraint(info, k.comps[j].col, is_lo);
    int hi = find_constraint(info, k.comps[j].col, is_hi);
    if (lo >= 0) c.args.push_back(lo), c.roles += 'L', rows /= 3;
    if (hi >= 0) c.args.push_back(hi), c.roles += 'H', rows /= 3;
  }
  const int order = order_of(k, points, info);
  if (c.args.empty() && order < 0) {
    c.score = -1; /* of no use for this query */
    return c;
  }
  c.unique = k.unique && k.whole && points == k.comps.size() && points > 0;
  /* Equality on integer components is met exactly by the pass (the value
  ** becomes the key's bytes, or no row can match), so SQLite need not test
  ** each row again; text, dates, REALs, ranges and prefixes give a
  ** superset that it must. */
  c.exact = !c.roles.empty() && c.roles.find_first_not_of('E') == std::string::npos;
  for (size_t a = 0; c.exact && a < c.args.size(); ++a) c.exact = k.comps[a].use == Use::Ord;
  if (c.unique) rows = 1;
  c.rows = std::max(1.0, rows);
  c.cost = std::log2(N + 1) * 2 + c.rows * 2; /* a leaf and a slot read per row */
  c.ordered = order >= 0;
  c.idx = kKey | (order == 1 ? kDesc : 0) | (c.unique ? kOne : 0) | (k.num << 8);
  c.shown = (c.roles.empty() ? "-" : c.roles) + " key " + k.name + (order == 1 ? " desc" : "");
  return c;
}

/* The function's arguments arrive as equality constraints on its hidden
** columns; idxNum has bit c set for each one given. Without the file there
** is no plan. */
int tvf_best_index(sqlite3_index_info *info) {
  int seen = 0, arg = 0, slot[4] = {-1, -1, -1, -1};
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto &c = info->aConstraint[i];
    if (c.iColumn < kTvfPath || c.iColumn > kTvfDates || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    if (!c.usable) return SQLITE_CONSTRAINT;
    slot[c.iColumn] = i;
  }
  if (slot[kTvfPath] < 0) return SQLITE_CONSTRAINT;
  for (int col = kTvfPath; col <= kTvfDates; ++col)
    if (slot[col] >= 0) {
      info->aConstraintUsage[slot[col]].argvIndex = ++arg;
      info->aConstraintUsage[slot[col]].omit = 1;
      seen |= 1 << col;
    }
  info->idxNum = seen;
  info->estimatedCost = 1e6;
  return SQLITE_OK;
}

int x_best_index_body(sqlite3_vtab *vt, sqlite3_index_info *info) {
  auto *v = static_cast<Vtab *>(vt);
  if (v->tvf) return tvf_best_index(info);
  const uint32_t numrecs = v->t->hdr().numrecs, numdels = v->t->hdr().numdels; /* packed: copied out */
  const double N = std::max<double>(1, static_cast<double>(numrecs) - static_cast<double>(std::min(numdels, numrecs)));
  auto sort_cost = [&](double rows) { return info->nOrderBy ? rows * std::log2(rows + 1) : 0.0; };

  /* A scan gives the records in the order of their numbers. */
  const bool by_rowid = info->nOrderBy == 1 && info->aOrderBy[0].iColumn == -1 && !info->aOrderBy[0].desc;
  Candidate best;
  best.cost = N;
  best.rows = N;
  best.ordered = by_rowid;
  best.score = N + (by_rowid ? 0 : sort_cost(N));

  int r = find_constraint(info, -1, is_eq);
  if (r >= 0) {
    Candidate c;
    c.idx = kRowid;
    c.roles = "E";
    c.shown = "E rowid";
    c.args.push_back(r);
    c.cost = 1;
    c.rows = 1;
    c.score = 1;
    c.unique = true;
    c.ordered = by_rowid;
    best = c;
  }
  for (const auto &k : v->keys) {
    if (k.comps.empty()) continue;
    Candidate c = key_candidate(k, info, N);
    if (c.score < 0) continue;
    c.score = c.cost + (c.ordered ? 0 : sort_cost(c.rows));
    if (c.score < best.score) best = c;
  }

  for (size_t a = 0; a < best.args.size(); ++a) {
    info->aConstraintUsage[best.args[a]].argvIndex = static_cast<int>(a + 1);
    info->aConstraintUsage[best.args[a]].omit = best.exact ? 1 : 0; /* else SQLite checks every row again */
  }
  info->idxNum = best.idx;
  info->idxStr = sqlite3_mprintf("%s", best.shown.c_str());
  info->needToFreeIdxStr = 1;
  info->orderByConsumed = best.ordered ? 1 : 0;
  info->estimatedCost = best.cost;
  info->estimatedRows = static_cast<sqlite3_int64>(best.rows);
  if (best.unique) info->idxFlags |= SQLITE_INDEX_SCAN_UNIQUE;
  return SQLITE_OK;
}

/* --------------------------------------------------------------- cursor */

struct Cursor : sqlite3_vtab_cursor {
  enum Mode { Scan, Row, Key } mode = Scan;
  bool eof = true;
  uint32_t recno = 0;
  std::vector<uint8_t> slot;          /* the current record */
  const uint8_t *scan_slot = nullptr; /* the current record inside the scan's block */
  std::unique_ptr<cla::SlotReader> reader;

  /* A pass along key `key` from lo to hi (inclusive), or back. */
  int key = 0;
  bool desc = false;
  bool one = false; /* a unique key held equal: the pass ends after its row */
  uint8_t lo[kMaxKey], hi[kMaxKey];
  str_key_cursor kc;
  int16_t read_err = ERR_NONE; /* the record read that refused the last entry */

  /* The table-valued function opens the file for each cursor. */
  std::unique_ptr<Vtab> own;
  std::string args[4];
  std::string colbuf; /* a column's text, kept to save an allocation per value */

  Vtab *vt() { return own ? own.get() : static_cast<Vtab *>(pVtab); }
  const uint8_t *record() const { return mode == Scan ? scan_slot : slot.data(); }
};

int x_open(sqlite3_vtab *vt, sqlite3_vtab_cursor **out) {
  auto *c = new (std::nothrow) Cursor;
  if (!c) return SQLITE_NOMEM;
  cursor_counted(static_cast<Vtab *>(vt), 1);
  *out = c;
  return SQLITE_OK;
}

int x_close(sqlite3_vtab_cursor *cur) {
  Vtab *v = static_cast<Vtab *>(cur->pVtab);
  delete static_cast<Cursor *>(cur);
  cursor_counted(v, -1);
  return SQLITE_OK;
}

int cursor_error(Cursor *c, int16_t err, const std::string &what) {
  c->eof = true;
  int rc = engine_error(c->vt(), err, what);
  if (c->own) { /* the message belongs to the table SQLite knows */
    sqlite3_free(c->pVtab->zErrMsg);
    c->pVtab->zErrMsg = c->own->zErrMsg;
    c->own->zErrMsg = nullptr;
  }
  return rc;
}

int scan_next(Cursor *c) {
  const uint8_t *s = nullptr;
  while (c->reader->next(c->recno, s)) {
    if (s[0] & REC_DELETED) continue;
    c->scan_slot = s;
    return SQLITE_OK;
  }
  c->eof = true;
  if (c->reader->error() != ERR_NONE)
    return cursor_error(c, c->reader->error(), "cannot read record " + std::to_string(c->reader->failed_at()));
  return SQLITE_OK;
}

/* Record `recno` into out. Inside a transaction the write set keeps what
** each read gave until the end, so the record is read with the slots around
** it, a run of about 4 KiB that starts at a multiple of the run's length
** (no slot lies across two runs): the lookups that follow find their
** neighbours in memory instead of making one system call each. Which runs
** were read is noted; the write set may still have let one go (its memory
** budget, a re-read of the file), and then the slot alone is read again. */
int16_t read_record(Vtab *v, uint32_t recno, uint8_t *out) {
  Table &t = *v->t;
  const uint32_t len = t.reclen();
  if (!v->held || recno == 0 || !cla_in_txn(&t.pd)) return cla::read_slot_bytes(t.pd, recno, 0, out, len);
  const uint32_t per = std::max<uint32_t>(1, 4096 / len), run = (recno - 1) / per;
  if (run < v->runs_read.size() && v->runs_read[run]) return cla::read_slot_bytes(t.pd, recno, 0, out, len);
  uint32_t slots = 0;
  const uint32_t first = run * per + 1;
  if (!cla::slots_in_file(t.pd, slots) || slots < recno) return cla::read_slot_bytes(t.pd, recno, 0, out, len);
  const uint32_t count = std::min(per, slots - first + 1);
  v->runbuf.resize(static_cast<size_t>(count) * len);
  const int16_t err = cla::read_slot_bytes(t.pd, first, 0, v->runbuf.data(), count * len);
  if (err != ERR_NONE) return cla::read_slot_bytes(t.pd, recno, 0, out, len);
  std::memcpy(out, v->runbuf.data() + static_cast<size_t>(recno - first) * len, len);
  if (run >= v->runs_read.size()) v->runs_read.resize(std::max<size_t>(run + 1, v->runs_read.size() * 2));
  v->runs_read[run] = true;
  return ERR_NONE;
}

/* The record of each entry the pass lands on, into slot. An entry whose
** slot is deleted, or holds a record whose value for this key is not the
** entry's (the slot was freed and taken by another record since the entry
** was read), is refused: the key cursor looks at it again under the family
** lock, and a pass skips what it still refuses there. A failed read is
** refused with its error. */
int16_t fetch_row(void *ctx, uint32_t rec, const uint8_t *value) {
  auto *c = static_cast<Cursor *>(ctx);
  Table &t = *c->vt()->t;
  int16_t err = read_record(c->vt(), rec, c->slot.data());
  c->read_err = err;
  if (err != ERR_NONE) return err;
  if (c->slot[0] & REC_DELETED) return ERR_DELETED;
  uint8_t own[kMaxKey];
  err = key_fill(&t.pd, static_cast<int16_t>(c->key), c->slot.data(), own);
  if (err != ERR_NONE || std::memcmp(own, value, c->kc.vlen) != 0) return ERR_DELETED;
  return ERR_NONE;
}

/* After a move of the key cursor: the row it stands on, the next one past
** refused entries, or the end of the pass. */
int settle(Cursor *c, int16_t err) {
  Vtab *v = c->vt();
  while (err == ERR_DELETED) err = key_cur_step(&c->kc);
  if (err == ERR_NOT_FOUND) {
    c->eof = true;
    return SQLITE_OK;
  }
  if (err != ERR_NONE && c->read_err == err)
    return cursor_error(c, err, "cannot read record " + std::to_string(key_cur_record(&c->kc)) + " named by " +
                                    v->t->key_path(c->key));
  if (err != ERR_NONE) return cursor_error(c, err, "cannot read " + v->t->key_path(c->key));
  c->recno = key_cur_record(&c->kc);
  c->eof = false;
  return SQLITE_OK;
}

/* The first entry of the pass: the first not below lo, or going back, the
** last not above hi. */
int key_first(Cursor *c) {
  Table &t = *c->vt()->t;
  int16_t err = key_cur_open(&c->kc, &t.pd, static_cast<int16_t>(c->key));
  if (err != ERR_NONE) return cursor_error(c, err, "cannot search " + t.key_path(c->key));
  key_cur_set_fetch(&c->kc, fetch_row, c);
  c->kc.held = c->vt()->held ? 1 : 0; /* under the statement's hold no second look is needed */
  key_cur_range(&c->kc, c->lo, 0, c->hi, 0, c->desc ? 1 : 0);
  c->read_err = ERR_NONE;
  return settle(c, key_cur_first(&c->kc));
}

/* The entry after the current one (before it, going back). */
int key_next(Cursor *c) {
  if (c->one) {
    c->eof = true;
    return SQLITE_OK;
  }
  c->read_err = ERR_NONE;
  return settle(c, key_cur_step(&c->kc));
}

/* An integer bound for a field of [lo, hi]: the value itself, rounded
** down (round < 0) or up (round > 0) when it has a fraction, and clamped to
** the field's range, so the pass covers every row SQL accepts. False for
** values that are not numbers. */
bool int_bound(sqlite3_value *val, int64_t lo, int64_t hi, int round, int64_t &out) {
  double d;
  switch (sqlite3_value_type(val)) {
  case SQLITE_INTEGER: {
    const int64_t x = sqlite3_value_int64(val);
    out = std::clamp<int64_t>(x, lo, hi);
    return true;
  }
  case SQLITE_FLOAT:
    d = sqlite3_value_double(val);
    if (std::isnan(d)) return false;
    d = round < 0 ? std::floor(d) : round > 0 ? std::ceil(d) : std::floor(d);
    out = d <= static_cast<double>(lo) ? lo : d >= static_cast<double>(hi) ? hi : static_cast<int64_t>(d);
    return true;
  default: return false;
  }
}

/* The integer of a field of [lo, hi] that SQL's `column = val` accepts,
** for a column of INTEGER affinity: the comparison first makes text that
** reads as a number that number (SQLite's own conversion, on a copy), then
** holds an integer equal only to the same integer or to a REAL of no
** fraction. False when no value of the field is equal (NULL, a BLOB, other
** text, a fraction, a value beyond the field's range). */
bool int_equal(sqlite3_value *val, int64_t lo, int64_t hi, int64_t &out) {
  int type = sqlite3_value_type(val);
  sqlite3_value *copy = nullptr;
  if (type == SQLITE_TEXT) {
    copy = sqlite3_value_dup(val);
    if (!copy) throw std::bad_alloc();
    type = sqlite3_value_numeric_type(copy);
    val = copy;
  }
  bool ok = false;
  if (type == SQLITE_INTEGER) {
    out = sqlite3_value_int64(val);
    ok = out >= lo && out <= hi;
  } else if (type == SQLITE_FLOAT) {
    const double d = sqlite3_value_double(val);
    ok = d >= static_cast<double>(lo) && d <= static_cast<double>(hi) && d == std::floor(d);
    if (ok) out = static_cast<int64_t>(d);
  }
  sqlite3_value_free(copy);
  return ok;
}

/* Writes a bound into the component's field of a search record; false
** when the value cannot be turned into one (the plan then scans). `empty`
** is set when no row can match. */
bool put_bound(Vtab *v, const Comp &k, sqlite3_value *val, int round, uint8_t *rec_lo, uint8_t *rec_hi, bool &empty) {
  const Column &col = v->cols[static_cast<size_t>(k.col)];
  const cla::FieldInfo &f = *col.f;
  uint8_t *plo = rec_lo ? rec_lo + col.off : nullptr, *phi = rec_hi ? rec_hi + col.off : nullptr;
  auto store = [&](int64_t x, unsigned n) {
    for (unsigned b = 0; b < n; ++b) {
      const uint8_t byte = static_cast<uint8_t>(static_cast<uint64_t>(x) >> (8 * b));
      if (plo) plo[b] = byte;
      if (phi) phi[b] = byte;
    }
  };
  switch (k.use) {
  case Use::Ord: {
    const int64_t lo = f.type == CLA_TYPE_LONG ? INT32_MIN : f.type == CLA_TYPE_SHORT ? INT16_MIN : 0;
    const int64_t hi = f.type == CLA_TYPE_LONG ? INT32_MAX : f.type == CLA_TYPE_SHORT ? INT16_MAX : 255;
    int64_t x = 0;
    if (round == 0 && !int_equal(val, lo, hi, x)) {
      empty = true; /* exact: the plan may have told SQLite not to test the rows */
      return true;
    }
    if (round != 0 && !int_bound(val, lo, hi, round, x)) return false;
    store(x, f.type == CLA_TYPE_LONG ? 4 : f.type == CLA_TYPE_SHORT ? 2 : 1);
    return true;
  }
  case Use::Date: {
    int32_t day = 0;
    if (sqlite3_value_type(val) != SQLITE_TEXT) return false;
    if (!parse_date(reinterpret_cast<const char *>(sqlite3_value_text(val)),
                    static_cast<size_t>(sqlite3_value_bytes(val)), day))
      return false;
    store(day, 4);
    return true;
  }
  case Use::RealEq: {
    const int type = sqlite3_value_type(val);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return false;
    const double d = sqlite3_value_double(val);
    if (d == 0 || std::isnan(d)) return false;
    std::memcpy(plo, &d, 8);
    std::memcpy(phi, &d, 8);
    return true;
  }
  case Use::TextEq: {
    if (sqlite3_value_type(val) != SQLITE_TEXT) return false;
    std::string bytes;
    if (!v->enc->encode(reinterpret_cast<const char *>(sqlite3_value_text(val)),
                        static_cast<size_t>(sqlite3_value_bytes(val)), bytes))
      return false; /* U+FFFD in the rows could still match: scan */
    if (bytes.size() > f.width) {
      empty = true;
      return true;
    }
    /* The stored text ends in blanks or zero bytes, which SQL does not see:
    ** every such form lies between the zero-padded and the blank-padded. */
    std::memset(plo, 0x00, f.width);
    std::memset(phi, 0x20, f.width);
    std::memcpy(plo, bytes.data(), bytes.size());
    std::memcpy(phi, bytes.data(), bytes.size());
    return true;
  }
  default: return false;
  }
}

/* The literal start of a GLOB or LIKE pattern (up to the first of `wild`)
** as the bounds of a text component: that prefix followed by the lowest
** and the highest bytes. */
bool put_prefix(Vtab *v, const Comp &k, sqlite3_value *val, const char *wild, uint8_t *rec_lo, uint8_t *rec_hi, bool &empty) {
  if (sqlite3_value_type(val) != SQLITE_TEXT) return false;
  const Column &col = v->cols[static_cast<size_t>(k.col)];
  const std::string pat(reinterpret_cast<const char *>(sqlite3_value_text(val)), static_cast<size_t>(sqlite3_value_bytes(val)));
  const std::string lit = pat.substr(0, pat.find_first_of(wild));
  std::string bytes;
  if (!v->enc->encode(lit.data(), lit.size(), bytes)) return false;
  if (bytes.size() > col.f->width) {
    empty = true; /* longer than the field: no value starts so */
    return true;
  }
  std::memset(rec_lo + col.off, 0x00, col.f->width);
  std::memset(rec_hi + col.off, 0xFF, col.f->width);
  std::memcpy(rec_lo + col.off, bytes.data(), bytes.size());
  std::memcpy(rec_hi + col.off, bytes.data(), bytes.size());
  return true;
}

int x_filter_body(sqlite3_vtab_cursor *cur, int idx, const char *idxstr, int argc, sqlite3_value **argv) {
  auto *c = static_cast<Cursor *>(cur);
  if (static_cast<Vtab *>(c->pVtab)->tvf) {
    c->eof = true;
    c->own.reset();
    int a = 0;
    for (int col = kTvfPath; col <= kTvfDates; ++col) {
      c->args[col].clear();
      if ((idx & (1 << col)) && a < argc) {
        const unsigned char *t = sqlite3_value_text(argv[a++]);
        c->args[col] = t ? reinterpret_cast<const char *>(t) : "";
      }
    }
    auto own = std::make_unique<Vtab>();
    std::memset(static_cast<sqlite3_vtab *>(own.get()), 0, sizeof(sqlite3_vtab));
    own->path = c->args[kTvfPath];
    if (!c->args[kTvfEncoding].empty()) own->encoding = c->args[kTvfEncoding];
    if (c->args[kTvfDates] != "" && c->args[kTvfDates] != "iso" && c->args[kTvfDates] != "raw") {
      set_error(c->pVtab, "cla: dates is iso or raw, not '" + c->args[kTvfDates] + "'");
      return SQLITE_ERROR;
    }
    own->raw_dates = c->args[kTvfDates] == "raw";
    own->read_only = true; /* the function only reads */
    char *err = nullptr;
    int rc = open_table(own.get(), &err);
    if (rc != SQLITE_OK) {
      sqlite3_free(c->pVtab->zErrMsg);
      c->pVtab->zErrMsg = err;
      return rc;
    }
    c->own = std::move(own);
    idx = kScan;
  }
  Vtab *v = c->vt();
  Table &t = *v->t;
  c->eof = true;
  c->reader.reset();
  if (const int rc = hold_group(v)) return rc;
  c->one = false;
  c->slot.assign(t.reclen(), 0);
  /* A scan and a record number need the count of slots, so the header is
  ** read again; a pass along a key reads the key file's own header, and
  ** each record it names lies where the layout (checked at every header
  ** read) puts it, whatever the count. */
  uint32_t numrecs = 0;
  int16_t err = ERR_NONE;
  auto refresh = [&] {
    err = cla_refresh(&t.pd, 0);
    numrecs = t.hdr().numrecs;
    return err == ERR_NONE;
  };

  const int kind = idx & 3;
  if (kind != kKey && !refresh()) return cursor_error(c, err, "cannot read the header");
  if (kind == kRowid && argc >= 1) {
    c->mode = Cursor::Row;
    if (sqlite3_value_type(argv[0]) != SQLITE_INTEGER) goto scan; /* SQLite compares it as it likes */
    const int64_t r = sqlite3_value_int64(argv[0]);
    if (r < 1 || r > numrecs) return SQLITE_OK;
    err = read_record(v, static_cast<uint32_t>(r), c->slot.data());
    if (err != ERR_NONE) return cursor_error(c, err, "cannot read record " + std::to_string(r));
    c->recno = static_cast<uint32_t>(r);
    c->eof = (c->slot[0] & REC_DELETED) != 0;
    return SQLITE_OK;
  }

  if (kind == kKey) {
    const int k = idx >> 8;
    const KeyPlan *kp = nullptr;
    for (const auto &p : v->keys)
      if (p.num == k) kp = &p;
    const std::string roles = idxstr ? std::string(idxstr, std::strcspn(idxstr, " ")) : "";
    if (kp && (roles == "-" || roles.size() == static_cast<size_t>(argc))) {
      std::vector<uint8_t> rec_lo = blank_record(t, v->cols), rec_hi = rec_lo;
      bool ok = true, empty = false;
      size_t comp = 0; /* the next component to fill */
      for (int a = 0; ok && a < argc && roles != "-"; ++a) {
        const char r = roles[static_cast<size_t>(a)];
        if (comp >= kp->comps.size()) {
          ok = false;
          break;
        }
        const Comp &kc = kp->comps[comp];
        if (r == 'E') {
          ok = put_bound(v, kc, argv[a], 0, rec_lo.data(), rec_hi.data(), empty);
          ++comp;
        } else if (r == 'L') {
          ok = put_bound(v, kc, argv[a], -1, rec_lo.data(), nullptr, empty);
        } else if (r == 'H') {
          ok = put_bound(v, kc, argv[a], 1, nullptr, rec_hi.data(), empty);
        } else if (r == 'G' || r == 'P') {
          ok = put_prefix(v, kc, argv[a], r == 'G' ? "*?[" : "%_", rec_lo.data(), rec_hi.data(), empty);
        }
      }
      if (ok && empty) return SQLITE_OK;
      if (ok) {
        c->mode = Cursor::Key;
        c->key = k;
        c->desc = (idx & kDesc) != 0;
        c->one = (idx & kOne) != 0;
        std::memset(c->lo, 0, sizeof c->lo);
        std::memset(c->hi, 0, sizeof c->hi);
        err = key_fill(&t.pd, static_cast<int16_t>(k), rec_lo.data(), c->lo);
        if (err == ERR_NONE) err = key_fill(&t.pd, static_cast<int16_t>(k), rec_hi.data(), c->hi);
        if (err != ERR_NONE) return cursor_error(c, err, "cannot build a value of key " + kp->name);
        /* Past what the constraints fix, the bounds span every value: a
        ** range component open on one side, and every component after the
        ** last one given. */
        const size_t e = static_cast<size_t>(std::count(roles.begin(), roles.end(), 'E'));
        const bool L = roles.find_first_of("LGP") != std::string::npos, H = roles.find_first_of("HGP") != std::string::npos;
        auto start = [&](size_t j) {
          return j < kp->comps.size() ? kp->comps[j].off : kp->comps.back().off + kp->comps.back().len;
        };
        const unsigned lo_from = roles == "-" ? 0 : L ? start(e + 1) : start(e);
        const unsigned hi_from = roles == "-" ? 0 : H ? start(e + 1) : start(e);
        if (lo_from < kMaxKey) std::memset(c->lo + lo_from, 0x00, kMaxKey - lo_from);
        if (hi_from < kMaxKey) std::memset(c->hi + hi_from, 0xFF, kMaxKey - hi_from);
        return key_first(c);
      }
    }
  }

  /* A scan: also where a constraint value cannot become a key value. */
scan:
  if (kind == kKey && !refresh()) return cursor_error(c, err, "cannot read the header");
  c->mode = Cursor::Scan;
  c->reader = std::make_unique<cla::SlotReader>(t.pd, numrecs);
  c->eof = false;
  return scan_next(c);
}

int x_next_body(sqlite3_vtab_cursor *cur) {
  auto *c = static_cast<Cursor *>(cur);
  switch (c->mode) {
  case Cursor::Scan: return scan_next(c);
  case Cursor::Key: return key_next(c);
  default: c->eof = true; return SQLITE_OK;
  }
}

int x_eof(sqlite3_vtab_cursor *cur) { return static_cast<Cursor *>(cur)->eof ? 1 : 0; }

int x_column_body(sqlite3_vtab_cursor *cur, sqlite3_context *ctx, int i) {
  auto *c = static_cast<Cursor *>(cur);
  Vtab *v = c->vt();
  /* An UPDATE leaving this column as it is takes it from the record read
  ** under the lock, not from this read. */
  if (sqlite3_vtab_nochange(ctx)) return SQLITE_OK;
  if (c->own) {
    if (i == kTvfRecord) {
      std::string json;
      json_record(v->cols, c->record(), *v->cp, v->decode, json);
      sqlite3_result_text(ctx, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    } else if (i >= kTvfPath && i <= kTvfDates) {
      sqlite3_result_text(ctx, c->args[i].data(), static_cast<int>(c->args[i].size()), SQLITE_TRANSIENT);
    }
    return SQLITE_OK;
  }
  if (i < 0 || static_cast<size_t>(i) >= v->cols.size()) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  result_column(ctx, v->cols[static_cast<size_t>(i)], c->record(), *v->cp, v->decode, c->colbuf);
  return SQLITE_OK;
}

void note_read(Vtab *v, uint32_t recno, const uint8_t *slot);

/* SQLite asks for the rowid of each row a changing statement will change. */
int x_rowid(sqlite3_vtab_cursor *cur, sqlite3_int64 *rowid) {
  auto *c = static_cast<Cursor *>(cur);
  *rowid = c->recno;
  Vtab *v = c->vt();
  if (v->held && !c->own && !c->eof && c->record()) note_read(v, c->recno, c->record());
  return SQLITE_OK;
}

/* ---------------------------------------------------- the statement's hold
** A statement that changes the table holds the family lock from before its
** first read to its end: SQLite calls xBegin before it opens the
** statement's cursors and xCommit (xRollback when it fails) after its last
** write, or at COMMIT inside BEGIN ... COMMIT. So no other program changes
** a row between the statement's read and its write. The hold is a writer's
** (cla_lock_writer): the data file's lock, which every writer, ours and the
** old programs alike, takes before any other file of the family and keeps
** to its end, so it alone keeps them all out; the memo and key files are
** locked only when the statement's transaction writes them, at its end, and
** a file it does not write stays free for readers that honour locks. The
** engine's updates inside take the lock again and give it back without
** letting it go (holds nest). As a second line, every row the statement
** hands back for a change (xRowid) is noted with a digest of its slot, and
** every write checks under the lock that the slot still holds those bytes,
** refusing the statement otherwise. These hooks are where transactions of the table begin and end. */

/* FNV-1a over a slot's bytes. */
uint64_t digest(const uint8_t *p, size_t n) {
  uint64_t h = 0xcbf29ce484222325u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3u;
  return h;
}

void note_read(Vtab *v, uint32_t recno, const uint8_t *slot) { v->read[recno] = digest(slot, v->t->reclen()); }

int stmt_begin(Vtab *v) {
  v->changed = 0;
  /* A table open for reading only refuses every write by itself. */
  if (v->tvf || !v->t || v->held || v->read_only || !v->t->read_only.empty()) return SQLITE_OK;
  const int16_t err = cla_lock_writer(&v->t->pd);
  if (err != ERR_NONE) return engine_error(v, err, "another program keeps the table locked");
  v->held = true;
  v->read.clear();
  return SQLITE_OK;
}

void stmt_end(Vtab *v) {
  if (v->held) cla_lockfamily(&v->t->pd, 0);
  v->held = false;
  v->read.clear();
}

/* Under the statement's hold: SQLITE_OK when slot n (whose bytes are in
** now) is as the statement read it, or the statement was not the one that
** read it. */
int check_unchanged(Vtab *v, uint32_t n, const uint8_t *now) {
  if (!v->held) return SQLITE_OK;
  auto it = v->read.find(n);
  if (it == v->read.end() || it->second == digest(now, v->t->reclen())) return SQLITE_OK;
  set_error(v, "record " + std::to_string(n) +
                   " was changed by another program while this statement ran; nothing of the statement was kept");
  return SQLITE_ABORT;
}

/* --------------------------------------------------------------- writes */

/* The unique key whose value another record already holds. */
std::string violated_key(Vtab *v, const uint8_t *rec, uint32_t self) {
  if (const cla::KeyInfo *k = v->t->held_unique_key(rec, self))
    return "key " + (k->name.empty() ? std::to_string(k->num) : k->name) + " (" + v->t->key_path(k->num) + ")";
  return "a unique key";
}

int put_error(Vtab *v, int16_t err, const uint8_t *rec, uint32_t recno) {
  if (err == ERR_KEYVIOL) {
    set_error(v, "UNIQUE constraint failed: " + violated_key(v, rec, recno));
    return SQLITE_CONSTRAINT_UNIQUE;
  }
  if (err == ERR_LOCKED) return engine_error(v, err, "record " + std::to_string(recno) + " is held by another program");
  if (err == ERR_LOCK_FAIL) return engine_error(v, err, "another program keeps the table locked");
  return engine_error(v, err, recno ? "cannot write record " + std::to_string(recno) : "cannot add a record");
}

/* Fills the columns given in argv (from argv[2]) into rec; for an UPDATE
** the columns left unchanged keep the bytes rec already holds. On a refusal
** rec holds some of the new values: the caller writes nothing of it. */
int fill_record(Vtab *v, sqlite3_value **argv, uint8_t *rec) {
  for (size_t i = 0; i < v->cols.size(); ++i) {
    sqlite3_value *val = argv[2 + i];
    if (sqlite3_value_nochange(val)) continue;
    std::string why = put_value(v->cols[i], val, rec, *v->enc, v->cp->name());
    if (!why.empty()) {
      set_error(v, why);
      return SQLITE_CONSTRAINT;
    }
  }
  return SQLITE_OK;
}

/*
** Writes rec as record *n (a new record for 0), following the statement's
** conflict mode where a unique key's value is another record's: IGNORE
** skips the row (SQLite goes on with the next), REPLACE deletes the records
** that hold the values through the engine, keys and all, and writes again,
** all under one hold of the family lock; ABORT, FAIL and ROLLBACK end the
** statement, and SQLite then ends the statement or the transaction as each
** mode says (ABORT takes back the statement's earlier rows through the
** table's transaction, FAIL keeps them). An SQLite result.
*/
int put_record(Vtab *v, uint8_t *rec, uint32_t *n) {
  Table &t = *v->t;
  const uint32_t self = *n;
  int16_t err = cla_put(&t.pd, rec, n);
  if (err == ERR_KEYVIOL) {
    const int mode = sqlite3_vtab_on_conflict(v->db);
    if (mode == SQLITE_IGNORE) return SQLITE_CONSTRAINT; /* SQLite skips the row */
    if (mode == SQLITE_REPLACE && (err = cla_lock_writer(&t.pd)) == ERR_NONE) {
      std::vector<uint32_t> holders;
      uint8_t buf[kMaxKey];
      for (const auto &k : t.keys) {
        const int16_t hf = t.pd.keys[k.num - 1].hf;
        if (!k.unique() || hf <= 0) continue;
        uint32_t h = 0;
        if (key_fill(&t.pd, static_cast<int16_t>(k.num), rec, buf) == ERR_NONE &&
            key_find(hf, buf, &h, KEY_FIND_EQUAL) == ERR_NONE && h != self &&
            std::find(holders.begin(), holders.end(), h) == holders.end())
          holders.push_back(h);
      }
      err = ERR_NONE;
      for (uint32_t h : holders) {
        if ((err = cla_delete(&t.pd, h)) != ERR_NONE) break;
        ++v->changed;
      }
      *n = self;
      if (err == ERR_NONE) err = cla_put(&t.pd, rec, n);
      cla_lockfamily(&t.pd, 0);
    } else {
      err = ERR_KEYVIOL;
    }
  }
  if (err != ERR_NONE) return put_error(v, err, rec, self);
  ++v->changed;
  return SQLITE_OK;
}

int x_update_body(sqlite3_vtab *vt, int argc, sqlite3_value **argv, sqlite3_int64 *rowid) {
  auto *v = static_cast<Vtab *>(vt);
  if (v->tvf) {
    set_error(v, "cla(): the table-valued function only reads; CREATE VIRTUAL TABLE ... USING cla(...) to change a table");
    return SQLITE_READONLY;
  }
  Table &t = *v->t;
  if (v->read_only || !t.read_only.empty()) {
    set_error(v, v->path + " is open read-only (" + (v->read_only ? "mode=ro" : t.read_only) +
                     "): nothing was changed");
    return SQLITE_READONLY;
  }
  if (!v->missing_key.empty()) {
    set_error(v, v->path + ": key file " + v->missing_key +
                     " is missing; rebuild it (cla rebuild) before changing the table");
    return SQLITE_READONLY;
  }
  if (const int rc = hold_group(v)) return rc;
  if (argc == 1) { /* DELETE */
    const sqlite3_int64 r = sqlite3_value_int64(argv[0]);
    if (r < 1 || r > UINT32_MAX) return SQLITE_OK;
    const auto n = static_cast<uint32_t>(r);
    if (v->held) {
      std::vector<uint8_t> now(t.reclen());
      cla_reread_data(&t.pd); /* the file's bytes, not the transaction's copy of them */
      v->runs_read.clear();
      int16_t err = cla::read_slot_bytes(t.pd, n, 0, now.data(), t.reclen());
      if (err != ERR_NONE) return put_error(v, err, nullptr, n);
      if (now[0] & REC_DELETED) return SQLITE_OK; /* gone already */
      const int rc = check_unchanged(v, n, now.data());
      if (rc != SQLITE_OK) return rc;
    }
    int16_t err = cla_delete(&t.pd, n);
    if (err == ERR_DELETED) return SQLITE_OK; /* gone already: another program deleted it */
    if (err != ERR_NONE) return put_error(v, err, nullptr, static_cast<uint32_t>(r));
    ++v->changed;
    return SQLITE_OK;
  }
  if (static_cast<size_t>(argc) != v->cols.size() + 2 && !(v->cols.empty() && argc == 3)) return SQLITE_ERROR;

  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) { /* INSERT */
    if (sqlite3_value_type(argv[1]) != SQLITE_NULL) {
      set_error(v, v->path + ": the rowid is the record number; the table chooses it for a new record");
      return SQLITE_CONSTRAINT;
    }
    if (v->blank.size() != t.reclen()) v->blank = blank_record(t, v->cols);
    std::vector<uint8_t> &rec = v->row;
    rec = v->blank; /* the room stays from row to row */
    int rc = v->cols.empty() ? SQLITE_OK : fill_record(v, argv, rec.data());
    if (rc != SQLITE_OK) return rc;
    uint32_t n = 0;
    rc = put_record(v, rec.data(), &n);
    if (rc == SQLITE_OK) *rowid = n;
    return rc;
  }

  /* UPDATE: the record is read, changed and written under one hold of the
  ** family lock (inside the statement's), so a change another program made
  ** to the other fields before it is kept, and a row changed since the
  ** statement read it refuses the statement. */
  const sqlite3_int64 r = sqlite3_value_int64(argv[0]);
  if (sqlite3_value_type(argv[1]) != SQLITE_INTEGER || sqlite3_value_int64(argv[1]) != r) {
    set_error(v, v->path + ": the rowid is the record number and cannot change");
    return SQLITE_CONSTRAINT;
  }
  if (r < 1 || r > UINT32_MAX) return SQLITE_OK;
  uint32_t n = static_cast<uint32_t>(r);
  int16_t err = cla_lock_writer(&t.pd);
  if (err != ERR_NONE) return put_error(v, err, nullptr, n);
  int rc = SQLITE_OK;
  std::vector<uint8_t> rec(t.reclen());
  {
    /* Unlocked however this block is left. */
    struct Unlock {
      str_cla_filedescr *pd;
      ~Unlock() { cla_lockfamily(pd, 0); }
    } unlock{&t.pd};
    err = cla_refresh(&t.pd, 0);
    cla_reread_data(&t.pd); /* the file's bytes, not the transaction's copy of them */
    v->runs_read.clear();
    if (err == ERR_NONE) err = dat_recget_phys(&t.pd, n, rec.data());
    if (err == ERR_DELETED) return SQLITE_OK; /* another program deleted it: nothing to change */
    if (err == ERR_NONE) rc = check_unchanged(v, n, rec.data());
    if (err == ERR_NONE && rc == SQLITE_OK) {
      rc = fill_record(v, argv, rec.data());
      if (rc == SQLITE_OK) rc = put_record(v, rec.data(), &n);
    }
  }
  if (err != ERR_NONE) return put_error(v, err, rec.data(), n);
  return rc;
}

/* SQLite's transactions are the table's: a table that SQLite begins
** (xBegin, before the first change of a statement outside BEGIN, or of a
** transaction) gets the statement's hold and an engine transaction, so
** every row changed goes out with the others at the end, all or nothing;
** xSync writes it (an error there makes SQLite roll back), xCommit after it
** finds nothing left, xRollback drops it; both give the hold back. A
** statement failing part-way inside BEGIN is taken back through its
** savepoint. The family lock is held meanwhile: other programs wait for it
** (about 9 seconds at most), so a transaction of the SQL module should be
** short too.
**
** Lock order. SQLite begins a table only when a statement first writes it,
** so if each table were locked at its xBegin, two programs running
** BEGIN; UPDATE a ...; UPDATE b ...; COMMIT and the same over b then a
** would each hold one table and wait for the other until one's patience
** ran out. Instead a connection takes the family locks of its tables as one
** set, in an order every program shares: by the data file's identity
** (device, then file number). A program never holds a table while it waits
** for one that comes before it, so two programs never wait for each other:
** the later one waits its turn, then goes on.
**
** The set is taken at the first read or write after xBegin (xFilter,
** xUpdate, xSavepoint), not at xBegin itself: SQLite begins every table a
** statement may write before the statement reads anything, so by then the
** set is whole.
**   - Outside BEGIN, where each statement is its own transaction: the tables
**     the statement writes.
**   - Inside BEGIN: every table of the connection that can be written, since
**     any later statement may write any of them. Reads inside BEGIN then come
**     from the transaction's blocks as well, each block read from the file
**     once. A table SQLite did not begin (it was only read) is let go at the
**     end of SQLite's transaction, or, while the transaction has written
**     nothing, once the statement's cursors are closed: SQLite tells a
**     virtual table nothing of a transaction that only reads.
** A table connected while the set is held is taken when it is needed, out of
** the order, and may wait its patience out; so may a second table over the
** same data file that SQLite begins (one program's two locks of a file
** exclude each other): one that is only read is left out of the set. */
bool writes_here(const Vtab *v) { return !v->tvf && v->t && !v->read_only && v->t->read_only.empty(); }

bool before(const Vtab *a, const Vtab *b) {
  if (a->dev != b->dev) return a->dev < b->dev;
  if (a->ino != b->ino) return a->ino < b->ino;
  return a < b;
}

void join_group(Vtab *v) {
  if (!writes_here(v)) return;
  if (io_get()->file_id(v->t->pd.hfile, &v->dev, &v->ino) != IO_OK) v->dev = v->ino = 0;
  std::lock_guard<std::mutex> lock(g_groups_mutex);
  std::unique_ptr<Group> &g = g_groups[v->db];
  if (!g) g = std::make_unique<Group>();
  v->group = g.get();
  auto &ts = g->tables;
  ts.insert(std::upper_bound(ts.begin(), ts.end(), v, before), v);
}

void leave_group(Vtab *v) {
  if (!v->group) return;
  Group *g = v->group;
  if (v->begun) --g->members;
  std::lock_guard<std::mutex> lock(g_groups_mutex);
  g->tables.erase(std::remove(g->tables.begin(), g->tables.end(), v), g->tables.end());
  v->group = nullptr;
  if (g->tables.empty()) g_groups.erase(v->db);
}

/* The statement's hold and the engine's transaction of one table. */
int take(Vtab *v) {
  if (v->held && cla_in_txn(&v->t->pd)) return SQLITE_OK;
  int rc = stmt_begin(v);
  if (rc != SQLITE_OK) return rc;
  if (cla_in_txn(&v->t->pd)) return SQLITE_OK;
  v->runs_read.clear();
  const int16_t err = cla_begin(&v->t->pd);
  if (err == ERR_NONE) return SQLITE_OK;
  stmt_end(v);
  return engine_error(v, err, "cannot begin a transaction");
}

void let_go(Vtab *v) {
  v->savepoints.clear();
  if (cla_in_txn(&v->t->pd)) cla_rollback(&v->t->pd);
  stmt_end(v);
}

/* Takes what the set lacks, in the order; SQLITE_OK when it is whole. On
** a failure what this call took is let go again, and the message goes to
** v, the table SQLite asked. */
int hold_group(Vtab *v) {
  Group *g = v->group;
  if (!g) return SQLITE_OK;
  const bool all = sqlite3_get_autocommit(v->db) == 0; /* inside BEGIN */
  const auto &ts = g->tables;
  std::vector<Vtab *> taken;
  for (size_t i = 0; i < ts.size(); ++i) {
    Vtab *o = ts[i];
    if (o->held && cla_in_txn(&o->t->pd)) continue;
    if (!o->begun) {
      if (!all) continue;
      /* Tables over one file sit side by side in the order: of those only
      ** read, the first stands for the others unless one is begun. */
      bool other = false;
      for (size_t j = i; j-- > 0 && ts[j]->dev == o->dev && ts[j]->ino == o->ino;) other = true;
      for (size_t j = i + 1; j < ts.size() && ts[j]->dev == o->dev && ts[j]->ino == o->ino; ++j)
        other = other || ts[j]->begun;
      if (other) continue;
    }
    const int rc = take(o);
    if (rc != SQLITE_OK) {
      for (Vtab *t : taken) let_go(t);
      if (o != v) {
        sqlite3_free(v->zErrMsg);
        v->zErrMsg = o->zErrMsg;
        o->zErrMsg = nullptr;
      }
      return rc;
    }
    taken.push_back(o);
  }
  return SQLITE_OK;
}

/* Lets go of the tables SQLite did not begin once nothing needs them: no
** table is in SQLite's transaction and no cursor is open. */
void settle_group(Group *g) {
  if (g->members > 0 || g->cursors > 0) return;
  for (Vtab *o : g->tables)
    if (!o->begun && o->held) let_go(o);
}

void cursor_counted(Vtab *v, int delta) {
  if (!v || !v->group) return;
  v->group->cursors += delta;
  if (delta < 0) settle_group(v->group);
}

void end_member(Vtab *v) {
  if (!v->group) return;
  if (v->begun) --v->group->members;
  v->begun = false;
  settle_group(v->group);
}

int x_begin(sqlite3_vtab *vt) {
  Vtab *v = static_cast<Vtab *>(vt);
  v->changed = 0;
  if (!v->group || v->begun) return SQLITE_OK;
  v->begun = true;
  ++v->group->members;
  return SQLITE_OK;
}
int x_sync(sqlite3_vtab *vt) {
  Vtab *v = static_cast<Vtab *>(vt);
  if (!writes_here(v) || !cla_in_txn(&v->t->pd)) return SQLITE_OK;
  v->savepoints.clear();
  const int16_t err = cla_commit(&v->t->pd);
  return err == ERR_NONE ? SQLITE_OK : engine_error(v, err, "cannot write the transaction; nothing of it was kept");
}
int x_commit(sqlite3_vtab *vt) {
  Vtab *v = static_cast<Vtab *>(vt);
  int rc = x_sync(vt);
  stmt_end(v);
  end_member(v);
  return rc;
}
int x_rollback(sqlite3_vtab *vt) {
  Vtab *v = static_cast<Vtab *>(vt);
  if (writes_here(v)) let_go(v);
  else stmt_end(v);
  end_member(v);
  return SQLITE_OK;
}
int x_savepoint(sqlite3_vtab *vt, int n) {
  Vtab *v = static_cast<Vtab *>(vt);
  v->changed = 0;
  if (!writes_here(v) || n < 0) return SQLITE_OK;
  if (const int rc = hold_group(v)) return rc;
  if (!cla_in_txn(&v->t->pd)) return SQLITE_OK;
  if (v->savepoints.size() > static_cast<size_t>(n)) {
    cla_release(&v->t->pd, v->savepoints[static_cast<size_t>(n)]); /* an older one of that number */
    v->savepoints.resize(static_cast<size_t>(n));
  }
  uint16_t level = 0;
  const int16_t err = cla_savepoint(&v->t->pd, &level);
  if (err != ERR_NONE) return engine_error(v, err, "cannot set a savepoint");
  v->savepoints.resize(static_cast<size_t>(n), level); /* numbers SQLite skipped start here too */
  v->savepoints.push_back(level);
  return SQLITE_OK;
}
int x_release(sqlite3_vtab *vt, int n) {
  Vtab *v = static_cast<Vtab *>(vt);
  if (n < 0 || v->savepoints.size() <= static_cast<size_t>(n)) return SQLITE_OK;
  cla_release(&v->t->pd, v->savepoints[static_cast<size_t>(n)]);
  v->savepoints.resize(static_cast<size_t>(n));
  return SQLITE_OK;
}
int x_rollback_to(sqlite3_vtab *vt, int n) {
  Vtab *v = static_cast<Vtab *>(vt);
  /* -1: back to where SQLite's transaction began, which goes on (a
  ** SAVEPOINT outside BEGIN began it, and the table joined it after): every
  ** change of the table's transaction goes. The hold taken with it keeps
  ** the files locked from the old transaction into the new one. */
  if (n < 0) {
    if (!writes_here(v) || !cla_in_txn(&v->t->pd)) return SQLITE_OK;
    v->savepoints.clear();
    v->runs_read.clear();
    int16_t err = cla_rollback(&v->t->pd);
    if (err == ERR_NONE) err = cla_begin(&v->t->pd);
    return err == ERR_NONE ? SQLITE_OK : engine_error(v, err, "cannot go back to the savepoint");
  }
  if (v->savepoints.size() <= static_cast<size_t>(n)) return SQLITE_OK;
  const int16_t err = cla_rollback_to(&v->t->pd, v->savepoints[static_cast<size_t>(n)]);
  v->savepoints.resize(static_cast<size_t>(n) + 1);
  return err == ERR_NONE ? SQLITE_OK : engine_error(v, err, "cannot go back to the savepoint");
}
int x_rename(sqlite3_vtab *, const char *) { return SQLITE_OK; }

/* No exception may cross into SQLite: running out of memory (or anything
** else unexpected) ends the call with an error instead. */
template <class F> int guarded(sqlite3_vtab *vt, F &&body) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return SQLITE_NOMEM;
  } catch (const std::exception &e) {
    if (vt) set_error(vt, std::string("cla: ") + e.what());
    return SQLITE_ERROR;
  }
}

int x_connect(sqlite3 *db, void *aux, int argc, const char *const *argv, sqlite3_vtab **out, char **err) {
  return guarded(nullptr, [&] { return x_connect_body(db, aux, argc, argv, out, err); });
}
int x_best_index(sqlite3_vtab *vt, sqlite3_index_info *info) {
  return guarded(vt, [&] { return x_best_index_body(vt, info); });
}
int x_filter(sqlite3_vtab_cursor *cur, int idx, const char *idxstr, int argc, sqlite3_value **argv) {
  return guarded(cur->pVtab, [&] { return x_filter_body(cur, idx, idxstr, argc, argv); });
}
int x_next(sqlite3_vtab_cursor *cur) {
  return guarded(cur->pVtab, [&] { return x_next_body(cur); });
}
int x_column(sqlite3_vtab_cursor *cur, sqlite3_context *ctx, int i) {
  return guarded(cur->pVtab, [&] { return x_column_body(cur, ctx, i); });
}
int x_update(sqlite3_vtab *vt, int argc, sqlite3_value **argv, sqlite3_int64 *rowid) {
  return guarded(vt, [&] { return x_update_body(vt, argc, argv, rowid); });
}

sqlite3_module make_module() {
  sqlite3_module m;
  std::memset(&m, 0, sizeof m);
  m.iVersion = 2;
  m.xCreate = x_connect;
  m.xConnect = x_connect;
  m.xBestIndex = x_best_index;
  m.xDisconnect = x_disconnect;
  m.xDestroy = x_disconnect; /* DROP TABLE forgets the table; its files stay */
  m.xOpen = x_open;
  m.xClose = x_close;
  m.xFilter = x_filter;
  m.xNext = x_next;
  m.xEof = x_eof;
  m.xColumn = x_column;
  m.xRowid = x_rowid;
  m.xUpdate = x_update;
  m.xBegin = x_begin;
  m.xSync = x_sync;
  m.xCommit = x_commit;
  m.xRollback = x_rollback;
  m.xRename = x_rename;
  m.xSavepoint = x_savepoint;
  m.xRelease = x_release;
  m.xRollbackTo = x_rollback_to;
  return m;
}

const sqlite3_module kModule = make_module();

} // namespace

int register_module(sqlite3 *db) {
  /* Messages name the command; connections opened at once on several
  ** threads each register the module, and the name is set by the first. */
  static std::once_flag named;
  std::call_once(named, [] { cla::g_command = "sql"; });
  return sqlite3_create_module_v2(db, "cla", &kModule, nullptr, nullptr);
}

} // namespace clasql
