/*
** cmd_ls.cpp: "cla ls", one line per table of a folder: its records,
** fields, keys, memo and what a quick look finds wrong. The look reads
** only the headers and the files' lengths (a table of any size costs the
** same), never a record or a key node; "cla check" reads everything. Each
** table is opened read-only, so a listing never changes one.
*/
#include "cla_tool.h"
#include "cli.h"
#include "codepage.h"
#include "folder.h"
#include "header_check.h"
#include "json.h"
#include "slots.h"
#include "sys.h"
#include "table.h"
#include "values.h"

#include <algorithm>
#include <iostream>

namespace cla {

namespace {

const char kHelp[] =
    "Usage: cla ls DIR|TABLE... [options]\n"
    "\n"
    "List the tables of each folder DIR (every file named *.dat in any case)\n"
    "and each TABLE given, one line each: live records, fields, keys, whether\n"
    "it has a memo file, and the problems a quick look finds (a data file\n"
    "shorter or longer than its header says, a missing or unreadable key or\n"
    "memo file, a key file whose entry count differs from the records, a\n"
    "header that does not agree with itself or does not open). The look reads\n"
    "the headers and the files'\n"
    "lengths only; 'cla check TABLE' checks every record and key. Nothing is\n"
    "changed.\n"
    "\n"
    "Options:\n"
    "      --json         print one JSON document instead of text\n"
    "      --encoding CP  character set of the names (default cp437)\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit status: 0 when no table has a problem, 1 when one has or cannot be\n"
    "opened, 2 on bad usage.\n";

// When `error` is set the counts stay at zero and mean nothing, so both printers test it first.
// `problems` may hold findings either way, because the header check runs before the open.
struct Entry {
  std::string path;
  std::string error; /* the table could not be opened */
  uint64_t live = 0, slots = 0;
  size_t fields = 0, keys = 0;
  bool memo = false, memo_present = false;
  std::vector<std::string> problems;
};

// Builds one entry and turns a Failure from the open or the look into `error`, so one bad table
// does not stop the listing of the rest.
Entry look(const std::string &path, const CodePage &cp) {
  Entry e;
  e.path = path;
  /* The header's own consistency first: a header that opens may still
  ** send fields or key parts to the wrong bytes. */
  std::string area, why;
  uint32_t size = 0;
  // A header area that cannot be read adds no finding here, and `why` is dropped; the open below
  // is left to report the trouble.
  if (read_header_area(path, &area, &size, &why))
    for (const auto &f : check_header(area)) e.problems.push_back(f);
  try {
    // The missing-file tests below need the open to succeed without a key or memo file; a file
    // that is not there then shows as a handle of zero or less.
    Table t(path, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, cp);
    const auto &h = t.hdr();
    e.slots = h.numrecs;
    // With 10 slots and 3 deleted this gives 7. A deleted count above the slot count gives 0,
    // since the unsigned subtraction would wrap to a huge number.
    e.live = h.numdels <= h.numrecs ? h.numrecs - h.numdels : 0;
    e.fields = t.fields.size();
    e.keys = t.keys.size();
    // What the header says and what was opened are kept apart: a memo flag without a handle is
    // what shows as "missing".
    e.memo = (h.sfatr & CLA_FILE_MEMO) != 0;
    e.memo_present = t.pd.hmemo > 0;
    if (h.numdels > h.numrecs)
      e.problems.push_back("the header counts " + group_digits(h.numdels) + " deleted of " +
                           group_digits(h.numrecs) + " slots");
    uint32_t in_file = 0;
    // The slot count is compared with the header only when the length could be read, as `in_file`
    // holds no result otherwise.
    if (!slots_in_file(t.pd, in_file))
      e.problems.push_back("the data file's length cannot be read");
    else if (in_file != h.numrecs)
      e.problems.push_back("the data file holds " + group_digits(in_file) + " slot" + (in_file == 1 ? "" : "s") +
                           ", the header counts " + group_digits(h.numrecs));
    if (e.memo && !e.memo_present) e.problems.push_back("memo file " + t.memo_path() + " missing");
    for (const auto &f : t.fields)
      if (!f.fits) e.problems.push_back("field " + printable(f.full) + " lies outside the record");
    for (const auto &k : t.keys) {
      const std::string name = "key " + (k.name.empty() ? std::to_string(k.num) : printable(k.name));
      if (!k.components_ok) e.problems.push_back(name + " names a field the table lacks");
      // Key numbers start at 1 and the descriptor array at 0, so key 1 has its handle in
      // `keys[0]`.
      const int16_t hf = t.pd.keys[k.num - 1].hf;
      if (hf <= 0) {
        e.problems.push_back(name + ": key file " + t.key_path(k.num) + " missing");
        // Without a handle there is no header to read, so the entry count is not tested for this
        // key.
        continue;
      }
      str_key_hdr kh;
      // The count in the key's header is held against the live records, not the slots: 10 slots
      // with 3 deleted call for 7 entries. Where the live count was forced to 0, a key with
      // entries is reported too.
      const int16_t err = key_gethdr(hf, &kh);
      if (err != ERR_NONE)
        e.problems.push_back(name + ": key file unreadable (" + errname(err) + ")");
      else if (kh.numkent != e.live)
        e.problems.push_back(name + " holds " + group_digits(kh.numkent) + " entries for " + group_digits(e.live) +
                             " records");
    }
    t.close();
  } catch (const Failure &f) {
    /* The message without "cla ls: PATH: ", which the line shows already. */
    std::string m = f.what();
    const std::string head = "cla " + g_command + ": ";
    // Each prefix goes only when it stands at the very start, command first, since the path
    // follows it: "cla ls: a.dat: reason" becomes "reason".
    if (m.rfind(head, 0) == 0) m.erase(0, head.size());
    if (m.rfind(path + ": ", 0) == 0) m.erase(0, path.size() + 2);
    e.error = m;
  }
  return e;
}

// Collects every row before printing, because a column's width depends on its longest cell,
// heading included.
void print_text(const std::vector<Entry> &entries) {
  std::vector<std::vector<std::string>> rows{{"TABLE", "RECORDS", "FIELDS", "KEYS", "MEMO", "PROBLEMS"}};
  for (const auto &e : entries) {
    std::string problems = e.error.empty() ? "" : "cannot be opened: " + e.error;
    for (const auto &p : e.problems) problems += (problems.empty() ? "" : "; ") + p;
    if (!e.error.empty()) {
      // Dashes stand for counts that were never read, so they cannot be taken for an empty table.
      rows.push_back({e.path, "-", "-", "-", "-", problems});
      continue;
    }
    rows.push_back({e.path, group_digits(e.live), std::to_string(e.fields), std::to_string(e.keys),
                    !e.memo ? "no" : e.memo_present ? "yes" : "missing", problems.empty() ? "none" : problems});
  }
  auto width = [](const std::string &s) {
    size_t n = 0;
    // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): C3 A9 is two bytes but
    // one column, and counting bytes would pad such a row too little.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  std::vector<size_t> w(rows[0].size(), 0);
  for (const auto &r : rows)
    for (size_t i = 0; i < r.size(); ++i) w[i] = std::max(w[i], width(r[i]));
  for (const auto &r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      const std::string pad(w[i] - width(r[i]), ' ');
      // Columns 1 to 3 are the counts, padded on the left so that their digits line up.
      const bool number = i >= 1 && i <= 3;
      if (i) line += "  ";
      // The last column gets no padding, so lines do not end in blanks.
      line += number ? pad + r[i] : (i + 1 < r.size() ? printable(r[i]) + pad : printable(r[i]));
    }
    std::cout << line << "\n";
  }
}

// A table that failed to open has "error" in place of the counts, while "problems" is there in
// both forms. No tables gives an empty array, not the text form's message.
void print_json(const std::vector<Entry> &entries) {
  std::string out;
  Json j(out);
  j.begin_object();
  j.key("tables").begin_array();
  for (const auto &e : entries) {
    j.begin_object(true);
    j.key("table").str(e.path);
    if (!e.error.empty()) {
      j.key("error").str(e.error);
      j.key("problems").begin_array(true);
      for (const auto &p : e.problems) j.str(p);
      j.end_array();
    } else {
      j.key("records").num(static_cast<int64_t>(e.live)).key("slots").num(static_cast<int64_t>(e.slots));
      j.key("fields").num(static_cast<int64_t>(e.fields)).key("keys").num(static_cast<int64_t>(e.keys));
      j.key("memo").boolean(e.memo);
      j.key("memo_present").boolean(e.memo_present);
      j.key("problems").begin_array(true);
      for (const auto &p : e.problems) j.str(p);
      j.end_array();
    }
    j.end_object();
  }
  j.end_array();
  j.end_object();
  std::cout << out;
}

} // namespace

// Settles all paths first, then looks at every table, then prints, and takes the exit status from
// the same entries.
int run_ls(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"json", 0, false}, {"encoding", 0, true}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  if (p.positional.empty()) usage_error("missing DIR");
  CodePage cp(p.get("encoding", "cp437"));
  std::vector<std::string> paths;
  for (const auto &a : p.positional) {
    if (sys::is_folder(a)) {
      std::vector<std::string> t = tables_in_folder(a);
      // Arguments keep their order and nothing removes duplicates: a table named both by itself
      // and through its folder is listed twice.
      paths.insert(paths.end(), t.begin(), t.end());
    } else if (sys::exists(a)) {
      paths.push_back(a);
    } else {
      // Thrown before the first table is looked at, so one mistyped argument ends the run with no
      // partial listing.
      throw Failure("cla ls: " + a + ": no such file or folder");
    }
  }
  std::vector<Entry> entries;
  for (const auto &path : paths) entries.push_back(look(path, cp));
  if (p.has("json"))
    print_json(entries);
  else if (entries.empty())
    std::cout << "no tables\n";
  else
    print_text(entries);
  // Either an open error or a single finding makes the status 1; an empty list gives 0.
  for (const auto &e : entries)
    if (!e.error.empty() || !e.problems.empty()) return 1;
  return 0;
}

} // namespace cla
