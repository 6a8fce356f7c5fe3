/*
** table_sync.cpp: the rounds of one table (see table_sync.h).
**
** The unlocked pass may see a slot half written by another program; that
** costs nothing, since a slot whose digest differs is only taken from the
** read made under the lock. The re-reads go in chunks of a few MiB, each
** under the lock only as long as its reads take, so the writers wait for
** milliseconds, not for the target. All chunks of a round go into one
** target transaction: its digests are those of the rows it writes, so a
** record that changes again after its chunk was read simply differs again
** at the next round.
*/
#include "table_sync.h"

#include "cla_io.h"
#include "digest.h"
#include "slots.h"
#include "sys.h"
#include "values.h"

#include <algorithm>
#include <cstring>
#include <iostream>

namespace cla::sync {

namespace {

constexpr size_t kChunkBytes = 4u << 20;  /* slots re-read under one hold of the lock */
constexpr size_t kScanBlock = 256u << 10; /* one read of the unlocked pass */

static_assert(sizeof(str_cla_hdr_file) == CLA_HDR_LEN, "the header is read as it lies on disk");

bool same_layout(const str_cla_hdr_file &a, const str_cla_hdr_file &b) {
  return a.filesig == b.filesig && a.numbkeys == b.numbkeys && a.numflds == b.numflds && a.numpics == b.numpics &&
         a.nummars == b.nummars && a.reclen == b.reclen && a.offset == b.offset;
}

/* The family lock, given back however the scope is left. */
class Locked {
public:
  explicit Locked(str_cla_filedescr &pd) : pd_(pd) {
    const int16_t err = cla_lockfamily(&pd_, 1);
    if (err == ERR_LOCK_FAIL)
      fail(pd.fname ? pd.fname : "", "the table stays locked by another program; the round is left for later", err);
    if (err != ERR_NONE) fail(pd.fname ? pd.fname : "", "cannot lock the table", err);
  }
  ~Locked() { cla_lockfamily(&pd_, 0); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

private:
  str_cla_filedescr &pd_;
};

uint64_t digest_of(const uint8_t *slot, uint16_t reclen) {
  if (slot[0] & REC_DELETED) return 0;
  return slot_digest(slot + REC_PREFIX, reclen > REC_PREFIX ? reclen - REC_PREFIX : 0);
}

} // namespace

TableSync::TableSync(const std::string &path, const SyncOptions &o, std::unique_ptr<Target> target)
    : path_(path), opts_(o), target_(std::move(target)), cp_(o.encoding) {
  open_table();
}

TableSync::~TableSync() = default;

void TableSync::open_table() {
  /* The new file opened before the old one is let go, so a failure
  ** leaves the sync with the table it had. */
  auto fresh = std::make_unique<Table>(path_, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, cp_, Table::ReadWrite);
  table_ = std::move(fresh);
  shape_ = table_->hdr();
  PlanOptions po;
  po.record_number = true;
  po.table_name = opts_.table_name;
  po.warn = !warned_;
  if (!warned_ && table_->has_memo()) warn(table_->memo_warning());
  warned_ = true;
  ExportPlan plan = plan_export(*table_, po);
  wanted_.name = plan.table;
  wanted_.outs = std::move(plan.outs);
  wanted_.indexes = std::move(plan.indexes);
  wanted_.source = path_;
  wanted_.encoding = cp_.name();
  fresh_ = !target_->attach(wanted_, opts_.replace, have_);
  if (fresh_) have_.clear();
  stale_ = false;
}

/* The name leads to another file than the one open (a copy renamed over
** it, a table restored), or to none. */
bool TableSync::replaced() const {
  uint64_t dev = 0, ino = 0;
  sys::FileId now;
  if (io_get()->file_id(table_->pd.hfile, &dev, &ino) != IO_OK || !sys::file_id(path_, true, &now)) return true;
  return now.dev != dev || now.ino != ino;
}

void TableSync::recover() {
  target_->reconnect();
  fresh_ = !target_->attach(wanted_, opts_.replace, have_);
  if (fresh_) have_.clear();
}

RoundStats TableSync::round(CopyProgress *progress) {
  RoundStats st;
  str_cla_hdr_file h{};
  /* The header and the sections behind it (fields, keys, pictures,
  ** arrays) as the file holds them now, against what the table was opened
  ** with: the counters in the header change with every update, the rest
  ** only when another table was written over this one. */
  std::vector<uint8_t> area;
  auto read_header = [&] {
    const str_cla_filedescr &pd = table_->pd;
    area.resize(shape_.offset);
    unsigned got = 0;
    if (io_get()->read_at(pd.hfile, 0, area.data(), shape_.offset, &got) != IO_OK || got != shape_.offset)
      return false;
    std::memcpy(&h, area.data(), CLA_HDR_LEN);
    return same_layout(h, shape_) &&
           std::memcmp(area.data() + CLA_HDR_LEN, reinterpret_cast<const uint8_t *>(pd.hdr) + CLA_HDR_LEN,
                       shape_.offset - CLA_HDR_LEN) == 0;
  };
  /* A file replaced, or rewritten in place as another table: its shape is
  ** read anew, and every slot is compared with the target afresh. */
  if (stale_ || replaced() || !read_header()) {
    open_table();
    st.reopened = true;
    if (!read_header()) fail(path_, "cannot read the header", ERR_READ);
  }
  str_cla_filedescr &pd = table_->pd;
  const uint16_t reclen = shape_.reclen;
  uint32_t n = h.numrecs, in_file = 0;
  if (slots_in_file(pd, in_file) && n > in_file) {
    /* More slots than the file holds: a header read half-way through
    ** another program's write of it, or a file cut short. The header under
    ** the lock says which, before any slot is reported missing. */
    Locked lock(pd);
    const int16_t err = cla_refresh(&pd, 0);
    if (err != ERR_NONE) fail(path_, "cannot read the header", err);
    if (!same_layout(*pd.hdr, shape_)) {
      stale_ = true;
      throw Failure("cla " + g_command + ": " + path_ + ": the table changed its shape; it is read anew");
    }
    n = pd.hdr->numrecs;
  }

  std::vector<uint32_t> changed;
  auto held = [&](uint32_t r) { return r < have_.size() ? have_[r] : 0; };
  auto look = [&](uint32_t r, uint64_t d) {
    if (d != held(r)) changed.push_back(r);
  };
  std::vector<std::pair<uint32_t, uint32_t>> skips;
  {
    SlotReader reader(pd, n, kScanBlock);
    reader.salvage([&](uint32_t a, uint32_t b, bool) { skips.emplace_back(a, b); });
    uint32_t recno = 0, expect = 1;
    const uint8_t *slot = nullptr;
    while (reader.next(recno, slot)) {
      for (; expect < recno; ++expect) look(expect, 0); /* unreadable: no row, as the export leaves it out */
      look(recno, digest_of(slot, reclen));
      expect = recno + 1;
    }
    /* The slots the reader did not reach: only those the target holds can
    ** have changed, so the walk stops at the last of them however many
    ** slots a damaged header claims. */
    for (; expect != 0 && expect <= n && expect < have_.size(); ++expect) look(expect, 0);
  }
  for (size_t r = static_cast<size_t>(n) + 1; r < have_.size(); ++r)
    if (have_[r]) changed.push_back(static_cast<uint32_t>(r));

  std::string report;
  for (const auto &[a, b] : skips) report += std::to_string(a) + "-" + std::to_string(b) + ",";
  if (report != last_skips_) {
    const bool known = slots_in_file(pd, in_file);
    for (const auto &[a, b] : skips) {
      std::cout.flush();
      std::cerr << "cla " << g_command << ": " << path_ << ": "
                << (a == b ? "record " + std::to_string(a) : "records " + std::to_string(a) + " to " + std::to_string(b))
                << (known && a > in_file ? (a == b ? " lies" : " lie") + std::string(" past the end of the file")
                                         : std::string(" cannot be read"))
                << "; skipped\n";
    }
    last_skips_ = report;
  }
  for (const auto &[a, b] : skips) st.skipped += b - a + 1ull;

  st.first = fresh_;
  apply(changed, st, progress);
  return st;
}

void TableSync::apply(const std::vector<uint32_t> &changed, RoundStats &st, CopyProgress *progress) {
  if (changed.empty() && !fresh_) return;
  str_cla_filedescr &pd = table_->pd;
  const uint16_t reclen = shape_.reclen;
  const size_t per_chunk = std::max<size_t>(1, kChunkBytes / reclen);
  std::vector<uint8_t> buf(std::min(per_chunk, std::max<size_t>(changed.size(), 1)) * reclen);
  std::vector<char> present(buf.size() / reclen);
  std::vector<std::pair<uint32_t, uint64_t>> pending;
  RowWriter rows(cp_, DecodeOptions{}, wanted_.outs);
  CopyProgress *bar = fresh_ ? progress : nullptr;
  if (bar) bar->start(changed.size());
  uint64_t done = 0;

  target_->begin(wanted_, fresh_);
  try {
    for (size_t at = 0; at < changed.size(); at += per_chunk) {
      const size_t count = std::min(per_chunk, changed.size() - at);
      {
        Locked lock(pd);
        int16_t err = cla_refresh(&pd, 0);
        if (err != ERR_NONE) fail(path_, "cannot read the header", err);
        /* Another file may have been renamed in while the lock was taken
        ** (the lock follows it): its slots are not of this shape. */
        if (!same_layout(*pd.hdr, shape_)) {
          stale_ = true;
          throw Failure("cla " + g_command + ": " + path_ + ": the table changed its shape; it is read anew");
        }
        const uint32_t numrecs = pd.hdr->numrecs;
        for (size_t i = 0; i < count;) {
          size_t j = i + 1;
          while (j < count && changed[at + j] == changed[at + j - 1] + 1 && changed[at + j] <= numrecs) ++j;
          const uint32_t first = changed[at + i];
          uint8_t *dst = buf.data() + i * reclen;
          if (first > numrecs) {
            present[i] = 0;
            ++i;
            continue;
          }
          if (read_slot_bytes(pd, first, 0, dst, static_cast<uint32_t>((j - i) * reclen)) == ERR_NONE) {
            std::fill(present.begin() + static_cast<long>(i), present.begin() + static_cast<long>(j), 1);
          } else {
            for (size_t k = i; k < j; ++k)
              present[k] = read_slot_bytes(pd, changed[at + k], 0, buf.data() + k * reclen, reclen) == ERR_NONE;
          }
          i = j;
        }
      }
      for (size_t i = 0; i < count; ++i) {
        const uint32_t r = changed[at + i];
        const uint8_t *slot = buf.data() + i * reclen;
        const uint64_t d = present[i] ? digest_of(slot, reclen) : 0;
        const uint64_t old = r < have_.size() ? have_[r] : 0;
        if (bar) bar->update(++done);
        if (d == old) continue;
        if (d == 0) {
          target_->remove(r);
          ++st.deleted;
        } else {
          rows.row(target_->row(r), r, slot);
          ++(old ? st.updated : st.inserted);
        }
        pending.emplace_back(r, d);
      }
    }
    /* The digest blocks of the records changed, as they stand after the
    ** round: the digests held with the round's laid over them. */
    std::sort(pending.begin(), pending.end());
    uint64_t after[kDigestBlock];
    uint8_t blob[kDigestBlockBytes];
    for (size_t i = 0; i < pending.size();) {
      const uint32_t block = pending[i].first / kDigestBlock;
      const size_t first = static_cast<size_t>(block) * kDigestBlock;
      for (size_t k = 0; k < kDigestBlock; ++k) after[k] = first + k < have_.size() ? have_[first + k] : 0;
      for (; i < pending.size() && pending[i].first / kDigestBlock == block; ++i)
        after[pending[i].first - first] = pending[i].second;
      target_->digests(block, pack_block(after, blob) ? blob : nullptr);
    }
    target_->commit();
  } catch (...) {
    target_->rollback();
    throw;
  }
  if (bar) bar->finish();
  uint32_t top = 0;
  for (const auto &pr : pending) top = std::max(top, pr.first);
  if (top >= have_.size()) have_.resize(static_cast<size_t>(top) + 1, 0);
  for (const auto &[r, d] : pending) have_[r] = d;
  fresh_ = false;
  if (st.first) {
    for (const auto &[num, c] : rows.bad_dates)
      warn(std::to_string(c) + " value(s) of field " + table_->fields[static_cast<size_t>(num - 1)].full +
           " are no valid dates or times; they are written empty");
    for (const auto &[num, c] : rows.bad_decimals)
      warn(std::to_string(c) + " value(s) of field " + table_->fields[static_cast<size_t>(num - 1)].full +
           " hold a digit above 9; they are written empty");
    if (rows.unmapped)
      warn(group_digits(rows.unmapped) + " byte(s) of text have no character in " + cp_.name() +
           "; they are written as U+FFFD");
  }
}

} // namespace cla::sync
