/*
** cmd_rebuild.cpp: "cla rebuild", key files rebuilt from the records
** without ever losing the old one first. Under the family lock, each key is
** built into a new file beside the old one (created exclusively under a
** temporary name, then one insertion per live record in record order),
** checked with key_verify, flushed to disk and renamed over the old file in
** one atomic step. When anything fails the temporary file is removed and
** the old key file stays exactly as it was.
*/
#include "cla_io.h"
#include "cla_tool.h"
#include "cli.h"
#include "codepage.h"
#include "output.h"
#include "progress.h"
#include "slots.h"
#include "table.h"
#include "values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iostream>

namespace cla {

namespace {

const char kHelp[] =
    "Usage: cla rebuild TABLE [options]\n"
    "\n"
    "Rebuild key files of TABLE from its records. Each key is built into a new\n"
    "file beside the old one, checked, and then put in the old one's place in\n"
    "one step while the table is locked, so the old file is never lost: when\n"
    "the rebuild fails it stays as it was. Missing key files are created.\n"
    "Run it while no other program has the table open.\n"
    "\n"
    "Options:\n"
    "      --key N|NAME|all  the key to rebuild, by number or name (default all)\n"
    "      --wait SECONDS    how long to wait for another program's lock on\n"
    "                        the table (default 10; 0 refuses at once)\n"
    "  -h, --help            show this help\n";

std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<int> select_keys(const Table &t, const std::string &which) {
  std::vector<int> sel;
  if (lower(which) == "all") {
    for (const auto &k : t.keys) sel.push_back(k.num);
    return sel;
  }
  bool digits = !which.empty() && which.size() < 4;
  for (char c : which) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) {
    int n = std::stoi(which);
    if (n < 1 || n > static_cast<int>(t.keys.size()))
      usage_error(t.path + " has no key " + which + " (it has " + std::to_string(t.keys.size()) + ")");
    return {n};
  }
  for (const auto &k : t.keys)
    if (lower(k.full) == lower(which)) return {k.num};
  for (const auto &k : t.keys)
    if (lower(k.name) == lower(which)) return {k.num};
  usage_error(t.path + " has no key '" + which + "'");
}

/* The new key file under construction; removed unless it was put in place. */
struct NewKeyFile {
  std::string path;
  int handle = 0;
  bool placed = false;

  ~NewKeyFile() {
    if (handle > 0) io_get()->close(handle);
    if (!path.empty() && !placed) ::unlink(path.c_str());
    keep_on_signal(path);
  }
};

bool exists(const std::string &p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

/* Rebuilds key k; the number of entries, or a Failure. */
uint64_t rebuild_key(Table &t, int k, uint32_t numrecs) {
  const KeyInfo &key = t.keys[static_cast<size_t>(k - 1)];
  const std::string final_path = t.key_path(k);
  const std::string what = "key " + std::to_string(k) + " " + key.name;
  NewKeyFile nf;

  /* An exclusive create of a name nobody else uses. */
  int16_t err = ERR_OPEN;
  for (int attempt = 0; attempt < 100 && err == ERR_OPEN; ++attempt) {
    std::string tmp = final_path + "." + std::to_string(::getpid()) +
                      (attempt ? "-" + std::to_string(attempt) : "") + ".tmp";
    if (exists(tmp)) continue;
    err = key_createempty(&t.pd.keys[k - 1], tmp.c_str());
    /* Any other failure came after the exclusive create made the file (its
    ** write or close failed): it is ours, and goes again. */
    if (err != ERR_OPEN && exists(tmp)) {
      nf.path = tmp;
      remove_on_signal(tmp);
    }
    if (err != ERR_OPEN || !exists(tmp)) break;
    /* Someone else's file appeared under that name: it is theirs, try another. */
  }
  if (err != ERR_NONE) fail(t.path, what + ": cannot create a new key file beside " + final_path, err);
  if (io_get()->open(nf.path.c_str(), 0, &nf.handle) != IO_OK || nf.handle <= 0 || nf.handle > INT16_MAX)
    fail(t.path, what + ": cannot open the new key file " + nf.path, ERR_OPEN);
  const int16_t hf = static_cast<int16_t>(nf.handle);

  std::vector<uint8_t> keybuf(KEY_BLOCK);
  uint64_t entries = 0;
  Progress progress("rebuild " + key.name, numrecs);
  SlotReader reader(t.pd, numrecs);
  uint32_t recno;
  const uint8_t *slot;
  while (reader.next(recno, slot)) {
    progress.update(recno);
    if (slot[0] & REC_DELETED) continue;
    /* Held records are live: they are indexed like any other. The value
    ** is built afresh each time, as the insertion may use the buffer. */
    err = key_fill(&t.pd, static_cast<int16_t>(k), slot, keybuf.data());
    if (err == ERR_NONE) err = key_insert(hf, keybuf.data(), recno);
    if (err == ERR_KEYVIOL)
      fail(t.path, what + ": record " + std::to_string(recno) +
                       " has the same value as an earlier record, and the key allows no duplicates; "
                       "the old key file is unchanged",
           err);
    if (err != ERR_NONE)
      fail(t.path, what + ": record " + std::to_string(recno) + ": the old key file is unchanged", err);
    ++entries;
  }
  progress.done();
  if (reader.error() != ERR_NONE)
    fail(t.path, what + ": cannot read record " + std::to_string(reader.failed_at()) + "; the old key file is unchanged",
         reader.error());

  char why[200] = "";
  err = key_verify(hf, why, sizeof why);
  if (err != ERR_NONE)
    fail(t.path, what + ": the new key file does not verify (" + std::string(why) + "); the old key file is unchanged",
         err);
  /* A write the file system took but could not finish shows in the sync or
  ** the close of the handle that made it (a network file system reports it
  ** there), and only there: a handle opened later would not see it. */
  const bool written = io_get()->sync(nf.handle) == IO_OK;
  const bool closed = io_get()->close(nf.handle) == IO_OK;
  nf.handle = 0;
  if (!written || !closed)
    fail(t.path, what + ": cannot write the new key file " + nf.path + "; the old key file is unchanged", ERR_WRITE);

  /* The new file takes the old one's place: it gets the old one's owner and
  ** permissions, so that the users who share the table can still open it
  ** (a rebuild by another user or by root would otherwise leave a key file
  ** only its creator may write). Changing the owner needs the right to; a
  ** failure there leaves the creator as owner. */
  struct stat old_st;
  if (::stat(final_path.c_str(), &old_st) == 0) {
    if (::chown(nf.path.c_str(), old_st.st_uid, old_st.st_gid) != 0) {
      /* not permitted: the file stays the creator's */
    }
    if (::chmod(nf.path.c_str(), old_st.st_mode & 07777) != 0)
      fail(t.path, what + ": cannot give the new key file the permissions of " + final_path +
                       "; the old key file is unchanged",
           ERR_ACCESS);
  }
  /* On disk before it takes the old file's place, and the rename made durable. */
  int fd = ::open(nf.path.c_str(), O_RDONLY | O_CLOEXEC);
  bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced || std::rename(nf.path.c_str(), final_path.c_str()) != 0)
    fail(t.path, what + ": cannot put the new key file in place of " + final_path + "; the old key file is unchanged",
         ERR_WRITE);
  nf.placed = true;
  keep_on_signal(nf.path);
  sync_folder(folder_of(final_path));
  return entries;
}

} // namespace

int run_rebuild(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"key", 0, true}, {"wait", 0, true}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  std::string path = one_table(p);
  unsigned wait = 10;
  if (p.has("wait")) {
    const std::string w = p.get("wait");
    bool ok = !w.empty() && w.size() <= 4;
    for (char c : w) ok = ok && std::isdigit(static_cast<unsigned char>(c));
    if (!ok) usage_error("--wait needs a number of seconds, not '" + w + "'");
    wait = static_cast<unsigned>(std::stoul(w));
  }
  CodePage cp("cp437");
  Table t(path, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, cp, Table::ReadWrite);
  if (t.keys.empty()) {
    std::cout << t.path << " has no keys; nothing to rebuild\n";
    t.close();
    return 0;
  }
  std::vector<int> sel = select_keys(t, p.get("key", "all"));

  /* Keeps trying for that many seconds; with 0, a single attempt. */
  io_set_lock_patience(wait * 1000u);
  int16_t err = cla_lockfamily(&t.pd, 1);
  if (err == ERR_LOCK_FAIL)
    fail(path, "the table is locked by another program; nothing was changed", err);
  if (err != ERR_NONE) fail(path, "cannot lock the table; nothing was changed", err);
  /* The header as it is now, under the lock: another program may have
  ** added records since the table was opened. */
  err = cla_refresh(&t.pd, 0);

  int status = 0;
  if (err != ERR_NONE) {
    std::cerr << "cla rebuild: " << path << ": cannot read the header: " << errname(err) << "\n";
    status = 1;
  } else {
    for (int k : sel) {
      try {
        uint64_t n = rebuild_key(t, k, t.hdr().numrecs);
        std::cout << "key " << k << " " << t.keys[static_cast<size_t>(k - 1)].name << ": rebuilt "
                  << t.key_path(k) << ", " << group_digits(n) << " entries\n";
      } catch (const Failure &e) {
        std::cout.flush();
        std::cerr << e.what() << "\n";
        status = 1;
      }
    }
  }
  std::cout.flush();
  err = cla_lockfamily(&t.pd, 0);
  if (err != ERR_NONE) {
    std::cerr << "cla rebuild: " << path << ": cannot unlock the table: " << errname(err) << "\n";
    status = 1;
  }
  t.close();
  return status;
}

} // namespace cla
