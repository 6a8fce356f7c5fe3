// Uses the object layer from C++: a table that is not there, and the value
// filters.
#include <claobj.h>
#include <filters.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  TClaFile file;
  if (file.Open(argc > 1 ? argv[1] : "no-such-table.dat")) return 2;
  std::printf("%s\n", file.GetErrorString());
  if (std::strcmp(file.GetErrorString(), "ERR_OPEN") != 0 || file.GetError() != INTERNAL) return 3;
  unsigned char d[3];
  Double2Dec(d, 5, 2, -123.45);
  return d[0] == 0x11 && d[1] == 0x23 && d[2] == 0x45 && Dec2Double(d, 5, 2) == -123.45 ? 0 : 4;
}
