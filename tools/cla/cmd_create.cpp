/*
** cmd_create.cpp: "cla create", a new empty table from a schema: the data
** file (its header area and no records), an empty key file per key, and
** the memo file when the schema has a memo. Nothing that exists is ever
** overwritten: every file is created exclusively, and when any step fails
** the files this command created, and only those, are removed again.
*/
#include "cla_tool.h"
#include "cli.h"
#include "codepage.h"
#include "field_store.h"
#include "schema.h"
#include "table.h"

#include "cla_io.h"
#include "clalib.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>

namespace cla {

namespace {

[[noreturn]] void die(const std::string &what) { throw Failure("cla create: " + what); }

const char kHelp[] =
    "Usage: cla create TABLE --schema FILE [options]\n"
    "\n"
    "Create TABLE, a new empty table, with an empty key file for each key and\n"
    "a memo file when the schema has a memo. FILE (or - for standard input) is\n"
    "the JSON that 'cla info --json' prints, or CREATE TABLE and CREATE INDEX\n"
    "statements as 'cla schema' prints them in any dialect: the comment\n"
    "beside each column and index gives the field or key exactly. Without it\n"
    "the types are read (a text column then needs its length, VARCHAR(n)).\n"
    "No file that exists is overwritten; when anything fails, what was\n"
    "created is removed.\n"
    "\n"
    "Options:\n"
    "      --schema FILE      the table's shape (required)\n"
    "      --encoding CP      code page of the names in the header (default cp437)\n"
    "  -h, --help             show this help\n";

/* Up to 16 MiB of the file `path` through the platform table, so a FIFO
** or a device is refused rather than waited on. */
std::string read_schema(const std::string &path) {
  if (path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  const io_methods *io = io_get();
  int h = 0;
  if (io->open(path.c_str(), 1, &h) != IO_OK || h <= 0)
    die("cannot open the schema " + path + " (not a readable regular file)");
  uint32_t size = 0;
  std::string text;
  bool ok = io->get_size(h, &size) == IO_OK && size <= (16u << 20);
  if (ok) {
    text.resize(size);
    unsigned got = 0;
    ok = size == 0 || (io->read_at(h, 0, text.data(), size, &got) == IO_OK && got == size);
  }
  io->close(h);
  if (!ok) die("cannot read the schema " + path + (size > (16u << 20) ? ": larger than 16 MiB" : ""));
  return text;
}

/* The files made so far; removed again unless the whole table was made. */
class Made {
public:
  ~Made() {
    if (done_) return;
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) io_get()->remove(it->c_str());
  }
  void add(const std::string &n) { names_.push_back(n); }
  void keep() { done_ = true; }
  const std::vector<std::string> &names() const { return names_; }

private:
  std::vector<std::string> names_;
  bool done_ = false;
};

/* The name a new companion takes; a Failure when a file of that name (in
** any case) is there already. */
std::string new_companion(const std::string &path, const char *ext) {
  char *name = nullptr;
  const int16_t err = cla_companion(path.c_str(), ext, &name);
  std::string n = name ? name : "";
  cla_mem_free(name);
  if (err == ERR_NOT_FOUND) return n;
  if (err == ERR_NONE || err == ERR_OPEN)
    die((n.empty() ? path : n) + " exists; nothing was created");
  die("cannot form a file name beside " + path);
}

} // namespace

int run_create(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"schema", 0, true}, {"encoding", 0, true}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  const std::string path = one_table(p);
  if (!p.has("schema") || p.get("schema").empty()) usage_error("--schema FILE is required");
  CodePage cp(p.get("encoding", "cp437"));
  Encoder enc(cp);
  const Schema schema = parse_schema(read_schema(p.get("schema")));
  const std::string area = build_header(schema, enc);

  /* Every name first, so that a table whose companions are there already
  ** is refused before anything is made. */
  {
    int h = 0;
    if (io_get()->open(path.c_str(), 1, &h) == IO_OK && h > 0) {
      io_get()->close(h);
      die(path + " exists; nothing was created");
    }
  }
  std::vector<std::string> key_names;
  for (size_t k = 1; k <= schema.keys.size(); ++k) {
    char ext[4];
    std::snprintf(ext, sizeof ext, "k%c%c", h2c(static_cast<uint16_t>(k >> 4)), h2c(static_cast<uint16_t>(k & 15)));
    key_names.push_back(new_companion(path, ext));
  }
  const std::string memo = schema.memo ? new_companion(path, "mem") : "";
  /* A journal left by an earlier table of this name would be taken for
  ** the new table's own stopped update. */
  new_companion(path, "jnl");

  Made made;
  const io_methods *io = io_get();
  int h = 0;
  const int rc = io->create_new(path.c_str(), &h);
  if (rc == IO_EXISTS) die(path + " exists; nothing was created");
  if (rc != IO_OK || h <= 0) die("cannot create " + path);
  made.add(path);
  unsigned put = 0;
  bool ok = io->write_at(h, 0, area.data(), static_cast<unsigned>(area.size()), &put) == IO_OK && put == area.size();
  ok = io->close(h) == IO_OK && ok;
  if (!ok) die("cannot write " + path + "; nothing was left");
  if (schema.memo) {
    if (io->create_new(memo.c_str(), &h) != IO_OK || h <= 0) die("cannot create " + memo + "; nothing was left");
    made.add(memo);
    if (io->close(h) != IO_OK) die("cannot write " + memo + "; nothing was left");
  }

  /* The key files from the sections of the header just written, read back
  ** as the engine reads any header. */
  str_cla_filedescr pd{};
  std::string work = area;
  pd.hdr = reinterpret_cast<str_cla_hdr_file *>(work.data());
  std::vector<str_cla_keydescr> kd(schema.keys.size());
  std::vector<str_cla_arrsect *> arrays(pd.hdr->nummars);
  str_cla_hdr_field *fields = nullptr;
  str_cla_hdr_pict *pics = nullptr;
  if (cla_walk_sections(pd.hdr, &fields, &pics, kd.empty() ? nullptr : kd.data(), arrays.empty() ? nullptr : arrays.data()) !=
      ERR_NONE)
    die("the header built for " + path + " does not read back; nothing was left");
  for (size_t k = 0; k < kd.size(); ++k) {
    const int16_t err = key_createempty(&kd[k], key_names[k].c_str());
    if (err != ERR_NONE) {
      char msg[40] = "";
      cla_errstring(err, msg, sizeof msg);
      die("cannot create " + key_names[k] + " (" + msg + "); nothing was left");
    }
    made.add(key_names[k]);
  }

  /* The new table opens as every other one does. */
  Table t(path, 0, cp, Table::ReadOnly);
  t.close();
  made.keep();
  std::cout << "created " << path << ": " << schema.fields.size() << " field" << (schema.fields.size() == 1 ? "" : "s")
            << ", " << schema.keys.size() << " key" << (schema.keys.size() == 1 ? "" : "s") << ", "
            << pd.hdr->reclen << " bytes per record\n";
  return 0;
}

} // namespace cla
