/*
** cmd_check.cpp: "cla check". For every key: the tree's soundness
** (key_verify), every live record found in the key under its own record
** number, and as many entries as live records; then the free chain (a
** bounded walk: every slot on it deleted, no cycle, as long as numdels says)
** and the data file's length. Nothing is written. Exit status 1 when
** anything is wrong.
*/
#include "cla_tool.h"
#include "cli.h"
#include "codepage.h"
#include "json.h"
#include "mounts.h"
#include "progress.h"
#include "slots.h"
#include "table.h"
#include "values.h"

#include <cstring>
#include <iostream>
#include <unordered_set>

namespace cla {

namespace {

const char kHelp[] =
    "Usage: cla check TABLE [options]\n"
    "\n"
    "Check TABLE without changing it: every key file's tree, that every live\n"
    "record is found in every key, that each key has one entry per live record,\n"
    "and the chain of deleted slots. Prints a summary per key; the exit status\n"
    "is 1 when anything is wrong ('cla rebuild' repairs key files). A warning\n"
    "says how to fix a mount known to break locking or caching between\n"
    "machines sharing the table.\n"
    "\n"
    "Options:\n"
    "      --json    print the result as one JSON document\n"
    "  -h, --help    show this help\n";

constexpr size_t kExamples = 10;

struct KeyCheck {
  std::string path;
  bool present = false;
  int16_t hdr_err = ERR_NONE;    /* reading the key header */
  uint32_t entries = 0;
  int16_t tree_err = ERR_NONE;   /* key_verify */
  std::string why;
  bool lookups = false;          /* records were looked up */
  int16_t lookup_err = ERR_NONE; /* a lookup failed other than by not finding */
  uint32_t lookup_err_at = 0;
  uint64_t not_found = 0;
  std::vector<uint32_t> examples;
  std::string mismatch; /* the key file does not belong to the key section */

  bool ok(uint64_t live) const {
    return present && hdr_err == ERR_NONE && tree_err == ERR_NONE && lookup_err == ERR_NONE &&
           mismatch.empty() && not_found == 0 && (!lookups || entries == live);
  }
  std::string status(uint64_t live) const {
    if (!present) return "missing";
    if (hdr_err != ERR_NONE) return "unreadable";
    return ok(live) ? "ok" : "damaged";
  }
};

struct ChainCheck {
  uint64_t length = 0;
  std::vector<std::string> problems;
};

struct Result {
  uint32_t slots = 0;
  uint64_t live = 0, deleted = 0;
  std::string data_problem;
  std::vector<KeyCheck> keys;
  ChainCheck chain;

  size_t problems() const {
    size_t n = !chain.problems.empty() + !data_problem.empty();
    for (const auto &k : keys) n += !k.ok(live);
    return n;
  }
};

std::string count_of(uint64_t n, const char *one, const char *many) {
  return group_digits(n) + " " + (n == 1 ? one : many);
}

std::string list_numbers(const std::vector<uint32_t> &v, uint64_t total) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  if (total > v.size()) s += ", ...";
  return s;
}

ChainCheck check_chain(const Table &t, uint64_t deleted_seen, bool scan_complete) {
  ChainCheck c;
  const auto &h = t.hdr();
  std::unordered_set<uint32_t> seen;
  uint32_t cur = h.freerec;
  bool broken = false;
  while (cur != 0) {
    if (cur > h.numrecs) {
      c.problems.push_back("slot " + std::to_string(cur) + " on the free chain lies beyond the last slot (" +
                           std::to_string(h.numrecs) + ")");
      broken = true;
      break;
    }
    if (!seen.insert(cur).second) {
      c.problems.push_back("the free chain runs in a cycle at slot " + std::to_string(cur));
      broken = true;
      break;
    }
    uint8_t prefix[REC_PREFIX];
    int16_t err = read_slot_bytes(t.pd, cur, 0, prefix, sizeof prefix);
    if (err != ERR_NONE) {
      c.problems.push_back("slot " + std::to_string(cur) + " on the free chain cannot be read (" + errname(err) + ")");
      broken = true;
      break;
    }
    if (!(prefix[0] & REC_DELETED)) {
      c.problems.push_back("slot " + std::to_string(cur) + " on the free chain is not deleted");
      broken = true;
      break;
    }
    ++c.length;
    uint32_t next;
    std::memcpy(&next, prefix + 1, 4);
    cur = next;
  }
  if (!broken && c.length != h.numdels)
    c.problems.push_back("the free chain holds " + count_of(c.length, "slot", "slots") + ", the header counts " +
                         group_digits(h.numdels) + " deleted");
  if (scan_complete && deleted_seen != h.numdels)
    c.problems.push_back(count_of(deleted_seen, "slot is", "slots are") + " marked deleted, the header counts " +
                         group_digits(h.numdels));
  return c;
}

void print_text(const Table &t, const Result &r, const Storage &st) {
  std::ostream &os = std::cout;
  os << "Checking " << t.path << ": " << group_digits(r.slots) << " slots, " << group_digits(r.live) << " live, "
     << group_digits(r.deleted) << " deleted\n";
  os << "storage: " << st.describe() << "\n";
  for (size_t i = 0; i < r.keys.size(); ++i) {
    const KeyCheck &k = r.keys[i];
    os << "key " << t.keys[i].num << " " << t.keys[i].name << " (" << k.path << "): ";
    if (!k.present) {
      os << "missing\n";
      continue;
    }
    if (k.hdr_err != ERR_NONE) {
      os << "unreadable (" << errname(k.hdr_err) << ")\n";
      continue;
    }
    if (k.ok(r.live)) {
      os << "ok, " << count_of(k.entries, "entry", "entries") << "\n";
      continue;
    }
    os << "damaged\n";
    if (!k.mismatch.empty()) os << "  " << k.mismatch << "\n";
    if (k.tree_err == ERR_FILE_CORRUPTED)
      os << "  tree: " << k.why << "\n";
    else if (k.tree_err != ERR_NONE)
      os << "  tree: cannot be read (" << errname(k.tree_err) << ")\n";
    if (k.not_found)
      os << "  " << group_digits(k.not_found) << " live record" << (k.not_found == 1 ? " is" : "s are")
         << " not in the key: " << list_numbers(k.examples, k.not_found) << "\n";
    if (k.lookup_err != ERR_NONE)
      os << "  looking up record " << k.lookup_err_at << " failed (" << errname(k.lookup_err) << ")\n";
    if (k.lookups && k.entries != r.live)
      os << "  the key has " << count_of(k.entries, "entry", "entries") << " for "
         << count_of(r.live, "live record", "live records") << "\n";
  }
  if (r.chain.problems.empty())
    os << "free chain: ok, " << count_of(r.chain.length, "slot", "slots") << "\n";
  else {
    os << "free chain: damaged\n";
    for (const auto &p : r.chain.problems) os << "  " << p << "\n";
  }
  if (!r.data_problem.empty()) os << "data file: " << r.data_problem << "\n";
  size_t n = r.problems();
  if (n == 0) {
    os << t.path << ": no problems found\n";
  } else {
    os << t.path << ": " << n << " problem" << (n == 1 ? "" : "s") << " found";
    bool keys_bad = false;
    for (const auto &k : r.keys) keys_bad = keys_bad || !k.ok(r.live);
    if (keys_bad) os << "; 'cla rebuild " << t.path << "' rebuilds the key files";
    os << "\n";
  }
}

void print_json(const Table &t, const Result &r, const Storage &st) {
  std::string out;
  Json j(out);
  j.begin_object();
  j.key("table").str(t.path);
  j.key("ok").boolean(r.problems() == 0);
  j.key("records").begin_object(true);
  j.key("slots").num(r.slots).key("live").num(static_cast<int64_t>(r.live));
  j.key("deleted").num(static_cast<int64_t>(r.deleted));
  j.end_object();
  j.key("storage");
  st.to_json(j);
  j.key("keys").begin_array();
  for (size_t i = 0; i < r.keys.size(); ++i) {
    const KeyCheck &k = r.keys[i];
    j.begin_object(true);
    j.key("number").num(t.keys[i].num).key("name").str(t.keys[i].name).key("file").str(k.path);
    j.key("status").str(k.status(r.live));
    j.key("entries");
    if (k.present && k.hdr_err == ERR_NONE)
      j.num(k.entries);
    else
      j.null();
    j.key("tree");
    if (!k.present || k.hdr_err != ERR_NONE)
      j.null();
    else if (k.tree_err == ERR_NONE)
      j.str("ok");
    else
      j.str(k.tree_err == ERR_FILE_CORRUPTED ? k.why : errname(k.tree_err));
    j.key("records_not_found").num(static_cast<int64_t>(k.not_found));
    j.key("examples").begin_array(true);
    for (uint32_t e : k.examples) j.num(e);
    j.end_array();
    j.key("error");
    if (k.hdr_err != ERR_NONE)
      j.str(errname(k.hdr_err));
    else if (k.lookup_err != ERR_NONE)
      j.str(errname(k.lookup_err));
    else if (!k.mismatch.empty())
      j.str(k.mismatch);
    else
      j.null();
    j.end_object();
  }
  j.end_array();
  j.key("free_chain").begin_object(true);
  j.key("status").str(r.chain.problems.empty() ? "ok" : "damaged");
  j.key("length").num(static_cast<int64_t>(r.chain.length));
  j.key("problems").begin_array(true);
  for (const auto &p : r.chain.problems) j.str(p);
  j.end_array();
  j.end_object();
  j.key("data_file").begin_object(true);
  j.key("status").str(r.data_problem.empty() ? "ok" : "damaged");
  j.key("problem");
  if (r.data_problem.empty())
    j.null();
  else
    j.str(r.data_problem);
  j.end_object();
  j.end_object();
  std::cout << out;
}

} // namespace

int run_check(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"json", 0, false}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  std::string path = one_table(p);
  CodePage cp("cp437");
  Table t(path, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, cp);
  const Storage st = storage_of(t.pd.hfile, path);
  if (!st.problem.empty()) warn(st.warning(path));
  Result r;
  r.slots = t.hdr().numrecs;

  for (const auto &k : t.keys) {
    KeyCheck c;
    c.path = t.key_path(k.num);
    int16_t hf = t.pd.keys[k.num - 1].hf;
    c.present = hf > 0;
    if (c.present) {
      str_key_hdr kh;
      c.hdr_err = key_gethdr(hf, &kh);
      if (c.hdr_err == ERR_NONE) {
        c.entries = kh.numkent;
        char why[200] = "";
        c.tree_err = key_verify(hf, why, sizeof why);
        c.why = why[0] ? why : "unsound";
        const unsigned keylen = kh.keylen;
        if (!k.components_ok)
          c.mismatch = "the key names a field the table does not have";
        else if (keylen != k.complen + 4u)
          c.mismatch = "the key file holds " + std::to_string(keylen >= 4 ? keylen - 4 : 0) +
                       "-byte values, the key's are " + std::to_string(k.complen) + " bytes";
        c.lookups = c.tree_err == ERR_NONE && c.mismatch.empty();
      }
    }
    r.keys.push_back(std::move(c));
  }

  std::vector<uint8_t> keybuf(KEY_BLOCK);
  Progress progress("check", r.slots);
  SlotReader reader(t.pd, r.slots);
  uint32_t recno;
  const uint8_t *slot;
  while (reader.next(recno, slot)) {
    progress.update(recno);
    if (slot[0] & REC_DELETED) {
      ++r.deleted;
      continue;
    }
    ++r.live;
    for (size_t i = 0; i < r.keys.size(); ++i) {
      KeyCheck &c = r.keys[i];
      if (!c.lookups || c.lookup_err != ERR_NONE) continue;
      int16_t k = static_cast<int16_t>(i + 1);
      int16_t err = key_fill(&t.pd, k, slot, keybuf.data());
      /* The exact pair of value and record number must be there: with
      ** duplicates allowed, the first entry of a value may belong to
      ** another record. */
      uint32_t found = recno;
      if (err == ERR_NONE) err = key_find(t.pd.keys[i].hf, keybuf.data(), &found, KEY_FIND_EQUAL);
      if (err == ERR_NONE && found == recno) continue;
      if (err != ERR_NONE && err != ERR_NOT_FOUND) {
        c.lookup_err = err;
        c.lookup_err_at = recno;
        continue;
      }
      ++c.not_found;
      if (c.examples.size() < kExamples) c.examples.push_back(recno);
    }
  }
  progress.done();
  if (reader.error() != ERR_NONE) {
    uint32_t in_file = 0;
    if (slots_in_file(t.pd, in_file) && in_file < r.slots)
      r.data_problem = "the file holds " + group_digits(in_file) + " whole slot" + (in_file == 1 ? "" : "s") +
                       " of the " + group_digits(r.slots) + " the header counts; the records after slot " +
                       std::to_string(in_file) + " were not checked";
    else
      r.data_problem = "the file ends before slot " + std::to_string(reader.failed_at()) + " of " +
                       std::to_string(r.slots) + "; the records after it were not checked";
    for (auto &c : r.keys) c.lookups = false; /* the entry count cannot be compared */
  }
  r.chain = check_chain(t, r.deleted, reader.error() == ERR_NONE);

  if (p.has("json"))
    print_json(t, r, st);
  else
    print_text(t, r, st);
  std::cout.flush();
  t.close();
  return r.problems() == 0 ? 0 : 1;
}

} // namespace cla
