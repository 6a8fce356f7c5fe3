/*
** cmd_recover.cpp: "cla recover", the way out of a journal our programs
** refuse. Every update goes through the journal beside the table, and the
** next of our programs to lock the table takes a stopped update back, but
** only while every block the journal names still holds that update's old
** or new bytes. When a program that does not read journals has written
** there since, taking the update back would undo its work, so the journal
** is kept and our programs refuse to update the table until a person has
** looked. This command shows what the journal holds and, with --discard,
** sets it aside: a copy is kept beside it, and the journal is emptied
** through the handle it was read by, under the family lock. The table's
** own files are never written here.
*/
#include "cla_tool.h"
#include "cli.h"
#include "cla_errors.h"
#include "codepage.h"
#include "table.h"
#include "values.h"

#include <iostream>
#include <memory>
#include <sstream>

namespace cla {

namespace {

const char kHelp[] =
    "Usage: cla recover TABLE [--discard] [--wait SECONDS]\n"
    "\n"
    "Show what the table's journal holds: the update a stopped program left,\n"
    "the files it names and what their blocks hold now. An update that can be\n"
    "taken back is taken back, as the next program to lock the table would.\n"
    "A journal that cannot be (another program has written over its blocks\n"
    "since, or it is damaged or not this table's) keeps our programs from\n"
    "updating the table; nothing is changed without --discard.\n"
    "\n"
    "Options:\n"
    "      --discard       set a refused journal aside: keep a copy of it as\n"
    "                      NAME.jnl.bak and empty it, so that updates work\n"
    "                      again; the table's files are not changed. A journal\n"
    "                      that can be taken back is never discarded.\n"
    "      --wait SECONDS  how long to wait for the table's lock (default 10)\n"
    "  -h, --help          show this help\n"
    "\n"
    "Exit status: 0 when nothing is pending any more, 1 when a refused journal\n"
    "is still there or the work failed, 2 on bad usage.\n";

std::string file_label(const Table &t, uint16_t kind) {
  if (kind == 0) return "data file " + file_name_of(t.path);
  if (kind == 1) return "memo file " + file_name_of(t.memo_path());
  const int k = kind - 1;
  if (static_cast<size_t>(k) > t.keys.size()) return "key file " + std::to_string(k);
  return "key " + std::to_string(k) + " " + printable(t.keys[static_cast<size_t>(k - 1)].name) + " (" +
         file_name_of(t.key_path(k)) + ")";
}

std::string count(uint32_t n, const char *one, const char *many) {
  return group_digits(n) + " " + (n == 1 ? one : many);
}

/* One line per file the journal names: its blocks and what they hold. */
void describe(const Table &t, const cla_journal_info &ji, std::ostream &os) {
  for (unsigned k = 0; k < ji.nfiles; ++k) {
    const cla_journal_file &f = ji.files[k];
    os << "  " << file_label(t, f.kind) << ": " << count(f.blocks, "block", "blocks");
    std::string held;
    auto part = [&](uint32_t n, const char *what) {
      if (n) held += (held.empty() ? "" : ", ") + group_digits(n) + " " + what;
    };
    part(f.hold_old, "as before the update");
    part(f.hold_new, "as the update wrote");
    part(f.hold_other, "changed by another program");
    if (!held.empty()) os << " (" << held << ")";
    if (f.lengths) {
      os << "; length " << group_digits(f.oldlen) << " before, " << group_digits(f.newlen) << " after, "
         << group_digits(f.curlen) << " now";
      const uint32_t lo = f.oldlen < f.newlen ? f.oldlen : f.newlen, hi = f.oldlen < f.newlen ? f.newlen : f.oldlen;
      if (f.curlen < lo || f.curlen > hi) os << " (changed by another program)";
      else if (f.grown_other) os << " (bytes past its old end written by another program)";
    }
    os << "\n";
  }
}

} // namespace

int run_recover(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"discard", 0, false}, {"wait", 0, true}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  const std::string path = one_table(p);
  const unsigned wait = wait_option(p);
  const bool discard = p.has("discard");
  CodePage cp("cp437");
  Table t(path, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, cp, Table::ReadWrite);
  char *found = nullptr;
  const int16_t named = cla_companion(t.pd.fname, "jnl", &found);
  const std::string jnl = found ? found : file_stem(path) + ".jnl";
  cla_mem_free(found);
  /* The copy's extension follows the journal's case, as the companions do. */
  const char last = jnl.empty() ? 'l' : jnl.back();
  const std::string copy = jnl + (last >= 'A' && last <= 'Z' ? ".BAK" : ".bak");
  const std::string jname = file_name_of(jnl), cname = file_name_of(copy);
  if (named != ERR_NONE && named != ERR_NOT_FOUND) fail(path, "cannot look for the journal", named);

  set_lock_wait(wait);
  auto ji = std::make_unique<cla_journal_info>();
  int16_t err = discard ? cla_journal_set_aside(&t.pd, copy.c_str(), ji.get()) : cla_journal_inspect(&t.pd, ji.get());
  if (err == ERR_LOCK_FAIL) fail(path, "the table is locked by another program; nothing was changed", err);
  if (err == ERR_ACCESS && discard && ji->state != CLA_JOURNAL_NONE)
    fail(path, "cannot make " + cname + " (it exists, or the folder may not be written): move it away; nothing was "
                   "changed",
         err);
  if (err != ERR_NONE) fail(path, "cannot look at the journal; nothing was changed", err);

  std::ostringstream os;
  int status = 0;
  switch (ji->state) {
  case CLA_JOURNAL_NONE: os << path << ": no update is pending in a journal; nothing to recover\n"; break;
  case CLA_JOURNAL_TORN:
    os << jname << ": a journal whose writing stopped before any table file changed\n";
    break;
  case CLA_JOURNAL_DAMAGED:
    os << jname << ": damaged, or not this table's journal (" << group_digits(ji->size) << " bytes)\n";
    break;
  default:
    os << jname << ": an update stopped part-way (" << group_digits(ji->size) << " bytes)\n";
    describe(t, *ji, os);
  }
  if (ji->state != CLA_JOURNAL_NONE && ji->applies) {
    if (discard) {
      os << "Nothing was set aside: the update can be taken back. 'cla recover " << path
         << "' takes it back, as the next program to lock the table would.\n";
      status = 1;
    } else {
      /* The lock itself takes it back: the same path as every update's. */
      err = cla_lockfamily(&t.pd, 1);
      if (err == ERR_NONE) {
        const bool took_back = cla_journal_taken_back(&t.pd) != 0;
        err = cla_lockfamily(&t.pd, 0);
        os << (ji->state == CLA_JOURNAL_TORN ? "The journal was dropped: nothing of that update had reached the table.\n"
               : took_back ? "The stopped update was taken back: the table is as it was before it.\n"
                           : "Another program took the update back meanwhile.\n");
      }
      if (err != ERR_NONE) {
        std::cout << os.str();
        fail(path, "the update could not be taken back", err);
      }
    }
  } else if (ji->state != CLA_JOURNAL_NONE) {
    if (ji->set_aside) {
      os << jname << " was set aside: its copy is " << cname
         << " and the journal is empty, so our programs update the table again. The table was not changed: "
            "run 'cla check "
         << path << "', and 'cla rebuild " << path << "' where it reports damage.\n";
    } else {
      os << "The journal is refused: taking the update back would undo what another program wrote. Nothing "
            "was changed; our programs do not update the table while it is there. 'cla recover "
         << path << " --discard' sets it aside (a copy is kept as " << cname << "); then run 'cla check " << path
         << "'.\n";
      status = 1;
    }
  }
  std::cout << os.str();
  t.close();
  return status;
}

} // namespace cla
