/*
** cmd_sql.cpp: "cla sql", SQL over live tables. Each table becomes a
** virtual table of the "cla" module in an in-memory SQLite database; the
** statements come from the command line or standard input, and their rows
** go out as an aligned table, CSV or JSON lines.
*/
#include "cla_sql.h"
#include "cla_tool.h"
#include "cli.h"
#include "codepage.h"
#include "json.h"
#include "sys.h"
#include "table.h"
#include "values.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <iterator>

namespace cla {

namespace {

const char kHelp[] =
    "Usage: cla sql TABLE.dat... [SQL] [options]\n"
    "\n"
    "Run SQL over live tables. Each table is a table of an in-memory SQLite\n"
    "database, named after its file name (orders.dat: orders). Statements are\n"
    "the last argument, or read from standard input when it is not a table.\n"
    "\n"
    "Options:\n"
    "      --as NAME           name the table given just before NAME\n"
    "  -f, --format FORMAT     table (default on a terminal), csv (default\n"
    "                          otherwise) or jsonl\n"
    "      --encoding CP       character set of the text (default cp437): any\n"
    "                          iconv knows, as for 'cla export'; utf8 for text\n"
    "                          already in UTF-8\n"
    "      --raw-dates         date and time fields as their stored numbers\n"
    "      --read-only         open the tables for reading only: a statement\n"
    "                          that would change one is refused\n"
    "  -h, --help              show this help\n"
    "\n"
    "Columns and values are those of 'cla export --format sqlite'; rowid is the\n"
    "record number. WHERE and ORDER BY on a key's fields use the key.\n"
    "INSERT, UPDATE and DELETE change the table at once, row by row, under its\n"
    "lock: the tables have no transactions, so ROLLBACK cannot undo a change,\n"
    "and a statement that fails part-way says how many rows it had changed.\n"
    "A table whose files may be read but not written (a read-only copy or\n"
    "mount, another user's files) is opened for reading only; a change to it\n"
    "is refused and nothing is changed.\n"
    "\n"
    "Exit status: 0 on success, 1 on an SQL error or a damaged table, 2 on\n"
    "bad usage.\n";

// One per positional argument. The name starts as the one derived from the path, and --as
// overwrites it.
struct Source {
  std::string path, name;
};

// Wraps s in q and doubles each q inside it: a"b with q set to " becomes "a""b". SQL identifiers,
// SQL string literals and CSV cells all escape this way, so one function serves the three.
std::string quote(const std::string &s, char q) {
  std::string r(1, q);
  for (char c : s) {
    if (c == q) r += q;
    r += c;
  }
  return r + q;
}

/* "cla sql: MESSAGE"; the module's own messages name the command already. */
Failure sql_failure(const std::string &msg) {
  // rfind with position 0 can match only at the start, so this is a prefix test.
  return Failure(msg.rfind("cla ", 0) == 0 ? msg : "cla sql: " + msg);
}

/* The rows of one statement in the chosen format. */
class Printer {
public:
  // Within Printer the enumerator Table hides the class of that name; run_sql, outside it, writes
  // Printer::Table for the format and Table for the class.
  enum Format { Table, Csv, Jsonl };
  explicit Printer(Format f) : f_(f) {}
  /* The reader of the output went away: nothing more is worth running. */
  bool gone() const { return gone_; }

  // Call once per statement that yields columns, before its first row. The CSV header goes out
  // here, so a query without rows still prints it; the other two formats keep the names for row()
  // or done().
  void columns(sqlite3_stmt *st) {
    names_.clear();
    rows_.clear();
    for (int i = 0; i < sqlite3_column_count(st); ++i) names_.push_back(sqlite3_column_name(st, i));
    if (f_ == Csv) line(names_);
  }

  // Valid only while the statement stands on a row. JSON lines and CSV are written at once, so
  // their memory use does not grow with the result; the aligned table has to collect its rows, as
  // no width is known before the last one.
  void row(sqlite3_stmt *st) {
    const int n = sqlite3_column_count(st);
    if (f_ == Jsonl) {
      std::string out;
      Json j(out, false);
      j.begin_object(true);
      for (int i = 0; i < n; ++i) {
        j.key(names_[static_cast<size_t>(i)]);
        // The type is asked before the value is fetched, since fetching a value as text may
        // convert it and leave its type undefined. JSON keeps the difference between null, number
        // and string; a blob becomes a string of hex digits.
        switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: j.null(); break;
        case SQLITE_INTEGER: j.num(sqlite3_column_int64(st, i)); break;
        case SQLITE_FLOAT: {
          std::string s;
          format_real(sqlite3_column_double(st, i), s);
          j.raw(s);
          break;
        }
        case SQLITE_BLOB: j.str(hex(st, i)); break;
        default: j.str(text(st, i)); break;
        }
      }
      j.end_object();
      std::cout << out << "\n";
      note_write();
      return;
    }
    std::vector<std::string> cells;
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(st, i)) {
      // NULL becomes an empty cell, so the aligned table and CSV show it just like empty text.
      case SQLITE_NULL: cells.emplace_back(); break;
      case SQLITE_FLOAT: {
        std::string s;
        format_real(sqlite3_column_double(st, i), s);
        cells.push_back(s);
        break;
      }
      case SQLITE_BLOB: cells.push_back(hex(st, i)); break;
      // Integers come here too: SQLite renders them as text.
      default: cells.push_back(text(st, i)); break;
      }
    }
    if (f_ == Csv) line(cells);
    else rows_.push_back(std::move(cells));
  }

  /* The aligned table, once all rows are in. */
  void done() {
    if (f_ != Table || names_.empty()) return;
    // Each column is as wide as its widest cell or its name, whichever is longer.
    std::vector<size_t> w(names_.size());
    for (size_t i = 0; i < names_.size(); ++i) w[i] = width(names_[i]);
    for (const auto &r : rows_)
      for (size_t i = 0; i < r.size(); ++i) w[i] = std::max(w[i], width(r[i]));
    auto print = [&](const std::vector<std::string> &cells) {
      std::string s;
      for (size_t i = 0; i < cells.size(); ++i) {
        if (i) s += "  ";
        s += cells[i];
        // The last cell is not padded, so no line gets padding at its end. The subtraction cannot
        // wrap below zero, as w[i] is the maximum over these same cells: in a column 5 wide, "ab"
        // gets 3 spaces, then the 2 of the separator.
        if (i + 1 < cells.size()) s.append(w[i] - width(cells[i]), ' ');
      }
      std::cout << s << "\n";
      note_write();
    };
    print(names_);
    std::vector<std::string> rule;
    for (size_t x : w) rule.push_back(std::string(x, '-'));
    print(rule);
    for (const auto &r : rows_) print(r);
    rows_.clear();
  }

private:
  static std::string text(sqlite3_stmt *st, int i) {
    // The text must be fetched before its length: sqlite3_column_bytes then counts the bytes of
    // the converted UTF-8 form. Using that length keeps text with a zero byte inside whole.
    const unsigned char *p = sqlite3_column_text(st, i);
    return p ? std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(st, i))) : "";
  }
  static std::string hex(sqlite3_stmt *st, int i) {
    // Called for BLOB values only, so neither call converts anything and their order does not
    // matter.
    std::string s;
    format_hex(static_cast<const uint8_t *>(sqlite3_column_blob(st, i)), static_cast<size_t>(sqlite3_column_bytes(st, i)), s);
    return s;
  }
  /* Characters on the screen: UTF-8 continuation bytes take no column. */
  static size_t width(const std::string &s) {
    size_t n = 0;
    // Example: é is the bytes C3 A9. C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, so the
    // width is 1.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  }
  void line(const std::vector<std::string> &cells) {
    // A cell is quoted only when it holds a comma, a quote or a line break. Lines end in CR LF,
    // the usual CSV form, unlike the plain LF of the other formats.
    std::string s;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) s += ',';
      if (cells[i].find_first_of(",\"\r\n") != std::string::npos) s += quote(cells[i], '"');
      else s += cells[i];
    }
    std::cout << s << "\r\n";
    note_write();
  }
  /* errno tells right after a failed write whether the reader went away. */
  void note_write() { gone_ = gone_ || (!std::cout && errno == EPIPE); }

  Format f_;
  // Once set it stays set, for later statements too. As std::cout may buffer, a closed pipe can
  // show some rows after the reader has left.
  bool gone_ = false;
  std::vector<std::string> names_;
  std::vector<std::vector<std::string>> rows_;
};

// Closes the database on every way out of run_sql, exceptions included; closing a null handle does
// nothing. sqlite3_close refuses while a statement is unfinalized, which is why run_sql finalizes
// before it throws.
struct Db {
  sqlite3 *db = nullptr;
  ~Db() { sqlite3_close(db); }
};

} // namespace

int run_sql(const std::vector<std::string> &args) {
  std::vector<Source> sources;
  std::vector<std::string> positional;
  std::string format, encoding = "cp437";
  bool raw_dates = false, read_only = false, ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    // Moves i on to the value, so the loop does not take it for an argument of its own.
    auto value = [&](const std::string &opt) {
      if (i + 1 >= args.size()) usage_error("option " + opt + " needs a value");
      return args[++i];
    };
    if (ended || a.empty() || a[0] != '-' || a == "-") {
      positional.push_back(a);
      // Every positional argument is entered as a table at first, the SQL included, because only
      // the end of the list shows which one is last.
      sources.push_back({a, table_name_of(a)});
      continue;
    }
    if (a == "--") ended = true;
    else if (a == "-h" || a == "--help") {
      std::cout << kHelp;
      return 0;
    } else if (a == "--as") {
      std::string name = value(a);
      if (sources.empty()) usage_error("--as names the table given just before it");
      sources.back().name = name;
    } else if (a == "-f" || a == "--format") format = value(a);
    else if (a.rfind("--format=", 0) == 0) format = a.substr(9);
    else if (a == "--encoding") encoding = value(a);
    else if (a.rfind("--encoding=", 0) == 0) encoding = a.substr(11);
    else if (a == "--raw-dates") raw_dates = true;
    else if (a == "--read-only") read_only = true;
    else usage_error("unknown option '" + a + "'");
  }
  /* The last argument is the SQL when it is not a table file. */
  std::string sql;
  bool from_stdin = true;
  // With two or more arguments, a last one that is no regular file is SQL. A lone argument must
  // also hold a blank or a semicolon, so a mistyped orders.dat stays a table name and fails as
  // one.
  if (!positional.empty() && !sys::is_regular_file(positional.back()) &&
      (positional.size() > 1 || positional.back().find_first_of(" \t\n;") != std::string::npos)) {
    sql = positional.back();
    from_stdin = false;
    sources.pop_back();
  }
  if (sources.empty()) usage_error("give at least one table");
  Printer::Format fmt = ::isatty(STDOUT_FILENO) ? Printer::Table : Printer::Csv;
  if (format == "table") fmt = Printer::Table;
  else if (format == "csv") fmt = Printer::Csv;
  else if (format == "jsonl") fmt = Printer::Jsonl;
  else if (!format.empty()) usage_error("unknown format '" + format + "' (use table, csv or jsonl)");
  if (from_stdin) {
    /* A person at a terminal who gave no SQL is told what is awaited,
    ** instead of a silent wait. */
    if (::isatty(STDIN_FILENO)) std::cerr << "enter SQL, end with ; and Ctrl-D" << std::endl;
    // Reads to the end of input before any table is opened or statement run.
    sql.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  Db d;
  if (sqlite3_open_v2(":memory:", &d.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
      clasql::register_module(d.db) != SQLITE_OK)
    throw Failure("cla sql: cannot start SQLite");
  for (const auto &s : sources) {
    // Gives, for example, CREATE VIRTUAL TABLE "orders" USING cla('orders.dat', encoding='cp437').
    // Two files with the same derived name fail on the second CREATE; --as keeps them apart.
    std::string create = "CREATE VIRTUAL TABLE " + quote(s.name, '"') + " USING cla(" + quote(s.path, '\'') +
                         ", encoding=" + quote(encoding, '\'') + (raw_dates ? ", dates=raw" : "") + (read_only ? ", mode=ro" : "") + ")";
    if (sqlite3_exec(d.db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw sql_failure(sqlite3_errmsg(d.db));
    /* the module has opened it: a look at its header for the memo */
    CodePage cp(encoding);
    Table t(s.path, CLA_REPAIR_ALL, cp, Table::ReadOnly);
    if (t.has_memo()) warn(t.memo_warning());
  }

  Printer out(fmt);
  const char *p = sql.c_str();
  // Each pass compiles and runs one statement, and tail marks where the next begins. A later
  // statement can therefore use what an earlier one created, and an error in it comes after the
  // earlier ones have taken effect.
  while (*p) {
    sqlite3_stmt *st = nullptr;
    const char *tail = nullptr;
    if (sqlite3_prepare_v2(d.db, p, -1, &st, &tail) != SQLITE_OK)
      throw sql_failure(sqlite3_errmsg(d.db));
    p = tail;
    if (!st) continue; /* blanks or a comment */
    if (sqlite3_column_count(st) > 0) out.columns(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW && !out.gone()) out.row(st);
    out.done();
    if (out.gone()) {
      sqlite3_finalize(st);
      throw ReaderGone{};
    }
    // The message is copied before sqlite3_finalize, as SQLite may overwrite its buffer on the
    // next call.
    std::string msg = rc == SQLITE_DONE ? "" : sqlite3_errmsg(d.db);
    sqlite3_finalize(st);
    if (!msg.empty()) {
      // Sends out the rows already printed before the error is reported.
      std::cout.flush();
      throw sql_failure(msg);
    }
  }
  return 0;
}

} // namespace cla
