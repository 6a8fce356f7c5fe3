/*
** header_check.cpp: the header area's own consistency, checked from its
** bytes alone (a header the engine refuses is checked too, as far as it
** can be read). Every value is read with a bounds check against what was
** read; every walk over sections stops at the end of the area.
*/
#include "header_check.h"

#include "cla_io.h"
#include "clalib.h"
#include "table.h"
#include "values.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>

namespace cla {

namespace {

// Reads a data file's header area as raw bytes, and either reports where it contradicts itself or
// prints it value by value. read_header_area fetches the bytes; check_header and dump_header
// decode them through Reader, whose low-byte-first reads give 0 for a byte outside the string. The
// sections follow one another with no index, so both functions carry one position, pos, through
// field descriptors, keys, pictures and arrays: each section's start depends on the counts and
// sizes before it. A pos set past the end is the signal that stops the later walks. dump_header
// closes by running check_header on the same bytes.
struct Reader {
  const std::string &a;
  // Written as a subtraction so that at + n cannot wrap round. The first test must stay first:
  // with 85 bytes and at = 100, 85 - 100 would wrap to a huge number and let the read through.
  bool has(size_t at, size_t n) const { return at <= a.size() && n <= a.size() - at; }
  unsigned u8(size_t at) const { return has(at, 1) ? static_cast<uint8_t>(a[at]) : 0; }
  // The bytes 0x43 0x33 read as 0x3343. A value cut off by the end keeps its low byte and gets 0
  // for the high one, so a caller that must tell a real 0 from a missing byte asks has first.
  unsigned u16(size_t at) const { return u8(at) | (u8(at + 1) << 8); }
  uint32_t u32(size_t at) const { return u16(at) | (static_cast<uint32_t>(u16(at + 2)) << 16); }
};

// The arguments reach snprintf as unsigned long, so a format may use %lu and %lX but not %u or %s.
// The result is cut at 199 characters; names are joined on outside with +, which also keeps a '%'
// in a name from being read as a format.
std::string fmt(const char *f, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0) {
  char buf[200];
  std::snprintf(buf, sizeof buf, f, a, b, c, d);
  return buf;
}

/* The width a numeric type fixes (0: the descriptor's length holds). */
unsigned fixed_width(unsigned type) { return type <= 0xFF ? type_width(static_cast<uint8_t>(type)) : 0; }

// One decoded descriptor, kept after its loop because the overlap, key and array checks look back
// at it. num counts from 1, as key parts do; foffset counts from the first byte after the record's
// REC_PREFIX bytes.
struct Field {
  unsigned num = 0, type = 0, foffset = 0, length = 0, arrnum = 0;
  std::string name;
  size_t at = 0; /* its descriptor's byte */
  std::string label() const { return "field " + std::to_string(num) + (name.empty() ? "" : " " + name); }
};

} // namespace

// Findings are collected, not thrown, so one damaged value does not hide the next. Only an area
// shorter than the fixed header returns early, since the counts that drive the walks would then be
// partly zeros.
std::vector<std::string> check_header(const std::string &area) {
  std::vector<std::string> out;
  const Reader r{area};
  if (!r.has(0, CLA_HDR_LEN)) {
    out.push_back("the file holds " + std::to_string(area.size()) + " bytes; its header alone is 85");
    return out;
  }
  const unsigned sig = r.u16(0);
  if (sig != CLA_FILESIG) out.push_back(fmt("signature 0x%04lX at byte 0; a CLA data file begins with 0x3343", sig));
  const uint32_t offset = r.u32(21);
  if (offset < CLA_MIN_OFFSET || offset > CLA_MAX_OFFSET)
    out.push_back(fmt("header area length %lu at byte 21; it must lie in 85 to 65534", offset));
  else if (area.size() < offset)
    out.push_back(fmt("the file ends at byte %lu, inside its header area of %lu bytes", area.size(), offset));
  /* the sections are walked inside what is both read and claimed */
  const size_t end = std::min<size_t>(area.size(), offset >= CLA_MIN_OFFSET ? offset : area.size());
  const unsigned reclen = r.u16(19), numflds = r.u16(13), numbkeys = r.u8(4), numpics = r.u16(15),
                 nummars = r.u16(17);
  if (reclen < REC_PREFIX + 1)
    out.push_back(fmt("record length %lu at byte 19; a record needs at least 6 bytes", reclen));
  // Stays 0 when the record length is too small. The range check on each field is skipped in that
  // case, so one wrong record length does not turn into a finding for every field.
  const unsigned room = reclen > REC_PREFIX ? reclen - REC_PREFIX : 0; /* bytes of fields per record */

  std::vector<Field> fields;
  // Where the keys begin if the field count is right. With end at 200 and a count of 10 this is 85
  // + 270 = 355, past the end: (200 - 85) / 27 = 4 descriptors fit, the loop below reads those 4,
  // and the key, picture and array walks do not start. end is never below 85, so the subtraction
  // does not wrap.
  size_t pos = CLA_HDR_LEN + 27ul * numflds;
  if (pos > end) {
    out.push_back(fmt("field count %lu at byte 13: only %lu field descriptors fit in the header area", numflds,
                      (end - CLA_HDR_LEN) / 27));
  }
  for (unsigned i = 0; i < numflds && CLA_HDR_LEN + 27ul * (i + 1) <= end; ++i) {
    Field f;
    f.num = i + 1;
    f.at = CLA_HDR_LEN + 27ul * i;
    f.type = r.u8(f.at);
    f.name = strip_prefix(area.data() + f.at + 1);
    f.foffset = r.u16(f.at + 17);
    f.length = r.u16(f.at + 19);
    f.arrnum = r.u16(f.at + 23);
    const unsigned picnum = r.u16(f.at + 25), decsig = r.u8(f.at + 21), decdec = r.u8(f.at + 22);
    if (f.type < 1 || f.type > 8)
      out.push_back(f.label() + fmt(": type %lu at byte %lu; types are 1 to 8", f.type, f.at));
    const unsigned fixed = fixed_width(f.type);
    // An array is left out because its length covers all its elements; it is compared with its
    // array section at the end of the function.
    if (fixed && !f.arrnum && f.length != fixed)
      out.push_back(f.label() + fmt(": length %lu at byte %lu; a ", f.length, f.at + 19) + ftype[f.type - 1] +
                    fmt(" is %lu bytes", fixed));
    if (f.length == 0) out.push_back(f.label() + fmt(": length 0 at byte %lu", f.at + 19));
    // With a record length of 25 there are 20 bytes for fields, so a field at offset 18 with
    // length 4 ends at 22 and is reported as bytes 18 to 21.
    if (reclen >= REC_PREFIX + 1 && static_cast<unsigned long>(f.foffset) + f.length > room)
      out.push_back(f.label() + fmt(": bytes %lu to %lu (offset at byte %lu) lie past the %lu bytes of a record's "
                                    "fields",
                                    f.foffset, static_cast<unsigned long>(f.foffset) + f.length - 1, f.at + 17, room));
    // A DECIMAL of n bytes holds 2n - 1 digits: 4 bytes hold 7. With length 0 the limit wraps to
    // the largest unsigned long, so that case is left to the length check above.
    if (f.type == CLA_TYPE_DECIMAL && (decdec > decsig || decsig > 2ul * f.length - 1 || decsig == 0))
      out.push_back(f.label() + fmt(": DECIMAL(%lu,%lu) at byte %lu does not fit in %lu bytes", decsig, decdec,
                                    f.at + 21, f.length));
    // Array numbers count from 1 and 0 means the field has none, so 0 passes here. Picture numbers
    // below work the same way.
    if (f.arrnum > nummars)
      out.push_back(f.label() + fmt(": array %lu at byte %lu; the header has %lu", f.arrnum, f.at + 23, nummars));
    if (picnum > numpics)
      out.push_back(f.label() + fmt(": picture %lu at byte %lu; the header has %lu", picnum, f.at + 25, numpics));
    fields.push_back(f);
  }
  /* Plain fields never share bytes; a GROUP spans its members on purpose. */
  for (size_t i = 0; i < fields.size(); ++i)
    for (size_t j = i + 1; j < fields.size(); ++j) {
      const Field &a = fields[i], &b = fields[j];
      if (a.type == CLA_TYPE_GROUP || b.type == CLA_TYPE_GROUP || !a.length || !b.length) continue;
      // Both ranges exclude their end, so neighbours do not count as overlapping. Bytes 0 to 3
      // beside a field at offset 4 fail the second test (4 < 4); with the other field at offset 3
      // both tests hold.
      if (a.foffset < b.foffset + b.length && b.foffset < a.foffset + a.length)
        out.push_back("fields " + std::to_string(a.num) + " " + a.name + fmt(" (bytes %lu to %lu) and ", a.foffset,
                      a.foffset + a.length - 1) + std::to_string(b.num) + " " + b.name +
                      fmt(" (bytes %lu to %lu) overlap", b.foffset, b.foffset + b.length - 1));
    }

  /* Each key's findings apart: a key count too high reads what follows
  ** the real key sections (pictures, arrays) as keys, and every one of those
  ** fails; that is one finding, the count, not one per phantom key. */
  std::vector<std::vector<std::string>> per_key;
  bool keys_overrun = false;
  // pos may equal end here: a key that is still expected when the area is used up then enters the
  // loop and is recorded as an overrun, where a strict compare would end the walk without a word.
  for (unsigned k = 1; k <= numbkeys && pos <= end; ++k) {
    const unsigned numcomps = r.u8(pos), complen = r.u8(pos + 18);
    if (!r.has(pos, 19) || pos + 19 > end || pos + 19 + 6ul * numcomps > end) {
      keys_overrun = true;
      pos = end + 1;
      break;
    }
    per_key.emplace_back();
    std::vector<std::string> &kf = per_key.back();
    const std::string name = strip_prefix(area.data() + pos + 1);
    const std::string label = "key " + std::to_string(k) + (name.empty() ? "" : " " + name);
    if (numcomps == 0) kf.push_back(label + fmt(": no parts (byte %lu)", pos));
    if (complen == 0 || complen + 4u > KEY_MAX_KEYLEN)
      kf.push_back(label + fmt(": value length %lu at byte %lu; a key value takes 1 to 245 bytes", complen, pos + 18));
    unsigned sum = 0;
    for (unsigned c = 0; c < numcomps; ++c) {
      const size_t at = pos + 19 + 6ul * c;
      const unsigned fldnum = r.u16(at + 1), elmlen = r.u8(at + 5);
      // Added before the field number is checked, so a part with a bad field number still counts
      // towards the value length and does not cause a second finding about the sum.
      sum += elmlen;
      const std::string part = label + " part " + std::to_string(c + 1);
      // Compared with the descriptors really decoded, which can be fewer than the header's count;
      // this is what keeps the index into fields in range.
      if (fldnum < 1 || fldnum > fields.size()) {
        kf.push_back(part + fmt(": field %lu at byte %lu; the table has %lu fields", fldnum, at + 1, numflds));
        continue;
      }
      const Field &f = fields[fldnum - 1];
      // A type with a fixed width gives a key one value of that width, even when the field is an
      // array; other types offer the field's whole length.
      const unsigned width = fixed_width(f.type) ? fixed_width(f.type) : f.length;
      if (elmlen > width)
        kf.push_back(part + fmt(": %lu bytes (byte %lu) of ", elmlen, at + 5) + f.label() +
                      fmt(", which has %lu", width));
    }
    if (numcomps && sum != complen)
      kf.push_back(label + fmt(": value length %lu at byte %lu, but its parts take %lu bytes", complen, pos + 18, sum));
    pos += 19 + 6ul * numcomps;
  }
  // Drops failing keys from the end only. If keys 3, 4 and 5 of 5 fail, sound is 2; if key 2 fails
  // but key 3 passes, key 2 stays among the real keys and its findings are reported.
  size_t sound = per_key.size(); /* the keys before the unsound tail */
  while (sound > 0 && !per_key[sound - 1].empty()) --sound;
  // At least one sound key is required. When every key read has findings there is nothing to show
  // that the count is at fault, so their own findings are reported in full.
  const bool phantom = sound > 0 && (keys_overrun || sound < per_key.size()) && sound < numbkeys;
  if (phantom || (keys_overrun && per_key.empty()))
    out.push_back(fmt("key count %lu at byte 4, but only %lu key sections are sound", numbkeys, sound) +
                  (keys_overrun ? "; the others would run past the header area" : "; the ones after them are not keys"));
  for (size_t k = 0; k < (phantom ? sound : per_key.size()); ++k)
    out.insert(out.end(), per_key[k].begin(), per_key[k].end());
  if (phantom) pos = end + 1; /* the sections after the keys cannot be found */
  // pos <= end is tested first because a stopped walk leaves pos at end + 1, where end - pos would
  // wrap. With 600 bytes left, 3 pictures need 774, so the finding says that 600 / 258 = 2 fit.
  if (pos <= end && pos + 258ul * numpics > end) {
    out.push_back(fmt("picture count %lu at byte 15: only %lu pictures fit in the header area", numpics,
                      (end - pos) / 258));
    pos = end + 1;
  }
  for (unsigned p = 0; pos <= end && p < numpics; ++p) {
    const unsigned piclen = r.u16(pos + 258ul * p);
    if (piclen > 256)
      out.push_back(fmt("picture %lu: length %lu at byte %lu; a picture holds at most 256 characters", p + 1, piclen,
                        pos + 258ul * p));
  }
  if (pos <= end) pos += 258ul * numpics;
  std::vector<unsigned long> array_bytes;
  for (unsigned a = 1; a <= nummars && pos <= end; ++a) {
    // The fixed 6 bytes are checked before the dimension count inside them is used. The count
    // comes from bytes 2 and 3 of the section, with 4 bytes for each dimension after it.
    if (pos + 6 > end || pos + 6 + 4ul * r.u16(pos + 2) > end) {
      out.push_back(fmt("array count %lu at byte 17: only %lu array sections fit in the header area", nummars, a - 1));
      pos = end + 1;
      break;
    }
    const unsigned totdim = r.u16(pos + 2), elmsiz = r.u16(pos + 4);
    // Dimensions 3 and 4 with elements of 2 bytes give 12 * 2 = 24 bytes. The cap of 2^24 is
    // applied after every dimension, so a damaged section with many large dimensions does not keep
    // multiplying.
    unsigned long count = 1;
    for (unsigned d = 0; d < totdim; ++d) count = std::min(count * r.u16(pos + 6 + 4ul * d), 1ul << 24);
    array_bytes.push_back(count * elmsiz);
    pos += 6 + 4ul * totdim;
  }
  // Done last because the array sections lie after everything else. A field whose array number has
  // no section read is passed over here.
  for (const Field &f : fields)
    if (f.arrnum >= 1 && f.arrnum <= array_bytes.size() && array_bytes[f.arrnum - 1] > f.length)
      out.push_back(f.label() + fmt(": its array %lu needs %lu bytes, more than its length %lu", f.arrnum,
                                    array_bytes[f.arrnum - 1], f.length));
  return out;
}

bool read_header_area(const std::string &path, std::string *area, uint32_t *size, std::string *why) {
  int h = 0;
  // Cleared so that a value left by an earlier call is not taken as the reason; if it is still 0
  // after a failed open, the fixed text is used.
  errno = 0;
  if (io_get()->open(path.c_str(), 1, &h) != IO_OK || h <= 0) {
    *why = errno ? std::strerror(errno) : "cannot be opened (not a regular file?)";
    return false;
  }
  *size = 0;
  // Failures are gathered in ok instead of returned at once, so the handle is closed on every
  // path. An empty file skips the read and succeeds with an empty area, which check_header then
  // reports by its size.
  bool ok = io_get()->get_size(h, size) == IO_OK;
  std::string buf(std::min<uint32_t>(*size, CLA_MAX_OFFSET), '\0');
  unsigned got = 0;
  ok = ok && (buf.empty() || io_get()->read_at(h, 0, &buf[0], static_cast<unsigned>(buf.size()), &got) == IO_OK);
  io_get()->close(h);
  if (!ok) {
    *why = "cannot be read";
    return false;
  }
  buf.resize(got);
  if (buf.size() >= CLA_HDR_LEN) {
    const Reader r{buf};
    const uint32_t offset = r.u32(21);
    // A stated length that is too small or runs past the bytes read is not applied: all the bytes
    // are kept, so check_header can report the length beside what the file really holds.
    if (offset >= CLA_MIN_OFFSET && offset <= buf.size()) buf.resize(offset);
  }
  *area = std::move(buf);
  return true;
}

std::string dump_header(const std::string &area, uint32_t file_size) {
  const Reader r{area};
  std::string o;
  auto line = [&](size_t at, const char *name, const std::string &value) {
    if (!r.has(at, 1)) return;
    char b[40];
    std::snprintf(b, sizeof b, "  %5lu  %-9s  ", static_cast<unsigned long>(at), name);
    o += b + value + "\n";
  };
  auto num = [](unsigned long v) { return std::to_string(v); };
  auto hex = [](unsigned long v) { return fmt("0x%04lX", v); };
  // Must bound itself, since its result is built before line can decide to skip the row: text(37,
  // 12) on a 20-byte area takes min(12, 20 - 20) = 0 bytes.
  auto text = [&](size_t at, size_t n) {
    return "\"" + printable(std::string(area.data() + at, std::min(n, area.size() - std::min(at, area.size())))) + "\"";
  };
  o += "Header area: " + std::to_string(area.size()) + " bytes read of a file of " + std::to_string(file_size) + "\n";
  o += "   BYTE  VALUE\n";
  line(0, "filesig", hex(r.u16(0)));
  line(2, "sfatr", hex(r.u16(2)));
  line(4, "numbkeys", num(r.u8(4)));
  line(5, "numrecs", num(r.u32(5)));
  line(9, "numdels", num(r.u32(9)));
  line(13, "numflds", num(r.u16(13)));
  line(15, "numpics", num(r.u16(15)));
  line(17, "nummars", num(r.u16(17)));
  line(19, "reclen", num(r.u16(19)));
  line(21, "offset", num(r.u32(21)));
  line(25, "logeof", num(r.u32(25)));
  line(29, "logbof", num(r.u32(29)));
  line(33, "freerec", num(r.u32(33)));
  line(37, "recname", text(37, 12));
  line(49, "memnam", text(49, 12));
  line(61, "filpre", text(61, 3));
  line(64, "recpre", text(64, 3));
  line(67, "memolen", num(r.u16(67)));
  line(69, "memowid", num(r.u16(69)));
  line(75, "chgtime", num(r.u32(75)));
  line(79, "chgdate", num(r.u32(79)));
  if (r.has(0, CLA_HDR_LEN)) {
    const unsigned numflds = r.u16(13), numbkeys = r.u8(4), numpics = r.u16(15), nummars = r.u16(17);
    size_t pos = CLA_HDR_LEN;
    o += "Fields\n     #   BYTE  TYPE  NAME              OFFSET  LENGTH  DIGITS  ARRAY  PICTURE\n";
    // pos moves only over descriptors that were read, unlike in check_header, where it jumps by
    // the count. A pos short of the counted end afterwards is how the note about missing
    // descriptors is chosen.
    for (unsigned i = 0; i < numflds && r.has(pos, 27); ++i, pos += 27)
      o += fmt("  %4lu  %5lu  %4lu  ", i + 1, pos, r.u8(pos)) + text(pos + 1, 16) +
           fmt("  %6lu  %6lu", r.u16(pos + 17), r.u16(pos + 19)) +
           fmt("  %3lu,%-2lu  %5lu  %7lu\n", r.u8(pos + 21), r.u8(pos + 22), r.u16(pos + 23), r.u16(pos + 25));
    if (pos < CLA_HDR_LEN + 27ul * numflds) o += "  (the other field descriptors lie past what was read)\n";
    o += "Keys\n";
    for (unsigned k = 1; k <= numbkeys && pos <= area.size(); ++k) {
      if (!r.has(pos, 19)) {
        o += "  (key " + std::to_string(k) + " on lies past what was read)\n";
        // Past the end, so the picture and array loops below find nothing to print either.
        pos = area.size() + 1;
        break;
      }
      const unsigned numcomps = r.u8(pos);
      o += fmt("  key %lu at byte %lu: ", k, pos) + text(pos + 1, 16) +
           fmt(", %lu parts, comptype 0x%02lX, value length %lu\n", numcomps, r.u8(pos + 17), r.u8(pos + 18));
      for (unsigned c = 0; c < numcomps; ++c) {
        const size_t at = pos + 19 + 6ul * c;
        if (!r.has(at, 6)) {
          o += "    (its other parts lie past what was read)\n";
          break;
        }
        o += fmt("    part %lu at byte %lu: type %lu, field %lu", c + 1, at, r.u8(at), r.u16(at + 1)) +
             fmt(", %lu bytes\n", r.u8(at + 5));
      }
      pos += 19 + 6ul * numcomps;
    }
    if (numpics || nummars) o += "Pictures and arrays\n";
    for (unsigned p = 0; p < numpics && r.has(pos, 258); ++p, pos += 258)
      o += fmt("  picture %lu at byte %lu: ", p + 1, pos) + text(pos + 2, std::min(r.u16(pos), 256u)) + "\n";
    for (unsigned a = 0; a < nummars && r.has(pos, 6); ++a) {
      const unsigned totdim = r.u16(pos + 2);
      o += fmt("  array %lu at byte %lu: %lu dimensions, element %lu bytes\n", a + 1, pos, totdim, r.u16(pos + 4));
      pos += 6 + 4ul * totdim;
    }
  }
  const std::vector<std::string> findings = check_header(area);
  o += findings.empty() ? "Checks: the header passes its checks\n" : "Checks\n";
  for (const auto &f : findings) o += "  " + printable(f) + "\n";
  return o;
}

} // namespace cla
