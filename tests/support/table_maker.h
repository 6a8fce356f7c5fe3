// Builds a CLA table in code: the 85-byte header, field descriptors, key
// sections with their components, pictures, array sections, padding, record
// slots and a free chain, plus the memo file and empty key files beside it.
// Every count and offset is derived from what was declared; header() can
// then bend any header value to make damaged variants.
#pragma once
#include "clalib.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class TableMaker {
public:
  // An empty dir leaves name as given (relative to the working directory).
  explicit TableMaker(const std::string &dir, const std::string &name = "tst.dat");

  // fields get foffset in declaration order (0, then previous foffset + length)
  TableMaker &field(const std::string &name, uint8_t type, uint16_t length, uint8_t decsig = 0,
                    uint8_t decdec = 0, uint16_t arrnum = 0, uint16_t picnum = 0);
  // one component per field number, elmlen = that field's length, complen = sum, fldtype copied
  TableMaker &key(const std::string &name, std::vector<uint16_t> fields,
                  uint8_t comptype = KEY_DUPSW);
  TableMaker &picture(const std::string &text);
  TableMaker &array(uint16_t numdim, std::vector<std::pair<uint16_t, uint16_t>> dims,
                    uint16_t elmsiz);
  TableMaker &attr(uint16_t sfatr);                                   // e.g. CLA_FILE_MEMO
  TableMaker &header(std::function<void(str_cla_hdr_file &)> tweak); // applied last
  TableMaker &pad(uint32_t extra);      // bytes between the last section and `offset`
  TableMaker &skip_keyfile(int k);      // key file k (from 1) is not written

  // Record buffers: reclen bytes, prefix included; field numbers from 1.
  uint16_t reclen() const; // 5 + sum of field lengths
  std::string blank() const;
  void set_long(std::string &rec, int field, int32_t v) const;
  void set_short(std::string &rec, int field, int16_t v) const;
  void set_byte(std::string &rec, int field, uint8_t v) const;
  void set_real(std::string &rec, int field, double v) const;
  void set_text(std::string &rec, int field, const std::string &v) const; // blank-padded/cut
  void set_raw(std::string &rec, int field, const std::string &bytes) const;
  TableMaker &record(const std::string &rec); // appends a slot as given (prefix too)
  // Marks those slots deleted (0x10) and links them head first through
  // nextfree; sets freerec and numdels. Applied when the file is written.
  TableMaker &chain_free(std::vector<uint32_t> slots);

  // The whole header area as it will be written (header and sections, padding).
  std::string header_area() const;
  // Writes the data file, the memo file when CLA_FILE_MEMO is set, and an
  // empty key file (1024 bytes) for every key not skipped.
  void write();

  std::string data_path() const;
  std::string key_path(int k) const; // companion naming: last '.' replaced
  std::string memo_path() const;
  // The header as write() lays it out, tweaks applied.
  str_cla_hdr_file hdr() const;

  static void poke(const std::string &path, long off, uint8_t byte);
  static void truncate(const std::string &path, long size);

private:
  struct Key {
    std::string name;
    std::vector<uint16_t> fields;
    uint8_t comptype;
  };
  struct Array {
    uint16_t numdim;
    std::vector<std::pair<uint16_t, uint16_t>> dims;
    uint16_t elmsiz;
  };
  const str_cla_hdr_field &fld(int field) const;
  std::string companion(const std::string &ext) const;
  std::string sections() const;

  std::string dir_, name_;
  std::vector<str_cla_hdr_field> fields_;
  std::vector<Key> keys_;
  std::vector<std::string> pics_;
  std::vector<Array> arrays_;
  std::vector<std::string> recs_;
  std::vector<uint32_t> free_;
  std::vector<std::function<void(str_cla_hdr_file &)>> tweaks_;
  std::vector<int> skipped_;
  uint16_t sfatr_ = 0;
  uint32_t pad_ = 0;
};
