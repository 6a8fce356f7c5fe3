/*
** sys.h: the few file-system calls of cla that differ between POSIX and
** Windows (names are UTF-8 on both; on Windows they go to the wide calls).
** Everything else in cla reaches files through the engine's platform table.
*/
#ifndef CLA_SYS_H
#define CLA_SYS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cla::sys {

/* Creates a new file for writing only, failing when it exists; a
** descriptor, or -1 with errno set (EEXIST when it exists). */
int create_new(const std::string &path);
/* Reopens a file for reading only, to flush it; -1 on failure. */
int open_read(const std::string &path);
/* One write; the count written or -1 with errno set. */
long write(int fd, const char *p, size_t n);
int close(int fd);
/* Makes the file's data durable; 0 on success. */
int fsync(int fd);
#ifndef _WIN32
/* Opens an existing name with open(2)'s flags; a descriptor, or -1 with
** errno set. */
int open(const std::string &path, int flags);
#endif
/* Makes the folder's entries durable where the system allows it. */
void sync_folder(const std::string &folder);
int unlink(const std::string &path);
/* Moves `from` over `to`, replacing it; 0 on success. */
int rename(const std::string &from, const std::string &to);
long pid();
bool stderr_is_terminal();
bool exists(const std::string &path); /* the entry itself, links not followed */
bool is_regular_file(const std::string &path); /* links followed */
/* The entry itself is a symbolic link (on Windows also a junction or a
** mount point): a name that leads to another file. */
bool is_link(const std::string &path);
bool is_folder(const std::string &path); /* links followed */
/* The names in a folder (not "." and ".."), unsorted; false with errno
** set when it cannot be read. */
bool list_folder(const std::string &path, std::vector<std::string> &names);
/* Creates a folder; 0 on success, else -1 with errno set (EEXIST when
** something of that name is there). */
int make_folder(const std::string &path);
/* The identity of a file: device and inode, volume and file index. */
struct FileId {
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const FileId &o) const { return dev == o.dev && ino == o.ino; }
};
/* follow: the file a link names; else the entry itself. */
bool file_id(const std::string &path, bool follow, FileId *id);
/* The identity of the file a descriptor of create_new has open. */
bool file_id(int fd, FileId *id);

/* The calls above that change what a name or a file holds, as one
** replaceable table (as the engine's platform calls are): tests put in
** their own to swap a file between two calls, or to see that a file is
** synced before it is renamed into place. */
struct Calls {
  int (*fsync)(int fd);
  int (*rename)(const std::string &from, const std::string &to);
#ifndef _WIN32
  int (*open)(const std::string &path, int flags);
#endif
};
/* The system's own calls. */
const Calls &system_calls();
/* Installs a table (null puts the system's back); returns the one before. */
const Calls *set_calls(const Calls *calls);

/* While one lives, SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break
** and SIGTERM) are held: one that comes meanwhile is acted on when the
** last one ends, as it would have been at once. For work that must not stop
** half-way, such as writing a key file over itself. */
class HeldSignals {
public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals &) = delete;
  HeldSignals &operator=(const HeldSignals &) = delete;
};

} // namespace cla::sys

#endif /* CLA_SYS_H */
