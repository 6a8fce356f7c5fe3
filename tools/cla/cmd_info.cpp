/*
** cmd_info.cpp: "cla info", the table in plain words or as one JSON
** document. The table is opened with missing key and memo files tolerated,
** so that they can be reported; one pass over the slots counts the live,
** deleted and held records.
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

#include <algorithm>
#include <iostream>

namespace cla {

namespace {

// Everything is gathered before anything is printed: run_info opens the table, count_records walks
// its slots, one KeyState is filled for each key, and the storage is looked up. Either print_text
// or print_json then reports from those same results. Both find a key's state by its position in
// t.keys, so the vector of states must keep that order and length. A failed read of the data file
// travels in Counts, so the report still comes out and the command fails only afterwards. With
// --raw none of this runs, and only the header area is dumped.
const char kHelp[] =
    "Usage: cla info TABLE [options]\n"
    "\n"
    "Describe TABLE: its record counts (live, deleted, held), record length,\n"
    "memo and reclaim flags, every field and key, and the key files with their\n"
    "entry counts, and the file system it lies on. Missing key and memo files\n"
    "are reported, not fatal. A warning says how to fix a mount known to break\n"
    "locking or caching between machines sharing the table.\n"
    "\n"
    "Options:\n"
    "      --json         print one JSON document instead of text\n"
    "      --raw          dump what can be read of the header area, byte by\n"
    "                     byte, without opening the table: for a header too\n"
    "                     damaged to open, with the checks it fails\n"
    "      --encoding CP  character set of the names (default cp437): any iconv\n"
    "                     knows, as for 'cla export'\n"
    "  -h, --help         show this help\n";

// Held records are part of live, so live plus deleted is the number of slots read. When err is
// set, the counts cover only the slots before the failure.
struct Counts {
  uint64_t live = 0, deleted = 0, held = 0, read = 0;
  int16_t err = ERR_NONE;
  uint32_t failed_at = 0;
};

// The entries number means something only when present is true and err is ERR_NONE; otherwise it
// stays 0, which must not be shown as an empty key.
struct KeyState {
  std::string path;
  bool present = false;
  int16_t err = ERR_NONE; /* reading its header */
  uint32_t entries = 0;
};

Counts count_records(const Table &t) {
  Counts c;
  uint32_t numrecs = t.hdr().numrecs;
  Progress progress("info", numrecs);
  SlotReader reader(t.pd, numrecs);
  uint32_t recno;
  const uint8_t *slot;
  while (reader.next(recno, slot)) {
    progress.update(recno);
    ++c.read;
    // The deleted bit is tested first: a slot with both the deleted and the held bit counts as
    // deleted only, so held can never exceed live.
    if (slot[0] & REC_DELETED)
      ++c.deleted;
    else {
      ++c.live;
      if (slot[0] & REC_HELD) ++c.held;
    }
  }
  // The loop ends alike at the last slot and at a failed read; only the reader's error tells the
  // two apart.
  c.err = reader.error();
  c.failed_at = reader.failed_at();
  return c;
}

std::string type_text(const FieldInfo &f) {
  // The type code comes from the table and may be outside 1 to 8; a code of 9 is then shown as
  // "TYPE 9" instead of being looked up by name.
  std::string s = f.type >= 1 && f.type <= 8 ? f.type_name() : "TYPE " + std::to_string(f.type);
  if (f.type == CLA_TYPE_DECIMAL) s += "(" + std::to_string(f.decsig) + "," + std::to_string(f.decdec) + ")";
  return s;
}

std::string dims_text(const FieldInfo &f) {
  if (!f.is_array()) return "";
  std::string s = "[";
  // Dimensions 3 and 4 give "[3,4]": the comma goes before each one but the first.
  for (size_t k = 0; k < f.dims.size(); ++k) s += (k ? "," : "") + std::to_string(f.dims[k]);
  return s + "]";
}

std::string component_names(const Table &t, const KeyInfo &k) {
  std::string s;
  for (size_t i = 0; i < k.fields.size(); ++i) {
    uint16_t n = k.fields[i];
    s += i ? ", " : "";
    // Field numbers count from 1, hence n - 1. A key naming a field the table lacks, say 9 of 5,
    // shows as "#9?" instead of reading past the vector.
    s += n >= 1 && n <= t.fields.size() ? t.fields[n - 1].name : "#" + std::to_string(n) + "?";
  }
  return s;
}

/* Rows of cells printed as aligned columns, two blanks apart. */
void print_table(std::ostream &os, const std::vector<std::vector<std::string>> &rows,
                 const std::vector<bool> &right) {
  std::vector<size_t> w;
  /* UTF-8 text: count characters, not bytes */
  auto width = [](const std::string &s) {
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted: an e with acute accent
    // is C3 A9 in UTF-8, where C3 counts and A9 does not, giving width 1.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  // The widths need a full pass of their own, since the padding of the first row depends on the
  // widest cell of the last.
  for (const auto &r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      if (w.size() <= i) w.push_back(0);
      w[i] = std::max(w[i], width(r[i]));
    }
  for (const auto &r : rows) {
    std::string line = " ";
    for (size_t i = 0; i < r.size(); ++i) {
      // The pass above made w[i] at least this cell's width, so the unsigned subtraction cannot
      // wrap.
      std::string pad(w[i] - width(r[i]), ' ');
      // Columns beyond the end of right are left-aligned, so a caller lists flags only up to its
      // last right-aligned column.
      bool r_align = i < right.size() && right[i];
      line += " " + (r_align ? pad + r[i] : r[i] + pad);
      if (i + 1 < r.size()) line += " ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    os << line << "\n";
  }
}

void print_text(const Table &t, const Counts &c, const std::vector<KeyState> &ks, const Storage &st) {
  const auto &h = t.hdr();
  std::ostream &os = std::cout;
  os << "Table     " << t.path << "\n";
  if (!t.recname.empty() || !t.recpre.empty()) {
    os << "Record    " << (t.recname.empty() ? "(no name)" : printable(t.recname));
    if (!t.recpre.empty()) os << ", prefix " << printable(t.recpre);
    os << "\n";
  }
  os << "Records   " << group_digits(c.live) << " live, " << group_digits(c.deleted) << " deleted, "
     << group_digits(c.held) << " held (" << group_digits(h.numrecs) << " slots)\n";
  uint32_t in_file = 0;
  if (slots_in_file(t.pd, in_file) && in_file != h.numrecs)
    os << "          the data file holds " << group_digits(in_file) << " whole slot" << (in_file == 1 ? "" : "s")
       << ", the header counts " << group_digits(h.numrecs) << "\n";
  // After a pass cut short the deleted count is partial, and a difference from the header would
  // mean nothing.
  if (c.deleted != h.numdels && c.err == ERR_NONE)
    os << "          the header counts " << group_digits(h.numdels) << " deleted\n";
  os << "Length    " << h.reclen << " bytes per record\n";
  os << "Memo      " << ((h.sfatr & CLA_FILE_MEMO) ? "yes" : "no");
  if (h.sfatr & CLA_FILE_MEMO) os << ", " << t.memo_path() << (t.pd.hmemo > 0 ? "" : " (missing)");
  os << "\n";
  if (t.has_memo()) os << "          " << printable(t.memo_summary()) << "; its contents are not read\n";
  os << "Reclaim   " << ((h.sfatr & CLA_FILE_RECLAIM) ? "yes, deleted slots are reused" : "no") << "\n";
  os << "Storage   " << st.describe() << "\n";
  bool journal_bad = false;
  const std::string journal = journal_text(const_cast<str_cla_filedescr *>(&t.pd), &journal_bad);
  if (!journal.empty()) os << "Journal   " << journal << "\n";

  os << "\nFields (" << t.fields.size() << ")\n";
  if (!t.fields.empty()) {
    std::vector<std::vector<std::string>> rows{{"#", "NAME", "FULL NAME", "TYPE", "OFFSET", "LENGTH", "ARRAY", "PICTURE"}};
    for (const auto &f : t.fields)
      rows.push_back({std::to_string(f.num), printable(f.name), printable(f.full), type_text(f),
                      std::to_string(f.foffset), std::to_string(f.length), dims_text(f), printable(f.picture)});
    print_table(os, rows, {true, false, false, false, true, true});
  }

  os << "\nKeys (" << t.keys.size() << ")\n";
  if (!t.keys.empty()) {
    std::vector<std::vector<std::string>> rows{{"#", "NAME", "FULL NAME", "FIELDS", "VALUES", "CASE", "FILE", "ENTRIES"}};
    for (size_t i = 0; i < t.keys.size(); ++i) {
      const KeyInfo &k = t.keys[i];
      // A missing file is tested first, because its err is still ERR_NONE and its entries 0: it
      // would otherwise print as a key with no entries.
      std::string entries = !ks[i].present ? "missing"
                            : ks[i].err != ERR_NONE ? "unreadable (" + errname(ks[i].err) + ")"
                                                    : group_digits(ks[i].entries);
      rows.push_back({std::to_string(k.num), printable(k.name), printable(k.full), printable(component_names(t, k)),
                      k.unique() ? "unique" : "duplicates", k.nocase() ? "ignored" : "exact", ks[i].path,
                      entries});
    }
    print_table(os, rows, {true});
  }
}

// The document is built whole in out and written at the end. Names go in as they are, without the
// printable() of the text report.
void print_json(const Table &t, const Counts &c, const std::vector<KeyState> &ks, const Storage &st) {
  const auto &h = t.hdr();
  std::string out;
  Json j(out);
  j.begin_object();
  j.key("table").str(t.path);
  j.key("record_name").str(t.recname);
  j.key("record_prefix").str(t.recpre);
  j.key("record_length").num(h.reclen);
  j.key("records").begin_object();
  j.key("slots").num(h.numrecs);
  // The slots are numbered by a uint32_t, so these counts fit the signed type with room to spare.
  j.key("live").num(static_cast<int64_t>(c.live));
  j.key("deleted").num(static_cast<int64_t>(c.deleted));
  j.key("held").num(static_cast<int64_t>(c.held));
  j.key("header_deleted").num(h.numdels);
  uint32_t in_file = 0;
  // The key is already written here, so both branches below must write a value; null says the
  // number could not be had.
  j.key("slots_in_file");
  if (slots_in_file(t.pd, in_file))
    j.num(in_file);
  else
    j.null();
  j.end_object();
  j.key("memo").boolean(h.sfatr & CLA_FILE_MEMO);
  j.key("reclaim").boolean(h.sfatr & CLA_FILE_RECLAIM);
  j.key("memo_file");
  if (h.sfatr & CLA_FILE_MEMO) {
    j.begin_object(true).key("path").str(t.memo_path()).key("present").boolean(t.pd.hmemo > 0);
    j.key("name").str(t.memnam).key("length").num(h.memolen).key("width").num(h.memowid);
    j.key("contents_read").boolean(false).end_object();
  } else {
    j.null();
  }
  j.key("storage");
  st.to_json(j);
  bool journal_bad = false;
  const std::string journal = journal_text(const_cast<str_cla_filedescr *>(&t.pd), &journal_bad);
  if (!journal.empty()) j.key("journal").str(journal);
  j.key("fields").begin_array();
  for (const auto &f : t.fields) {
    j.begin_object(true);
    j.key("number").num(f.num).key("name").str(f.name).key("full_name").str(f.full);
    // An unknown type loses its name but not its number, which type_code still gives.
    j.key("type").str(f.type >= 1 && f.type <= 8 ? f.type_name() : "UNKNOWN").key("type_code").num(f.type);
    j.key("offset").num(f.foffset).key("length").num(f.length);
    j.key("digits").num(f.decsig).key("decimals").num(f.decdec);
    j.key("dimensions").begin_array(true);
    for (uint16_t d : f.dims) j.num(d);
    j.end_array();
    j.key("picture");
    // The picture number decides, not the text, so a field without a picture gives null and not an
    // empty string.
    if (f.picnum)
      j.str(f.picture);
    else
      j.null();
    j.end_object();
  }
  j.end_array();
  j.key("keys").begin_array();
  for (size_t i = 0; i < t.keys.size(); ++i) {
    const KeyInfo &k = t.keys[i];
    j.begin_object(true);
    j.key("number").num(k.num).key("name").str(k.name).key("full_name").str(k.full);
    j.key("fields").begin_array(true);
    // A component whose field does not exist becomes null and is not dropped, so the array keeps
    // one place per component in key order.
    for (uint16_t n : k.fields) {
      if (n >= 1 && n <= t.fields.size())
        j.str(t.fields[n - 1].name);
      else
        j.null();
    }
    j.end_array();
    j.key("unique").boolean(k.unique()).key("case_insensitive").boolean(k.nocase());
    j.key("file").str(ks[i].path).key("present").boolean(ks[i].present);
    j.key("entries");
    // Null covers both a missing and an unreadable key file, which leaves 0 to mean a key that
    // really has no entries.
    if (ks[i].present && ks[i].err == ERR_NONE)
      j.num(ks[i].entries);
    else
      j.null();
    if (ks[i].err != ERR_NONE) j.key("error").str(errname(ks[i].err));
    j.end_object();
  }
  j.end_array();
  // The error joins an otherwise complete document, whose record counts then stop short of this
  // slot.
  if (c.err != ERR_NONE) j.key("error").str("the data file ends before slot " + std::to_string(c.failed_at));
  j.end_object();
  std::cout << out;
}

} // namespace

int run_info(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"json", 0, false}, {"encoding", 0, true}, {"raw", 0, false}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  std::string path = one_table(p);
  CodePage cp(p.get("encoding", "cp437"));
  // This must stay ahead of the Table below, whose opening a damaged header would not survive.
  if (p.has("raw")) {
    if (p.has("json")) usage_error("--raw prints text only");
    std::string area, why;
    uint32_t size = 0;
    if (!read_header_area(path, &area, &size, &why)) fail(path, why, ERR_OPEN);
    std::cout << "Table     " << printable(path) << "\n" << dump_header(area, size);
    return 0;
  }
  Table t(path, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, cp);

  Counts c = count_records(t);
  std::vector<KeyState> ks;
  for (const auto &k : t.keys) {
    KeyState s;
    s.path = t.key_path(k.num);
    // Handles are indexed by key number less one, while ks follows the order of t.keys.
    int16_t hf = t.pd.keys[k.num - 1].hf;
    s.present = hf > 0;
    if (s.present) {
      str_key_hdr kh;
      // The header is used only after a successful read; a failure is kept for this key and the
      // loop goes on to the next.
      s.err = key_gethdr(hf, &kh);
      if (s.err == ERR_NONE) s.entries = kh.numkent;
    }
    ks.push_back(s);
  }
  const Storage st = storage_of(t.pd.hfile, path);
  if (!st.problem.empty()) warn(st.warning(path));
  if (p.has("json"))
    print_json(t, c, ks, st);
  else
    print_text(t, c, ks, st);
  // Flushed here so that the report is out before the failure below can end the command.
  std::cout.flush();
  if (c.err != ERR_NONE)
    fail(path, "cannot read slot " + std::to_string(c.failed_at) + " of " + std::to_string(t.hdr().numrecs), c.err);
  t.close();
  return 0;
}

} // namespace cla
