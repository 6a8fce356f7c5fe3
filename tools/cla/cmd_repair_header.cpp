/*
** cmd_repair_header.cpp: "cla repair-header TABLE --from GOOD.dat". A data
** file whose header area is damaged, while its records are whole, takes
** the layout (fields, keys, pictures, arrays, flags and names) of a sound
** table of the same layout: a backup copy of it, or the same table kept
** elsewhere. Its own counters stay its own: the number of slots follows
** from its length, the deleted count and the head of the free chain from
** its own header.
**
** Nothing is written until every check has passed: the sound table is
** sound, its header area and whole records fill the damaged file exactly,
** the damaged file's free chain values fit, and the data file is locked.
** Then the bytes to be replaced are kept in a backup file first (made
** durable), the new header area is written in place and made durable, and
** a write that fails puts the old bytes back. The table is never replaced
** by rename: other programs may have it open.
*/
#include "cla_io.h"
#include "cla_tool.h"
#include "cli.h"
#include "codepage.h"
#include "header_check.h"
#include "sys.h"
#include "table.h"
#include "values.h"

#include <cerrno>
#include <cstring>
#include <iostream>

namespace cla {

namespace {

const char kHelp[] =
    "Usage: cla repair-header TABLE --from GOOD.dat [options]\n"
    "\n"
    "Give TABLE, whose header area is damaged but whose records are whole, the\n"
    "layout of GOOD.dat: a sound table of the same layout (a backup copy, the\n"
    "same table kept elsewhere). Fields, keys, pictures, arrays, flags and\n"
    "names come from GOOD.dat; the number of records follows from TABLE's\n"
    "length, its deleted count and free chain from its own header. GOOD.dat's\n"
    "header area and whole records must fill TABLE exactly. The bytes replaced\n"
    "are kept first as TABLE.hdr.bak; nothing is written unless every check\n"
    "passed, and a write that fails puts the old bytes back. Key files are\n"
    "not touched: run 'cla check' after, and 'cla rebuild' if it says so.\n"
    "\n"
    "Options:\n"
    "      --from GOOD.dat  the sound table to take the layout from\n"
    "      --wait SECONDS   how long to wait for another program's lock on\n"
    "                       the table (default 10; 0 refuses at once)\n"
    "  -h, --help           show this help\n";

void put_u32(std::string &a, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) a[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get_u32(const std::string &a, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(a[at + static_cast<size_t>(i)]);
  return v;
}

/* Exactly n bytes at 0 of h; false on any failure. */
bool write_all(int h, const std::string &bytes) {
  unsigned put = 0;
  return io_get()->write_at(h, 0, bytes.data(), static_cast<unsigned>(bytes.size()), &put) == IO_OK &&
         put == bytes.size() && io_get()->sync(h) == IO_OK;
}

/* The file the old bytes are kept in: TABLE.hdr.bak, or .2 .. .99 after
** it when that is taken; created exclusively, written whole and made
** durable. Its name, or "" with nothing left behind. */
std::string keep_old(const std::string &path, const std::string &old) {
  for (int n = 1; n <= 99; ++n) {
    const std::string name = path + ".hdr.bak" + (n > 1 ? "." + std::to_string(n) : "");
    int h = 0;
    const int r = io_get()->create_new(name.c_str(), &h);
    if (r == IO_EXISTS) continue;
    if (r != IO_OK || h <= 0) return "";
    const bool ok = write_all(h, old);
    if (io_get()->close(h) != IO_OK || !ok) {
      io_get()->remove(name.c_str());
      return "";
    }
    return name;
  }
  return "";
}

struct Handle {
  int h = 0;
  bool locked = false;
  ~Handle() {
    if (locked) cla_unlock(static_cast<int16_t>(h));
    if (h > 0) io_get()->close(h);
  }
};

} // namespace

int run_repair_header(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"from", 0, true}, {"wait", 0, true}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  const std::string path = one_table(p);
  const unsigned wait = wait_option(p);
  const std::string good = p.get("from");
  if (good.empty()) usage_error("give the sound table to take the layout from: --from GOOD.dat");
  sys::FileId a, b;
  if (sys::file_id(path, true, &a) && sys::file_id(good, true, &b) && a == b)
    usage_error("--from " + good + " is " + path + " itself");

  /* 1. The sound table: its header passes every check, and it opens. */
  std::string garea, darea, why;
  uint32_t gsize = 0, dsize = 0;
  if (!read_header_area(good, &garea, &gsize, &why)) fail(good, why, ERR_OPEN);
  const std::vector<std::string> gfound = check_header(garea);
  if (!gfound.empty())
    fail(good, "is no sound table to take a layout from (" + gfound[0] + "); nothing was changed", ERR_FILE_CORRUPTED);
  {
    CodePage cp("cp437");
    Table gt(good, CLA_REPAIR_ALL, cp, Table::ReadOnly);
    gt.close();
  }

  /* 2. Its layout fits the damaged file: header area and whole records. */
  if (!read_header_area(path, &darea, &dsize, &why)) fail(path, why, ERR_OPEN);
  const uint32_t len = static_cast<uint32_t>(garea.size());
  const unsigned reclen = static_cast<uint8_t>(garea[19]) | (static_cast<uint8_t>(garea[20]) << 8);
  if (dsize < len)
    fail(path, "holds " + std::to_string(dsize) + " bytes, fewer than the header area of " + good + " (" +
                   std::to_string(len) + "): it is not a table of that layout; nothing was changed",
         ERR_FILE_CORRUPTED);
  if ((dsize - len) % reclen != 0)
    fail(path, "its " + std::to_string(dsize - len) + " bytes after a header area of " + std::to_string(len) +
                   " are not whole records of " + std::to_string(reclen) + " bytes (" +
                   std::to_string((dsize - len) % reclen) + " left over): it is not a table of the layout of " +
                   good + "; nothing was changed",
         ERR_FILE_CORRUPTED);
  const uint32_t numrecs = (dsize - len) / reclen;
  const uint32_t numdels = darea.size() >= CLA_HDR_LEN ? get_u32(darea, 9) : 0;
  const uint32_t freerec = darea.size() >= CLA_HDR_LEN ? get_u32(darea, 33) : 0;
  if (numdels > numrecs || freerec > numrecs)
    fail(path, "its own free chain values (numdels " + std::to_string(numdels) + " at byte 9, freerec " +
                   std::to_string(freerec) + " at byte 33) do not fit its " + std::to_string(numrecs) +
                   " records; nothing was changed",
         ERR_FILE_CORRUPTED);
  std::string fresh = garea;
  put_u32(fresh, 5, numrecs);
  put_u32(fresh, 9, numdels);
  put_u32(fresh, 33, freerec);

  /* 3. Under the data file's lock: the bytes as they are now, kept first. */
  Handle t;
  if (io_get()->open(path.c_str(), 0, &t.h) != IO_OK || t.h <= 0 || t.h > INT16_MAX)
    fail(path, std::string(std::strerror(errno)) + "; nothing was changed", ERR_OPEN);
  set_lock_wait(wait);
  if (cla_lock(static_cast<int16_t>(t.h)) != 0)
    fail(path, "the table is locked by another program; nothing was changed", ERR_LOCK_FAIL);
  t.locked = true;
  std::string old(len, '\0');
  unsigned got = 0;
  if (io_get()->read_at(t.h, 0, &old[0], len, &got) != IO_OK || got != len)
    fail(path, "cannot read its header area again; nothing was changed", ERR_READ);
  if (old == fresh) {
    std::cout << path << ": its header area is already that of " << good << "; nothing to repair\n";
    return 0;
  }
  const std::string kept = keep_old(path, old);
  if (kept.empty())
    fail(path, "cannot keep the old header area in " + path + ".hdr.bak; nothing was changed", ERR_WRITE);

  /* 4. The new header area in place; a failed write puts the old back. */
  if (!write_all(t.h, fresh)) {
    if (!write_all(t.h, old))
      fail(path, "writing the new header area failed part-way and the old could not be put back; the old bytes are in " +
                     kept + " (the first " + std::to_string(len) + " bytes of the file)",
           ERR_UNDO_FAIL);
    fail(path, "cannot write the new header area; the old one is back in place (a copy is in " + kept + ")", ERR_WRITE);
  }
  std::cout << path << ": header area of " << len << " bytes taken from " << good << ", " << numrecs
            << " record slots of " << reclen << " bytes; the old one is kept as " << kept << "\n"
            << "Run 'cla check " << path << "' to check the key files against it.\n";
  return 0;
}

} // namespace cla
