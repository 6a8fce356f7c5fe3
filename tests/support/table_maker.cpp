/*
 * Collects a table's description through chained calls and turns it into the bytes of a data file,
 * with an optional memo file and empty key files beside it. The declaring calls only store what
 * they are given. Sizes, offsets and counts are worked out when hdr(), sections() or write() runs,
 * so fields, keys and records may be added until then. The header's offset is measured from the
 * output of sections(), which keeps the two in step. Tweaks to the header come last and change
 * none of the bytes of the sections.
 */
#include "table_maker.h"

#include "tempdir.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace {

// Copies the object's bytes as they lie in memory, so T must be a plain struct whose layout and
// byte order are already those of the file.
template <typename T> void append(std::string &out, const T &v) {
  out.append(reinterpret_cast<const char *>(&v), sizeof v);
}

// A blank-padded (cut) copy of text into a fixed-width name field.
void pad_copy(char *dst, size_t n, const std::string &text) {
  std::memset(dst, ' ', n);
  std::memcpy(dst, text.data(), std::min(n, text.size()));
}

} // namespace

TableMaker::TableMaker(const std::string &dir, const std::string &name) : dir_(dir), name_(name) {}

TableMaker &TableMaker::field(const std::string &name, uint8_t type, uint16_t length,
                              uint8_t decsig, uint8_t decdec, uint16_t arrnum, uint16_t picnum) {
  str_cla_hdr_field f{};
  f.fldtype = type;
  pad_copy(f.fldname, sizeof f.fldname, name);
  // Offsets count from the end of the record prefix: a 4-byte field followed by a 10-byte one
  // gives 0 and 4. The sum is cut to 16 bits.
  uint16_t off = 0;
  if (!fields_.empty()) off = static_cast<uint16_t>(fields_.back().foffset + fields_.back().length);
  f.foffset = off;
  f.length = length;
  f.decsig = decsig;
  f.decdec = decdec;
  f.arrnum = arrnum;
  f.picnum = picnum;
  fields_.push_back(f);
  return *this;
}

TableMaker &TableMaker::key(const std::string &name, std::vector<uint16_t> fields,
                            uint8_t comptype) {
  keys_.push_back({name, std::move(fields), comptype});
  return *this;
}

TableMaker &TableMaker::picture(const std::string &text) {
  pics_.push_back(text);
  return *this;
}

TableMaker &TableMaker::array(uint16_t numdim, std::vector<std::pair<uint16_t, uint16_t>> dims,
                              uint16_t elmsiz) {
  arrays_.push_back({numdim, std::move(dims), elmsiz});
  return *this;
}

TableMaker &TableMaker::attr(uint16_t sfatr) {
  sfatr_ = sfatr;
  return *this;
}

TableMaker &TableMaker::header(std::function<void(str_cla_hdr_file &)> tweak) {
  tweaks_.push_back(std::move(tweak));
  return *this;
}

TableMaker &TableMaker::pad(uint32_t extra) {
  pad_ = extra;
  return *this;
}

TableMaker &TableMaker::skip_keyfile(int k) {
  skipped_.push_back(k);
  return *this;
}

uint16_t TableMaker::reclen() const {
  unsigned n = REC_PREFIX;
  for (const auto &f : fields_) n += f.length;
  return static_cast<uint16_t>(n);
}

std::string TableMaker::blank() const { return std::string(reclen(), '\0'); }

// Field numbers start at 1. The setters come through here, so a wrong number throws before the
// record is touched.
const str_cla_hdr_field &TableMaker::fld(int field) const {
  if (field < 1 || static_cast<size_t>(field) > fields_.size())
    throw std::out_of_range("TableMaker: no such field");
  return fields_[static_cast<size_t>(field - 1)];
}

// Bytes beyond the field's length are dropped so that the next field is not overwritten. Shorter
// input leaves the tail of the field as it was.
void TableMaker::set_raw(std::string &rec, int field, const std::string &bytes) const {
  const str_cla_hdr_field &f = fld(field);
  size_t at = REC_PREFIX + f.foffset;
  size_t n = std::min<size_t>(bytes.size(), f.length);
  // A buffer shorter than the field's end is grown with zeros first, since replace() throws when
  // its start lies past the end.
  if (rec.size() < at + n) rec.resize(at + n, '\0');
  rec.replace(at, n, bytes.substr(0, n));
}

void TableMaker::set_long(std::string &rec, int field, int32_t v) const {
  set_raw(rec, field, std::string(reinterpret_cast<const char *>(&v), 4));
}
void TableMaker::set_short(std::string &rec, int field, int16_t v) const {
  set_raw(rec, field, std::string(reinterpret_cast<const char *>(&v), 2));
}
void TableMaker::set_byte(std::string &rec, int field, uint8_t v) const {
  set_raw(rec, field, std::string(1, static_cast<char>(v)));
}
void TableMaker::set_real(std::string &rec, int field, double v) const {
  set_raw(rec, field, std::string(reinterpret_cast<const char *>(&v), 8));
}
// Pads to the full field length, so no bytes of an earlier, longer value stay behind it.
void TableMaker::set_text(std::string &rec, int field, const std::string &v) const {
  std::string padded = v.substr(0, fld(field).length);
  padded.resize(fld(field).length, ' ');
  set_raw(rec, field, padded);
}

TableMaker &TableMaker::record(const std::string &rec) {
  recs_.push_back(rec);
  return *this;
}

TableMaker &TableMaker::chain_free(std::vector<uint32_t> slots) {
  free_ = std::move(slots);
  return *this;
}

// The order is fields, keys, pictures, arrays, padding. Each key section is followed directly by
// its own components.
std::string TableMaker::sections() const {
  std::string out;
  for (const auto &f : fields_) append(out, f);
  for (const auto &k : keys_) {
    str_cla_keysect ks{};
    ks.numcomps = static_cast<uint8_t>(k.fields.size());
    pad_copy(ks.keynams, sizeof ks.keynams, k.name);
    ks.comptype = k.comptype;
    unsigned complen = 0;
    // The components are gathered apart because the section goes out before them, yet its complen
    // is known only once they have all been added up.
    std::string parts;
    for (uint16_t fn : k.fields) {
      str_cla_keypart kp{};
      kp.fldnum = fn;
      // A number that names no declared field is still written as fldnum, with type and length
      // left at zero.
      if (fn >= 1 && fn <= fields_.size()) {
        kp.fldtype = fields_[fn - 1u].fldtype;
        // Only the low 8 bits are kept: a 300-byte field gives 44. write() makes the same cut when
        // it adds up complen, so the key file's keylen agrees with this section.
        kp.elmlen = static_cast<uint8_t>(fields_[fn - 1u].length);
      }
      complen += kp.elmlen;
      append(parts, kp);
    }
    ks.complen = static_cast<uint8_t>(complen);
    append(out, ks);
    out += parts;
  }
  for (const auto &p : pics_) {
    str_cla_hdr_pict pic{};
    pic.piclen = static_cast<uint16_t>(p.size());
    std::memcpy(pic.picstr, p.data(), std::min(p.size(), sizeof pic.picstr));
    append(out, pic);
  }
  for (const auto &a : arrays_) {
    str_cla_arrsect as{};
    as.numdim = a.numdim;
    // totdim follows the number of pairs, while numdim is written just as the caller gave it; the
    // two are independent.
    as.totdim = static_cast<uint16_t>(a.dims.size());
    as.elmsiz = a.elmsiz;
    append(out, as);
    for (const auto &d : a.dims) {
      str_cla_arrpart ap{d.first, d.second};
      append(out, ap);
    }
  }
  // The padding is part of the returned string, so hdr() counts it into the offset of the first
  // record.
  out.append(pad_, '\0');
  return out;
}

str_cla_hdr_file TableMaker::hdr() const {
  str_cla_hdr_file h{};
  h.filesig = CLA_FILESIG;
  h.sfatr = sfatr_;
  h.numbkeys = static_cast<uint8_t>(keys_.size());
  uint32_t slots = static_cast<uint32_t>(recs_.size());
  // The chain may name slots past the last record added. With one record and the chain {4, 2},
  // numrecs is 4, numdels 2 and freerec 4.
  for (uint32_t s : free_) slots = std::max(slots, s);
  h.numrecs = slots;
  h.numdels = static_cast<uint32_t>(free_.size());
  h.freerec = free_.empty() ? 0 : free_.front();
  h.numflds = static_cast<uint16_t>(fields_.size());
  h.numpics = static_cast<uint16_t>(pics_.size());
  h.nummars = static_cast<uint16_t>(arrays_.size());
  h.reclen = reclen();
  h.offset = static_cast<uint32_t>(CLA_HDR_LEN + sections().size());
  // Tweaks run in the order they were added, so a later one sees and may override an earlier one.
  // write() calls hdr() twice, directly and through header_area(), so a tweak must give the same
  // result each time.
  for (const auto &t : tweaks_) t(h);
  return h;
}

std::string TableMaker::header_area() const {
  str_cla_hdr_file h = hdr();
  std::string out;
  append(out, h);
  out += sections();
  return out;
}

std::string TableMaker::companion(const std::string &ext) const {
  std::string p = data_path();
  size_t slash = p.find_last_of("/\\");
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = p.rfind('.');
  // A dot before the base name belongs to a folder. For "a.b/tst" a dot is added at the end, which
  // gives "a.b/tst.k01" and not "a.k01".
  if (dot == std::string::npos || dot < base) {
    p += '.';
    dot = p.size() - 1;
  }
  return p.substr(0, dot + 1) + ext;
}

std::string TableMaker::data_path() const { return dir_.empty() ? name_ : dir_ + "/" + name_; }

// The extension is "k" and two lowercase hex digits: key 10 ends in "k0a", key 16 in "k10".
std::string TableMaker::key_path(int k) const {
  static const char kHex[] = "0123456789abcdef";
  std::string ext = "k";
  ext += kHex[(k >> 4) & 15];
  ext += kHex[k & 15];
  return companion(ext);
}

std::string TableMaker::memo_path() const { return companion("mem"); }

// Works on a copy of the records, so the free chain is not stamped into recs_ and write() can be
// called again.
void TableMaker::write() {
  str_cla_hdr_file h = hdr();
  std::string data = header_area();

  std::vector<std::string> slots = recs_;
  for (uint32_t s : free_)
    if (s > slots.size()) slots.resize(s, blank());
  for (size_t i = 0; i < free_.size(); ++i) {
    // Slot numbers start at 1, so the chain must not hold 0.
    std::string &r = slots[free_[i] - 1];
    if (r.size() < REC_PREFIX) r.resize(REC_PREFIX, '\0');
    uint32_t next = i + 1 < free_.size() ? free_[i + 1] : 0;
    // Only the first five bytes change: the mark, then the next slot's number. The chain {3, 1}
    // puts 1 in slot 3 and 0, the end, in slot 1. The field data after the prefix stays.
    r[0] = static_cast<char>(REC_DELETED);
    std::memcpy(&r[1], &next, 4);
  }
  // Slots go out back to back at their own size, so a record that is not reclen bytes long shifts
  // all those after it.
  for (const auto &r : slots) data += r;
  write_file(data_path(), data);

  // The test uses the tweaked header, so a tweak that sets or clears the memo bit also decides
  // whether the file is made.
  if (h.sfatr & CLA_FILE_MEMO) write_file(memo_path(), "");

  for (size_t k = 1; k <= keys_.size(); ++k) {
    if (std::find(skipped_.begin(), skipped_.end(), static_cast<int>(k)) != skipped_.end())
      continue;
    const Key &key = keys_[k - 1];
    unsigned complen = 0;
    for (uint16_t fn : key.fields)
      if (fn >= 1 && fn <= fields_.size()) complen += static_cast<uint8_t>(fields_[fn - 1u].length);
    str_key_hdr kh{};
    // The tree is a single node, number 1, which is the zero-filled block appended after the
    // header.
    kh.root = 1;
    kh.numnode = 1;
    kh.lastnod = 1;
    kh.keytyp = key.comptype;
    kh.numcmps = static_cast<uint8_t>(key.fields.size());
    // An entry is the key value plus 4 bytes for the record number. A 14-byte key gives keylen 18,
    // and keynode is how many such entries fit in a block after the node's head.
    kh.keylen = static_cast<uint16_t>(static_cast<uint8_t>(complen) + 4);
    kh.keynode = static_cast<uint8_t>((KEY_BLOCK - KEY_NODE_HEAD) / kh.keylen);
    kh.numlvls = 1;
    std::string kf;
    append(kf, kh);
    kf.append(KEY_BLOCK, '\0');
    write_file(key_path(static_cast<int>(k)), kf);
  }
}

void TableMaker::poke(const std::string &path, long off, uint8_t byte) {
  // Opening for both reading and writing keeps the existing bytes and fails when the file is
  // missing; output mode alone would empty it.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!f) throw std::runtime_error("poke: cannot open " + path);
  f.seekp(off);
  f.put(static_cast<char>(byte));
}

void TableMaker::truncate(const std::string &path, long size) {
  // The leading :: picks the system call; without it the name would find this member function. A
  // size above the current one extends the file with zeros.
  if (::truncate(path.c_str(), size) != 0) throw std::runtime_error("truncate failed: " + path);
}
