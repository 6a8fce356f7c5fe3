/*
** mksample: writes sample tables with a key file for each of their keys.
** DIR/orders.dat is filled with a few dozen orders through the engine's
** record operations, so that the key files hold their entries; one order is
** deleted again, leaving a slot on the free chain. DIR/tst.dat is the small
** empty table the demonstration program isamtest fills. DIR/CUSTOMER.DAT
** looks like a table copied from a DOS machine: upper-case names
** (CUSTOMER.K01, CUSTOMER.MEM), a memo, and names with national letters in
** code page 850; each order's CUSTNO is one of its customers. Each schema is
** a list of fields, keys, pictures and arrays below; write_schema lays it
** out in the data file's own structures, so adding a field or a key is one
** line.
**
** Usage: mksample [--large] DIR. With --large, orders.dat holds 100,000
** orders. Exit status 0, 1 for wrong arguments, 2 when a file cannot be
** written, 3 when the engine refuses a record (the error name is printed).
** An existing sample is replaced.
*/
#include "clalib.h"
#include "cla_host.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct FieldDef {
  const char *name;
  uint8_t type;
  uint16_t length;
  uint8_t decsig, decdec;
  uint16_t arrnum, picnum;
};
struct KeyDef {
  const char *name;
  uint8_t comptype;
  std::vector<uint16_t> fields; /* field numbers, from 1 */
};
struct ArrayDef {
  uint16_t numdim;
  uint16_t elmsiz;
  std::vector<str_cla_arrpart> dims;
};

/* The sample: an order with a unique number and a customer name that may
** repeat (looked up regardless of case). */
const FieldDef kFields[] = {
    {"ORD:NUMBER", CLA_TYPE_LONG, 4, 0, 0, 0, 0},
    {"ORD:CUSTOMER", CLA_TYPE_STRING, 24, 0, 0, 0, 0},
    {"ORD:DATE", CLA_TYPE_LONG, 4, 0, 0, 0, 1},
    {"ORD:AMOUNT", CLA_TYPE_DECIMAL, 6, 11, 2, 0, 2},
    {"ORD:PRICE", CLA_TYPE_REAL, 8, 0, 0, 0, 0},
    {"ORD:QUANTITY", CLA_TYPE_SHORT, 2, 0, 0, 0, 0},
    {"ORD:STATUS", CLA_TYPE_BYTE, 1, 0, 0, 0, 0},
    {"ORD:MONTHLY", CLA_TYPE_SHORT, 24, 0, 0, 1, 0},
    {"ORD:CUSTNO", CLA_TYPE_LONG, 4, 0, 0, 0, 0},
};
const KeyDef kKeys[] = {
    {"ORD:BYNUMBER", 0, {1}},
    {"ORD:BYCUSTOMER", KEY_DUPSW | KEY_UPRSW, {2}},
};
const char *const kPictures[] = {"@D1", "@N12.2"};
const ArrayDef kArrays[] = {{1, 2, {{12, 2}}}};

/* The table isamtest works on: it stores the same code in every record, so
** its one key allows duplicates. */
const FieldDef kTstFields[] = {
    {"TST:CODE", CLA_TYPE_LONG, 4, 0, 0, 0, 0},
    {"TST:NAME", CLA_TYPE_STRING, 20, 0, 0, 0, 0},
};
const KeyDef kTstKeys[] = {{"TST:BYCODE", KEY_DUPSW, {1}}};

/* The customers the orders belong to (CUSTNO), with a memo of notes. */
const FieldDef kCusFields[] = {
    {"CUS:CUSTNO", CLA_TYPE_LONG, 4, 0, 0, 0, 0},
    {"CUS:NAME", CLA_TYPE_STRING, 30, 0, 0, 0, 0},
    {"CUS:CITY", CLA_TYPE_STRING, 20, 0, 0, 0, 0},
};
const KeyDef kCusKeys[] = {{"CUS:BYCUSTNO", 0, {1}}};

struct Schema {
  const char *file;    /* data file name inside DIR */
  const char *recname;
  const char *prefix;  /* file and record prefix */
  uint16_t sfatr;
  std::vector<FieldDef> fields;
  std::vector<KeyDef> keys;
  std::vector<const char *> pictures;
  std::vector<ArrayDef> arrays;
  const char *memo = nullptr; /* the memo's name: the table has a memo file */
  uint16_t memolen = 0, memowid = 0;
};

const Schema kOrdersTable{"orders.dat", "ORDER", "ORD", CLA_FILE_RECLAIM,
                     {std::begin(kFields), std::end(kFields)},
                     {std::begin(kKeys), std::end(kKeys)},
                     {std::begin(kPictures), std::end(kPictures)},
                     {std::begin(kArrays), std::end(kArrays)}};
const Schema kTstTable{"tst.dat", "TST", "TST", 0,
                  {std::begin(kTstFields), std::end(kTstFields)},
                  {std::begin(kTstKeys), std::end(kTstKeys)}, {}, {}};
/* Written under lower-case names and renamed once filled: see main. */
const Schema kCusTable{"customer.dat", "CUSTOMER", "CUS", CLA_FILE_MEMO,
                       {std::begin(kCusFields), std::end(kCusFields)},
                       {std::begin(kCusKeys), std::end(kCusKeys)}, {}, {}, "CUS:NOTES", 400, 40};

template <typename T> void put(std::string &out, const T &v) {
  out.append(reinterpret_cast<const char *>(&v), sizeof v);
}

void blank_copy(char *dst, size_t n, const char *text) {
  std::memset(dst, ' ', n);
  std::memcpy(dst, text, std::min(n, std::strlen(text)));
}

bool write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

/* The companion name: last '.' replaced by '.' and ext. */
std::string companion(const std::string &data, const char *ext) {
  size_t dot = data.rfind('.');
  return data.substr(0, dot) + "." + ext;
}

/* A new key file: header block and one empty leaf. */
std::string empty_key(const str_cla_keysect &ks) {
  str_key_hdr h{};
  h.root = 1;
  h.numnode = 1;
  h.lastnod = 1;
  h.keytyp = ks.comptype;
  h.numcmps = ks.numcomps;
  h.keylen = static_cast<uint16_t>(ks.complen + 4u);
  h.keynode = static_cast<uint8_t>((KEY_BLOCK - KEY_NODE_HEAD) / h.keylen);
  h.numlvls = 1;
  std::string out;
  put(out, h);
  out.append(KEY_BLOCK, '\0');
  return out;
}

/* Writes DIR/<file> (header area only) and its key files .k01 .. k0n. */
bool write_schema(const std::string &dir, const Schema &sc) {
  std::string sections;
  uint16_t foffset = 0;
  for (const FieldDef &f : sc.fields) {
    str_cla_hdr_field d{};
    d.fldtype = f.type;
    blank_copy(d.fldname, sizeof d.fldname, f.name);
    d.foffset = foffset;
    d.length = f.length;
    d.decsig = f.decsig;
    d.decdec = f.decdec;
    d.arrnum = f.arrnum;
    d.picnum = f.picnum;
    put(sections, d);
    foffset = static_cast<uint16_t>(foffset + f.length);
  }
  std::vector<str_cla_keysect> keysects;
  for (const KeyDef &k : sc.keys) {
    str_cla_keysect ks{};
    ks.numcomps = static_cast<uint8_t>(k.fields.size());
    blank_copy(ks.keynams, sizeof ks.keynams, k.name);
    ks.comptype = k.comptype;
    std::string parts;
    for (uint16_t fn : k.fields) {
      str_cla_keypart kp{};
      kp.fldtype = sc.fields[fn - 1].type;
      kp.fldnum = fn;
      kp.elmlen = static_cast<uint8_t>(sc.fields[fn - 1].length);
      ks.complen = static_cast<uint8_t>(ks.complen + kp.elmlen);
      put(parts, kp);
    }
    put(sections, ks);
    sections += parts;
    keysects.push_back(ks);
  }
  for (const char *p : sc.pictures) {
    str_cla_hdr_pict pic{};
    pic.piclen = static_cast<uint16_t>(std::strlen(p));
    std::memcpy(pic.picstr, p, pic.piclen);
    put(sections, pic);
  }
  for (const ArrayDef &a : sc.arrays) {
    str_cla_arrsect as{a.numdim, static_cast<uint16_t>(a.dims.size()), a.elmsiz};
    put(sections, as);
    for (const str_cla_arrpart &d : a.dims) put(sections, d);
  }

  str_cla_hdr_file h{};
  h.filesig = CLA_FILESIG;
  h.sfatr = sc.sfatr;
  h.numbkeys = static_cast<uint8_t>(sc.keys.size());
  h.numflds = static_cast<uint16_t>(sc.fields.size());
  h.numpics = static_cast<uint16_t>(sc.pictures.size());
  h.nummars = static_cast<uint16_t>(sc.arrays.size());
  h.reclen = static_cast<uint16_t>(REC_PREFIX + foffset);
  h.offset = static_cast<uint32_t>(CLA_HDR_LEN + sections.size());
  blank_copy(h.recname, sizeof h.recname, sc.recname);
  blank_copy(h.memnam, sizeof h.memnam, sc.memo ? sc.memo : "");
  h.memolen = sc.memolen;
  h.memowid = sc.memowid;
  blank_copy(h.filpre, sizeof h.filpre, sc.prefix);
  blank_copy(h.recpre, sizeof h.recpre, sc.prefix);

  /* Stamped with the local time of writing. */
  uint32_t xd = 0; /* packed members are filled from locals */
  int32_t xt = 0;
  cla_now_encode(&xd, &xt);
  h.chgdate = xd;
  h.chgtime = static_cast<uint32_t>(xt);

  std::string data;
  put(data, h);
  data += sections;
  const std::string path = dir + "/" + sc.file;
  if (!write_file(path, data)) return false;
  if (sc.memo && !write_file(companion(path, "mem"), "")) return false;
  for (size_t k = 1; k <= keysects.size(); ++k) {
    char ext[4] = {'k', h2c(static_cast<uint16_t>(k / 16)), h2c(static_cast<uint16_t>(k % 16)), 0};
    if (!write_file(companion(path, ext), empty_key(keysects[k - 1]))) return false;
  }
  return true;
}

/* Packed decimal of an odd digit count: the sign nibble, then the digits,
** most significant first. */
void put_decimal(uint8_t *d, unsigned digits, uint64_t v) {
  unsigned bytes = digits / 2 + 1;
  std::memset(d, 0, bytes);
  for (unsigned i = 0; i < digits; ++i, v /= 10) {
    unsigned nib = 2 * bytes - 1 - i; /* nibble index from the start */
    uint8_t dig = static_cast<uint8_t>(v % 10);
    d[nib / 2] = static_cast<uint8_t>(d[nib / 2] | (nib % 2 ? dig : dig << 4));
  }
}

const char *const kCustomers[] = {"Miller & Sons", "acme supplies", "ACME Supplies",
                                  "Northwind",     "Blue Harbour",  "Kestrel Ltd",
                                  "northwind"};
const uint32_t kDeleted = 7; /* the order that is deleted again */

/* The customers, in code page 850 (the bytes of their national letters). */
const struct {
  const char *name, *city;
} kCusRows[] = {
    {"M\x81ller & S\x94hne", "M\x81nchen"},         /* Müller & Söhne, München */
    {"\x92r\x9b T\x9bmrer ApS", "\x8frhus"},        /* Ærø Tømrer ApS, Århus */
    {"Se\xa4ora N\xa3\xa4" "ez", "M\xa0laga"},         /* Señora Núñez, Málaga */
    {"Bj\x94rk & Fr\x94" "ding", "G\x94teborg"},        /* Björk & Fröding, Göteborg */
    {"Caf\x82 Cr\x8ame Br\x96l\x82" "e", "Besan\x87on"}, /* Café Crème Brûlée, Besançon */
    {"\x99lwerk Nord", "Z\x81rich"},                 /* Ölwerk Nord, Zürich */
    {"Stra\xe1" "enbau Wei\xe1", "K\x94ln"},         /* Straßenbau Weiß, Köln */
};
const unsigned kCustomerCount = 7;

int16_t fill_customers(const std::string &dir) {
  const std::string path = dir + "/customer.dat";
  str_cla_filedescr pd{};
  int16_t err = cla_open(&pd, path.c_str(), 0);
  uint16_t reclen = 0;
  if (err == ERR_NONE) err = cla_recbufsize(&pd, &reclen);
  std::vector<uint8_t> rec(reclen);
  for (unsigned i = 0; err == ERR_NONE && i < kCustomerCount; ++i) {
    std::fill(rec.begin(), rec.end(), uint8_t{0});
    int32_t custno = static_cast<int32_t>(i + 1);
    char name[30], city[20];
    blank_copy(name, sizeof name, kCusRows[i].name);
    blank_copy(city, sizeof city, kCusRows[i].city);
    const void *values[] = {&custno, name, city};
    for (int16_t f = 1; err == ERR_NONE && f <= 3; ++f) err = cla_fldput(&pd, f, rec.data(), values[f - 1]);
    uint32_t recno = 0;
    if (err == ERR_NONE) err = cla_put(&pd, rec.data(), &recno);
  }
  int16_t cerr = cla_close(&pd);
  return err != ERR_NONE ? err : cerr;
}

/* Adds the sample orders through cla_put and deletes one through
** cla_delete; the engine's error name on failure. */
int16_t fill_orders(const std::string &dir, unsigned kOrders) {
  const std::string path = dir + "/orders.dat";
  str_cla_filedescr pd{};
  int16_t err = cla_open(&pd, path.c_str(), 0);
  uint16_t reclen = 0;
  if (err == ERR_NONE) err = cla_recbufsize(&pd, &reclen);
  std::vector<uint8_t> rec(reclen);
  for (unsigned i = 0; err == ERR_NONE && i < kOrders; ++i) {
    std::fill(rec.begin(), rec.end(), uint8_t{0});
    int32_t number = static_cast<int32_t>(1001 + i);
    /* Every order its own customer, so the customer key (duplicates allowed)
    ** still leads each value back to its one record. */
    char customer[24];
    std::string who = std::string(kCustomers[i % std::size(kCustomers)]) + " " + std::to_string(1001 + i);
    blank_copy(customer, sizeof customer, who.c_str());
    uint32_t day = 0;
    str_cla_date d{2024, static_cast<int16_t>(1 + i % 12), static_cast<int16_t>(1 + i % 28)};
    cla_date_encode(&d, &day);
    int32_t date = static_cast<int32_t>(day);
    uint8_t amount[6];
    put_decimal(amount, 11, 1999u + 733u * i); /* cents */
    double price = 4.5 + 0.25 * i;
    int16_t quantity = static_cast<int16_t>(1 + (i * 7) % 20);
    uint8_t status = static_cast<uint8_t>(i % 3);
    int32_t custno = static_cast<int32_t>(1 + i % kCustomerCount);
    const void *values[] = {&number, customer, &date, amount, &price, &quantity, &status, nullptr, &custno};
    for (int16_t f = 1; err == ERR_NONE && f <= 9; ++f)
      if (values[f - 1]) err = cla_fldput(&pd, f, rec.data(), values[f - 1]);
    uint32_t recno = 0;
    if (err == ERR_NONE) err = cla_put(&pd, rec.data(), &recno);
  }
  if (err == ERR_NONE) err = cla_delete(&pd, kDeleted);
  int16_t cerr = cla_close(&pd);
  return err != ERR_NONE ? err : cerr;
}

const char kUsage[] =
    "usage: mksample [--large] DIR\n"
    "Writes the sample tables into DIR (made when missing): orders.dat with\n"
    "36 orders (100,000 with --large), tst.dat for isamtest, and CUSTOMER.DAT\n"
    "with CUSTOMER.K01 and CUSTOMER.MEM, upper-case as DOS writes them, its\n"
    "names in code page 850; an existing sample is replaced.\n";

/* Renames customer.* to the upper-case names a DOS machine gives them. */
bool dos_names(const std::string &dir) {
  std::error_code ec;
  for (const char *ext : {"dat", "k01", "mem"}) {
    std::string up = ext;
    for (auto &c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::filesystem::rename(std::filesystem::u8path(dir + "/customer." + ext),
                            std::filesystem::u8path(dir + "/CUSTOMER." + up), ec);
    if (ec) return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  cla_program_start(&argc, &argv, false);
  bool large = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--large")
      large = true;
    else if (a.size() > 1 && a[0] == '-' && a != "--")
      return std::fprintf(stderr, "mksample: unknown option '%s'\n%s", a.c_str(), kUsage), 1;
    else if (a != "--")
      args.push_back(a);
  }
  if (args.size() != 1) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const std::string dir = args[0];
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::u8path(dir), ec);
  /* An earlier sample's upper-case files go first, so the renames below
  ** replace them on every system. */
  for (const char *n : {"CUSTOMER.DAT", "CUSTOMER.K01", "CUSTOMER.MEM"})
    std::filesystem::remove(std::filesystem::u8path(dir + "/" + n), ec);
  if (!write_schema(dir, kOrdersTable) || !write_schema(dir, kTstTable) || !write_schema(dir, kCusTable)) {
    std::fprintf(stderr, "mksample: cannot write the sample table in %s\n", dir.c_str());
    return 2;
  }
  int16_t err = fill_orders(dir, large ? 100000 : 36);
  if (err == ERR_NONE) err = fill_customers(dir);
  if (err != ERR_NONE) {
    char name[32];
    cla_errstring(err, name, sizeof name);
    std::fprintf(stderr, "mksample: cannot add the sample records: %s\n", name);
    return 3;
  }
  if (!dos_names(dir)) {
    std::fprintf(stderr, "mksample: cannot name the customer table's files in %s\n", dir.c_str());
    return 2;
  }
  return 0;
}
