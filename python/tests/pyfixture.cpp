/*
** pyfixture: writes the tables the Python tests and benchmarks read, with
** every key file built by the engine from the records.
**   pyfixture types DIR     DIR/types.dat: a field of every type, arrays of
**                           one and two dimensions, text beyond ASCII in
**                           cp437, no date and no time, a held record, a
**                           deleted one, a decimal with a bad digit; four
**                           keys (unique, duplicates ignoring case, two
**                           fields, a decimal).
**   pyfixture big DIR N     DIR/big.dat: N orders (number, customer, date,
**                           amount, price, quantity) with a unique key.
*/
#include "clalib.h"
#include "table_maker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* Packed decimal of `width` bytes: sign nibble, then digits right-aligned. */
std::string packed(bool neg, const std::string &digits, size_t width) {
  std::string out(width, '\0');
  const size_t ndig = 2 * width - 1;
  if (neg) out[0] = 0x10;
  for (size_t k = 0; k < digits.size() && k < ndig; ++k) {
    const size_t nib = 1 + ndig - digits.size() + k;
    const uint8_t d = static_cast<uint8_t>(digits[k] - '0');
    out[nib / 2] = static_cast<char>(static_cast<uint8_t>(out[nib / 2]) | ((nib & 1) ? d : d << 4));
  }
  return out;
}

int32_t day(int y, int m, int d) {
  str_cla_date dt{static_cast<int16_t>(y), static_cast<int16_t>(m), static_cast<int16_t>(d)};
  uint32_t x = 0;
  cla_date_encode(&dt, &x);
  return static_cast<int32_t>(x);
}

int32_t clock(int h, int m, int s, int hs) {
  str_cla_time t{static_cast<int16_t>(h), static_cast<int16_t>(m), static_cast<int16_t>(s), static_cast<int16_t>(hs)};
  int32_t x = 0;
  cla_time_encode(&t, &x);
  return x;
}

/* Every key of the written table filled from its records by the engine. */
int build_keys(const std::string &path, int nkeys) {
  str_cla_filedescr pd{};
  int16_t err = cla_open(&pd, path.c_str(), 0);
  for (int k = 1; err == ERR_NONE && k <= nkeys; ++k) {
    uint32_t at = 0;
    err = key_build(&pd, static_cast<int16_t>(k), pd.keys[k - 1].hf, 1, &at);
  }
  if (pd.hdr) cla_close(&pd);
  if (err != ERR_NONE) std::fprintf(stderr, "pyfixture: %s: engine error %d\n", path.c_str(), err);
  return err == ERR_NONE ? 0 : 3;
}

int types(const std::string &dir) {
  TableMaker t(dir, "types.dat");
  t.field("TYP:NUM", CLA_TYPE_LONG, 4)                 /* 1 */
      .field("TYP:NAME", CLA_TYPE_STRING, 12)          /* 2 */
      .field("TYP:SMALL", CLA_TYPE_SHORT, 2)           /* 3 */
      .field("TYP:FLAG", CLA_TYPE_BYTE, 1)             /* 4 */
      .field("TYP:PRICE", CLA_TYPE_REAL, 8)            /* 5 */
      .field("TYP:AMOUNT", CLA_TYPE_DECIMAL, 5, 9, 2)  /* 6 */
      .field("TYP:WHEN", CLA_TYPE_LONG, 4, 0, 0, 0, 1) /* 7: date */
      .field("TYP:AT", CLA_TYPE_LONG, 4, 0, 0, 0, 2)   /* 8: time */
      .field("TYP:CODE", CLA_TYPE_PICT, 6, 0, 0, 0, 3) /* 9 */
      .field("TYP:RAW", CLA_TYPE_GROUP, 3)             /* 10: no members */
      .field("TYP:GRID", CLA_TYPE_SHORT, 12, 0, 0, 1)  /* 11: 2 x 3 */
      .field("TYP:TAGS", CLA_TYPE_STRING, 12, 0, 0, 2) /* 12: 3 of 4 */
      .field("TYP:BIG", CLA_TYPE_DECIMAL, 10, 19, 0)   /* 13: beyond a double */
      .picture("@D1")
      .picture("@T4")
      .picture("@P##-###P")
      .array(2, {{2, 6}, {3, 2}}, 2)
      .array(1, {{3, 4}}, 4)
      .key("TYP:BYNUM", {1}, 0)
      .key("TYP:BYNAME", {2}, KEY_DUPSW | KEY_UPRSW)
      .key("TYP:BYWHEN", {7, 3}, KEY_DUPSW)
      .key("TYP:BYAMOUNT", {6}, KEY_DUPSW);
  const char *names[] = {"Miller", "miller", "Zo\x82", "Smith", "", "Ab", "MILLER", "Brown"};
  const int n = 40;
  std::vector<uint32_t> deleted;
  for (int i = 1; i <= n; ++i) {
    std::string r = t.blank();
    t.set_long(r, 1, i % 7 == 0 ? -i * 1000 : i * 10);
    t.set_text(r, 2, names[i % 8]);
    t.set_short(r, 3, static_cast<int16_t>(i % 5 == 0 ? -32768 + i : i * 3));
    t.set_byte(r, 4, static_cast<uint8_t>(i * 37 % 256));
    t.set_real(r, 5, i % 6 == 0 ? -0.0 : i / 8.0 + (i % 3 ? 0.1 : 1e300));
    t.set_raw(r, 6, packed(i % 4 == 1, std::to_string(i * 12345 % 999999999), 5));
    t.set_long(r, 7, i % 9 == 0 ? 0 : day(1990 + i % 30, 1 + i % 12, 1 + i % 28));
    t.set_long(r, 8, i % 10 == 0 ? 0 : clock(i % 24, i % 60, (i * 7) % 60, i % 100));
    t.set_text(r, 9, std::to_string(10 + i) + "-" + std::to_string(100 + i));
    t.set_raw(r, 10, std::string{static_cast<char>(i), '\x00', '\xFF'});
    std::string grid;
    for (int e = 0; e < 6; ++e) {
      const int16_t v = static_cast<int16_t>(i * 100 + e);
      grid.append(reinterpret_cast<const char *>(&v), 2);
    }
    t.set_raw(r, 11, grid);
    t.set_raw(r, 12, std::string("ab  c   ") + (i % 2 ? "\x84xyz" : "    "));
    t.set_raw(r, 13, packed(i % 2 == 0, std::string(18, static_cast<char>('0' + i % 10)) + "7", 10));
    if (i == 13) r[REC_PREFIX + 27 + 2] = static_cast<char>(0xAB); /* a bad digit */
    if (i == 17) r[0] = static_cast<char>(REC_HELD);
    t.record(r);
    if (i == 21 || i == 30) deleted.push_back(static_cast<uint32_t>(i));
  }
  t.chain_free(deleted);
  t.attr(CLA_FILE_RECLAIM);
  t.write();
  return build_keys(t.data_path(), 4);
}

int big(const std::string &dir, long n) {
  TableMaker t(dir, "big.dat");
  t.field("ORD:NUMBER", CLA_TYPE_LONG, 4)
      .field("ORD:CUSTOMER", CLA_TYPE_STRING, 20)
      .field("ORD:DATE", CLA_TYPE_LONG, 4, 0, 0, 0, 1)
      .field("ORD:AMOUNT", CLA_TYPE_DECIMAL, 6, 11, 2)
      .field("ORD:PRICE", CLA_TYPE_REAL, 8)
      .field("ORD:QUANTITY", CLA_TYPE_SHORT, 2)
      .picture("@D1")
      .key("ORD:BYNUMBER", {1}, 0);
  const char *names[] = {"Miller", "Smith", "Jones", "Brown", "Taylor", "Wilson", "Moore", "Clark"};
  for (long i = 1; i <= n; ++i) {
    std::string r = t.blank();
    t.set_long(r, 1, static_cast<int32_t>(i));
    t.set_text(r, 2, std::string(names[i % 8]) + " " + std::to_string(i % 1000));
    t.set_long(r, 3, day(2000 + static_cast<int>(i % 20), 1 + static_cast<int>(i % 12), 1 + static_cast<int>(i % 28)));
    t.set_raw(r, 4, packed(false, std::to_string(i * 7 % 10000000), 6));
    t.set_real(r, 5, static_cast<double>(i % 1000) / 4.0);
    t.set_short(r, 6, static_cast<int16_t>(i % 100));
    t.record(r);
  }
  t.write();
  return build_keys(t.data_path(), 1);
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "types") == 0) return types(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "big") == 0) return big(argv[2], std::atol(argv[3]));
  std::fprintf(stderr, "usage: pyfixture types DIR | pyfixture big DIR N\n");
  return 1;
}
