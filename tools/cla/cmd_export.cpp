/*
** cmd_export.cpp: "cla export", every record with typed values, to CSV,
** JSON lines or an SQLite database. Slots are read in large blocks and each
** record is turned into values on the fly, so memory stays the same however
** large the table is.
*/
#include "cla_tool.h"
#include "cli.h"
#include "codepage.h"
#include "field_value.h"
#include "output.h"
#include "progress.h"
#include "slots.h"
#include "table.h"
#include "values.h"
#include "writers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <map>
#include <set>

namespace cla {

namespace {

const char kHelp[] =
    "Usage: cla export TABLE [options]\n"
    "\n"
    "Write every live record of TABLE with typed values.\n"
    "\n"
    "Options:\n"
    "  -f, --format FORMAT     csv (default), jsonl or sqlite\n"
    "  -o, --output PATH       write to PATH instead of standard output; it is\n"
    "                          replaced only when the export is complete\n"
    "                          (required for sqlite)\n"
    "      --fields A,B,...    export only these fields, in this order\n"
    "      --include-deleted   export deleted records too, with a _deleted column\n"
    "      --encoding CP       code page of the text: cp437 (default), cp850,\n"
    "                          cp866, cp1252 or latin1\n"
    "      --raw-dates         keep date and time fields as their stored numbers\n"
    "  -h, --help              show this help\n"
    "\n"
    "Values: integers as integers, REAL as the shortest decimal that reads back\n"
    "exactly, DECIMAL as its exact digits, text without trailing blanks in UTF-8.\n"
    "LONG fields with a @D picture become dates (YYYY-MM-DD), with @T times\n"
    "(HH:MM:SS.hh); 0 is empty. Array fields become JSON arrays, or one column\n"
    "per element in CSV and SQLite (NAME[1], NAME[2], ..., or NAME[1][1], ...).\n"
    "A GROUP is left out when its member fields cover it, and exported as\n"
    "hexadecimal bytes otherwise.\n"
    "\n"
    "The sqlite format writes one table named after the record name with one\n"
    "index per key (UNIQUE for keys without duplicates).\n";

std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

/* A name not yet in `taken` (compared without case, as SQLite does). */
std::string unique_name(std::set<std::string> &taken, const std::vector<std::string> &candidates) {
  for (const auto &c : candidates)
    if (!c.empty() && taken.insert(lower(c)).second) return c;
  std::string base = candidates.empty() || candidates[0].empty() ? "column" : candidates[0];
  for (int n = 2;; ++n) {
    std::string c = base + "_" + std::to_string(n);
    if (taken.insert(lower(c)).second) return c;
  }
}

/* Element column names: NAME[i] or NAME[i][j]..., row-major, from 1. */
void element_columns(const FieldInfo &f, const std::string &name, std::vector<std::string> &out) {
  uint64_t product = 1;
  for (uint16_t d : f.dims) product *= d;
  bool shaped = product == f.count && f.dims.size() > 1;
  for (uint32_t e = 0; e < f.count; ++e) {
    std::string idx;
    if (shaped) {
      uint32_t rest = e;
      std::vector<uint32_t> pos(f.dims.size());
      for (size_t k = f.dims.size(); k-- > 0;) {
        pos[k] = rest % f.dims[k];
        rest /= f.dims[k];
      }
      for (size_t k = 0; k < pos.size(); ++k) idx += (k ? "][" : "") + std::to_string(pos[k] + 1);
    } else {
      idx = std::to_string(e + 1);
    }
    out.push_back(name + "[" + idx + "]");
  }
}

struct Exporter {
  Exporter(const Table &table, const CodePage &page) : t(table), cp(page) {}
  const Table &t;
  const CodePage &cp;
  DecodeOptions opts;
  std::vector<OutField> outs;
  std::vector<std::string> scratch; /* one text buffer per column, kept across rows */
  size_t col = 0;
  std::map<int, uint64_t> bad_dates, bad_decimals;

  std::string &text_buf() { return scratch[col]; }

  void element(Sink &sink, const FieldInfo &f, const uint8_t *p) {
    Value v;
    Decoded d = decode_element(f, p, cp, opts, text_buf(), v);
    if (d.bad) ++(f.type == CLA_TYPE_DECIMAL ? bad_decimals : bad_dates)[f.num];
    sink.value(v);
    ++col;
  }

  /* Elements [first, first + n) of an array along dimension `dim`. */
  void nested(Sink &sink, const FieldInfo &f, const uint8_t *slot, size_t dim, uint32_t first, uint32_t n) {
    sink.open_array();
    if (dim + 1 >= f.dims.size()) {
      for (uint32_t e = first; e < first + n; ++e) element(sink, f, slot + f.start + e * f.stride);
    } else {
      uint32_t inner = n / f.dims[dim];
      for (uint32_t k = 0; k < f.dims[dim]; ++k) nested(sink, f, slot, dim + 1, first + k * inner, inner);
    }
    sink.close_array();
  }

  /* A field outside the record has one column, whatever its array
  ** section claims: it is exported empty. */
  void null_values(Sink &sink, const OutField &o) {
    for (size_t k = 0; k < o.columns.size(); ++k) {
      sink.value(Value{});
      ++col;
    }
  }

  void row(Sink &sink, const uint8_t *slot) {
    sink.begin_row();
    col = 0;
    for (size_t k = 0; k < outs.size(); ++k) {
      const OutField &o = outs[k];
      sink.begin_field(k);
      if (!o.f) {
        Value v;
        v.kind = Value::Bool;
        v.i = (slot[0] & REC_DELETED) != 0;
        sink.value(v);
        ++col;
        continue;
      }
      const FieldInfo &f = *o.f;
      if (!f.fits) {
        null_values(sink, o);
      } else if (!f.is_array()) {
        element(sink, f, slot + f.start);
      } else {
        uint64_t product = 1;
        for (uint16_t d : f.dims) product *= d;
        if (product == f.count && f.count > 0) {
          nested(sink, f, slot, 0, 0, f.count);
        } else {
          sink.open_array();
          for (uint32_t e = 0; e < f.count; ++e) element(sink, f, slot + f.start + e * f.stride);
          sink.close_array();
        }
      }
    }
    sink.end_row();
  }
};

/* The fields named in --fields, in that order; a UsageError for an unknown one. */
std::vector<const FieldInfo *> select_fields(const Table &t, const std::string &list, bool given) {
  std::vector<const FieldInfo *> sel;
  if (!given) {
    for (const auto &f : t.fields)
      if (!f.covered) sel.push_back(&f);
    return sel;
  }
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    while (!item.empty() && item.back() == ' ') item.pop_back();
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    if (item.empty()) continue;
    const FieldInfo *hit = nullptr;
    for (const auto &f : t.fields)
      if (!hit && lower(f.full) == lower(item)) hit = &f;
    for (const auto &f : t.fields)
      if (!hit && lower(f.name) == lower(item)) hit = &f;
    if (!hit) usage_error(t.path + " has no field '" + item + "'");
    if (std::find(sel.begin(), sel.end(), hit) == sel.end()) sel.push_back(hit);
  }
  if (sel.empty()) usage_error("--fields names no field");
  return sel;
}

/* The exported columns that carry field `num` whole, in offset order: the
** field's own column, or the members of a GROUP that was left out. */
bool key_columns(const Table &t, const std::vector<OutField> &outs, uint16_t num, bool nocase,
                 std::vector<std::pair<std::string, bool>> &cols) {
  if (num < 1 || num > t.fields.size()) return false;
  const FieldInfo &f = t.fields[num - 1];
  for (const auto &o : outs)
    if (o.f == &f) {
      if (f.is_array() || !f.fits) return false;
      cols.emplace_back(o.columns[0], nocase && o.sql == SqlType::Text);
      return true;
    }
  if (f.type != CLA_TYPE_GROUP || !f.covered) return false;
  std::vector<const OutField *> members;
  for (const auto &o : outs)
    if (o.f && o.f != &f && o.f->type != CLA_TYPE_GROUP && o.f->start >= f.start && o.f->end <= f.end)
      members.push_back(&o);
  std::sort(members.begin(), members.end(), [](auto *a, auto *b) { return a->f->start < b->f->start; });
  if (members.empty()) return false;
  for (auto *m : members) {
    if (m->f->is_array()) return false;
    cols.emplace_back(m->columns[0], nocase && m->sql == SqlType::Text);
  }
  return true;
}

/* Whether `output` is the entry of a file of the table: the export is
** renamed over it, which would replace the table's own data, memo or key
** file. A symbolic link named as output is itself replaced, so it counts
** only when it is the entry itself (lstat), while the table's files are
** followed to what they name (stat). */
bool is_table_file(const Table &t, const std::string &output) {
  struct stat out;
  if (::lstat(output.c_str(), &out) != 0) return false;
  std::vector<std::string> family{t.path, t.memo_path()};
  for (const auto &k : t.keys) family.push_back(t.key_path(k.num));
  for (const auto &f : family) {
    struct stat st;
    if (::stat(f.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino) return true;
  }
  return false;
}

} // namespace

int run_export(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"format", 'f', true},
                                   {"output", 'o', true},
                                   {"fields", 0, true},
                                   {"include-deleted", 0, false},
                                   {"encoding", 0, true},
                                   {"raw-dates", 0, false}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  std::string path = one_table(p);
  std::string format = lower(p.get("format", "csv"));
  if (format != "csv" && format != "jsonl" && format != "sqlite")
    usage_error("unknown format '" + p.get("format") + "' (use csv, jsonl or sqlite)");
  std::string output = p.get("output");
  if (format == "sqlite" && (output.empty() || output == "-"))
    usage_error("the sqlite format needs --output PATH");
  CodePage cp(p.get("encoding", "cp437"));

  Table t(path, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, cp);
  if (!output.empty() && output != "-" && is_table_file(t, output))
    usage_error("--output " + output + " is a file of the table " + path);
  std::vector<const FieldInfo *> sel = select_fields(t, p.get("fields"), p.has("fields"));

  Exporter ex(t, cp);
  ex.opts.raw_dates = p.has("raw-dates");
  std::set<std::string> taken;
  if (p.has("include-deleted")) {
    OutField o;
    o.name = unique_name(taken, {"_deleted"});
    o.columns.push_back(o.name);
    o.sql = SqlType::Integer;
    o.decl = "INTEGER";
    ex.outs.push_back(o);
  }
  for (const FieldInfo *f : sel) {
    OutField o;
    o.f = f;
    o.name = f->name.empty() ? unique_name(taken, {"FIELD" + std::to_string(f->num)})
                             : unique_name(taken, {f->name, f->full});
    const SqliteColumn sc = sqlite_column(*f, ex.opts.raw_dates);
    o.sql = sc.affinity;
    o.decl = sc.decl;
    if (f->is_array() && f->fits) {
      element_columns(*f, o.name, o.columns);
      for (auto &c : o.columns) c = unique_name(taken, {c});
    } else {
      o.columns.push_back(o.name);
    }
    if (!f->fits) warn("field " + f->full + " lies outside the record; it is exported empty");
    ex.outs.push_back(std::move(o));
  }
  size_t ncols = 0;
  for (const auto &o : ex.outs) ncols += o.columns.size();
  ex.scratch.resize(ncols + 1);

  std::unique_ptr<Output> out;
  std::unique_ptr<Sink> sink;
  if (format == "sqlite") {
    std::string table = t.recname.empty() ? t.stem() : t.recname;
    if (table.empty()) table = "records";
    if (lower(table).rfind("sqlite_", 0) == 0) table = "t_" + table; /* names SQLite keeps for itself */
    std::set<std::string> names{lower(table)};
    std::vector<IndexSpec> indexes;
    for (const auto &k : t.keys) {
      IndexSpec ix;
      ix.unique = k.unique();
      bool ok = !k.fields.empty() && k.components_ok;
      for (uint16_t num : k.fields) ok = ok && key_columns(t, ex.outs, num, k.nocase(), ix.columns);
      std::string kname = k.name.empty() ? "key" + std::to_string(k.num) : k.name;
      if (!ok) {
        if (!p.has("fields")) warn("key " + kname + " is not indexed: its fields are not plain columns");
        continue;
      }
      ix.name = unique_name(names, {table + "_" + kname});
      indexes.push_back(std::move(ix));
    }
    sink = make_sqlite_sink(output, table, std::move(indexes));
  } else {
    out = std::make_unique<Output>(output);
    sink = format == "csv" ? make_csv_sink(*out) : make_jsonl_sink(*out);
  }

  sink->begin(ex.outs);
  const uint32_t numrecs = t.hdr().numrecs;
  const bool with_deleted = p.has("include-deleted");
  Progress progress("export", numrecs);
  SlotReader reader(t.pd, numrecs);
  uint32_t recno = 0;
  const uint8_t *slot = nullptr;
  while (reader.next(recno, slot)) {
    progress.update(recno);
    if ((slot[0] & REC_DELETED) && !with_deleted) continue;
    ex.row(*sink, slot);
  }
  progress.done();
  if (reader.error() != ERR_NONE)
    fail(path, "cannot read record " + std::to_string(reader.failed_at()) + " of " + std::to_string(numrecs),
         reader.error());
  sink->finish();

  for (const auto &[num, n] : ex.bad_dates)
    warn(std::to_string(n) + " value(s) of field " + t.fields[static_cast<size_t>(num - 1)].full +
         " are no valid " + (t.fields[static_cast<size_t>(num - 1)].is_date ? "dates" : "times") +
         "; they are exported empty (--raw-dates keeps the numbers)");
  for (const auto &[num, n] : ex.bad_decimals)
    warn(std::to_string(n) + " value(s) of field " + t.fields[static_cast<size_t>(num - 1)].full +
         " hold a digit above 9; they are exported empty");
  t.close();
  return 0;
}

} // namespace cla
