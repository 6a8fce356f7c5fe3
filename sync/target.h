/*
** target.h: the database a sync keeps a live copy in. A target holds, per
** table, the rows (the export's columns and values, the record number as
** primary key, an index per key) and, in tables of the sync's own, the
** digest of every record it holds. Rows and digests change together in one
** transaction of the target, so whatever moment a sync is stopped at, the
** digests say exactly which records the target has, in which form.
**
** The two tables of the sync's own:
**   _cla_sync        one row per table kept: id, name, signature, source
**   _cla_sync_slots  (id, block, digests): the digests of the records the
**                    target holds, a block of them per row (digest.h)
** The signature is the table's CREATE statement and the character set its
** text is read in: a change of either means the rows no longer match what
** a sync of the data file would write.
*/
#ifndef CLA_SYNC_TARGET_H
#define CLA_SYNC_TARGET_H

#include "cla_errors.h"
#include "writers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cla::sync {

/* The target went away or refused for a moment (connection lost, server
** restarting, database busy): the transaction in flight is gone, and the
** same work may be tried again once connected anew. */
struct TargetLost : Failure {
  using Failure::Failure;
};

/* The target holds a table in the way of the sync (other columns, not
** kept by a sync): trying again would not change that. */
struct Refused : Failure {
  using Failure::Failure;
};

struct TargetTable {
  std::string name;               /* the table in the target */
  std::vector<OutField> outs;     /* its columns: the record number first */
  std::vector<IndexSpec> indexes; /* one per key */
  std::string source;             /* the data file, for people reading _cla_sync */
  std::string encoding;           /* the character set of the text */
};

class Target {
public:
  virtual ~Target() = default;
  /* The target as messages show it (never with a password). */
  virtual const std::string &name() const = 0;
  /* Connects anew after a TargetLost. */
  virtual void reconnect() = 0;
  /*
  ** Looks for table wanted.name. True, with the digests the target holds
  ** (digests[recno], 0 where it holds no record), when it is a table this
  ** sync keeps with the same signature; false when the first round must
  ** create it. A table of that name with other columns, or not kept by a
  ** sync, is a Failure unless `replace`: then the first round replaces it.
  ** What it reads is what the last round over the table left, once a
  ** round still in flight has ended (one of a sync killed while its
  ** commit was on the way lands or is rolled back first): digests read
  ** before such a commit lands would make the next round apply it again.
  */
  virtual bool attach(const TargetTable &wanted, bool replace, std::vector<uint64_t> &digests) = 0;
  /* Opens the one transaction of a round over the table; `create` makes
  ** the table first (dropping what attach found in its way). */
  virtual void begin(const TargetTable &wanted, bool create) = 0;
  /* The Sink for one row inserted or replaced: record `recno`, whose
  ** number is its first value. */
  virtual Sink &row(uint32_t recno) = 0;
  /* The record is no longer in the table. */
  virtual void remove(uint32_t recno) = 0;
  /* Digest block `block` as it stands after the round (kDigestBlockBytes
  ** bytes), or null when it holds no record any more. */
  virtual void digests(uint32_t block, const uint8_t *blob) = 0;
  /* Makes the round durable: rows, digests, and for a new table its
  ** indexes and its row in _cla_sync. */
  virtual void commit() = 0;
  /* Gives up the transaction in flight, if any; never throws. */
  virtual void rollback() noexcept = 0;
};

/* A PostgreSQL connection string ("postgresql://..." or "host=... dbname=...")
** rather than the name of an SQLite file. */
bool is_postgres_target(const std::string &target);

/* The target TARGET names; a UsageError for a connection string holding a
** password (it would show in the process list). */
std::unique_ptr<Target> open_target(const std::string &target);

std::unique_ptr<Target> open_sqlite_target(const std::string &path);
std::unique_ptr<Target> open_postgres_target(const std::string &conninfo);
/* A UsageError for a connection string that does not parse or that holds
** a password (every user sees the command line); `what` names it in the
** message ("the connection string --to"). */
void check_conninfo(const std::string &conninfo, const std::string &what);

/* The CREATE TABLE statement of the rows in the dialect, the record number
** as primary key; with the character set it is the table's signature. */
std::string create_statement(Dialect d, const TargetTable &wanted);
std::string signature(Dialect d, const TargetTable &wanted);

/* The Refused for a table of wanted's name in the way: `where` is the
** target's name, `kept` whether a sync made it (with other columns). */
[[noreturn]] void refuse_table(const std::string &where, const TargetTable &wanted, bool kept);

/* The record number column's name. */
inline const std::string &recno_column(const TargetTable &wanted) { return wanted.outs.front().columns.front(); }

} // namespace cla::sync

#endif /* CLA_SYNC_TARGET_H */
