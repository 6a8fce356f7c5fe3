/*
** cla_io_win.cpp: the host side of the platform seam, for Windows.
** Files are opened with CreateFileW, binary, sharing reading and writing
** with every other program, as the programs that share these tables do.
** Transfers are ReadFile/WriteFile at an offset given in an OVERLAPPED block:
** one call per block and no seek. Locks are LockFileEx/UnlockFileEx,
** exclusive and failing at once; the engine retries them.
**
** The engine's handles are small positive numbers (16 bits on disk-format
** descriptors), so system handles live in a table and the engine sees their
** index, never 0 and never 1 or 2 (the console's numbers on POSIX).
**
** Windows byte-range locks are mandatory: while another handle holds the
** family lock, a read or write of the locked bytes fails with
** ERROR_LOCK_VIOLATION instead of proceeding as on POSIX. Reads take no
** lock, so a reader meets an update in progress; such a transfer waits for
** the holder (an update holds its locks for milliseconds) and is retried for
** about as long as the engine's lock patience before it reports IO_DENIED.
*/
#include "cla_io.h"
#include "cla_io_sys.h"
#include "cla_host.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

/* ---- UTF-8 names to the wide names Windows wants ---------------------- */

/* Absolute, with backslashes; long ones get the "\\?\" prefix, which lifts
** the 260-character limit (and with it every rewriting of the name, which
** is why the name is made absolute first). */
/* `folder` (absolute, or empty for the working folder of the moment) is
** where a relative name is taken from. */
bool wide_name(const char *name, std::wstring *out, const std::wstring &folder = std::wstring()) {
  std::wstring w;
  if (!cla_utf8_to_wide(name, &w) || w.empty()) return false;
  const bool relative = w[0] != L'\\' && w[0] != L'/' && !(w.size() > 1 && w[1] == L':');
  if (relative && !folder.empty()) w = folder + L"\\" + w;
  DWORD need = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (need == 0) return false;
  std::wstring full(need, L'\0');
  DWORD got = GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return false;
  full.resize(got);
  if (full.size() >= MAX_PATH - 12 && full.compare(0, 4, L"\\\\?\\") != 0) {
    if (full.compare(0, 2, L"\\\\") == 0)
      full = L"\\\\?\\UNC\\" + full.substr(2);
    else
      full = L"\\\\?\\" + full;
  }
  *out = std::move(full);
  return true;
}

/* ---- the handle table -------------------------------------------------- */

/* A system handle and the identity of its file (volume serial number and
** file index), taken when it was opened, so that asking whether a name
** still names a handle's file (the engine asks at every update, for every
** file of the family) looks up the name alone. */
struct Slot {
  HANDLE fh = nullptr;
  DWORD volume = 0, index_hi = 0, index_lo = 0;
  DWORD access = 0;    /* what it was opened for, for a reopen */
  std::wstring folder; /* the working folder when it was opened */
};

std::wstring working_folder() {
  DWORD need = GetCurrentDirectoryW(0, nullptr);
  std::wstring f(need, L'\0');
  DWORD got = need ? GetCurrentDirectoryW(need, f.data()) : 0;
  f.resize(got < need ? got : 0);
  return f;
}

SRWLOCK g_table_lock = SRWLOCK_INIT;
std::vector<Slot> g_table; /* index = engine handle; fh null = free */
constexpr int kFirst = 3;

int table_put(HANDLE fh, const BY_HANDLE_FILE_INFORMATION &fi, DWORD access, std::wstring folder) {
  AcquireSRWLockExclusive(&g_table_lock);
  int h = -1;
  for (size_t i = kFirst; i < g_table.size(); ++i)
    if (!g_table[i].fh) {
      h = static_cast<int>(i);
      break;
    }
  if (h < 0 && g_table.size() <= INT16_MAX) {
    if (g_table.size() < kFirst) g_table.resize(kFirst);
    h = static_cast<int>(g_table.size());
    g_table.emplace_back();
  }
  if (h > 0)
    g_table[static_cast<size_t>(h)] =
        Slot{fh, fi.dwVolumeSerialNumber, fi.nFileIndexHigh, fi.nFileIndexLow, access, std::move(folder)};
  ReleaseSRWLockExclusive(&g_table_lock);
  return h;
}

Slot table_slot(int h) {
  AcquireSRWLockShared(&g_table_lock);
  Slot s = h >= kFirst && static_cast<size_t>(h) < g_table.size() ? g_table[static_cast<size_t>(h)] : Slot{};
  ReleaseSRWLockShared(&g_table_lock);
  return s;
}

HANDLE table_get(int h) { return table_slot(h).fh; }

HANDLE table_take(int h) {
  AcquireSRWLockExclusive(&g_table_lock);
  HANDLE fh = nullptr;
  if (h >= kFirst && static_cast<size_t>(h) < g_table.size()) {
    fh = g_table[static_cast<size_t>(h)].fh;
    g_table[static_cast<size_t>(h)] = Slot{};
  }
  ReleaseSRWLockExclusive(&g_table_lock);
  return fh;
}

/* ---- results ----------------------------------------------------------- */

int io_result(DWORD e) {
  switch (e) {
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
  case ERROR_WRITE_PROTECT:
    return IO_DENIED;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
  case ERROR_FILE_TOO_LARGE:
    return IO_NOSPACE;
  default:
    return IO_FAIL;
  }
}

/* Only regular files on a disk (no console, printer port, pipe or folder). */
bool regular_file(HANDLE fh, BY_HANDLE_FILE_INFORMATION *fi) {
  if (GetFileType(fh) != FILE_TYPE_DISK) return false;
  if (!GetFileInformationByHandle(fh, fi)) return false;
  return (fi->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

int open_as(const char *name, DWORD access, DWORD disposition, int *ph,
            std::wstring folder = working_folder()) {
  std::wstring w;
  if (!name || !wide_name(name, &w, folder)) return IO_FAIL;
  HANDLE fh = CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (fh == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return IO_EXISTS;
    /* A folder is refused as "not a file", not as a denied file. */
    DWORD attr = e == ERROR_ACCESS_DENIED ? GetFileAttributesW(w.c_str()) : INVALID_FILE_ATTRIBUTES;
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) return IO_FAIL;
    return io_result(e);
  }
  BY_HANDLE_FILE_INFORMATION fi;
  if (!regular_file(fh, &fi)) {
    CloseHandle(fh);
    return IO_FAIL;
  }
  int h = table_put(fh, fi, access, std::move(folder));
  if (h <= 0) {
    CloseHandle(fh);
    return IO_FAIL;
  }
  *ph = h;
  return IO_OK;
}

int host_open(const char *name, int readonly, int *ph) {
  return open_as(name, readonly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, ph);
}

int host_create_new(const char *name, int *ph) {
  return open_as(name, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, ph);
}

void forget_handle(int h);

int host_close(int h) {
  forget_handle(h); /* closing a handle frees its locks */
  HANDLE fh = table_take(h);
  return fh && CloseHandle(fh) ? IO_OK : IO_FAIL;
}

OVERLAPPED at(uint32_t off) {
  OVERLAPPED ov{};
  ov.Offset = off;
  return ov;
}

/* A transfer refused by another handle's lock is retried with waits of
** 1 ms growing to 8 ms, for as long as the engine's lock patience. */
template <class Transfer> BOOL patiently(Transfer transfer) {
  const unsigned attempts = io_lock_attempts();
  const unsigned patience = attempts ? attempts * io_lock_wait_ms() : io_lock_wait_ms();
  unsigned waited = 0, wait = 1;
  for (;;) {
    if (transfer()) return TRUE;
    if (GetLastError() != ERROR_LOCK_VIOLATION || waited >= patience) return FALSE;
    Sleep(wait);
    waited += wait;
    if (wait < 8) wait *= 2;
  }
}

int host_read_at(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot) {
  *pgot = 0;
  HANDLE fh = table_get(h);
  if (!fh) return IO_FAIL;
  DWORD got = 0;
  BOOL ok = patiently([&] {
    OVERLAPPED ov = at(off);
    return ReadFile(fh, buf, n, &got, &ov);
  });
  if (!ok) {
    DWORD e = GetLastError();
    return e == ERROR_HANDLE_EOF ? IO_FAIL : io_result(e);
  }
  *pgot = got;
  return got == n ? IO_OK : IO_FAIL;
}

int host_write_at(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  *pput = 0;
  HANDLE fh = table_get(h);
  if (!fh) return IO_FAIL;
  DWORD put = 0;
  BOOL ok = patiently([&] {
    OVERLAPPED ov = at(off);
    return WriteFile(fh, buf, n, &put, &ov);
  });
  if (!ok) return io_result(GetLastError());
  *pput = put;
  return put == n ? IO_OK : IO_FAIL;
}

/* Windows locks do not nest: a second lock of a range a handle holds fails,
** where a POSIX lock is simply held again, and one unlock frees the range.
** The ranges each handle holds are kept, so that both behave as on POSIX
** (a caller that holds the family lock may take it again). */
SRWLOCK g_held_lock = SRWLOCK_INIT;
std::vector<std::pair<int, std::pair<uint32_t, uint32_t>>> g_held; /* handle, (offset, length) */

bool held(int h, uint32_t off, uint32_t len, int change) { /* change: +1 add, -1 remove, 0 ask */
  AcquireSRWLockExclusive(&g_held_lock);
  const auto key = std::make_pair(h, std::make_pair(off, len));
  bool found = false;
  for (size_t i = 0; i < g_held.size(); ++i)
    if (g_held[i] == key) {
      found = true;
      if (change < 0) g_held.erase(g_held.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  if (!found && change > 0) g_held.push_back(key);
  ReleaseSRWLockExclusive(&g_held_lock);
  return found;
}

void forget_handle(int h) {
  AcquireSRWLockExclusive(&g_held_lock);
  for (size_t i = g_held.size(); i-- > 0;)
    if (g_held[i].first == h) g_held.erase(g_held.begin() + static_cast<std::ptrdiff_t>(i));
  ReleaseSRWLockExclusive(&g_held_lock);
}

int host_lock(int h, uint32_t off, uint32_t len) {
  HANDLE fh = table_get(h);
  if (!fh) return IO_FAIL;
  if (held(h, off, len, 0)) return IO_OK;
  OVERLAPPED ov = at(off);
  if (LockFileEx(fh, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, len, 0, &ov)) {
    held(h, off, len, +1);
    return IO_OK;
  }
  DWORD e = GetLastError();
  return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? IO_BUSY : IO_FAIL;
}

int host_unlock(int h, uint32_t off, uint32_t len) {
  HANDLE fh = table_get(h);
  if (!fh) return IO_FAIL;
  held(h, off, len, -1);
  OVERLAPPED ov = at(off);
  /* As on POSIX, unlocking a range this handle does not hold leaves it
  ** unlocked, which is what was asked. Windows says ERROR_NOT_LOCKED, Wine
  ** ERROR_LOCK_VIOLATION (an unlock conflicts with nothing else). */
  if (UnlockFileEx(fh, 0, len, 0, &ov)) return IO_OK;
  DWORD e = GetLastError();
  return e == ERROR_NOT_LOCKED || e == ERROR_LOCK_VIOLATION ? IO_OK : IO_FAIL;
}

void host_sleep_ms(unsigned ms) { Sleep(ms); }

int host_get_size(int h, uint32_t *plen) {
  HANDLE fh = table_get(h);
  LARGE_INTEGER size;
  if (!fh || !GetFileSizeEx(fh, &size)) return fh ? io_result(GetLastError()) : IO_FAIL;
  if (size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > UINT32_MAX) return IO_FAIL;
  *plen = static_cast<uint32_t>(size.QuadPart);
  return IO_OK;
}

int host_set_size(int h, uint32_t len) {
  HANDLE fh = table_get(h);
  if (!fh) return IO_FAIL;
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = len;
  return SetFileInformationByHandle(fh, FileEndOfFileInfo, &eof, sizeof eof) ? IO_OK
                                                                             : io_result(GetLastError());
}

int host_sync(int h) {
  HANDLE fh = table_get(h);
  if (!fh) return IO_FAIL;
  return FlushFileBuffers(fh) ? IO_OK : io_result(GetLastError());
}

/* The same file: the same volume and the same file index. The name is
** opened for no access at all, so neither sharing nor a lock can refuse it. */
int host_same_file(int h, const char *name) {
  Slot slot = table_slot(h);
  std::wstring w;
  if (!slot.fh || !name || !wide_name(name, &w, slot.folder)) return IO_FAIL;
  HANDLE other = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (other == INVALID_HANDLE_VALUE) return IO_FAIL;
  BY_HANDLE_FILE_INFORMATION b;
  BOOL ok = GetFileInformationByHandle(other, &b);
  CloseHandle(other);
  if (!ok) return IO_FAIL;
  return slot.volume == b.dwVolumeSerialNumber && slot.index_hi == b.nFileIndexHigh &&
                 slot.index_lo == b.nFileIndexLow
             ? IO_OK
             : IO_FAIL;
}

uint64_t host_now_us() {
  static LARGE_INTEGER freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<uint64_t>(t.QuadPart / freq.QuadPart) * 1000000u +
         static_cast<uint64_t>(t.QuadPart % freq.QuadPart) * 1000000u / static_cast<uint64_t>(freq.QuadPart);
}

/* Windows sleeps in whole milliseconds (and often rounds up to the timer's
** tick): waits below half a millisecond give the processor away instead. */
void host_sleep_us(unsigned us) {
  if (us < 500) {
    if (!SwitchToThread()) Sleep(0);
  } else {
    Sleep((us + 500) / 1000);
  }
}

/* The file the name names now, with h's access, a relative name taken from
** the folder h was opened in (as same_file takes it). */
int host_reopen(int h, const char *name, int *ph) {
  Slot slot = table_slot(h);
  if (!slot.fh) return IO_FAIL;
  return open_as(name, slot.access, OPEN_EXISTING, ph, slot.folder);
}

/* Fails while another program has the file open without sharing its
** deletion, as every program that shares tables opens them. */
int host_remove(const char *name) {
  std::wstring w;
  if (!name || !wide_name(name, &w)) return IO_FAIL;
  return DeleteFileW(w.c_str()) ? IO_OK : io_result(GetLastError());
}

/* The scratch file: a name beside `beside` made exclusively, shared with
** no other handle (nobody else can open it while it is there) and deleted
** by the system when its handle closes, which it does for a program that
** ends however it ends, so no scratch file is ever left behind. */
int host_create_scratch(const char *beside, int *ph) {
  if (!beside || !*beside) return IO_FAIL;
  const std::string base = std::string(beside) + "." + std::to_string(GetCurrentProcessId());
  const std::wstring folder = working_folder();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring w;
    const std::string name = base + (attempt ? "-" + std::to_string(attempt) : "") + ".tmp";
    if (!wide_name(name.c_str(), &w, folder)) return IO_FAIL;
    HANDLE fh = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (fh == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
      return io_result(e);
    }
    BY_HANDLE_FILE_INFORMATION fi;
    int h = regular_file(fh, &fi) ? table_put(fh, fi, GENERIC_READ | GENERIC_WRITE, folder) : -1;
    if (h <= 0) {
      CloseHandle(fh);
      return IO_FAIL;
    }
    *ph = h;
    return IO_OK;
  }
  return IO_FAIL;
}

int host_file_id(int h, uint64_t *pdev, uint64_t *pino) {
  Slot slot = table_slot(h);
  if (!slot.fh) return IO_FAIL;
  *pdev = slot.volume;
  *pino = (static_cast<uint64_t>(slot.index_hi) << 32) | slot.index_lo;
  return IO_OK;
}

/* Names ignore case here already: the name, when it exists in any case, is
** the one match, reported with its last part as the folder stores it (the
** same length in every case but a non-ASCII fold, which is then kept as
** asked), so a tool shows and rebuilds the file under the name it has. */
int host_case_matches(const char *name, char *out, unsigned room, unsigned *pcount) {
  *pcount = 0;
  std::wstring w;
  if (!name || !wide_name(name, &w)) return IO_FAIL;
  WIN32_FIND_DATAW fd;
  HANDLE fh = FindFirstFileW(w.c_str(), &fd);
  if (fh == INVALID_HANDLE_VALUE) return IO_OK;
  FindClose(fh);
  const size_t n = std::strlen(name);
  std::string found(name);
  const std::string stored = cla_wide_to_utf8(fd.cFileName);
  size_t base = found.find_last_of("/\\");
  base = base == std::string::npos ? 0 : base + 1;
  if (!stored.empty() && stored.size() == n - base) found.replace(base, std::string::npos, stored);
  if (n + 1 <= room) std::memcpy(out, found.c_str(), n + 1);
  *pcount = 1;
  return IO_OK;
}

const io_methods kHost = {host_open,     host_close,    host_create_new, host_read_at,
                          host_write_at, host_lock,     host_unlock,     host_sleep_ms,
                          host_get_size, host_set_size, host_sync,       host_same_file,
                          host_now_us,   host_sleep_us, host_remove,     host_reopen,
                          host_create_scratch, host_file_id, host_case_matches};

} // namespace

const io_methods *io_system(void) { return &kHost; }

int io_host_watched(int) { return 0; }
/* no pages are kept between locks here */
extern "C" void cla_set_keep_pages(int) {}
void io_host_family(const int *, unsigned) {}
uint64_t io_host_queue_reads(void) { return 0; }
int io_host_journal_unchanged(int, int) { return 0; }
int io_host_journal_arm(int) { return 0; }
int io_host_settle(int, const int *, unsigned) { return 0; }
int io_host_journal_mark(int, uint32_t, uint8_t) { return IO_FAIL; }
int io_host_kept_read(int, uint32_t, void *, unsigned, int) { return 0; }

/* ---- names and arguments for the programs (cla_host.h) -------------- */

bool cla_utf8_to_wide(const char *s, std::wstring *out) {
  out->clear();
  if (!s || !*s) return s != nullptr;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, nullptr, 0);
  if (n <= 0) return false;
  std::wstring w(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, w.data(), n) != n) return false;
  w.resize(static_cast<size_t>(n - 1));
  *out = std::move(w);
  return true;
}

std::string cla_wide_to_utf8(const wchar_t *w) {
  if (!w || !*w) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n - 1));
  return s;
}

std::wstring cla_wide_path(const char *utf8) {
  std::wstring w;
  if (!utf8 || !wide_name(utf8, &w)) cla_utf8_to_wide(utf8, &w);
  return w;
}

void cla_program_start(int *argc, char ***argv, bool console_utf8) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (console_utf8) SetConsoleOutputCP(CP_UTF8);
  int n = 0;
  LPWSTR *wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wargv || n <= 0) return;
  /* kept for the whole run, as main's own arguments are */
  static std::vector<std::string> text;
  static std::vector<char *> ptrs;
  text.clear();
  for (int i = 0; i < n; ++i) text.push_back(cla_wide_to_utf8(wargv[i]));
  LocalFree(wargv);
  ptrs.clear();
  for (auto &s : text) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  *argc = n;
  *argv = ptrs.data();
}
