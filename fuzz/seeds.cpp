// fuzz_seeds DIR: writes the seed corpora of the fuzz targets into
// DIR/<target>/, every file made by the test builders (TableMaker,
// KeyFileMaker) and the engine's own key value builder. The seeds are small
// on purpose: libFuzzer grows them; they only have to show each target the
// shapes of sound files (fields of every type, keys of one and several
// components, pictures, arrays, a free chain, trees of one to three levels).
#include "clalib.h"
#include "journal_case.h"
#include "key_maker.h"
#include "table_maker.h"
#include "tempdir.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string out_dir;

void seed(const std::string &target, const std::string &name, const std::string &bytes) {
  std::filesystem::create_directories(out_dir + "/" + target);
  write_file(out_dir + "/" + target + "/" + name, bytes);
}

std::string u16(size_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }

std::vector<KeyEntry> numbered(uint32_t from, uint32_t to) {
  std::vector<KeyEntry> out;
  for (uint32_t r = from; r <= to; ++r) out.push_back({r, be32(r * 3)});
  return out;
}

// Key file bytes of a sound tree; nodes filled to `fill` entries.
std::string key_file(uint16_t keylen, uint8_t typ, const std::vector<KeyEntry> &e, int fill) {
  TempDir t;
  KeyFileMaker::tree(keylen, typ, e, fill, fill).write(t.path("k"));
  return read_file(t.path("k"));
}

// A table written by TableMaker whose key files hold the entries of its
// live records (built with key_fill, as the engine would), as one blob per
// file: the data file first, then key file 1, 2, ...
std::vector<std::string> family(TableMaker &m, const std::string &dir, int fill) {
  m.write();
  std::vector<std::string> files{read_file(m.data_path())};
  str_cla_filedescr d{};
  if (cla_open(&d, m.data_path().c_str(), CLA_REPAIR_ALL) != ERR_NONE) throw std::runtime_error("seed open");
  std::string rec(d.hdr->reclen, '\0');
  for (unsigned k = 1; k <= d.hdr->numbkeys; ++k) {
    const str_cla_keysect *ks = d.keys[k - 1].keysect;
    std::vector<KeyEntry> e;
    std::string v(256, '\0');
    for (uint32_t r = 1; r <= d.hdr->numrecs; ++r) {
      if (dat_recget_phys(&d, r, rec.data()) == ERR_DELETED) continue;
      key_fill(&d, static_cast<int16_t>(k), rec.data(), v.data());
      e.push_back({r, v.substr(0, ks->complen)});
    }
    std::sort(e.begin(), e.end(), [](const KeyEntry &a, const KeyEntry &b) {
      return a.key != b.key ? a.key < b.key : a.relrec < b.relrec;
    });
    files.push_back(key_file(static_cast<uint16_t>(ks->complen + 4), ks->comptype, e, fill));
  }
  cla_close(&d);
  (void)dir;
  return files;
}

void datafile_seeds() {
  TempDir t;
  {
    TableMaker m(t.dir(), "a.dat");
    m.field("ORD:NUMBER", CLA_TYPE_LONG, 4)
        .field("NAME", CLA_TYPE_STRING, 12)
        .field("PRICE", CLA_TYPE_REAL, 8)
        .field("QTY", CLA_TYPE_SHORT, 2)
        .field("FLAG", CLA_TYPE_BYTE, 1)
        .field("AMOUNT", CLA_TYPE_DECIMAL, 5, 9, 2)
        .field("CODE", CLA_TYPE_PICT, 6, 0, 0, 0, 1)
        .field("GRP", CLA_TYPE_GROUP, 4, 0, 0, 1)
        .key("ORD:BYNUM", {1}, 0)
        .key("BYNAME", {2, 1}, KEY_DUPSW | KEY_UPRSW)
        .picture("@n6")
        .array(2, {{3, 2}, {2, 1}}, 1)
        .attr(CLA_FILE_MEMO | CLA_FILE_RECLAIM);
    for (int r = 1; r <= 4; ++r) {
      std::string rec = m.blank();
      m.set_long(rec, 1, r * 10);
      m.set_text(rec, 2, "name" + std::to_string(r));
      m.set_real(rec, 3, r * 1.5);
      m.set_short(rec, 4, static_cast<int16_t>(-r));
      m.set_byte(rec, 5, static_cast<uint8_t>(r));
      m.record(rec);
    }
    m.chain_free({3, 1});
    m.write();
    seed("fuzz_datafile", "full", read_file(m.data_path()));
  }
  {
    TableMaker m(t.dir(), "b.dat");
    m.write();
    seed("fuzz_datafile", "empty", read_file(m.data_path()));
  }
  {
    TableMaker m(t.dir(), "c.dat");
    m.field("X", CLA_TYPE_STRING, 3).key("K", {1, 1, 1}, KEY_DUPSW).pad(40);
    std::string rec = m.blank();
    m.set_text(rec, 1, "abc");
    m.record(rec);
    m.write();
    seed("fuzz_datafile", "repeated", read_file(m.data_path()));
  }
}

void keytree_seeds(std::vector<std::string> &files) {
  files.push_back(key_file(8, KEY_DUPSW, {}, 2));
  files.push_back(key_file(8, 0, numbered(1, 5), 62));
  files.push_back(key_file(124, KEY_DUPSW, numbered(1, 16), 2));  // four levels
  files.push_back(key_file(249, 0, numbered(1, 9), 2));            // four levels
  for (size_t i = 0; i < files.size(); ++i) seed("fuzz_keytree", "tree" + std::to_string(i), files[i]);
}

void keyops_seeds(const std::vector<std::string> &files) {
  // Scripts: every operation once, with values from the file and made ones.
  std::string all;
  for (uint8_t op = 0; op < 7; ++op) {
    all += std::string{static_cast<char>(op), static_cast<char>(0x80 | op), 3, 0};
    all += std::string{static_cast<char>(op), static_cast<char>(op & 7), 9, 0};
  }
  std::string ins;  // inserts that split, then deletes that merge, verified
  for (uint8_t r = 1; r <= 10; ++r) ins += std::string{4, 0x40, static_cast<char>(r * 5), 0};
  for (uint8_t r = 1; r <= 10; ++r) ins += std::string{5, static_cast<char>(0x80), static_cast<char>(r), 0};
  ins += std::string{6, 0, 0, 0};
  for (size_t i = 0; i < files.size(); ++i) {
    seed("fuzz_keyops", "all" + std::to_string(i), std::string(1, static_cast<char>(all.size() / 4)) + all + files[i]);
    seed("fuzz_keyops", "ins" + std::to_string(i), std::string(1, static_cast<char>(ins.size() / 4)) + ins.substr(0, 24 * 4) + files[i]);
  }
}

std::string table_input(const std::vector<std::string> &files, const std::string &script) {
  std::string out(1, static_cast<char>(files.size() - 1));
  for (const std::string &f : files) out += u16(f.size()) + f;
  return out + script;
}

void table_seeds() {
  TempDir t;
  std::string script;
  // add, add, rewrite 1, delete 2, add (reuses 2), keycheck
  for (uint8_t op : {0, 0, 1, 2, 0, 3})
    script += std::string{static_cast<char>(op), static_cast<char>(op * 17), static_cast<char>(op ? 1 + (op == 2) : 7), 0};
  // fuzz_sql: = on column 1, a range, ORDER BY each way, IN, a rowid read,
  // an UPDATE, an INSERT, a DELETE, on columns 1 and 2 (step: op, column, v, w)
  std::string sql;
  for (uint8_t op : {1, 2, 3, 4, 5, 6, 7, 0x81, 8, 10, 11, 12, 9})
    for (uint8_t col : {0, 1})
      sql += std::string{static_cast<char>(op), static_cast<char>(col), static_cast<char>(2 + col), 3};
  {
    TableMaker m(t.dir(), "a.dat");
    m.field("NUM", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 10).field("N2", CLA_TYPE_SHORT, 2)
        .key("BYNUM", {1}, 0).key("BYNAME", {2}, KEY_DUPSW | KEY_UPRSW).attr(CLA_FILE_RECLAIM);
    for (int r = 1; r <= 6; ++r) {
      std::string rec = m.blank();
      m.set_long(rec, 1, r);
      m.set_text(rec, 2, r % 2 ? "odd" : "even");
      m.record(rec);
    }
    m.chain_free({4});
    const std::vector<std::string> fam = family(m, t.dir(), 62);
    seed("fuzz_table", "two_keys", table_input(fam, script));
    seed("fuzz_sql", "two_keys", table_input(fam, sql));
    seed("fuzz_cla", "two_keys", table_input(fam, std::string(1, '\x00')));
  }
  {
    TableMaker m(t.dir(), "b.dat");
    m.field("TEXT", CLA_TYPE_STRING, 120).key("BYTEXT", {1}, 0);
    for (int r = 1; r <= 12; ++r) {
      std::string rec = m.blank();
      m.set_text(rec, 1, "row" + std::to_string(100 + r));
      m.record(rec);
    }
    const std::vector<std::string> fam = family(m, t.dir(), 2);
    seed("fuzz_table", "deep", table_input(fam, script));
    seed("fuzz_sql", "deep", table_input(fam, sql));
    seed("fuzz_cla", "deep", table_input(fam, std::string(1, '\x05')));
  }
  {
    TableMaker m(t.dir(), "c.dat");
    m.field("N", CLA_TYPE_BYTE, 1).key("BYN", {1}, KEY_DUPSW);
    const std::vector<std::string> fam = family(m, t.dir(), 2);
    seed("fuzz_table", "empty", table_input(fam, script));
    seed("fuzz_sql", "empty", table_input(fam, sql));
  }
  {
    // For cla: a field of every type, pictures, an array, a group, and
    // records live, held and deleted.
    TableMaker m(t.dir(), "d.dat");
    m.field("T:ID", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 8).field("S", CLA_TYPE_SHORT, 2)
        .field("B", CLA_TYPE_BYTE, 1).field("R", CLA_TYPE_REAL, 8).field("M", CLA_TYPE_DECIMAL, 5, 9, 2)
        .field("DAY", CLA_TYPE_LONG, 4, 0, 0, 0, 1).field("AT", CLA_TYPE_LONG, 4, 0, 0, 0, 2)
        .field("ARR", CLA_TYPE_SHORT, 6, 0, 0, 1).field("P", CLA_TYPE_PICT, 4).field("G", CLA_TYPE_GROUP, 8)
        .field("G1", CLA_TYPE_STRING, 4).field("G2", CLA_TYPE_LONG, 4)
        .key("T:BYID", {1}, 0).key("BYNAME", {2, 1}, KEY_DUPSW | KEY_UPRSW)
        .picture("@D1").picture("@T4").array(1, {{3, 2}}, 2);
    for (int r = 1; r <= 5; ++r) {
      std::string rec = m.blank();
      m.set_long(rec, 1, r);
      m.set_text(rec, 2, r % 2 ? "M\x81ller" : "caf\x82");
      m.set_short(rec, 3, static_cast<int16_t>(-r));
      m.set_real(rec, 5, r / 3.0);
      m.set_raw(rec, 6, std::string("\x00\x12\x34\x56\x78", 5));
      m.set_long(rec, 7, 72687 + r);
      m.set_long(rec, 8, 360001 * r);
      if (r == 4) rec[0] = static_cast<char>(REC_HELD);
      if (r == 3) rec[0] = static_cast<char>(REC_DELETED);
      m.record(rec);
    }
    m.chain_free({3});
    const auto files = family(m, t.dir(), 3);
    seed("fuzz_cla", "every_type", table_input(files, std::string(1, '\x00')));
    seed("fuzz_cla", "every_type_utf8_postgres", table_input(files, std::string(1, '\x15')));
  }
}

// The journal target: the pending journal of its table's update as it was
// left (mode 0) and with length and checksum made anew by the target (mode
// 3), a journal torn before its trailer, one marked done, and none.
void journal_seeds() {
  TempDir t;
  const fz::JournalCase c = fz::make_journal_case(t.dir());
  seed("fuzz_journal", "pending", std::string(1, '\0') + c.journal);
  seed("fuzz_journal", "pending_resealed", std::string(1, '\3') + c.journal);
  seed("fuzz_journal", "torn", std::string(1, '\0') + c.journal.substr(0, c.journal.size() - 9));
  std::string done = c.journal;
  done[7] = 0;
  seed("fuzz_journal", "done", std::string(1, '\0') + done);
  seed("fuzz_journal", "none", std::string(1, '\0'));
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  out_dir = argv[1];
  datafile_seeds();
  std::vector<std::string> keyfiles;
  keytree_seeds(keyfiles);
  keyops_seeds(keyfiles);
  table_seeds();
  journal_seeds();
  return 0;
}
