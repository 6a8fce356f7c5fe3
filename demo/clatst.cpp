/*
** isamtest: adds records to the test table "tst.dat" through the object
** layer. Asks on standard error for a count N and adds N - 1 records whose
** first field holds 2000; every message goes to standard error. Exit status
** 0 on success, 1 on the first failure, after its message and the engine's
** error name.
*/
#include "cla_host.h"
#include "claobj.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

int fail(TClaFile &file, const char *msg) {
  std::fputs(msg, stderr);
  std::fputs(file.GetErrorString(), stderr);
  std::fputs("\n", stderr);
  return 1;
}

/* One decimal integer from standard input: leading white space, an optional
** sign, digits; kept in its low 16 bits. Without digits the count is left as
** it was. */
void read_count(int16_t *count) {
  int c;
  do c = std::getchar(); while (c != EOF && std::isspace(c));
  bool neg = false;
  if (c == '+' || c == '-') {
    neg = (c == '-');
    c = std::getchar();
  }
  if (c == EOF || !std::isdigit(c)) return;
  uint16_t v = 0;
  for (; c != EOF && std::isdigit(c); c = std::getchar())
    v = static_cast<uint16_t>(v * 10u + static_cast<unsigned>(c - '0'));
  *count = static_cast<int16_t>(neg ? static_cast<uint16_t>(0u - v) : v);
}

} // namespace

int main(int argc, char **argv) {
  cla_program_start(&argc, &argv, false);
  TClaFile file;
  if (!file.Open("tst.dat")) return fail(file, "Error opening .dat\n");
  if (!file.SetFirst(1)) return fail(file, "Error SetFirst!\n");

  uint16_t reclen = 0;
  file.GetRecordLen(&reclen);
  /* zeroed: the slot prefix says live, and the fields never set read as zero */
  std::vector<uint8_t> rec(reclen ? reclen : 1u, 0);

  TClaField fld1, fld2;
  if (!fld1.SetProperty(&file, 1)) return fail(file, "Cant set field 1!\n");
  if (!fld2.SetProperty(&file, 2)) return fail(file, "Cant set field 2!\n");

  int16_t count = 101;
  std::fputs("\nElem. count>", stderr);
  read_count(&count);

  for (int16_t i = 1; i < count; ++i) {
    const int32_t value = 2000;
    if (!fld1.SetAsLong(rec.data(), value)) {
      std::fprintf(stderr, "cant set fld1\n%d", static_cast<int>(fld1.GetError()));
      return 1;
    }
    if (!file.Add(rec.data())) return fail(file, "cant put to tst!\n");
  }

  if (!file.Close()) return fail(file, "Error closing \n");
  return 0;
}
