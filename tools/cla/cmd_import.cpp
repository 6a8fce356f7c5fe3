/*
** cmd_import.cpp: "cla import", the rows of a CSV or JSON-lines file added
** to a table as new records, every key kept in step. The columns are the
** ones 'cla export' writes (the same names, one per array element in CSV,
** an array per array field in JSON lines) and each value goes into its
** field through the values layer's store_value, the very conversion SQL's
** INSERT uses: what an export wrote imports back to the same bytes, and a
** value its field cannot hold exactly is refused, never rounded or cut.
**
** Other programs keep working meanwhile: the rows go in slices, each
** holding the table's lock for about 100 ms at most. --atomic makes the
** whole file one unit instead: all of it goes in, or none.
*/
#include "cla_tool.h"
#include "cli.h"
#include "codepage.h"
#include "export_plan.h"
#include "field_store.h"
#include "json.h"
#include "table.h"
#include "values.h"

#include "cla_io.h"
#include "clalib.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>

namespace cla {

namespace {

const char kHelp[] =
    "Usage: cla import TABLE FILE [options]\n"
    "\n"
    "Add the rows of FILE to TABLE as new records, every key kept in step. FILE\n"
    "is CSV (.csv: a header row naming the columns, as 'cla export' writes it)\n"
    "or JSON lines (.jsonl: one object per line, as 'cla export -f jsonl'\n"
    "writes it). A column missing from FILE stays empty. A row whose value\n"
    "does not fit its field, or that would repeat the value of a unique key,\n"
    "stops the import with a message naming its line, field and value; the\n"
    "rows before it stay in (with --atomic, nothing stays in).\n"
    "\n"
    "The rows go in slices that each hold the table's lock for about 100 ms,\n"
    "so other programs keep working on the table meanwhile.\n"
    "\n"
    "Options:\n"
    "      --fields A,B,...   the file's columns, in order: a CSV file then has no\n"
    "                         header row; in JSON lines only these are read\n"
    "      --format F         csv or jsonl (default: from FILE's extension)\n"
    "      --encoding CP      code page of the table's text (default cp437)\n"
    "      --raw-dates        date and time fields given as their stored numbers\n"
    "      --atomic           one transaction: every row goes in, or none (its\n"
    "                         changed blocks are kept in memory, up to 1 GiB)\n"
    "  -h, --help             show this help\n";

[[noreturn]] void die(const std::string &what) { throw Failure("cla import: " + what); }

std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

/* How a column's value reads from the file: text, hexadecimal digits of
** a GROUP's bytes, or anything else (an empty CSV cell is then NULL). */
enum class Shape { Text, Blob, Other, Absent };

/* One column of the file: where its value goes. */
struct Target {
  const FieldInfo *f = nullptr;
  Shape shape = Shape::Absent;
  uint32_t off = 0; /* of the element in the record buffer */
  std::string name;
};

/* The columns of the table as the export writes them, and for JSON lines
** each field's name with its columns. */
struct Columns {
  std::vector<Target> cols;
  std::map<std::string, std::vector<size_t>> fields; /* field name: its columns */
  std::vector<std::string> field_order;
};

Columns table_columns(const Table &t, bool raw_dates) {
  PlanOptions po;
  po.raw_dates = raw_dates;
  po.warn = false;
  const ExportPlan plan = plan_export(t, po);
  Columns c;
  for (const auto &o : plan.outs) {
    if (!o.f) continue;
    const FieldInfo &f = *o.f;
    const Shape shape = !f.fits || (f.is_array() && f.count == 0)                     ? Shape::Absent
                        : f.type == CLA_TYPE_STRING || f.type == CLA_TYPE_PICT          ? Shape::Text
                        : (f.type >= CLA_TYPE_LONG && f.type <= CLA_TYPE_SHORT) || f.type == CLA_TYPE_DECIMAL ? Shape::Other
                                                                                          : Shape::Blob;
    std::vector<size_t> idx;
    for (size_t e = 0; e < o.columns.size(); ++e) {
      Target tg;
      tg.f = &f;
      tg.shape = shape;
      tg.off = f.start + static_cast<uint32_t>(e) * f.stride;
      tg.name = o.columns[e];
      idx.push_back(c.cols.size());
      c.cols.push_back(std::move(tg));
    }
    c.fields[o.name] = idx;
    c.field_order.push_back(o.name);
  }
  (void)raw_dates;
  return c;
}

/* The file, read through the platform table (a regular file only, opened
** without blocking) a MiB at a time. The readers take the bytes where they
** lie, [at, end), and count the lines they pass. */
class Input {
public:
  explicit Input(const std::string &path) : path_(path) {
    if (io_get()->open(path.c_str(), 1, &h_) != IO_OK || h_ <= 0) die("cannot open " + path + " (not a readable regular file)");
    if (io_get()->get_size(h_, &size_) != IO_OK) die("cannot read " + path);
    buf_.resize(1u << 20);
    at = end = buf_.data();
  }
  ~Input() { io_get()->close(h_); }
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;

  /* Whether a byte is left, reading more when the buffer is used up. */
  bool more() { return at != end || fill(); }

  const char *at, *end;
  size_t line = 1;

private:
  bool fill() {
    if (eof_ || off_ >= size_) return false;
    unsigned got = 0;
    const unsigned want = static_cast<unsigned>(std::min<uint64_t>(buf_.size(), size_ - off_));
    /* a file cut short meanwhile ends where it now ends */
    if (io_get()->read_at(h_, static_cast<uint32_t>(off_), buf_.data(), want, &got) != IO_OK && got == 0)
      die("cannot read " + path_);
    off_ += got;
    at = buf_.data();
    end = at + got;
    if (got == 0) eof_ = true;
    return got > 0;
  }
  std::string path_;
  int h_ = 0;
  std::vector<char> buf_;
  uint64_t off_ = 0;
  uint32_t size_ = 0; /* the platform table measures files up to 4 GiB - 1 */
  bool eof_ = false;
};

const uint32_t kAtomicMemory = 1u << 30; /* 1 GiB */

const size_t kMaxRow = 16u << 20; /* a hostile file cannot make a row take all memory */

/* One CSV record's cells, unquoted, one after another in a buffer that is
** kept from row to row, so that a row costs no allocation. */
struct CsvRow {
  std::string bytes;
  std::vector<size_t> ends; /* of each cell in bytes */
  std::vector<std::string_view> cells;
};

/* The bytes that end a run of plain text outside quotes. */
constexpr bool csv_special(char c) { return c == ',' || c == '\n' || c == '\r' || c == '"'; }

/* One CSV record (RFC 4180: quoted cells, quotes doubled, line ends inside
** quotes); false at the end of the file. Plain runs of a cell are copied
** whole; only the bytes that mean something are looked at one by one. */
bool csv_record(Input &in, CsvRow &row, size_t &line) {
  row.bytes.clear();
  row.ends.clear();
  row.cells.clear();
  if (!in.more()) return false;
  line = in.line;
  size_t cell = 0; /* where the cell began in row.bytes */
  bool quoted = false, was_quoted = false;
  auto too_long = [&] {
    if (row.bytes.size() > kMaxRow) die("line " + std::to_string(line) + ": a row longer than 16 MiB");
  };
  for (;;) {
    if (!in.more()) {
      if (quoted) die("line " + std::to_string(line) + ": a quoted value is not closed");
      break;
    }
    if (quoted) {
      const char *q = static_cast<const char *>(std::memchr(in.at, '"', static_cast<size_t>(in.end - in.at)));
      const char *stop = q ? q : in.end;
      in.line += static_cast<size_t>(std::count(in.at, stop, '\n'));
      row.bytes.append(in.at, stop);
      in.at = stop;
      too_long();
      if (!q) continue;
      ++in.at;
      if (in.more() && *in.at == '"') {
        ++in.at;
        row.bytes += '"';
      } else {
        quoted = false;
      }
      continue;
    }
    const char *stop = in.at;
    while (stop != in.end && !csv_special(*stop)) ++stop;
    if (stop != in.at) {
      if (was_quoted) die("line " + std::to_string(line) + ": text after a quoted value");
      row.bytes.append(in.at, stop);
      in.at = stop;
      too_long();
      continue;
    }
    const char c = *in.at++;
    if (c == '"' && row.bytes.size() == cell && !was_quoted) {
      quoted = was_quoted = true;
    } else if (c == '"') {
      if (was_quoted) die("line " + std::to_string(line) + ": text after a quoted value");
      row.bytes += c;
    } else if (c == ',') {
      row.ends.push_back(row.bytes.size());
      cell = row.bytes.size();
      was_quoted = false;
    } else if (c == '\n') {
      ++in.line;
      break;
    } else if (!(in.more() && *in.at == '\n')) { /* a '\r' not ending the line is text */
      row.bytes += c;
    }
  }
  row.ends.push_back(row.bytes.size());
  size_t from = 0;
  for (size_t to : row.ends) {
    row.cells.emplace_back(row.bytes.data() + from, to - from);
    from = to;
  }
  return true;
}

/* One line of JSON lines; false at the end of the file. */
bool json_line(Input &in, std::string &text, size_t &line) {
  text.clear();
  if (!in.more()) return false;
  line = in.line;
  while (in.more()) {
    const char *nl = static_cast<const char *>(std::memchr(in.at, '\n', static_cast<size_t>(in.end - in.at)));
    text.append(in.at, nl ? nl : in.end);
    in.at = nl ? nl + 1 : in.end;
    if (text.size() > kMaxRow) die("line " + std::to_string(line) + ": a line longer than 16 MiB");
    if (nl) {
      ++in.line;
      break;
    }
  }
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return true;
}

bool unhex(std::string_view s, std::string &out) {
  if (s.size() % 2) return false;
  out.clear();
  auto nib = [](char h) {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    const int a = nib(s[i]), b = nib(s[i + 1]);
    if (a < 0 || b < 0) return false;
    out += static_cast<char>(a * 16 + b);
  }
  return true;
}

/*
** The adds of one unit of work. A slice begins (taking the family lock),
** takes rows, and commits (writing them as one unit and letting the lock
** go); a refused row in an --atomic import rolls the one slice back, which
** leaves every file of the table as it was. Inside a slice a refused add
** is taken back alone, so the rows before it can still be committed.
*/
class Slice {
public:
  explicit Slice(Table &t) : t_(t) {}
  int16_t begin() { return cla_begin(&t_.pd); }
  int16_t add(const uint8_t *rec, uint32_t &recno) {
    recno = 0;
    return cla_put(&t_.pd, rec, &recno);
  }
  int16_t commit() { return cla_commit(&t_.pd); }
  /* False when the files could not be put back. */
  bool rollback() { return cla_rollback(&t_.pd) == ERR_NONE; }

private:
  Table &t_;
};

/* A value as a message shows it: its text, cut at 60 bytes. */
std::string shown(const StoreValue &v) {
  if (v.kind == StoreValue::Null) return "NULL";
  if (v.kind == StoreValue::Blob) return "a GROUP value of " + std::to_string(v.s.size()) + " bytes";
  std::string t(v.s);
  if (t.size() > 60) t = t.substr(0, 57) + "...";
  return "'" + t + "'";
}

std::string rows(uint64_t n) { return group_digits(n) + (n == 1 ? " row" : " rows"); }

} // namespace

int run_import(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"fields", 0, true},
                                   {"format", 0, true},
                                   {"encoding", 0, true},
                                   {"raw-dates", 0, false},
                                   {"atomic", 0, false}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  if (p.positional.size() != 2) usage_error("give the TABLE and the FILE to import");
  const std::string path = p.positional[0], file = p.positional[1];
  std::string format = lower(p.get("format"));
  if (format.empty()) {
    const std::string ext = lower(file.substr(file.find_last_of('.') == std::string::npos ? file.size() : file.find_last_of('.')));
    format = ext == ".csv" ? "csv" : ext == ".jsonl" || ext == ".ndjson" ? "jsonl" : "";
    if (format.empty()) usage_error("cannot tell the format of " + file + " from its name: give --format csv or jsonl");
  }
  if (format != "csv" && format != "jsonl") usage_error("unknown format '" + p.get("format") + "' (use csv or jsonl)");
  const bool atomic = p.has("atomic"), raw_dates = p.has("raw-dates");
  CodePage cp(p.get("encoding", "cp437"));
  Encoder enc(cp);

  Table t(path, 0, cp, Table::ReadWrite);
  /* One transaction keeps every block it changes in memory until it
  ** commits: an --atomic import of many rows gets room for them, still
  ** bounded. */
  const uint32_t budget = atomic ? kAtomicMemory : CLA_TXN_MEMORY_DEFAULT;
  if (atomic && cla_set_txn_memory(&t.pd, budget) != ERR_NONE) die("cannot set the transaction's memory");
  const Columns cols = table_columns(t, raw_dates);
  std::map<std::string, size_t> by_name, by_lower;
  for (size_t i = 0; i < cols.cols.size(); ++i) {
    by_name.emplace(cols.cols[i].name, i);
    by_lower.emplace(lower(cols.cols[i].name), i);
  }
  /* A name of the file: a column (exactly, else ignoring case), or for an
  ** array field its name, meaning all its elements. The export's own
  ** columns (_record, _deleted) are not fields and are skipped. */
  auto resolve = [&](const std::string &n, std::vector<size_t> &out) {
    if (n == "_record" || n == "_deleted") return true;
    auto f = cols.fields.find(n);
    if (f != cols.fields.end() && f->second.size() != 1) {
      out.insert(out.end(), f->second.begin(), f->second.end());
      return true;
    }
    auto it = by_name.find(n);
    if (it == by_name.end()) it = by_lower.find(lower(n));
    if (it == by_lower.end()) return false;
    out.push_back(it->second);
    return true;
  };

  const std::vector<uint8_t> blank = blank_slot(t);
  std::vector<uint8_t> rec;

  Input in(file);
  Slice slice(t);
  uint64_t done = 0, in_slice = 0;
  size_t line = 0;
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  bool open = false;

  /* A refused row ends the import: the slice keeps the rows before it,
  ** except under --atomic, where everything goes. */
  auto refuse = [&](const std::string &why) {
    std::string msg = "line " + std::to_string(line) + ": " + why;
    if (atomic) {
      if (open && !slice.rollback()) die(msg + "; taking the rows back failed: run 'cla check " + path + "'");
      die(msg + "; nothing went in (--atomic)");
    }
    if (open) {
      open = false;
      if (const int16_t err = slice.commit(); err != ERR_NONE)
        die(msg + "; the last " + rows(in_slice) + " before it could not be written (" + errname(err) + "); " +
            rows(done) + " went in");
    }
    done += in_slice;
    die(msg + "; " + rows(done) + " went in before it");
  };
  auto engine_error = [&](int16_t err) {
    return err == ERR_LOCK_FAIL ? std::string("another program keeps the table locked")
           : err == ERR_MEM ? "the rows of one transaction need more than its " + std::to_string(budget >> 20) +
                                  " MiB of memory" + (atomic ? ": import without --atomic, or in parts" : "")
                                : "cannot add the record: " + errname(err);
  };
  auto commit = [&] {
    open = false;
    if (const int16_t err = slice.commit(); err != ERR_NONE) {
      in_slice = 0;
      die("cannot write the last rows (" + errname(err) + "): nothing of them went in; " + rows(done) +
          " went in before them");
    }
    done += in_slice;
    in_slice = 0;
  };
  auto add_row = [&](const std::vector<std::pair<size_t, StoreValue>> &vals) {
    rec = blank;
    for (const auto &[ci, v] : vals) {
      const Target &c = cols.cols[ci];
      std::string why;
      if (c.shape == Shape::Absent)
        why = v.kind == StoreValue::Null ? "" : "the field lies outside the record";
      else
        why = store_element(*c.f, v, rec.data() + c.off, enc, raw_dates);
      if (!why.empty()) refuse("value " + shown(v) + " does not fit column " + c.name + ": " + why);
    }
    if (!open) {
      if (const int16_t err = slice.begin(); err != ERR_NONE) refuse(engine_error(err));
      open = true;
      started = Clock::now();
    }
    uint32_t recno = 0;
    const int16_t err = slice.add(rec.data(), recno);
    if (err == ERR_KEYVIOL) {
      const KeyInfo *k = t.held_unique_key(rec.data(), 0);
      std::string what;
      if (k) {
        for (uint16_t fnum : k->fields)
          for (const auto &[ci, v] : vals)
            if (cols.cols[ci].f->num == fnum) {
              what += std::string(what.empty() ? "" : ", ") + cols.cols[ci].name + " '" + std::string(v.s) + "'";
              break;
            }
        refuse("the value " + (what.empty() ? std::string("given") : what) + " is already in unique key " +
               (k->name.empty() ? std::to_string(k->num) : k->name));
      }
      refuse("the row repeats the value of a unique key");
    }
    if (err != ERR_NONE) refuse(engine_error(err));
    ++in_slice;
    /* Time is looked at every 64 rows: a slice ends after about 100 ms. */
    if (!atomic && (in_slice & 63) == 0 && Clock::now() - started >= std::chrono::milliseconds(100)) commit();
  };

  std::vector<std::pair<size_t, StoreValue>> vals;
  std::string hexbuf;
  std::vector<std::string> hexes;
  auto cell_value = [&](size_t ci, std::string_view s, bool from_text, StoreValue &v) {
    const Shape k = cols.cols[ci].shape;
    v = StoreValue{};
    if (k == Shape::Blob) {
      if (s.empty()) return true;
      hexes.emplace_back();
      if (!unhex(s, hexes.back())) return false;
      v.kind = StoreValue::Blob;
      v.s = hexes.back();
      return true;
    }
    if (from_text && s.empty() && k != Shape::Text) return true; /* an empty cell is NULL */
    v.kind = StoreValue::Text;
    v.s = s;
    return true;
  };
  auto not_hex = [&](size_t ci, std::string_view s) {
    refuse("value '" + std::string(s.substr(0, 60)) + "' does not fit column " + cols.cols[ci].name +
           ": a GROUP is given as hexadecimal digits");
  };

  if (format == "csv") {
    std::vector<size_t> order;
    CsvRow row;
    if (p.has("fields")) {
      std::string list = p.get("fields");
      size_t at = 0;
      while (at <= list.size()) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string n = list.substr(at, comma - at);
        std::vector<size_t> got;
        if (n.empty() || !resolve(n, got)) usage_error("no column '" + n + "' in " + path);
        if (got.empty()) got.push_back(SIZE_MAX);
        order.insert(order.end(), got.begin(), got.end());
        at = comma + 1;
      }
    } else {
      if (!csv_record(in, row, line)) die(file + " is empty: a CSV file begins with its header row");
      std::vector<std::string> names(row.cells.begin(), row.cells.end());
      if (names[0].rfind("\xEF\xBB\xBF", 0) == 0) names[0].erase(0, 3);
      for (const auto &n : names) {
        std::vector<size_t> got;
        if (!resolve(n, got)) die("line " + std::to_string(line) + ": no column '" + n + "' in " + path);
        if (got.empty()) got.push_back(SIZE_MAX);
        order.insert(order.end(), got.begin(), got.end());
      }
    }
    std::vector<bool> seen(cols.cols.size());
    for (size_t ci : order) {
      if (ci == SIZE_MAX) continue;
      if (seen[ci]) usage_error("column " + cols.cols[ci].name + " is named twice");
      seen[ci] = true;
    }
    while (csv_record(in, row, line)) {
      const std::vector<std::string_view> &cells = row.cells;
      if (cells.size() == 1 && cells[0].empty() && order.size() != 1) continue; /* a blank line */
      if (cells.size() != order.size())
        refuse(std::to_string(cells.size()) + " values where there are " + std::to_string(order.size()) + " columns");
      vals.clear();
      hexes.clear();
      hexes.reserve(cells.size());
      for (size_t i = 0; i < cells.size(); ++i) {
        if (order[i] == SIZE_MAX) continue;
        StoreValue v;
        if (!cell_value(order[i], cells[i], true, v)) not_hex(order[i], cells[i]);
        vals.emplace_back(order[i], v);
      }
      add_row(vals);
    }
  } else {
    std::vector<std::string> only;
    if (p.has("fields")) {
      std::string list = p.get("fields");
      size_t at = 0;
      while (at <= list.size()) {
        const size_t comma = std::min(list.find(',', at), list.size());
        only.push_back(list.substr(at, comma - at));
        if (!cols.fields.count(only.back())) usage_error("no field '" + only.back() + "' in " + path);
        at = comma + 1;
      }
    }
    std::string text, why;
    JsonNode row;
    std::vector<const JsonNode *> flat;
    while (json_line(in, text, line)) {
      if (text.find_first_not_of(" \t") == std::string::npos) continue;
      if (!parse_json(text, row, why)) refuse("not JSON " + why);
      if (row.type != JsonNode::Object) refuse("a line holds one JSON object");
      vals.clear();
      hexes.clear();
      hexes.reserve(cols.cols.size());
      for (const auto &[name, value] : row.members) {
        if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
        if (name == "_record" || name == "_deleted") continue;
        auto f = cols.fields.find(name);
        if (f == cols.fields.end()) refuse("no field '" + name + "' in " + path);
        /* An array field's elements in order, nested arrays flattened. */
        flat.clear();
        if (f->second.size() != 1 || value.type == JsonNode::Array) {
          std::vector<const JsonNode *> todo{&value};
          while (!todo.empty()) {
            const JsonNode *n = todo.back();
            todo.pop_back();
            if (n->type == JsonNode::Array) {
              for (auto it = n->items.rbegin(); it != n->items.rend(); ++it) todo.push_back(&*it);
              if (flat.size() + todo.size() > f->second.size() + 1) break;
            } else {
              flat.push_back(n);
            }
          }
          if (flat.size() != f->second.size())
            refuse("field " + name + " takes " + std::to_string(f->second.size()) + " values as an array");
        } else {
          flat.push_back(&value);
        }
        for (size_t e = 0; e < flat.size(); ++e) {
          const size_t ci = f->second[e];
          const JsonNode &n = *flat[e];
          StoreValue v;
          if (n.type == JsonNode::Bool) {
            v.kind = StoreValue::Int;
            v.i = n.b;
            v.s = n.b ? "1" : "0";
          } else if (n.type == JsonNode::Number) {
            v.kind = StoreValue::Text;
            v.s = n.text;
          } else if (n.type == JsonNode::String) {
            if (!cell_value(ci, n.text, false, v)) not_hex(ci, n.text);
          } else if (n.type != JsonNode::Null) {
            refuse("field " + name + " takes a value, not an object");
          }
          vals.emplace_back(ci, v);
        }
      }
      add_row(vals);
    }
  }
  if (open) commit();
  t.close();
  std::cout << "imported " << rows(done) << " into " << path << "\n";
  return 0;
}

} // namespace cla
