/*
** sys.cpp: the POSIX and the Windows forms of sys.h.
*/
#include "sys.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include "cla_host.h"

#include <direct.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace cla::sys {

#ifdef _WIN32

int create_new(const std::string &path) {
  // _O_EXCL beside _O_CREAT makes the existence test and the creation one step, so two programs
  // cannot both create the name. _O_BINARY keeps the runtime from turning each \n into \r\n, which
  // would make the file differ from the bytes handed to write().
  return ::_wopen(cla_wide_path(path.c_str()).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}
int open_read(const std::string &path) {
  /* _commit needs a handle that may write */
  return ::_wopen(cla_wide_path(path.c_str()).c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
}
long write(int fd, const char *p, size_t n) {
  // _write takes a 32-bit count and returns an int, so one call carries at most 1 GiB. A request
  // of 3 GiB returns 1 GiB at best; the caller has to go on from the count it gets back.
  unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
  return ::_write(fd, p, chunk);
}
int close(int fd) { return ::_close(fd); }
static int sys_fsync(int fd) { return ::_commit(fd); }
void sync_folder(const std::string &) {} /* a rename is durable once it returns */
int unlink(const std::string &path) { return ::_wunlink(cla_wide_path(path.c_str()).c_str()); }
// MOVEFILE_WRITE_THROUGH holds the call until the move has reached the disk, which is what lets
// sync_folder do nothing here.
static int sys_rename(const std::string &from, const std::string &to) {
  return MoveFileExW(cla_wide_path(from.c_str()).c_str(), cla_wide_path(to.c_str()).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : -1;
}
long pid() { return static_cast<long>(::_getpid()); }
bool stderr_is_terminal() { return ::_isatty(_fileno(stderr)) != 0; }
bool exists(const std::string &path) {
  return GetFileAttributesW(cla_wide_path(path.c_str()).c_str()) != INVALID_FILE_ATTRIBUTES;
}
bool is_regular_file(const std::string &path) {
  DWORD a = GetFileAttributesW(cla_wide_path(path.c_str()).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_DEVICE);
}
bool is_link(const std::string &path) {
  /* A reparse point that names another file (a symbolic link, a junction,
  ** a mount point); not one that only keeps the file's data elsewhere. The
  ** name has no wildcards: Windows allows none in file names. */
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW(cla_wide_path(path.c_str()).c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return false;
  FindClose(f);
  // dwReserved0 holds a reparse tag only when the reparse attribute is set, so the attribute has
  // to be tested first.
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(fd.dwReserved0);
}
bool is_folder(const std::string &path) {
  DWORD a = GetFileAttributesW(cla_wide_path(path.c_str()).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
bool list_folder(const std::string &path, std::vector<std::string> &names) {
  WIN32_FIND_DATAW fd;
  std::wstring pattern = cla_wide_path(path.c_str()) + L"\\*";
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    // A folder normally lists at least "." and "..", but the root of a drive has neither, so an
    // empty root finds no match at all. Other failures are reported as ENOENT, since the Find
    // calls leave errno alone.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true; /* an empty folder */
    errno = ENOENT;
    return false;
  }
  do {
    std::string n = cla_wide_to_utf8(fd.cFileName);
    if (n != "." && n != "..") names.push_back(n);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return true;
}
int make_folder(const std::string &path) { return ::_wmkdir(cla_wide_path(path.c_str()).c_str()); }
namespace {
bool handle_id(HANDLE h, FileId *id) {
  BY_HANDLE_FILE_INFORMATION fi;
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &fi)) return false;
  id->dev = fi.dwVolumeSerialNumber;
  // The two 32-bit halves form one index: high 1 and low 5 give 0x100000005. It identifies a file
  // only together with the volume serial number in dev.
  id->ino = (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  return true;
}
} // namespace
bool file_id(const std::string &path, bool follow, FileId *id) {
  // Access 0 asks for metadata only, and full sharing lets the open succeed beside other users of
  // the file. Folders can be opened only with FILE_FLAG_BACKUP_SEMANTICS;
  // FILE_FLAG_OPEN_REPARSE_POINT stops at the link itself.
  HANDLE h = CreateFileW(cla_wide_path(path.c_str()).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = handle_id(h, id);
  CloseHandle(h);
  return ok;
}
// The handle still belongs to the descriptor, so it is not closed here. A bad descriptor yields
// INVALID_HANDLE_VALUE, which handle_id turns into false.
bool file_id(int fd, FileId *id) { return handle_id(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), id); }

#else

int create_new(const std::string &path) {
  // The umask takes its bits off 0666: with 022 the file gets 0644.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}
int open_read(const std::string &path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
long write(int fd, const char *p, size_t n) { return static_cast<long>(::write(fd, p, n)); }
int close(int fd) { return ::close(fd); }
static int sys_fsync(int fd) { return ::fsync(fd); }
// No mode is passed on, so flags must not contain O_CREAT.
static int sys_open(const std::string &path, int flags) { return ::open(path.c_str(), flags); }
// Syncing a file does not make its directory entry durable, so a rename needs this on the folder
// as well. It is best effort: a folder that cannot be opened or synced is passed over without a
// report.
void sync_folder(const std::string &folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}
int unlink(const std::string &path) { return ::unlink(path.c_str()); }
static int sys_rename(const std::string &from, const std::string &to) { return std::rename(from.c_str(), to.c_str()); }
long pid() { return static_cast<long>(::getpid()); }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }
bool exists(const std::string &path) {
  struct stat st;
  // lstat makes a link whose target is gone still count as existing, so its name is seen as taken.
  return ::lstat(path.c_str(), &st) == 0;
}
bool is_regular_file(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_link(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
bool is_folder(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool list_folder(const std::string &path, std::vector<std::string> &names) {
  DIR *d = ::opendir(path.c_str());
  if (!d) return false;
  while (const dirent *e = ::readdir(d)) {
    // Copied at once, because the next readdir may overwrite the entry. Names are added to the
    // vector; what it held before stays.
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return true;
}
int make_folder(const std::string &path) { return ::mkdir(path.c_str(), 0777); }
bool file_id(const std::string &path, bool follow, FileId *id) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  id->dev = static_cast<std::uint64_t>(st.st_dev);
  id->ino = static_cast<std::uint64_t>(st.st_ino);
  return true;
}
bool file_id(int fd, FileId *id) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  id->dev = static_cast<std::uint64_t>(st.st_dev);
  id->ino = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

#endif

namespace {
// The initializers are positional and must keep the member order of Calls, including the member
// left out on Windows.
const Calls kSystem = {
    sys_fsync, sys_rename,
#ifndef _WIN32
    sys_open,
#endif
};
const Calls *g_calls = &kSystem;
} // namespace

const Calls &system_calls() { return kSystem; }
// Only the pointer is kept, so the table must outlive its use, and each member must be set because
// the wrappers below call it unchecked. Passing the returned pointer back in restores the earlier
// table.
const Calls *set_calls(const Calls *calls) {
  const Calls *prev = g_calls;
  g_calls = calls ? calls : &kSystem;
  return prev;
}
int fsync(int fd) { return g_calls->fsync(fd); }
int rename(const std::string &from, const std::string &to) { return g_calls->rename(from, to); }
#ifndef _WIN32
int open(const std::string &path, int flags) { return g_calls->open(path, flags); }
#endif

namespace {
int g_holds = 0; /* HeldSignals alive */
} // namespace

#ifdef _WIN32

/* The console's signals reach the program on a thread of their own: each
** is noted while held and raised again at the end, with the handler the
** program had before. */
namespace {
const int kHeld[] = {SIGINT, SIGBREAK, SIGTERM};
void (*g_before[3])(int);
volatile std::sig_atomic_t g_came = 0;
void note_signal(int sig) {
  g_came = sig;
  // The Windows runtime resets a signal to its default before calling the handler, so without this
  // a second Ctrl-C would end the program. g_came keeps just the latest signal.
  std::signal(sig, note_signal);
}
} // namespace

HeldSignals::HeldSignals() {
  // Only the outermost object installs handlers; a nested one would save note_signal as the
  // earlier handler and lose the program's own.
  if (g_holds++ > 0) return;
  g_came = 0;
  for (int i = 0; i < 3; ++i) g_before[i] = std::signal(kHeld[i], note_signal);
}

HeldSignals::~HeldSignals() {
  if (--g_holds > 0) return;
  // The old handlers go back before the raise, else note_signal would merely catch the signal
  // again. SIG_ERR marks one that was never replaced.
  for (int i = 0; i < 3; ++i)
    if (g_before[i] != SIG_ERR) std::signal(kHeld[i], g_before[i]);
  if (g_came) std::raise(g_came);
}

#else

/* Blocked, so that the system keeps them pending and delivers them, with
** whatever the program's disposition is, the moment they are let through. */
namespace {
sigset_t g_before;
} // namespace

HeldSignals::HeldSignals() {
  if (g_holds++ > 0) return;
  sigset_t held;
  sigemptyset(&held);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
  // The mask belongs to the calling thread, so the outermost object must begin and end on the same
  // thread.
  pthread_sigmask(SIG_BLOCK, &held, &g_before);
}

HeldSignals::~HeldSignals() {
  if (--g_holds > 0) return;
  // Setting the saved mask, rather than unblocking the three signals, keeps blocked what the
  // program had blocked itself: if SIGHUP was blocked before, it stays so.
  pthread_sigmask(SIG_SETMASK, &g_before, nullptr);
}

#endif

} // namespace cla::sys
