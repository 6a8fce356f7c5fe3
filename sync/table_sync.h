/*
** table_sync.h: one table kept in step with its copy in a target, round
** by round. A round reads every slot of the data file in large blocks,
** without the lock, and compares its digest with the digest the target
** holds for that record; only the slots that differ are read again, under
** the family lock, so that each is a whole record as some writer left it;
** their rows are written, replaced or deleted in one target transaction
** together with their new digests. A slot rewritten twice between rounds
** arrives in its last form; one changed and changed back costs nothing.
*/
#ifndef CLA_SYNC_TABLE_SYNC_H
#define CLA_SYNC_TABLE_SYNC_H

#include "codepage.h"
#include "export_plan.h"
#include "table.h"
#include "target.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cla::sync {

struct SyncOptions {
  std::string table_name; /* --table; empty: as the export names it */
  std::string encoding = "cp437";
  bool replace = false;   /* a table in the way is replaced */
};

struct RoundStats {
  uint64_t inserted = 0, updated = 0, deleted = 0;
  uint64_t skipped = 0;   /* slots that could not be read (not in the target) */
  bool first = false;     /* the round created the table */
  bool reopened = false;  /* the data file was replaced: opened anew */
};

/* Told how a first copy goes (a progress bar, say). */
class CopyProgress {
public:
  virtual ~CopyProgress() = default;
  virtual void start(uint64_t total) = 0;
  virtual void update(uint64_t done) = 0; /* called for every record: keep it cheap */
  virtual void finish() = 0;
};

class TableSync {
public:
  /* Opens the table and looks at the target (Target::attach). */
  TableSync(const std::string &path, const SyncOptions &o, std::unique_ptr<Target> target);
  ~TableSync();

  /* One round; Failure or TargetLost when it cannot be made whole: the
  ** target then holds what it held after the last whole round. */
  RoundStats round(CopyProgress *progress = nullptr);
  /* After a TargetLost: connects anew and reads the digests again (the
  ** last commit may or may not have reached the target). */
  void recover();

  const std::string &path() const { return path_; }
  Target &target() { return *target_; }
  /* The open data file, for the change watch. */
  const Table &table() const { return *table_; }

private:
  void open_table();
  bool replaced() const;
  void apply(const std::vector<uint32_t> &changed, RoundStats &st, CopyProgress *progress);

  std::string path_;
  SyncOptions opts_;
  std::unique_ptr<Target> target_;
  CodePage cp_;
  std::unique_ptr<Table> table_;
  TargetTable wanted_;
  std::vector<OutField> outs_;
  std::vector<uint64_t> have_; /* the digest the target holds per record number, 0: none */
  str_cla_hdr_file shape_{};   /* the header as the table was opened: its layout */
  bool fresh_ = true;          /* the target does not hold the table yet */
  bool stale_ = false;         /* the open file is no longer the table: open it anew */
  bool warned_ = false;        /* the plan's warnings were given */
  std::string last_skips_;     /* the unreadable slots last reported */
};

} // namespace cla::sync

#endif /* CLA_SYNC_TABLE_SYNC_H */
