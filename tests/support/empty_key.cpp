#include "empty_key.h"

#include "cla_io.h"
#include "tempdir.h"

#include <cstring>
#include <stdexcept>

void write_empty_key(const std::string &path, uint16_t keylen, uint8_t keytyp) {
  str_key_hdr h;
  std::memset(&h, 0, sizeof h);
  h.root = 1;
  h.numnode = 1;
  h.lastnod = 1;
  h.numlvls = 1;
  h.keytyp = keytyp;
  h.keynode = static_cast<uint8_t>((KEY_BLOCK - KEY_NODE_HEAD) / keylen);
  h.numcmps = 1;
  h.keylen = keylen;
  std::string out(reinterpret_cast<const char *>(&h), sizeof h);
  out += std::string(KEY_BLOCK, '\0');
  write_file(path, out);
}

OpenKey::OpenKey(const std::string &path) {
  int h = 0;
  if (io_host()->open(path.c_str(), 0, &h) != IO_OK) throw std::runtime_error("cannot open " + path);
  hf_ = static_cast<int16_t>(h);
}

OpenKey::~OpenKey() {
  if (hf_ > 0) io_host()->close(hf_);
}

str_key_hdr disk_hdr(int16_t hf) {
  str_key_hdr h;
  unsigned got = 0;
  std::memset(&h, 0, sizeof h);
  io_host()->read_at(hf, 0, &h, sizeof h, &got);
  return h;
}

std::string disk_node(int16_t hf, uint32_t n) {
  std::string b(KEY_BLOCK, '\0');
  unsigned got = 0;
  io_host()->read_at(hf, n << 9, &b[0], KEY_BLOCK, &got);
  return b;
}
