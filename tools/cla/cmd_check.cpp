/*
** cmd_check.cpp: "cla check". For every key: the tree's soundness
** (key_verify), that the key file belongs to the key (value length, type
** byte), every live record found in the key under its own
** record number, no two equal values in a key that allows no duplicates,
** and as many entries as live records; then the free chain (a bounded walk:
** every slot on it deleted, no cycle, as long as numdels says) and the data
** file's length. Nothing is written. Exit status 1 when anything is wrong.
**
** Each key's leaves are walked once, in key order, and each entry's value
** is kept as a seeded 64-bit digest under its record number; one pass over
** the records then compares every live record's own value with the digest
** its number holds. That is one read per leaf and per block of slots, where
** a search per record and key would read a whole path of nodes each time.
**
** The first pass takes no lock, so other programs may write meanwhile and
** a pass can see a change half made. Whatever it finds is therefore checked
** again while the family lock keeps writers out, and only what that second
** pass finds is reported.
*/
#include "cla_tool.h"
#include "cli.h"
#include "header_check.h"
#include "codepage.h"
#include "json.h"
#include "mounts.h"
#include "progress.h"
#include "slots.h"
#include "table.h"
#include "values.h"

#include "cla_io.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <system_error>
#include <unordered_set>

namespace cla {

namespace {

const char kHelp[] =
    "Usage: cla check TABLE [options]\n"
    "\n"
    "Check TABLE without changing it: every key file's tree, that every live\n"
    "record is found in every key, that each key has one entry per live record,\n"
    "and the chain of deleted slots. Prints a summary per key; the exit status\n"
    "is 1 when anything is wrong ('cla rebuild' repairs key files and the free\n"
    "chain). A warning says how to fix a mount known to break locking or\n"
    "caching between machines sharing the table.\n"
    "\n"
    "Other programs may go on using the table: what looks wrong is checked\n"
    "again while the table is locked, and only what holds then is reported as\n"
    "damage; findings that could not be checked again are marked unconfirmed.\n"
    "\n"
    "Options:\n"
    "      --json          print the result as one JSON document\n"
    "      --wait SECONDS  how long to wait for another program's lock when a\n"
    "                      finding is confirmed (default 10; 0 tries once)\n"
    "  -h, --help          show this help\n";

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
  uint64_t duplicates = 0;       /* entries repeating a value in a unique key */
  std::vector<uint32_t> dup_examples;

  bool ok(uint64_t live) const {
    return present && hdr_err == ERR_NONE && tree_err == ERR_NONE && lookup_err == ERR_NONE &&
           mismatch.empty() && not_found == 0 && duplicates == 0 && (!lookups || entries == live);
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
  /* Whether the findings were confirmed under the family lock. */
  enum Confirm { kConfirmed, kBusy, kNoLock } confirm = kConfirmed;
  uint32_t slots = 0;
  uint64_t live = 0, deleted = 0;
  std::string data_problem;
  std::vector<std::string> header; /* the header area's own findings */
  std::vector<KeyCheck> keys;
  ChainCheck chain;
  std::string journal;        /* what the journal says; "" nothing pending */
  bool journal_bad = false;   /* the table is not whole meanwhile */

  size_t problems() const {
    size_t n = !chain.problems.empty() + !data_problem.empty() + header.size() + journal_bad;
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

/* A seeded 64-bit digest of a key value. The seed is new in every run, so
** a file cannot be made whose wrong values digest like the right ones. The
** low bit is always set: 0 stands for "no entry", 2 for "several entries". */
class Digest {
public:
  Digest() {
    std::random_device rd;
    seed_ = (uint64_t{rd()} << 32) ^ rd() ^ 0x9e3779b97f4a7c15ull;
  }
  uint64_t operator()(const uint8_t *p, size_t n) const {
    uint64_t h = seed_ ^ (n * 0xff51afd7ed558ccdull);
    while (n > 0) {
      uint64_t w = 0;
      const size_t step = n < 8 ? n : 8;
      std::memcpy(&w, p, step);
      h = mix(h ^ w);
      p += step;
      n -= step;
    }
    return mix(h) | 1u;
  }

private:
  static uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }
  uint64_t seed_;
};

constexpr uint64_t kNoEntry = 0, kSeveral = 2;

/* The leaf entries of a sound key, walked once along the leaf chain: the
** digest of each entry's value under its record number (kSeveral where a
** number has more than one entry; entries naming no slot are only counted
** by the header), and equal neighbours counted when the key allows no
** duplicates. Bounded by numnode; another program may change the file
** meanwhile, so every node is checked before its entries are used. */
int16_t walk_leaves(int16_t hf, const str_key_hdr &h, bool unique, const Digest &digest, uint32_t slots,
                    std::vector<uint64_t> &by_rec, KeyCheck &c) {
  const unsigned kl = h.keylen;
  if (kl < 5 || KEY_NODE_HEAD + 2u * kl > KEY_BLOCK) return ERR_FILE_CORRUPTED;
  std::vector<uint8_t> node(KEY_BLOCK), prev(kl);
  auto *pn = reinterpret_cast<str_key_node *>(node.data());
  uint32_t n = h.root;
  /* Down the first children to the first leaf. */
  for (unsigned lvl = 1; lvl < h.numlvls; ++lvl) {
    if (n == 0 || n > h.numnode || lvl > h.numnode) return ERR_FILE_CORRUPTED;
    int16_t err = key_getnode(hf, n, pn);
    if (err != ERR_NONE) return err;
    if (node[0] == 0) return ERR_FILE_CORRUPTED;
    std::memcpy(&n, node.data() + KEY_NODE_HEAD, 4);
  }
  by_rec.assign(size_t{slots} + 1, kNoEntry);
  bool have_prev = false;
  for (uint32_t visited = 0; n != 0; ++visited) {
    if (visited >= h.numnode || n > h.numnode) return ERR_FILE_CORRUPTED;
    int16_t err = key_getnode(hf, n, pn);
    if (err != ERR_NONE) return err;
    const unsigned cnt = node[0];
    if (cnt > h.keynode || KEY_NODE_HEAD + cnt * kl > KEY_BLOCK) return ERR_FILE_CORRUPTED;
    for (unsigned i = 0; i < cnt; ++i) {
      const uint8_t *e = node.data() + KEY_NODE_HEAD + i * kl;
      uint32_t rec;
      std::memcpy(&rec, e, 4);
      if (unique && have_prev && std::memcmp(prev.data(), e + 4, kl - 4) == 0) {
        ++c.duplicates;
        if (c.dup_examples.size() < kExamples) c.dup_examples.push_back(rec);
      }
      std::memcpy(prev.data(), e + 4, kl - 4);
      have_prev = true;
      if (rec == 0 || rec > slots) continue;
      uint64_t &slot = by_rec[rec];
      slot = slot == kNoEntry ? digest(e + 4, kl - 4) : kSeveral;
    }
    uint32_t next;
    std::memcpy(&next, node.data() + 1, 4);
    n = next;
  }
  return ERR_NONE;
}

/* What the key file's header says against what the key section says. The
** first is the reason the key cannot be looked into at all ("" when it
** can); the second a disagreement that leaves the entries readable. */
std::pair<std::string, std::string> header_mismatch(const KeyInfo &k, const str_key_hdr &kh) {
  const unsigned keylen = kh.keylen;
  if (!k.components_ok) return {"the key names a field the table does not have", ""};
  if (keylen != k.complen + 4u)
    return {"the key file holds " + std::to_string(keylen >= 4 ? keylen - 4 : 0) + "-byte values, the key's are " +
                std::to_string(k.complen) + " bytes",
            ""};
  auto hex2 = [](unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v & 0xffu);
    return std::string(b);
  };
  std::string soft;
  if (kh.keytyp != k.comptype)
    soft = "the key file's type byte is " + hex2(kh.keytyp) + ", the key's is " + hex2(k.comptype) +
           ((kh.keytyp ^ k.comptype) & KEY_DUPSW
                ? (k.unique() ? " (the file allows duplicates, the key does not)"
                              : " (the file allows no duplicates, the key does)")
                : "");
  return {"", soft};
}

/* The digests of one pass take at most this much memory: keys are matched
** against the records a group at a time, as many keys per pass over the
** records as fit (at least one). CLA_CHECK_DIGEST_BYTES, when set to a
** smaller number of bytes, takes its place, so that a small table can be
** checked in as many passes as a huge one needs. */
constexpr uint64_t kDigestBudget = 64ull << 20;

uint64_t digest_budget() {
  const char *s = std::getenv("CLA_CHECK_DIGEST_BYTES");
  uint64_t n = 0;
  if (!s || std::from_chars(s, s + std::strlen(s), n).ec != std::errc{}) return kDigestBudget;
  return n > 0 && n < kDigestBudget ? n : kDigestBudget;
}

/* The slots the data file holds whole, at most numrecs: no entry can match
** a record beyond them, so no digest is kept for one. */
uint32_t slots_held(const Table &t) {
  uint32_t n = 0;
  if (t.hdr().reclen == 0 || !slots_in_file(t.pd, n)) return 0;
  return n < t.hdr().numrecs ? n : t.hdr().numrecs;
}

/* Compares each live record's own value of key i with the digest its
** number holds, and counts what is not there. */
void match_record(const Table &t, size_t i, uint32_t recno, const uint8_t *slot, const Digest &digest,
                  const std::vector<uint64_t> &by_rec, std::vector<uint8_t> &keybuf, KeyCheck &c) {
  int16_t err = key_fill(&t.pd, static_cast<int16_t>(i + 1), slot, keybuf.data());
  const uint64_t held = recno < by_rec.size() ? by_rec[recno] : kNoEntry;
  if (err == ERR_NONE && held != kSeveral) {
    if (held == digest(keybuf.data(), t.keys[i].complen)) return;
    err = ERR_NOT_FOUND;
  } else if (err == ERR_NONE) {
    /* Several entries name this record: the exact pair is searched. */
    uint32_t found = recno;
    err = key_find(t.pd.keys[i].hf, keybuf.data(), &found, KEY_FIND_EQUAL);
    if (err == ERR_NONE && found == recno) return;
    if (err == ERR_NONE) err = ERR_NOT_FOUND;
  }
  if (err != ERR_NOT_FOUND) {
    c.lookup_err = err;
    c.lookup_err_at = recno;
    return;
  }
  ++c.not_found;
  if (c.examples.size() < kExamples) c.examples.push_back(recno);
}

/* One whole check of the table as it stands. */
Result check_table(const Table &t) {
  Result r;
  r.slots = t.hdr().numrecs;
  const Digest digest;
  std::vector<str_key_hdr> hdrs(t.keys.size());
  std::vector<size_t> walk; /* the keys whose entries are matched */

  for (const auto &k : t.keys) {
    KeyCheck c;
    c.path = t.key_path(k.num);
    int16_t hf = t.pd.keys[k.num - 1].hf;
    c.present = hf > 0;
    str_key_hdr &kh = hdrs[static_cast<size_t>(k.num - 1)];
    if (c.present) c.hdr_err = key_gethdr(hf, &kh);
    if (c.present && c.hdr_err == ERR_NONE) {
      c.entries = kh.numkent;
      char why[200] = "";
      c.tree_err = key_verify(hf, why, sizeof why);
      c.why = why[0] ? why : "unsound";
      auto mm = header_mismatch(k, kh);
      c.mismatch = mm.first.empty() ? mm.second : mm.first;
      c.lookups = c.tree_err == ERR_NONE && mm.first.empty();
      if (c.lookups) walk.push_back(static_cast<size_t>(k.num - 1));
    }
    r.keys.push_back(std::move(c));
  }
  /* The header first: key values are built from what it says, so a key
  ** that looks damaged may be a sound key read through a wrong header. */
  r.header = check_header(std::string(reinterpret_cast<const char *>(t.pd.hdr), t.pd.hdr->offset));

  const uint32_t held = slots_held(t);
  const size_t per_pass =
      std::max<size_t>(1, static_cast<size_t>(digest_budget() / (8ull * (uint64_t{held} + 1))));
  std::vector<uint8_t> keybuf(KEY_BLOCK);
  std::vector<std::vector<uint64_t>> by_rec;
  int16_t read_err = ERR_NONE;
  uint32_t failed_at = 0;
  Progress progress("check", r.slots);
  /* The first pass also counts the slots; later ones only match. */
  for (size_t from = 0, pass = 0; pass == 0 || from < walk.size(); from += per_pass, ++pass) {
    const size_t to = std::min(walk.size(), from + per_pass);
    by_rec.assign(to - from, {});
    for (size_t g = from; g < to; ++g) {
      const size_t i = walk[g];
      KeyCheck &c = r.keys[i];
      int16_t err = walk_leaves(t.pd.keys[i].hf, hdrs[i], t.keys[i].unique(), digest, held, by_rec[g - from], c);
      if (err != ERR_NONE) {
        c.lookup_err = err;
        c.lookup_err_at = 0;
      }
    }
    SlotReader reader(t.pd, r.slots);
    uint32_t recno;
    const uint8_t *slot;
    while (reader.next(recno, slot)) {
      if (pass == 0) progress.update(recno);
      const bool deleted = slot[0] & REC_DELETED;
      if (pass == 0) ++(deleted ? r.deleted : r.live);
      if (deleted) continue;
      for (size_t g = from; g < to; ++g) {
        const size_t i = walk[g];
        if (r.keys[i].lookup_err == ERR_NONE)
          match_record(t, i, recno, slot, digest, by_rec[g - from], keybuf, r.keys[i]);
      }
    }
    if (pass == 0) {
      progress.done();
      read_err = reader.error();
      failed_at = reader.failed_at();
    }
  }
  if (read_err != ERR_NONE) {
    uint32_t in_file = 0;
    if (slots_in_file(t.pd, in_file) && in_file < r.slots)
      r.data_problem = "the file holds " + group_digits(in_file) + " whole slot" + (in_file == 1 ? "" : "s") +
                       " of the " + group_digits(r.slots) + " the header counts; the records after slot " +
                       std::to_string(in_file) + " were not checked";
    else
      r.data_problem = "the file ends before slot " + std::to_string(failed_at) + " of " + std::to_string(r.slots) +
                       "; the records after it were not checked";
    for (auto &c : r.keys) c.lookups = false; /* the entry count cannot be compared */
  }
  r.chain = check_chain(t, r.deleted, read_err == ERR_NONE);
  r.journal = journal_text(const_cast<str_cla_filedescr *>(&t.pd), &r.journal_bad);
  return r;
}

void print_text(const Table &t, const Result &r, const Storage &st) {
  std::ostream &os = std::cout;
  os << "Checking " << t.path << ": " << group_digits(r.slots) << " slots, " << group_digits(r.live) << " live, "
     << group_digits(r.deleted) << " deleted\n";
  os << "storage: " << st.describe() << "\n";
  if (!r.header.empty()) {
    os << "header: damaged; the keys below are judged through it\n";
    for (const auto &h : r.header) os << "  " << printable(h) << "\n";
  }
  for (size_t i = 0; i < r.keys.size(); ++i) {
    const KeyCheck &k = r.keys[i];
    os << "key " << t.keys[i].num << " " << printable(t.keys[i].name) << " (" << k.path << "): ";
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
    if (k.duplicates)
      os << "  " << group_digits(k.duplicates) << (k.duplicates == 1 ? " entry repeats" : " entries repeat")
         << " the value of the entry before it, and the key allows no duplicates: records "
         << list_numbers(k.dup_examples, k.duplicates) << "\n";
    if (k.lookup_err != ERR_NONE && k.lookup_err_at == 0)
      os << "  reading the leaves failed (" << errname(k.lookup_err) << ")\n";
    else if (k.lookup_err != ERR_NONE)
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
  if (!r.journal.empty()) os << "journal: " << r.journal << "\n";
  size_t n = r.problems();
  if (n == 0) {
    os << t.path << ": no problems found\n";
  } else {
    os << t.path << ": " << n << " problem" << (n == 1 ? "" : "s") << " found";
    bool keys_bad = false;
    for (const auto &k : r.keys) keys_bad = keys_bad || !k.ok(r.live);
    if (r.confirm == Result::kBusy)
      os << ", but other programs kept the table locked, so they could not be confirmed: they may be changes "
            "made while the check ran; run 'cla check' again (--wait SECONDS waits longer)";
    else if (r.confirm == Result::kNoLock)
      os << ", but the table's files cannot be opened for writing here, which locking them needs, so they could "
            "not be confirmed: they may be changes another program made while the check ran";
    else if (!r.header.empty())
      os << "; the header is damaged: 'cla rebuild' would build the keys from it, so it refuses; "
            "'cla repair-header' takes the layout from a sound copy of the table";
    else if (keys_bad || !r.chain.problems.empty())
      os << "; 'cla rebuild " << t.path << "' "
         << (!keys_bad ? "sets the free chain and the header's count of deleted slots from the slots"
             : r.chain.problems.empty() ? "rebuilds the key files"
                                        : "rebuilds the key files and sets the free chain from the slots");
    os << "\n";
  }
}

void print_json(const Table &t, const Result &r, const Storage &st) {
  std::string out;
  Json j(out);
  j.begin_object();
  j.key("table").str(t.path);
  j.key("ok").boolean(r.problems() == 0);
  if (r.confirm != Result::kConfirmed) j.key("confirmed").boolean(false);
  j.key("records").begin_object(true);
  j.key("slots").num(r.slots).key("live").num(static_cast<int64_t>(r.live));
  j.key("deleted").num(static_cast<int64_t>(r.deleted));
  j.end_object();
  j.key("storage");
  st.to_json(j);
  if (!r.header.empty()) {
    j.key("header").begin_array();
    for (const auto &h : r.header) j.str(h);
    j.end_array();
  }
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
    j.key("duplicate_values").num(static_cast<int64_t>(k.duplicates));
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
  if (!r.journal.empty()) j.key("journal").str(r.journal);
  j.end_object();
  std::cout << out;
}

/* The JSON answer when the table cannot be looked at at all. */
void print_json_failure(const std::string &path, const std::string &message) {
  std::string out;
  Json j(out);
  j.begin_object();
  j.key("table").str(path);
  j.key("ok").boolean(false);
  j.key("error").str(message);
  j.end_object();
  std::cout << out;
}

} // namespace

int run_check(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"json", 0, false}, {"wait", 0, true}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  std::string path = one_table(p);
  const unsigned wait = wait_option(p);
  const bool json = p.has("json");
  CodePage cp("cp437");
  const int16_t repair = CLA_REPAIR_KEYS | CLA_REPAIR_MEMO;
  try {
    Table t(path, repair, cp);
    const Storage st = storage_of(t.pd.hfile, path);
    if (!st.problem.empty()) warn(st.warning(path));
    Result r = check_table(t);
    if (r.problems() != 0) {
      /* Confirmed under the family lock, which needs the files open for
      ** writing, the same files as the first pass. Nothing is written but
      ** what the lock itself does: it takes back an update that a journal
      ** says stopped part-way. */
      const io_methods *was = io_set(nullptr);
      std::unique_ptr<Table> locked;
      try {
        locked.reset(new Table(path, repair, cp, Table::ReadWrite));
      } catch (const Failure &) {
      }
      for (size_t i = 0; locked && i < t.keys.size(); ++i)
        if ((t.pd.keys[i].hf > 0) != (locked->pd.keys[i].hf > 0)) locked.reset();
      r.confirm = Result::kNoLock;
      if (!locked) io_set(was);
      if (locked) {
        set_lock_wait(wait);
        r.confirm = Result::kBusy;
        const int16_t lk = cla_lockfamily(&locked->pd, 1);
        io_set(was); /* what the read-only table runs on, for the rest */
        if (lk == ERR_NONE) {
          const bool took_back = cla_journal_taken_back(&locked->pd) != 0;
          if (cla_refresh(&locked->pd, 0) == ERR_NONE) r = check_table(*locked);
          cla_lockfamily(&locked->pd, 0);
          if (took_back) r.journal = "an update stopped part-way was taken back";
        } else if (lk == ERR_JOURNAL) { /* the journal cannot be applied */
          r.confirm = Result::kConfirmed;
          if (!r.journal_bad || r.journal.rfind("an update stopped", 0) == 0)
            r.journal = "blocks the journal names now hold what a program that does not read journals wrote; "
                        "the journal is not applied, and our programs do not update the table while it is "
                        "there: 'cla recover " + path + " --discard' sets it aside (keeping a copy), then 'cla rebuild " +
                        path + "' if this check reports damage";
          r.journal_bad = true;
        }
        if (r.confirm == Result::kConfirmed) {
          if (json)
            print_json(*locked, r, st);
          else
            print_text(*locked, r, st);
          std::cout.flush();
          locked->close();
          t.close();
          return r.problems() == 0 ? 0 : 1;
        }
        locked->close();
      }
    }
    if (json)
      print_json(t, r, st);
    else
      print_text(t, r, st);
    std::cout.flush();
    t.close();
    return r.problems() == 0 ? 0 : 1;
  } catch (const Failure &e) {
    if (!json) throw;
    print_json_failure(path, e.what());
    std::cout.flush();
    std::cerr << e.what() << "\n";
    return 1;
  }
}

} // namespace cla
