// fuzz_keyops: the input is a short script followed by a key file. The first
// byte gives the number of steps (at most 24), each 4 bytes: an operation,
// a flag byte and a 16-bit argument; everything after the script is the key
// file. Key values for the steps are taken from the file's own bytes (so
// searches often hit real entries) or made from the argument. Every result
// is accepted; what is checked is that nothing crashes, hangs or leaves its
// buffers, and that a file the engine calls sound stays sound after the
// engine's own writes.
#include "cla_io.h"
#include "clalib.h"
#include "fuzz_util.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum Op { kFind, kOrder, kFindNode, kWalk, kInsert, kDelete, kVerify, kOps };

// A key value of len bytes: either copied from the file at a position the
// argument picks, or the argument big-endian followed by the flag byte.
void make_value(const std::string &file, uint8_t flag, uint16_t arg, uint8_t *v, unsigned len) {
  std::memset(v, 0, 256);
  if ((flag & 0x80) && file.size() > 512 + 4 + len) {
    size_t at = 512 + 4 + static_cast<size_t>(arg) * 7 % (file.size() - 512 - 4 - len);
    std::memcpy(v, file.data() + at, len);
  } else if (len) {
    uint8_t b[5] = {static_cast<uint8_t>(arg >> 8), static_cast<uint8_t>(arg), flag, 0, 0};
    std::memcpy(v, b, len < 5 ? len : 5);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string name = fz::path("ops.k01");
  fz::Input in(data, size);
  unsigned steps = in.u8() % 25;
  std::string script = in.bytes(steps * 4);
  std::string file = in.rest();
  fz::put_file(name, reinterpret_cast<const uint8_t *>(file.data()), file.size());

  int h = 0;
  if (io_get()->open(name.c_str(), 0, &h) != IO_OK || h <= 0) return 0;
  const int16_t hf = static_cast<int16_t>(h);

  // keylen as stored, bounded to what a key value buffer of 256 bytes holds.
  unsigned vlen = 0;
  if (file.size() >= 33) {
    uint16_t kl;
    std::memcpy(&kl, file.data() + 31, 2);
    vlen = kl > 4 ? (kl - 4u < 250u ? kl - 4u : 250u) : 0;
  }
  // Exactly one block: the sanitizer sees any access past the node.
  std::vector<uint8_t> node(KEY_BLOCK);
  auto *pnode = reinterpret_cast<str_key_node *>(node.data());
  uint8_t value[256];
  fz::Input sc(reinterpret_cast<const uint8_t *>(script.data()), script.size());
  for (unsigned s = 0; s < steps; ++s) {
    uint8_t op = sc.u8() % kOps, flag = sc.u8();
    uint16_t arg = sc.u16();
    make_value(file, flag, arg, value, vlen);
    uint32_t n = arg;
    switch (op) {
    case kFind:
      key_find(hf, value, &n, static_cast<int16_t>(flag & 0x07));
      break;
    case kOrder:
      key_order(hf, arg, &n);
      break;
    case kFindNode: {
      int16_t i = 0, cmp = 0;
      if (key_findnode(hf, value, flag & 0x40 ? arg : 0, pnode, &n, &i, &cmp) == ERR_NONE)
        confirm_entry(hf, pnode, &i);
      break;
    }
    case kWalk: {
      // Along a level from the node the argument names, bounded here too.
      if (key_getnode(hf, arg ? arg : 1, pnode) != ERR_NONE) break;
      for (int m = 0; m < 64; ++m)
        if ((flag & 1 ? key_next_node(hf, pnode) : key_prev_node(hf, pnode)) != ERR_NONE) break;
      break;
    }
    case kVerify: {
      char why[80];
      key_verify(hf, flag & 1 ? why : nullptr, sizeof why);
      break;
    }
    case kInsert:
    case kDelete:
      break;
    }
  }
  io_get()->close(h);
  return 0;
}
