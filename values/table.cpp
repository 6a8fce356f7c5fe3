/*
** table.cpp: opening a table and reading its fields and keys from the
** header area. Every section pointer is checked to lie inside the loaded
** header area before it is read, and every field against the record length.
*/
#include "table.h"

#include "cla_io.h"
#include "cla_errors.h"
#include "codepage.h"
#include "header_check.h"
#include "sys.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cla {

namespace {

std::string trim_blanks(const char *p, size_t n) {
  size_t b = 0, e = n;
  while (b < e && (p[b] == ' ' || p[b] == '\0')) ++b;
  while (e > b && (p[e - 1] == ' ' || p[e - 1] == '\0')) --e;
  return std::string(p + b, e - b);
}

std::string decode_name(const CodePage &cp, const std::string &raw) {
  return cp.decode(reinterpret_cast<const uint8_t *>(raw.data()), raw.size());
}

uint32_t fixed_width(uint8_t type) {
  switch (type) {
  case CLA_TYPE_LONG: return 4;
  case CLA_TYPE_REAL: return 8;
  case CLA_TYPE_BYTE: return 1;
  case CLA_TYPE_SHORT: return 2;
  default: return 0;
  }
}

const char *kind_of(mode_t m) {
  if (S_ISDIR(m)) return "is a directory";
  if (S_ISFIFO(m)) return "is a FIFO, not a regular file";
  if (S_ISCHR(m) || S_ISBLK(m)) return "is a device, not a regular file";
  if (S_ISSOCK(m)) return "is a socket, not a regular file";
  return "is not a regular file";
}

/* The name of a key file's table: a name ending in ".kNN" (NN two
** hexadecimal digits) with the data file beside it under ".dat". */
std::string data_file_of_key(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || path.size() != dot + 4 ||
      (path[dot + 1] != 'k' && path[dot + 1] != 'K') || !std::isxdigit(static_cast<unsigned char>(path[dot + 2])) ||
      !std::isxdigit(static_cast<unsigned char>(path[dot + 3])))
    return "";
  for (const char *ext : {".dat", ".DAT"}) {
    std::string cand = path.substr(0, dot) + ext;
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return cand;
  }
  return "the table's data file";
}

/* What the header's own checks find, joined, with where to look further;
** empty when they find nothing. */
std::string header_findings(const std::string &path) {
  std::string area, why;
  uint32_t size = 0;
  if (!read_header_area(path, &area, &size, &why)) return "";
  const std::vector<std::string> found = check_header(area);
  if (found.empty()) return "";
  return "the header is damaged: " + found[0] +
         (found.size() > 1 ? " (and " + std::to_string(found.size() - 1) + " more finding(s))" : "") +
         "; 'cla info --raw' shows what it holds";
}

/* Why a data file cannot be opened, in plain words, from a look of our own
** at it: the system's reason, what kind of file it is, or what its header
** says. Empty when nothing is found (the engine's code then speaks alone). */
std::string open_problem(const std::string &path, bool writable) {
  int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    struct stat st;
    if (e == EISDIR || (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) return kind_of(st.st_mode);
    return std::strerror(e);
  }
  std::string why;
  struct stat st;
  unsigned char h[CLA_HDR_LEN];
  ssize_t n = 0;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = kind_of(st.st_mode);
  } else if ((n = ::pread(fd, h, sizeof h, 0)) < 0) {
    why = std::strerror(errno);
  } else {
    const unsigned sig = n >= 2 ? h[0] | (h[1] << 8) : 0;
    const std::string data = data_file_of_key(path);
    if (sig != CLA_FILESIG && !data.empty() && st.st_size >= static_cast<off_t>(KEY_BLOCK) &&
        st.st_size % KEY_BLOCK == 0)
      why = "is a key file; give the data file " + data;
    else if (n < 2)
      why = "is empty, not a CLA data file";
    else if (sig != CLA_FILESIG) {
      char buf[80];
      std::snprintf(buf, sizeof buf, "not a CLA data file (signature 0x%04X, expected 0x%04X)", sig, CLA_FILESIG);
      why = buf;
    } else if (n < static_cast<ssize_t>(CLA_HDR_LEN)) {
      why = "too short for a CLA data file (" + std::to_string(n) + " bytes; the header alone is 85)";
    } else {
      uint32_t off;
      std::memcpy(&off, h + 21, 4);
      if (off < CLA_HDR_LEN || off > 65534)
        why = "the header is damaged (its records begin at offset " + std::to_string(off) +
              ", outside 85 to 65534)";
      else if (static_cast<uint64_t>(st.st_size) < off)
        why = "the file ends inside its header (" + std::to_string(st.st_size) + " of " + std::to_string(off) +
              " bytes)";
      else
        why = header_findings(path);
    }
  }
  ::close(fd);
  return why;
}

/* Companion files: everything after the last '.' of the data file's own
** name (a '.' appended when there is none) replaced by three characters,
** as the engine forms them; a dot in a folder name does not count. */
std::string companion(const std::string &fname, const char *ext) {
  std::string s = fname;
  size_t base = s.find_last_of("/\\");
  base = base == std::string::npos ? 0 : base + 1;
  size_t dot = s.rfind('.');
  if (dot == std::string::npos || dot < base) {
    s += '.';
    dot = s.size() - 1;
  }
  s.resize(dot + 1);
  return s + ext;
}

/* A companion's name as the engine finds it (see cla_companion): the exact
** name, else the one that matches it ignoring case, else the name a new
** file takes. Two names that match ignoring case are refused, both named:
** which one the table's other programs use cannot be told. */
std::string found_companion(const std::string &path, const char *ext, const std::string &what) {
  char *name = nullptr;
  const int16_t err = cla_companion(path.c_str(), ext, &name);
  std::string found, all;
  std::vector<std::string> matches;
  if (err == ERR_OPEN && name)
    for (const char *p = name; *p; p += std::strlen(p) + 1) matches.push_back(p);
  else if (name)
    found = name;
  std::sort(matches.begin(), matches.end());
  for (const auto &m : matches) all += (all.empty() ? "" : ", ") + m;
  cla_mem_free(name);
  if (err == ERR_OPEN)
    throw Failure("cla " + g_command + ": " + path + ": " + what + " could be any of " + all +
                  " (their names differ only in case); keep the one the table's programs use: " +
                  errname(ERR_OPEN));
  if (err != ERR_NONE && err != ERR_NOT_FOUND) fail(path, "cannot look for its " + what, err);
  return found;
}

std::string key_ext(int k) {
  const char ext[] = {'k', h2c(static_cast<uint16_t>(k / 16)), h2c(static_cast<uint16_t>(k % 16)), 0};
  return ext;
}

/* Refuses at once what is not a regular file, before the engine opens it:
** opening a FIFO would wait for a writer for ever. The memo and key files
** its header names are looked at too. */
void check_regular(const std::string &path) {
  auto check = [](const std::string &p) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      throw Failure("cla " + g_command + ": " + p + ": " + kind_of(st.st_mode) + ": " + errname(ERR_OPEN));
  };
  check(path);
  unsigned char h[CLA_HDR_LEN];
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  const bool whole = ::pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
  ::close(fd);
  if (!whole || (h[0] | (h[1] << 8)) != CLA_FILESIG) return;
  if ((h[2] | (h[3] << 8)) & CLA_FILE_MEMO) check(found_companion(path, "mem", "the memo file"));
  for (int k = 1; k <= h[4]; ++k) check(found_companion(path, key_ext(k).c_str(), "key file " + std::to_string(k)));
}

/* Why the file `name` can be read but not written, as the platform table
** answers opens (so a test's table that denies writes counts as much as
** a read-only mount); empty when it can be written, or cannot be opened
** at all (the open proper then says why). */
std::string write_refused(const std::string &name) {
  int h = 0;
  errno = 0;
  if (io_get()->open(name.c_str(), 0, &h) == IO_OK && h > 0) {
    io_get()->close(h);
    return "";
  }
  const int e = errno;
  if (io_get()->open(name.c_str(), 1, &h) != IO_OK || h <= 0) return "";
  io_get()->close(h);
  return e == EACCES || e == EPERM || e == EROFS ? std::strerror(e) : "writing is refused";
}

/* The first file of the family (data file, memo file, key files) that can
** be read but not written, and why; empty when every one can be written. */
std::string family_write_refused(const std::string &path) {
  std::string why = write_refused(path);
  if (!why.empty()) return why;
  unsigned char h[CLA_HDR_LEN];
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "";
  const bool whole = ::pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
  ::close(fd);
  if (!whole || (h[0] | (h[1] << 8)) != CLA_FILESIG) return "";
  std::vector<std::string> exts;
  if ((h[2] | (h[3] << 8)) & CLA_FILE_MEMO) exts.push_back("mem");
  for (int k = 1; k <= h[4]; ++k) exts.push_back(key_ext(k));
  for (const auto &ext : exts) {
    char *name = nullptr;
    if (cla_companion(path.c_str(), ext.c_str(), &name) == ERR_NONE) why = write_refused(name);
    const std::string which = why.empty() ? "" : file_name_of(name);
    cla_mem_free(name);
    if (!why.empty()) return which + ": " + why;
  }
  return "";
}

} // namespace

std::string file_name_of(const std::string &path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string strip_prefix(const char *name16) {
  const char *s = name16;
  int8_t len = 16;
  cla_strip(&s, &len, ':');
  return trim_blanks(s, static_cast<size_t>(len > 0 ? len : 0));
}

const char *FieldInfo::type_name() const {
  return type >= 1 && type <= 8 ? ftype[type - 1] : "UNKNOWN";
}

Table::Table(const std::string &p, int16_t repair, const CodePage &cp, Mode mode) : path(p) {
  check_regular(path);
  if (mode == WriteIfAllowed) {
    read_only = family_write_refused(path);
    mode = read_only.empty() ? ReadWrite : ReadOnly;
  }
  const int16_t how = static_cast<int16_t>(mode == ReadOnly ? repair | CLA_OPEN_READ_ONLY : repair);
  int16_t err = cla_open(&pd, path.c_str(), how);
  if (err != ERR_NONE) {
    const std::string why = open_problem(path, mode == ReadWrite);
    fail(path, why.empty() ? "cannot open the table" : why, err);
  }
  /* CLA_SYNC=full: every update the program makes is on the disk, journal
  ** and table files, before it is reported done. */
  const char *sync = std::getenv("CLA_SYNC");
  if (mode == ReadWrite && sync && std::strcmp(sync, "full") == 0) cla_set_sync(&pd, CLA_SYNC_FULL);
  try {
    read_shape(cp);
  } catch (...) {
    cla_close(&pd);
    throw;
  }
}

Table::~Table() {
  if (pd.hdr) cla_close(&pd);
}

void Table::close() {
  int16_t err = cla_close(&pd);
  if (err != ERR_NONE) fail(path, "cannot close the table", err);
}

bool Table::inside(const void *p, size_t n) const {
  const char *base = reinterpret_cast<const char *>(pd.hdr);
  const char *c = static_cast<const char *>(p);
  return c >= base && n <= pd.hdr->offset && static_cast<size_t>(c - base) <= pd.hdr->offset - n;
}

std::string Table::key_path(int k) const {
  const char *found = cla_companion_of(&pd, static_cast<int16_t>(k));
  return found ? found : companion(pd.fname, key_ext(k).c_str());
}

std::string Table::memo_path() const {
  const char *found = cla_companion_of(&pd, 0);
  return found ? found : companion(pd.fname, "mem");
}

std::string Table::stem() const { return file_stem(path); }

bool Table::is_own_file(const std::string &p) const {
  sys::FileId out;
  if (!sys::file_id(p, false, &out)) return false;
  std::vector<std::string> family{path, memo_path()};
  for (const auto &k : keys) family.push_back(key_path(k.num));
  for (const auto &f : family) {
    sys::FileId id;
    if (sys::file_id(f, true, &id) && id == out) return true;
  }
  return false;
}

std::string table_name_of(const std::string &path) {
  std::string s = file_stem(path);
  for (auto &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string Table::memo_summary() const {
  return (memnam.empty() ? std::string("(no name)") : memnam) + ", length " + std::to_string(pd.hdr->memolen) +
         ", width " + std::to_string(pd.hdr->memowid);
}

std::string Table::memo_warning() const {
  return path + " has a memo (" + memo_summary() + ") in " + memo_path() +
         ": memo contents are not read by this version; every other field is";
}

std::string file_stem(const std::string &path) {
  std::string s = path;
  size_t slash = s.find_last_of('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  size_t dot = s.rfind('.');
  if (dot != std::string::npos && dot > 0) s.resize(dot);
  return s;
}

uint32_t type_width(uint8_t type) { return fixed_width(type); }

const KeyInfo *Table::held_unique_key(const uint8_t *rec, uint32_t self) const {
  uint8_t buf[KEY_MAX_KEYLEN];
  for (const auto &k : keys) {
    const int16_t hf = pd.keys[k.num - 1].hf;
    if (!k.unique() || hf <= 0) continue;
    std::memset(buf, 0, sizeof buf);
    if (key_fill(&pd, static_cast<int16_t>(k.num), rec, buf) != ERR_NONE) continue;
    uint32_t n = 0;
    if (key_find(hf, buf, &n, KEY_FIND_EQUAL) == ERR_NONE && n != self) return &k;
  }
  return nullptr;
}

void Table::read_shape(const CodePage &cp) {
  const str_cla_hdr_file &h = *pd.hdr;
  if (h.reclen < REC_PREFIX) fail(path, "the record length is below 5 bytes", ERR_FILE_CORRUPTED);
  recname = decode_name(cp, trim_blanks(h.recname, sizeof h.recname));
  recpre = decode_name(cp, trim_blanks(h.recpre, sizeof h.recpre));
  filpre = decode_name(cp, trim_blanks(h.filpre, sizeof h.filpre));
  memnam = decode_name(cp, trim_blanks(h.memnam, sizeof h.memnam));

  if (!inside(pd.hdr_field, static_cast<size_t>(h.numflds) * sizeof(str_cla_hdr_field)))
    fail(path, "the field descriptors run past the header area", ERR_FILE_CORRUPTED);
  for (uint16_t i = 0; i < h.numflds; ++i) {
    str_cla_hdr_field d;
    std::memcpy(&d, &pd.hdr_field[i], sizeof d);
    FieldInfo f;
    f.num = i + 1;
    f.full = decode_name(cp, trim_blanks(d.fldname, sizeof d.fldname));
    f.name = decode_name(cp, strip_prefix(d.fldname));
    f.type = d.fldtype;
    f.foffset = d.foffset;
    f.length = d.length;
    f.decsig = d.decsig;
    f.decdec = d.decdec;
    f.arrnum = d.arrnum;
    f.picnum = d.picnum;

    if (f.picnum >= 1 && f.picnum <= h.numpics && pd.hdr_pict) {
      const str_cla_hdr_pict *pic = pd.hdr_pict + (f.picnum - 1);
      if (inside(pic, sizeof *pic)) {
        const uint16_t piclen = pic->piclen;
        const uint16_t n = std::min<uint16_t>(piclen, sizeof pic->picstr);
        f.picture = decode_name(cp, std::string(pic->picstr, n));
        f.is_date = f.type == CLA_TYPE_LONG && n >= 2 && pic->picstr[0] == '@' &&
                    (pic->picstr[1] == 'D' || pic->picstr[1] == 'd');
        f.is_time = f.type == CLA_TYPE_LONG && n >= 2 && pic->picstr[0] == '@' &&
                    (pic->picstr[1] == 'T' || pic->picstr[1] == 't');
      }
    }

    uint32_t fixed = fixed_width(f.type);
    uint32_t elmsiz = 0;
    if (f.arrnum >= 1 && f.arrnum <= h.nummars && pd.arrays) {
      const str_cla_arrsect *a = pd.arrays[f.arrnum - 1];
      if (inside(a, sizeof *a)) {
        str_cla_arrsect as;
        std::memcpy(&as, a, sizeof as);
        const auto *parts = reinterpret_cast<const str_cla_arrpart *>(a + 1);
        if (as.totdim > 0 && inside(parts, static_cast<size_t>(as.totdim) * sizeof *parts)) {
          uint64_t count = 1;
          for (uint16_t k = 0; k < as.totdim; ++k) {
            str_cla_arrpart part;
            std::memcpy(&part, &parts[k], sizeof part);
            const uint16_t maxdim = part.maxdim;
            f.dims.push_back(maxdim);
            count = std::min<uint64_t>(count * maxdim, 1u << 20);
          }
          f.count = static_cast<uint32_t>(count);
          elmsiz = as.elmsiz;
        }
      }
    }
    if (f.is_array()) {
      f.width = fixed ? fixed : (elmsiz ? elmsiz : f.length);
      f.stride = elmsiz ? elmsiz : f.width;
    } else {
      f.width = fixed ? fixed : f.length;
      f.stride = f.width;
    }
    f.start = REC_PREFIX + f.foffset;
    uint64_t span = f.count ? static_cast<uint64_t>(f.count - 1) * f.stride + f.width : 0;
    if (!f.is_array()) span = std::max<uint64_t>(span, f.length);
    f.end = static_cast<uint32_t>(std::min<uint64_t>(f.start + span, UINT32_MAX));
    f.fits = f.start + span <= h.reclen && f.count <= h.reclen;
    fields.push_back(std::move(f));
  }

  /* A GROUP is covered when the plain fields inside its range leave none
  ** of its bytes out; its members then carry its whole value. */
  for (auto &g : fields) {
    if (g.type != CLA_TYPE_GROUP || !g.fits) continue;
    std::vector<std::pair<uint32_t, uint32_t>> parts;
    for (const auto &m : fields)
      if (&m != &g && m.type != CLA_TYPE_GROUP && m.fits && m.start >= g.start && m.end <= g.end)
        parts.emplace_back(m.start, m.end);
    std::sort(parts.begin(), parts.end());
    uint32_t reach = g.start;
    for (const auto &p : parts)
      if (p.first <= reach) reach = std::max(reach, p.second);
    g.covered = reach >= g.end;
  }

  for (int k = 0; k < h.numbkeys; ++k) {
    const str_cla_keysect *ks = pd.keys ? pd.keys[k].keysect : nullptr;
    if (!ks || !inside(ks, sizeof *ks)) fail(path, "a key section lies outside the header area", ERR_FILE_CORRUPTED);
    KeyInfo key;
    key.num = k + 1;
    key.full = decode_name(cp, trim_blanks(ks->keynams, sizeof ks->keynams));
    key.name = decode_name(cp, strip_prefix(ks->keynams));
    key.comptype = ks->comptype;
    key.complen = ks->complen;
    const auto *comps = reinterpret_cast<const str_cla_keypart *>(ks + 1);
    if (!inside(comps, static_cast<size_t>(ks->numcomps) * sizeof *comps))
      fail(path, "a key section lies outside the header area", ERR_FILE_CORRUPTED);
    for (uint8_t c = 0; c < ks->numcomps; ++c) {
      str_cla_keypart part;
      std::memcpy(&part, &comps[c], sizeof part);
      const uint16_t fldnum = part.fldnum;
      key.fields.push_back(fldnum);
      if (fldnum < 1 || fldnum > h.numflds) key.components_ok = false;
    }
    keys.push_back(std::move(key));
  }
}

} // namespace cla
