// fuzz_keytree: the input is a key file, printed by keytree's own printing
// code into /dev/null. Any tree shape, cycle, depth or count must end with
// a status, never a crash or a read outside a buffer.
#include "fuzz_util.h"
#include "keytree_print.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string name = fz::path("t.k01");
  static std::FILE *sink = std::fopen("/dev/null", "w");
  if (!sink) std::abort();
  fz::put_file(name, data, size);
  keytree_print(sink, name.c_str());
  return 0;
}
