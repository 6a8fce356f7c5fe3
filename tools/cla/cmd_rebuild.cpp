/*
** cmd_rebuild.cpp: "cla rebuild", key files rebuilt from the records in
** place. Other programs keep a table's key files open for as long as they
** run and never open them again, so a new file put under the old name would
** never reach them: they would go on writing into the old, unlinked file.
** So, under the family lock, each key is built into a scratch file of its
** own (that no other program can open, worked on only through its handle,
** and gone once closed), checked with key_verify, and then copied into the very
** key file the table has open (key_install), so every program that has it
** open sees the new tree at its next operation. The key file keeps its
** owner and permissions because it is the same file. A key file that is a
** symbolic link is rebuilt where it really is, once the file it names is
** seen to be a regular file and a key file of this key.
*/
#include "cla_io.h"
#include "cla_tool.h"
#include "cli.h"
#include "header_check.h"
#include "codepage.h"
#include "output.h"
#include "sys.h"
#include "table.h"
#include "values.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <vector>

namespace cla {

namespace {

const char kHelp[] =
    "Usage: cla rebuild TABLE [options]\n"
    "\n"
    "Rebuild key files of TABLE from its records. While the table is locked,\n"
    "each key is built anew, checked, and then written into the existing key\n"
    "file itself, so programs that have the table open go on with the new key\n"
    "at once and the file keeps its owner and permissions. When anything fails\n"
    "the old key file stays as it was. Missing key files are created. A key\n"
    "file that is a symbolic link is rebuilt where it points, when the file\n"
    "there is a key file of that key.\n"
    "Under the same lock the free chain of deleted slots and the header's\n"
    "count of them are set from the slots, and what changed is reported.\n"
    "\n"
    "Key values are built from the fields the header describes, so a header\n"
    "that fails its checks (see 'cla check') is refused: a key rebuilt from it\n"
    "would hold wrong values in place of the old file. Before a key file is\n"
    "written over, a copy of it is kept beside it as NAME.bak.\n"
    "\n"
    "Options:\n"
    "      --key N|NAME|all  the key to rebuild, by number or name (default all)\n"
    "      --force           rebuild even from a header that fails its checks\n"
    "      --no-backup       keep no copy of the key files written over\n"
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
  bool digits = !which.empty();
  for (char c : which) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) {
    /* "01" and "00001" are key 1: leading zeros carry no meaning. */
    std::string n = which.substr(std::min(which.find_first_not_of('0'), which.size()));
    int num = n.empty() || n.size() > 3 ? 0 : std::stoi(n);
    if (num < 1 || num > static_cast<int>(t.keys.size()))
      usage_error(t.path + " has no key " + which + " (it has " + std::to_string(t.keys.size()) + ")");
    return {num};
  }
  for (const auto &k : t.keys)
    if (lower(k.full) == lower(which)) return {k.num};
  for (const auto &k : t.keys)
    if (lower(k.name) == lower(which)) return {k.num};
  usage_error(t.path + " has no key '" + which + "'");
}

/* The scratch file a key is built in, beside the key file (on its file
** system, with its room). No other program can open it, only its handle is
** ever used, and it goes by itself when closed, even if this program is
** killed: the platform table makes it so (on POSIX a file without a name,
** on Windows one the system deletes when it is closed). */
struct Scratch {
  int16_t h = -1;
  explicit Scratch(const std::string &beside) {
    int got = 0;
    if (io_get()->create_scratch(beside.c_str(), &got) == IO_OK && got > 0 && got <= INT16_MAX)
      h = static_cast<int16_t>(got);
  }
  ~Scratch() {
    if (h <= 0) return;
    key_build_release(h); /* a build's tree still held in memory goes with it */
    io_get()->close(h);
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
};

/* Whether the key file the table has open may be written: its name's own
** entry is the file the table has open; or the name is a symbolic link
** that leads to it (on either system), and the file is a key file
** of this very key, so that a link can never turn the rebuild onto an
** unrelated file. Anything else means that another program has put
** another file, or a link to one, in its place since the table was opened.
** The entry is looked at once, never followed, so a link swapped in and
** out meanwhile cannot pass for the file itself. The handle is a regular
** file: the platform table opens nothing else. A Failure naming what is
** wrong otherwise; nothing has been written then. */
void check_target(const Table &t, int k, int16_t hf) {
  const std::string name = t.key_path(k);
  const std::string what = "key " + std::to_string(k) + " " + t.keys[static_cast<size_t>(k - 1)].name;
  sys::FileId held, entry;
  const bool known = io_get()->file_id(hf, &held.dev, &held.ino) == IO_OK;
  if (known && sys::file_id(name, false, &entry) && entry == held) return;
  if (!known || io_get()->same_file(hf, name.c_str()) != IO_OK)
    fail(t.path, what + ": " + name + " was replaced by another file while the table was open; nothing was "
                 "written (run cla rebuild again)", ERR_OPEN);
  str_key_hdr kh;
  const unsigned want = t.keys[static_cast<size_t>(k - 1)].complen + 4u;
  if (key_gethdr(hf, &kh) != ERR_NONE || kh.keylen != want)
    fail(t.path, what + ": " + name + " is a symbolic link to a file that is not a key file of this key; "
                 "nothing was written",
         ERR_FILE_CORRUPTED);
}

/* A key file that is missing is created, exclusively, and taken into the
** family: opened into the descriptor and locked like the others. */
int16_t create_missing(Table &t, int k, bool *exists) {
  str_cla_keydescr &kd = t.pd.keys[k - 1];
  int h = 0;
  const int r = io_get()->create_new(t.key_path(k).c_str(), &h);
  *exists = r == IO_EXISTS;
  if (r != IO_OK || h <= 0 || h > INT16_MAX) return r == IO_DENIED ? ERR_ACCESS : ERR_OPEN;
  kd.hf = static_cast<int16_t>(h);
  return cla_lock(kd.hf) == 0 ? ERR_NONE : ERR_LOCK_FAIL;
}

/* A copy of the key file the table has open, made through its handle
** under the family lock before the rebuild writes over it: the one copy of
** the evidence when the rebuild turns out wrong. Created exclusively beside
** it as NAME.bak (NAME.bak.2 .. NAME.bak.99 when that is taken), written
** whole and made durable; its name, or a Failure with nothing left. */
std::string keep_backup(const Table &t, const std::string &what, const std::string &final_path, int16_t hf) {
  int h = 0, r = IO_EXISTS;
  std::string name;
  for (int n = 1; n <= 99 && r == IO_EXISTS; ++n) {
    name = final_path + ".bak" + (n > 1 ? "." + std::to_string(n) : "");
    r = io_get()->create_new(name.c_str(), &h);
  }
  const std::string refused = what + ": cannot keep a copy of " + final_path + " as " + name +
                              "; nothing was written (--no-backup rebuilds without one)";
  if (r != IO_OK || h <= 0) fail(t.path, refused, r == IO_DENIED ? ERR_ACCESS : ERR_OPEN);
  uint32_t len = 0;
  int16_t err = io_get()->get_size(hf, &len) == IO_OK ? ERR_NONE : ERR_READ;
  std::vector<char> buf(64 * 1024);
  for (uint32_t at = 0; err == ERR_NONE && at < len;) {
    const unsigned n = static_cast<unsigned>(std::min<uint32_t>(len - at, static_cast<uint32_t>(buf.size())));
    unsigned got = 0, put = 0;
    if (io_get()->read_at(hf, at, buf.data(), n, &got) != IO_OK || got != n) err = ERR_READ;
    else if (io_get()->write_at(h, at, buf.data(), n, &put) != IO_OK || put != n) err = ERR_WRITE;
    at += n;
  }
  if (err == ERR_NONE && io_get()->sync(h) != IO_OK) err = ERR_WRITE;
  if (io_get()->close(h) != IO_OK && err == ERR_NONE) err = ERR_CLOSE;
  if (err != ERR_NONE) {
    io_get()->remove(name.c_str());
    fail(t.path, refused, err);
  }
  return name;
}

/* Rebuilds key k; the number of entries, or a Failure. *kept names the
** copy of the old file when one was kept. */
uint64_t rebuild_key(Table &t, int k, bool backup, std::string *kept) {
  const KeyInfo &key = t.keys[static_cast<size_t>(k - 1)];
  const std::string final_path = t.key_path(k);
  const std::string what = "key " + std::to_string(k) + " " + key.name;
  str_cla_keydescr &kd = t.pd.keys[k - 1];
  if (kd.hf > 0) check_target(t, k, kd.hf);

  Scratch scratch(final_path);
  if (scratch.h < 0) fail(t.path, what + ": cannot create a scratch file beside " + final_path, ERR_OPEN);
  const int16_t hf = scratch.h;
  int16_t err = key_putempty(hf, kd.keysect);
  if (err != ERR_NONE) fail(t.path, what + ": cannot write the scratch file beside " + final_path, err);

  /* Every live record, held ones included (a held record is live), in
  ** record order, worked on in memory; the install below checks and copies
  ** that image, so the scratch file itself is never written with it. */
  uint32_t at = 0;
  err = key_build_kept(&t.pd, static_cast<int16_t>(k), hf, 1, &at);
  if (err == ERR_KEYVIOL)
    fail(t.path, what + ": record " + std::to_string(at) +
                     " has the same value as an earlier record, and the key allows no duplicates; "
                     "the old key file is unchanged",
         err);
  if (err != ERR_NONE && at != 0)
    fail(t.path, what + ": record " + std::to_string(at) + ": the old key file is unchanged", err);
  if (err != ERR_NONE) fail(t.path, what + ": cannot build the new key; the old key file is unchanged", err);

  /* From here the key file is written: a Ctrl-C or SIGTERM waits until it
  ** holds a whole tree again (one that came before has stopped us with
  ** nothing written). */
  sys::HeldSignals hold;
  const bool created = kd.hf <= 0;
  if (created) {
    bool exists = false;
    err = create_missing(t, k, &exists);
    if (err != ERR_NONE && exists && sys::is_link(final_path))
      fail(t.path, what + ": " + final_path + " is a symbolic link to a file that cannot be opened; nothing was written",
           err);
    if (err != ERR_NONE && exists)
      fail(t.path, what + ": " + final_path + " is there but cannot be opened for writing; nothing was written",
           err);
    if (err != ERR_NONE) fail(t.path, what + ": cannot create " + final_path, err);
  }
  if (!created && backup) *kept = keep_backup(t, what, final_path, kd.hf);
  char why[200] = "";
  err = key_install_journaled(&t.pd, static_cast<int16_t>(k), hf, why, sizeof why);
  if (err != ERR_NONE && created) {
    /* What this run created goes again: the key stays missing, as before. */
    cla_unlock(kd.hf);
    io_get()->close(kd.hf);
    kd.hf = -1;
    io_get()->remove(final_path.c_str());
  }
  if (err == ERR_FILE_CORRUPTED && why[0])
    fail(t.path, what + ": the new key does not verify (" + std::string(why) + "); the old key file is unchanged",
         err);
  if (err == ERR_UNDO_FAIL)
    fail(t.path, what + ": writing the new key into " + final_path +
                     " failed part-way and the old key could not be put back; the key file is damaged now, "
                     "run cla rebuild again",
         err);
  if (err != ERR_NONE)
    fail(t.path, what + ": cannot write the new key into " + final_path + "; the old key file is unchanged", err);
  if (created) sync_folder(folder_of(final_path));
  /* The count the new tree's header holds, read where it now is. */
  str_key_hdr kh;
  return key_gethdr(kd.hf, &kh) == ERR_NONE ? kh.numkent : 0;
}

/* The free chain and the header's count of deleted slots, set from the
** slots under the lock this run holds; one line when anything changed, a
** Failure when it cannot be done (nothing written then, or the header
** unchanged). */
void mend_chain(Table &t) {
  str_chain_mend m;
  const int16_t err = dat_mendchain(&t.pd, &m);
  if (err == ERR_FILE_CORRUPTED)
    fail(t.path, "the data file holds fewer slots than the header counts; the free chain was left as it was", err);
  if (err != ERR_NONE) fail(t.path, "cannot set the free chain from the slots; the header is unchanged", err);
  if (!m.changed) return;
  auto count = [](uint64_t n, const char *one, const char *many) {
    return group_digits(n) + " " + (n == 1 ? one : many);
  };
  std::string what;
  if (m.relinked)
    what = count(m.relinked, "deleted slot", "deleted slots") + " the chain did not reach put on it (the lowest " +
           std::to_string(m.first_relinked) + ")";
  if (m.bad_link) {
    static const char *const kWhy[] = {"", "past the last slot", "a live slot", "already on the chain"};
    what += (what.empty() ? "" : "; ") + std::string("the link from ") +
            (m.cut_at ? "slot " + std::to_string(m.cut_at) : std::string("the header")) + " to slot " +
            std::to_string(m.bad_link) + " (" + kWhy[m.bad_why >= 1 && m.bad_why <= 3 ? m.bad_why : 0] + ") was cut";
  }
  if (m.was_numdels != m.deleted)
    what += (what.empty() ? "" : "; ") + std::string("the header counted ") + group_digits(m.was_numdels) +
            " deleted, now " + group_digits(m.deleted);
  std::cout << "free chain: set from the slots: " << what << "\n";
}

} // namespace

int run_rebuild(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"key", 0, true}, {"wait", 0, true}, {"force", 0, false}, {"no-backup", 0, false}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  std::string path = one_table(p);
  const unsigned wait = wait_option(p);
  CodePage cp("cp437");
  Table t(path, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, cp, Table::ReadWrite);
  if (t.keys.empty()) {
    std::cout << t.path << " has no keys; nothing to rebuild\n";
    t.close();
    return 0;
  }
  std::vector<int> sel = select_keys(t, p.get("key", "all"));
  const std::vector<std::string> findings =
      check_header(std::string(reinterpret_cast<const char *>(t.pd.hdr), t.pd.hdr->offset));
  if (!findings.empty() && !p.has("force")) {
    std::string all;
    for (const auto &f : findings) all += (all.empty() ? "" : "; ") + f;
    fail(path, "the header fails its checks (" + all +
                   "): keys rebuilt from it would hold wrong values; nothing was changed (--force rebuilds anyway)",
         ERR_FILE_CORRUPTED);
  }

  set_lock_wait(wait);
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
        std::string kept;
        uint64_t n = rebuild_key(t, k, !p.has("no-backup"), &kept);
        std::cout << "key " << k << " " << t.keys[static_cast<size_t>(k - 1)].name << ": rebuilt "
                  << t.key_path(k) << ", " << group_digits(n) << " entries"
                  << (kept.empty() ? "" : "; the old file is kept as " + kept) << "\n";
      } catch (const Failure &e) {
        std::cout.flush();
        std::cerr << e.what() << "\n";
        status = 1;
      }
    }
    try {
      mend_chain(t);
    } catch (const Failure &e) {
      std::cout.flush();
      std::cerr << e.what() << "\n";
      status = 1;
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
