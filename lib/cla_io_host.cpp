/*
** cla_io_host.cpp: the host side of the platform seam, for POSIX systems.
** One of the two files with operating-system headers (cla_io_win.cpp is the
** other, for Windows). Transfers are pread/pwrite,
** one system call per block and no seek. Locks are Linux open-file-description
** locks: classic POSIX record locks belong to the process (a second open of
** the same file does not conflict, and closing any descriptor drops them all),
** while the table format expects every handle to exclude every other one.
**
** Threads: what this layer knows of the handles it opened (their files,
** the folders their names came from, the watches over those names, the
** queue the watches report to) is shared by every thread of the program,
** and one mutex guards all of it. It is held only while that knowledge is
** read or changed, never across a transfer, a lock attempt, a sleep or the
** wait for a lease, so threads that work on their own descriptors do not
** wait for each other here.
*/
#include "cla_io.h"
#include "cla_io_sys.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#ifdef __linux__
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

#include <cstddef>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

/* Guards every table below (folders, handles, the watcher). */
std::mutex g_mu;
using Guard = std::lock_guard<std::mutex>;

/* A child made by fork has only the thread that forked: were another thread
** inside the mutex at that moment, the child would find it held for ever.
** The fork waits until nobody holds it, and both sides let go after. */
void fork_prepare() { g_mu.lock(); }
void fork_parent() { g_mu.unlock(); }
void fork_child();
const bool g_fork_hooked = pthread_atfork(fork_prepare, fork_parent, fork_child) == 0;

/* The working folder a relative name was taken from when a handle was
** opened, held open (no access to its contents, just the folder) and shared
** by every handle opened from it. A program may change its working folder
** after it opened a table: the table's names must go on naming the files it
** opened, not whatever the same names find in the new folder. */
struct Folder {
  int fd;
  dev_t dev;
  ino_t ino;
  unsigned refs;
};
std::vector<Folder> g_folders;

/* One step of the way a name leads to its file: the folder watched (by its
** watch number) and the entry in it the way goes through. */
struct Link {
  int wd;
  std::string entry;
};

/* How a handle's name is followed without asking for it at every update:
** every folder on the way from where the name starts to the file is
** watched, from before the file was opened, for entries that come, go or
** are renamed. While no such event touched one of its links, the name
** still leads to the file. Empty when the name is followed by stat. */
struct Watch {
  std::vector<Link> links;
  std::string name; /* the name the links follow */
  bool dirty = false; /* an event touched a link: look again */
};

/* The watches of opens under way: set before the file is opened, noted
** with the handle after, and meanwhile marked by events like any other. */
std::vector<Watch *> g_pending;

/* What this layer knows of every handle it opened, taken when it was
** opened: device and inode, so that asking whether a name still names a
** handle's file costs at most one stat of the name, the folder its name was
** taken from (-1: an absolute name, or the folder could not be held), and
** the watch over its name. The engine asks that at every update, for every
** file of the family. */
/* 512 bytes of a file kept from one lock to the next (see cache_known):
** the bytes, which of them are known, and the lock (by its locked_at) in
** which they were last read from the file, written, or answered a read. */
constexpr unsigned kKeptShift = 9, kKept = 1u << kKeptShift;
struct Kept {
  uint64_t hold;
  uint32_t no; /* the page's number in its file */
  uint64_t known[kKept / 64];
  uint8_t b[kKept];
};

/* A file's kept pages by number: open addressing, at most half full, the
** pages themselves taken from chunks of many. A unit of bulk work asks for
** tens of thousands of scattered pages at every lock; a node-based map
** cost a heap block and a chain of cache misses for each. */
class KeptPages {
public:
  KeptPages() = default;
  KeptPages(const KeptPages &) = delete;
  KeptPages &operator=(const KeptPages &) = delete;
  KeptPages(KeptPages &&o) noexcept { take(o); }
  KeptPages &operator=(KeptPages &&o) noexcept {
    if (this != &o) {
      clear();
      std::free(slot_);
      take(o);
    }
    return *this;
  }
  ~KeptPages() {
    clear();
    std::free(slot_);
  }

  size_t size() const { return count_; }

  Kept *find(uint32_t no) const {
    if (count_ == 0) return nullptr;
    for (uint32_t i = hash(no);; i = (i + 1) & (cap_ - 1)) {
      Kept *k = slot_[i];
      if (!k || k->no == no) return k;
    }
  }

  /* A new page numbered no (not kept yet), its bytes unknown; null
  ** without memory. */
  Kept *add(uint32_t no) {
    if (2 * (count_ + 1) > cap_ && !grow()) return nullptr;
    if (left_ == 0) {
      auto *c = static_cast<Chunk *>(std::malloc(sizeof(Chunk)));
      if (!c) return nullptr;
      c->next = chunks_;
      chunks_ = c;
      left_ = kPerChunk;
    }
    Kept *k = &chunks_->pages[kPerChunk - left_--];
    k->hold = 0;
    k->no = no;
    std::memset(k->known, 0, sizeof k->known);
    place(k);
    ++count_;
    return k;
  }

  /* Forgets every page; the slot array keeps its room. */
  void clear() {
    while (chunks_) {
      Chunk *c = chunks_;
      chunks_ = c->next;
      std::free(c);
    }
    left_ = 0;
    if (count_) std::memset(slot_, 0, sizeof(Kept *) * cap_);
    count_ = 0;
  }

private:
  static constexpr unsigned kPerChunk = 56; /* about 32 KiB: below the heap's mmap threshold */
  struct Chunk {
    Chunk *next;
    Kept pages[kPerChunk];
  };
  uint32_t hash(uint32_t no) const { return (no * 0x9E3779B1u) >> (32 - bits_); }
  void place(Kept *k) {
    uint32_t i = hash(k->no);
    while (slot_[i]) i = (i + 1) & (cap_ - 1);
    slot_[i] = k;
  }
  bool grow() {
    const unsigned bits = bits_ ? bits_ + 1 : 6;
    auto **slot = static_cast<Kept **>(std::calloc(size_t{1} << bits, sizeof(Kept *)));
    if (!slot) return false;
    Kept **old = slot_;
    const uint32_t oldcap = cap_;
    slot_ = slot;
    cap_ = 1u << bits;
    bits_ = bits;
    for (uint32_t i = 0; i < oldcap; ++i)
      if (old[i]) place(old[i]);
    std::free(old);
    return true;
  }
  void take(KeptPages &o) {
    slot_ = o.slot_;
    cap_ = o.cap_;
    count_ = o.count_;
    bits_ = o.bits_;
    chunks_ = o.chunks_;
    left_ = o.left_;
    o.slot_ = nullptr;
    o.cap_ = o.count_ = o.bits_ = 0;
    o.chunks_ = nullptr;
    o.left_ = 0;
  }
  Kept **slot_ = nullptr;
  uint32_t cap_ = 0, count_ = 0;
  unsigned bits_ = 0;
  Chunk *chunks_ = nullptr;
  unsigned left_ = 0; /* pages not yet handed out in the newest chunk */
};

/* Transfers up to this long are kept (a node, a header, a slot or two, and
** the 4 KiB run of nodes a transaction reads at once). */
constexpr unsigned kCacheMax = 4096;
/* The longest run the kept pages answer at once (io_host_kept_read). */
constexpr unsigned kKeptReadMax = 16384;

struct Handle {
  dev_t dev = 0;
  ino_t ino = 0;
  int folder = -1;
  Watch watch;
  uint64_t locked_at = 0; /* when this handle was last granted a lock; 0: none held */
  int family = 0;         /* the data file's handle of this file's family (0: none, or this is it) */
  /* A watch over the file's own bytes, for a journal (see io_host_journal_*):
  ** its number (-1: none), whether a write may have come since the engine
  ** last knew what the file holds, and the file's first page mapped for the
  ** done mark (null: not mapped). */
  int cwd = -1;
  bool cdirty = true;
  uint8_t *map = nullptr;
  /* Bytes kept from one lock to the next, for a table file the engine
  ** settled (io_host_settle): the pages by number, the file's length (-1:
  ** not known), and a count that changes with every write and every drop,
  ** so that a read that raced one keeps nothing. */
  bool cache_on = false;
  KeptPages cache;
  int64_t size = -1;
  uint64_t gen = 0;
  /* Locks in a row that found the file written by another program while it
  ** was kept, the last of them (by locked_at), and how many more settles
  ** leave it unwatched (see io_host_settle). */
  unsigned others = 0;
  uint64_t others_at = 0;
  unsigned rest = 0;
};
/* The handles by number. Every transfer, lock and look finds its handle
** here, several times an update; numbers are small (the system hands out the
** lowest free one, and the format's handles are 16 bits), so the table is
** indexed by the number itself rather than hashed. Iterates like a map. */
class Handles {
public:
  using value_type = std::pair<const int, Handle>;
  using Slot = std::unique_ptr<value_type>;
  class iterator {
  public:
    iterator(Slot *p, Slot *e) : p_(p), e_(e) { skip(); }
    value_type &operator*() const { return **p_; }
    value_type *operator->() const { return p_->get(); }
    iterator &operator++() {
      ++p_;
      skip();
      return *this;
    }
    bool operator==(const iterator &o) const { return p_ == o.p_; }
    bool operator!=(const iterator &o) const { return p_ != o.p_; }

  private:
    friend class Handles;
    void skip() {
      while (p_ != e_ && !*p_) ++p_;
    }
    Slot *p_, *e_;
  };
  iterator begin() { return {slots_.data(), slots_.data() + slots_.size()}; }
  iterator end() { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }
  iterator find(int h) {
    if (h < 0 || static_cast<size_t>(h) >= slots_.size() || !slots_[static_cast<size_t>(h)]) return end();
    return {&slots_[static_cast<size_t>(h)], slots_.data() + slots_.size()};
  }
  Handle &operator[](int h) {
    const size_t i = static_cast<size_t>(h);
    if (i >= slots_.size()) slots_.resize(i + 1);
    if (!slots_[i]) slots_[i] = std::make_unique<value_type>(h, Handle{});
    return slots_[i]->second;
  }
  void erase(iterator it) { it.p_->reset(); }

private:
  std::vector<Slot> slots_;
};
Handles g_handles;

/* A hold on the working folder of this moment, for a relative name: shared
** with the handles that hold it already; -1 (the working folder, as it
** will be then, is taken) when it cannot be had. */
int folder_hold(const char *name) {
  if (name[0] == '/') return -1;
  int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  for (Folder &f : g_folders)
    if (f.dev == st.st_dev && f.ino == st.st_ino) {
      ::close(fd);
      ++f.refs;
      return f.fd;
    }
  if (fd < 3) { /* never hand out 0..2, see io_lift */
    int up = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    if (up < 0) return -1;
    fd = up;
  }
  g_folders.push_back({fd, st.st_dev, st.st_ino, 1});
  return fd;
}

void folder_release(int fd) {
  if (fd < 0) return;
  for (size_t i = 0; i < g_folders.size(); ++i)
    if (g_folders[i].fd == fd && --g_folders[i].refs == 0) {
      ::close(fd);
      g_folders.erase(g_folders.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}


int io_result(int e) {
  if (e == EACCES || e == EPERM) return IO_DENIED;
  if (e == ENOSPC || e == EDQUOT || e == EFBIG) return IO_NOSPACE;
  return IO_FAIL;
}

/* Handle 0 means "none" to the engine, and 1 and 2 are the console: when
** standard input is closed the system may hand out descriptor 0, so move any
** descriptor below 3 up before giving it away. */
int io_lift(int fd) {
  if (fd >= 3) return fd;
  int up = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  close(fd);
  errno = e;
  return up;
}

/* The size of the pages a file is mapped in. */
size_t page_size() {
  static const size_t n = [] {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return n;
}

/* Following names by watching their folders (Linux). Asking at every update
** whether each family file's name still leads to the file the handle has
** open costs a stat per file; one non-blocking read of an inotify queue
** answers for all of them at once: every folder on the way from where a
** name starts to its file is watched, from before the file is opened, for
** entries that come, go or are renamed, and while no such event touched an
** entry on its way the name still leads to the same file.
**
** Why an event cannot be missed: the kernel queues it inside the rename
** (unlink, link, create) call itself, before that call returns to the
** program that made it. A program that renamed a file and then took the
** family lock has queued its event before our lock is granted, and the
** read made after the grant finds it. This holds only where every change
** goes through this kernel: local file systems. Network and cluster file
** systems (changed by other machines), FUSE and overlays are followed by
** stat as before, and so is anything unusual: no inotify instance (the
** per-user limit), a watch refused, a symbolic link or ".." on the way, a
** queue that overflowed, a queue that cannot be read. */
#ifdef __linux__

/* File systems whose every change this kernel makes itself, by statfs type:
** ext2/3/4, xfs, btrfs, tmpfs. */
bool local_fs(long type) {
  for (long t : {0xEF53L, 0x58465342L, 0x9123683EL, 0x01021994L})
    if (type == t) return true;
  return false;
}

struct Watcher {
  int fd = -1;            /* the inotify instance, -1 while there is none */
  int mounts = -1;        /* the mount table, open while fd is */
  int ep = -1;            /* both in one epoll set, or -1 (then poll looks at both) */
  uint64_t seq = 0;       /* orders lock grants and reads of the queue */
  uint64_t drained_at = 0; /* seq of the last read that emptied the queue */
  std::unordered_map<int, unsigned> refs; /* watch -> links using it; each on a local file system */
};
Watcher g_w;
std::atomic<uint64_t> g_polls{0}; /* reads of the queue made to answer a question, for tests */

/* Lets go of the queue and every watch with it. Handles that were followed
** by watch look by name at their next look, and are watched anew then. */
void watch_reset() {
  if (g_w.ep >= 0) ::close(g_w.ep);
  g_w.ep = -1;
  if (g_w.fd >= 0) ::close(g_w.fd);
  if (g_w.mounts >= 0) ::close(g_w.mounts);
  g_w.fd = -1;
  g_w.mounts = -1;
  g_w.refs.clear();
  g_w.drained_at = 0;
  for (auto &e : g_handles) {
    e.second.watch.links.clear();
    if (!e.second.watch.name.empty()) e.second.watch.dirty = true;
    e.second.cwd = -1;
    e.second.cdirty = true;
    e.second.cache.clear();
    e.second.size = -1;
    ++e.second.gen;
  }
  for (Watch *w : g_pending) w->links.clear(), w->dirty = true;
}

/* A handle no longer follows these links; a watch no link uses is removed,
** and the queue itself once no watch is left, so that a program holds no
** descriptor for it once its tables are closed. */
void watch_release(std::vector<Link> &links) {
  for (const Link &l : links) {
    auto it = g_w.refs.find(l.wd);
    if (it != g_w.refs.end() && --it->second == 0) {
      g_w.refs.erase(it);
      if (g_w.fd >= 0) inotify_rm_watch(g_w.fd, l.wd);
    }
  }
  links.clear();
  if (g_w.fd >= 0 && g_w.refs.empty()) watch_reset();
}

/* A child made by fork shares the queue with its parent: whatever one of
** them read, the other would never see. The child lets go of its copy and
** watches anew with its own queue at its next look. */
void watch_forked() { watch_reset(); }

/* The queue, with the mount table beside it. A mount or an unmount makes
** no event in any folder's queue, yet a file system mounted over a table's
** folder, a folder above it, or one of its files puts other files under
** the same names. The system reports every change of the program's mount
** table as a priority event on an open /proc/self/mountinfo (inside the
** mount call, before it returns, as with folder events); after one, every
** name is looked at by stat once and watched anew. Without the mount table
** nothing is watched: names are followed by stat. */
/* The queue and the mount table in one epoll set, so that the look at both
** made at every lock grant is one epoll_wait: the system keeps the set's
** ready list as events arrive (inside the call that makes them, as for
** poll), and a look at an empty list costs about half a poll of both
** descriptors. -1 when the set cannot be made; poll serves then. */
int look_set(int fd, int mounts) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep >= 0) ep = io_lift(ep);
  if (ep < 0) return -1;
  struct epoll_event e {};
  e.events = EPOLLIN;
  e.data.fd = fd;
  bool ok = epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) == 0;
  e.events = EPOLLPRI;
  e.data.fd = mounts;
  ok = ok && epoll_ctl(ep, EPOLL_CTL_ADD, mounts, &e) == 0;
  if (!ok) {
    ::close(ep);
    return -1;
  }
  return ep;
}

int watcher() {
  if (g_w.fd >= 0) return g_w.fd;
  if (!g_fork_hooked) return -1;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd >= 0) fd = io_lift(fd);
  if (fd < 0) return -1;
  int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (mounts >= 0) mounts = io_lift(mounts);
  if (mounts < 0) {
    ::close(fd);
    return -1;
  }
  g_w.fd = fd;
  g_w.mounts = mounts;
  g_w.ep = look_set(fd, mounts);
  return fd;
}

/* Watches the way `name`, taken from folder `base` (-1: the working
** folder), goes to its file: each folder from the first down, so that an
** entry replaced after its folder's watch was set is an event. Called before
** the file is opened or looked at by name. Empty when the name cannot be
** followed this way. */
Watch watch_name(int base, const char *name) {
  Watch w;
  std::string path;
  if (name[0] == '/') path = "/";
  else if (base >= 0) path = "/proc/self/fd/" + std::to_string(base);
  else return w;
  std::vector<std::string> parts;
  for (const char *p = name; *p;) {
    const char *slash = std::strchr(p, '/');
    const size_t n = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
    std::string part(p, n);
    if (part == "..") return w;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    p += n;
    if (*p) ++p;
  }
  const int in = parts.empty() ? -1 : watcher();
  if (in < 0) return w;
  const uint32_t events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                          IN_MOVE_SELF | IN_ONLYDIR;
  bool ok = true;
  for (size_t i = 0; ok && i < parts.size(); ++i) {
    /* the start is "/" or the held folder's link; no folder after it may be a link */
    const int wd = inotify_add_watch(in, path.c_str(), events | (i > 0 ? IN_DONT_FOLLOW : 0u));
    if (wd < 0) break;
    auto it = g_w.refs.find(wd);
    if (it == g_w.refs.end()) {
      struct statfs fs {};
      if (statfs(path.c_str(), &fs) != 0 || !local_fs(static_cast<long>(fs.f_type))) {
        inotify_rm_watch(in, wd);
        break;
      }
      it = g_w.refs.emplace(wd, 0u).first;
    }
    ++it->second;
    w.links.push_back({wd, parts[i]});
    if (path.back() != '/') path += '/';
    path += parts[i];
  }
  struct stat st {};
  ok = w.links.size() == parts.size() &&
       !(::fstatat(base < 0 ? AT_FDCWD : base, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode));
  if (!ok) {
    watch_release(w.links);
    return w;
  }
  w.name = name;
  return w;
}

/* Calls f on every watch: those of the handles noted and those of the
** opens under way (watched, not yet noted), so that no event read in the
** meantime by another thread is lost for them. */
template <class F> void each_watch(F f) {
  for (auto &e : g_handles) f(e.second.watch);
  for (Watch *w : g_pending) f(*w);
}

void mark_all() {
  each_watch([](Watch &w) {
    if (!w.name.empty()) w.dirty = true;
  });
  for (auto &e : g_handles) e.second.cdirty = true;
}

/* An event on folder wd, about its entry `entry` (null: the folder itself),
** or on the bytes of a file whose own watch is wd. */
void mark(int wd, const char *entry) {
  each_watch([&](Watch &w) {
    for (const Link &l : w.links)
      if (l.wd == wd && (!entry || l.entry == entry)) {
        w.dirty = true;
        break;
      }
  });
  for (auto &e : g_handles)
    if (e.second.cwd == wd) e.second.cdirty = true;
}

/* The watch wd is gone (its file removed, its file system unmounted): the
** handles whose bytes it watched are watched anew at their next look. */
void unwatched(int wd) {
  for (auto &e : g_handles)
    if (e.second.cwd == wd) e.second.cwd = -1;
}

/* Reads every event queued until now and marks the handles whose way they
** touched; after a change of the mount table, every handle. One look at
** both answers when nothing happened, which is nearly always. */
void read_events();
void drain() {
  g_w.drained_at = ++g_w.seq;
  g_polls.fetch_add(1, std::memory_order_relaxed);
  bool queued = false, remounted = false;
  if (g_w.ep >= 0) {
    struct epoll_event evs[2];
    int ready;
    do ready = ::epoll_wait(g_w.ep, evs, 2, 0);
    while (ready < 0 && errno == EINTR);
    if (ready < 0) remounted = true; /* nothing is known: every handle looks again */
    for (int i = 0; i < ready; ++i) {
      if (evs[i].data.fd == g_w.mounts) remounted = true;
      else queued = true;
    }
  } else {
    struct pollfd fds[2] = {{g_w.fd, POLLIN, 0}, {g_w.mounts, POLLPRI, 0}};
    int ready;
    do ready = ::poll(fds, 2, 0);
    while (ready < 0 && errno == EINTR);
    remounted = ready < 0 || (fds[1].revents & (POLLPRI | POLLNVAL));
    queued = ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL));
  }
  if (remounted) mark_all();
  if (queued) read_events();
}

/* Reads the queue (it does not block) until it is empty, marking as it goes. */
void read_events() {
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    const ssize_t got = ::read(g_w.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      mark_all();
      return;
    }
    for (size_t at = 0; at + sizeof(struct inotify_event) <= static_cast<size_t>(got);) {
      const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + at);
      at += sizeof(struct inotify_event) + ev->len;
      if (at > static_cast<size_t>(got) || (ev->mask & IN_Q_OVERFLOW)) {
        mark_all();
      } else if (ev->mask & (IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) {
        mark(ev->wd, nullptr);
        if (ev->mask & IN_IGNORED) {
          g_w.refs.erase(ev->wd);
          unwatched(ev->wd);
        }
      } else {
        mark(ev->wd, ev->len ? ev->name : "");
      }
    }
    /* a read stops early only at an event that does not fit */
    if (sizeof buf - static_cast<size_t>(got) >= sizeof(struct inotify_event) + NAME_MAX + 1) return;
  }
}

/* The lock grant after which one read of the queue answers for hd's file
** now; 0 when none does and only a read made now answers (nothing of its
** family is held: a caller without a lock).
**
** The grant of its family's data file while that lock is held, else its
** own: every writer, ours and the old programs alike, takes the data file's
** lock before it touches any file of the family and holds it until its last
** write, rename or removal is done, and the kernel queues the event of each
** of those inside the call that makes it. So while this program holds the data file's lock, every change anyone
** made to any file of the family was queued before that lock was granted,
** and the one read of the queue made after the grant saw it; nobody changes
** them again until this program lets go. A key file locked later under the
** same lock, or the memo file looked at without a lock of its own, needs no
** read of its own. The family is the engine's to name (io_host_family); a
** handle of another descriptor or thread never takes a grant that is not
** its own family's, and the queue is one for all of them, under g_mu. */
uint64_t answered_after(const Handle &hd) {
  uint64_t at = hd.locked_at;
  if (hd.family > 0) {
    auto d = g_handles.find(hd.family);
    if (d != g_handles.end() && d->second.locked_at != 0) at = d->second.locked_at;
  }
  return at;
}

/* Reads the queue unless a read made after answered_after(hd) answers. */
void drain_for(const Handle &hd) {
  const uint64_t at = answered_after(hd);
  if (at == 0 || g_w.drained_at < at) drain();
}

/* True when the watch says a handle's name still leads to its file. Otherwise
** (an event touched the way, or the name is not watched) the caller looks
** by name; a touched way is watched anew first. */
bool watch_says_same(Handle &hd, const char *name) {
  Watch &w = hd.watch;
  if (w.name.empty() || w.name != name) return false;
  if (g_w.fd >= 0 && !w.dirty) drain_for(hd);
  if (g_w.fd >= 0 && !w.dirty) return true;
  Watch fresh = watch_name(hd.folder, name);
  watch_release(w.links);
  w = std::move(fresh);
  return false;
}

void watch_locked(int h, bool held) {
  auto it = g_handles.find(h);
  if (it != g_handles.end()) it->second.locked_at = held ? ++g_w.seq : 0;
}

/* Watching a journal's own bytes. Every update of our programs writes its
** journal before any table file, under the family lock, and a program killed
** after that leaves the journal saying the update is under way. Reading the
** journal at every lock to learn that costs a transfer; instead the file's
** bytes are watched, and the queue read after each lock (the same read that
** follows the names) says whether anyone wrote the journal since this
** program last knew what it holds. A write made by another of our programs
** is queued inside its write call, before it wrote any table file and so
** before it could let go of the lock (or die holding it).
**
** This program's own journal writes are queued too: the update reads them
** off the queue before it lets go of the lock, when every write of the
** journal since the lock was granted is its own, so that its next lock finds
** an empty queue. Its done mark is a store into the journal's first page,
** mapped once: a write call would be queued as an event, and the mark is
** what makes the journal's bytes known, so it need not be one. Other
** programs read the mark through their own transfers from the same pages.
** Only for files whose name is followed by watch (a local file system, see
** above): elsewhere the journal is read at every lock. */
/* Stops watching the bytes of hd's file. */
void content_unwatch(Handle &hd) {
  if (hd.cwd >= 0) {
    auto it = g_w.refs.find(hd.cwd);
    if (it != g_w.refs.end() && --it->second == 0) {
      g_w.refs.erase(it);
      if (g_w.fd >= 0) inotify_rm_watch(g_w.fd, hd.cwd);
    }
    hd.cwd = -1;
  }
  hd.cdirty = true;
}

/* ... and lets go of its mapping, and of the queue once nothing is watched. */
void content_release(Handle &hd) {
  if (hd.map) ::munmap(hd.map, page_size());
  hd.map = nullptr;
  content_unwatch(hd);
  if (g_w.fd >= 0 && g_w.refs.empty()) watch_reset();
}

/* Watches the bytes of h's file from now on (the watch is made once); what
** the caller reads of it next is known until an event says otherwise. */
bool content_arm(int h, Handle &hd) {
  if (hd.watch.name.empty() || g_w.fd < 0) return false;
  if (hd.cwd < 0) {
    /* a file mounted over its name may lie elsewhere than its folder */
    if (struct statfs fs {}; fstatfs(h, &fs) != 0 || !local_fs(static_cast<long>(fs.f_type))) return false;
    const std::string path = "/proc/self/fd/" + std::to_string(h);
    const int wd = inotify_add_watch(g_w.fd, path.c_str(), IN_MODIFY);
    if (wd < 0) return false;
    ++g_w.refs[wd];
    hd.cwd = wd;
  }
  hd.cdirty = false;
  return true;
}

/* Keeping a table file's bytes from one lock to the next. Under the family
** lock nobody else writes the family's files, and a write by anyone is
** queued as an event on the file's watch before the writer lets go of its
** lock. So once the queue was read after this lock was granted, a file
** whose watch reported nothing since this program last settled it holds
** exactly what this program last read of it or wrote to it: the next
** update's reads of headers and nodes, and its question for the length,
** are answered here instead of by the file. The program's own writes are
** queued too, and read off the queue when it settles the family before it
** lets go of the lock. Only while this handle holds its lock, only for
** files the engine settled (watched, on a local file system).
**
** Kept bytes answer one read in each lock; a second read of the same page
** under the same lock goes to the file, as a check that nobody slipped a
** change past the lock (a program that ignores it) asks for. */
/* 64 MiB a file, past which all is dropped: room for the key files of a
** table of a million records, whose scattered leaves bulk work touches at
** every lock (a transaction's run of nodes is kept too, see kCacheMax). */
constexpr size_t kCachePages = 131072;
constexpr unsigned kOthersInARow = 1;  /* locks after another writer before the file goes unwatched */
constexpr unsigned kRestSettles = 256; /* updates it then stays unwatched */

void cache_drop(Handle &hd) {
  hd.cache.clear();
  hd.size = -1;
  ++hd.gen;
}

/* cla_set_keep_pages, or CLA_KEEP_PAGES=off|0|no at the first question. */
std::atomic<int> g_keep{-1};
bool keep_pages() {
  int k = g_keep.load(std::memory_order_relaxed);
  if (k < 0) {
    const char *e = std::getenv("CLA_KEEP_PAGES");
    k = e && (!std::strcmp(e, "off") || !std::strcmp(e, "0") || !std::strcmp(e, "no")) ? 0 : 1;
    int unset = -1;
    g_keep.compare_exchange_strong(unset, k, std::memory_order_relaxed);
    k = g_keep.load(std::memory_order_relaxed);
  }
  return k != 0;
}

/* Whether hd's kept bytes answer for its file now. A file the queue
** reported written is dropped and kept anew from here: the queue was read
** after the lock was granted, so from here on only this program writes it. */
bool cache_known(Handle &hd) {
  if (!hd.cache_on || hd.cwd < 0 || hd.locked_at == 0 || g_w.fd < 0) return false;
  if (!keep_pages()) {
    cache_drop(hd);
    return false;
  }
  drain_for(hd);
  if (hd.cwd < 0) return false;
  if (hd.cdirty) {
    cache_drop(hd);
    hd.cdirty = false;
    ++hd.others;
    hd.others_at = hd.locked_at;
  }
  return true;
}

inline uint64_t bits(unsigned a, unsigned b) { /* bits [a, b) of a word, 0 <= a < b <= 64 */
  return (b == 64 ? ~uint64_t{0} : (uint64_t{1} << b) - 1) & ~((uint64_t{1} << a) - 1);
}
bool all_known(const Kept &k, unsigned a, unsigned b) {
  for (; a < b;) {
    const unsigned w = a >> 6, z = (w + 1) * 64 < b ? 64 : b - w * 64;
    const uint64_t m = bits(a & 63, z);
    if ((k.known[w] & m) != m) return false;
    a = w * 64 + z;
  }
  return true;
}
void set_known(Kept &k, unsigned a, unsigned b) {
  for (; a < b;) {
    const unsigned w = a >> 6, z = (w + 1) * 64 < b ? 64 : b - w * 64;
    k.known[w] |= bits(a & 63, z);
    a = w * 64 + z;
  }
}

/* Copies [off, off + n) out of the kept pages when every byte is known and
** none of them answered a read under this lock yet. */
bool cache_get(Handle &hd, uint32_t off, uint8_t *out, unsigned n, bool again = false) {
  if (n == 0) return false;
  const uint32_t first = off >> kKeptShift, last = static_cast<uint32_t>((uint64_t{off} + n - 1) >> kKeptShift);
  if (last - first > kKeptReadMax / kKept) return false;
  Kept *pg[kKeptReadMax / kKept + 1]; /* the first last - first + 1 are set below */
  for (uint32_t p = first; p <= last; ++p) {
    Kept *k = hd.cache.find(p);
    if (!k || (!again && k->hold == hd.locked_at)) return false;
    const uint64_t base = uint64_t{p} << kKeptShift;
    const unsigned a = off > base ? static_cast<unsigned>(off - base) : 0;
    const uint64_t end = uint64_t{off} + n;
    const unsigned b = end - base < kKept ? static_cast<unsigned>(end - base) : kKept;
    if (!all_known(*k, a, b)) return false;
    pg[p - first] = k;
  }
  for (uint32_t p = first; p <= last; ++p) {
    Kept &k = *pg[p - first];
    const uint64_t base = uint64_t{p} << kKeptShift;
    const unsigned a = off > base ? static_cast<unsigned>(off - base) : 0;
    const uint64_t end = uint64_t{off} + n;
    const unsigned b = end - base < kKept ? static_cast<unsigned>(end - base) : kKept;
    std::memcpy(out + (base + a - off), k.b + a, b - a);
    k.hold = hd.locked_at;
  }
  return true;
}

/* Bytes [off, off + n) of the file are b now (read or written by this
** program): the kept pages take them; with `add`, pages not kept yet too. */
void cache_put(Handle &hd, uint32_t off, const uint8_t *b, unsigned n, bool add) {
  const uint64_t end = uint64_t{off} + n;
  for (uint64_t p = off >> kKeptShift; n && (p << kKeptShift) < end; ++p) {
    Kept *k = hd.cache.find(static_cast<uint32_t>(p));
    if (!k) {
      if (!add) continue;
      if (hd.cache.size() >= kCachePages) cache_drop(hd);
      if (!(k = hd.cache.add(static_cast<uint32_t>(p)))) {
        cache_drop(hd); /* no memory: nothing kept is lost, the file still has it all */
        return;
      }
    }
    const uint64_t base = p << kKeptShift;
    const unsigned a = off > base ? static_cast<unsigned>(off - base) : 0;
    const unsigned z = end - base < kKept ? static_cast<unsigned>(end - base) : kKept;
    std::memcpy(k->b + a, b + (base + a - off), z - a);
    set_known(*k, a, z);
    k->hold = hd.locked_at;
  }
}

void fork_child() {
  watch_forked();
  g_mu.unlock();
}

#else

void fork_child() { g_mu.unlock(); }
void watch_release(std::vector<Link> &links) { links.clear(); }
void content_release(Handle &) {}
bool content_arm(int, Handle &) { return false; }
bool cache_known(Handle &) { return false; }
void cache_drop(Handle &hd) { hd.cache.clear(); }
bool cache_get(Handle &, uint32_t, uint8_t *, unsigned, bool = false) { return false; }
void cache_put(Handle &, uint32_t, const uint8_t *, unsigned, bool) {}
Watch watch_name(int, const char *) { return Watch{}; }
bool watch_says_same(Handle &, const char *) { return false; }
void watch_locked(int, bool) {}

#endif

/* h is closed: no file names it as its family's data file any more (its
** number may come back for another file). */
void forget_family(int h) {
  for (auto &e : g_handles)
    if (e.second.family == h) e.second.family = 0;
}

/* Notes what h is, with a hold on the folder its name came from and the
** watch over its name (both taken by the caller; let go of here when h
** cannot be noted). */
void remember(int fd, int folder, Watch &&watch) {
  struct stat st {};
  forget_family(fd);
  auto old = g_handles.find(fd);
  if (old != g_handles.end()) {
    folder_release(old->second.folder);
    content_release(old->second);
    watch_release(old->second.watch.links);
    g_handles.erase(old);
  }
  if (fstat(fd, &st) == 0) {
    Handle &hd = g_handles[fd];
    hd = Handle{};
    hd.dev = st.st_dev;
    hd.ino = st.st_ino;
    hd.folder = folder;
    hd.watch = std::move(watch);
  } else {
    folder_release(folder);
    watch_release(watch.links);
  }
}

uint64_t host_now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void host_sleep_us(unsigned us) {
  struct timespec ts;
  ts.tv_sec = us / 1000000u;
  ts.tv_nsec = static_cast<long>(us % 1000000u) * 1000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* How long an open waits for another program to let go of its lease on
** the file: a little more than the system gives a lease holder (45 s by
** default) before it breaks the lease itself. */
const uint64_t kLeaseWaitUs = 60u * 1000000u;

/* A table file is a regular file. The name comes from a user, and opening
** a FIFO would wait for a writer for ever (a device could do anything), so
** the open does not block and anything that is not a regular file is
** refused; the descriptor then goes back to blocking transfers. */
int open_from(int base, const char *name, int readonly, int *ph) {
  const int how = (readonly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = ::openat(base, name, how);
  /* Another program holds a lease on the file (a file server, a sync
  ** tool): an open that does not block is refused while the system asks
  ** the holder to let go, where a blocking one would wait for that. Wait
  ** here instead, with opens that still never block, for as long as the
  ** name names a regular file. */
  uint64_t start = 0;
  unsigned wait = 1000;
  while (fd < 0 && errno == EWOULDBLOCK) {
    struct stat st {};
    const uint64_t now = host_now_us();
    if (start == 0) start = now;
    if (now - start > kLeaseWaitUs || ::fstatat(base, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) {
      errno = EWOULDBLOCK;
      break;
    }
    host_sleep_us(wait);
    if (wait < 64000) wait *= 2;
    fd = ::openat(base, name, how);
  }
  if (fd < 0) return io_result(errno);
  struct stat st {};
  int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return IO_FAIL;
  }
  fd = io_lift(fd);
  if (fd < 0) return io_result(errno);
  if (fd > INT16_MAX) { /* the format's handles are 16 bits wide */
    ::close(fd);
    return IO_FAIL;
  }
  *ph = fd;
  return IO_OK;
}

/* Opens `name` from the held folder (-1: as given), watched from before the
** open, and notes the handle; the hold on the folder passes to the handle,
** or is let go of when the open fails. */
int open_noted(int folder, const char *name, int readonly, int *ph) {
  Watch watch;
  {
    Guard g(g_mu);
    watch = watch_name(folder, name);
    g_pending.push_back(&watch);
  }
  /* not under the mutex: the open may wait for a lease */
  int r = open_from(folder < 0 ? AT_FDCWD : folder, name, readonly, ph);
  Guard g(g_mu);
  for (size_t i = 0; i < g_pending.size(); ++i)
    if (g_pending[i] == &watch) g_pending.erase(g_pending.begin() + static_cast<std::ptrdiff_t>(i));
  if (r == IO_OK) {
    remember(*ph, folder, std::move(watch));
  } else {
    folder_release(folder);
    watch_release(watch.links);
  }
  return r;
}

int host_open(const char *name, int readonly, int *ph) {
  int folder;
  {
    Guard g(g_mu);
    folder = folder_hold(name);
  }
  return open_noted(folder, name, readonly, ph);
}

/* The file `name` names now, taken as h's own name was when h was opened,
** opened with h's access. */
int host_reopen(int h, const char *name, int *ph) {
  int flags = fcntl(h, F_GETFL);
  if (flags < 0) return IO_FAIL;
  int folder = -1;
  {
    Guard g(g_mu);
    auto it = g_handles.find(h);
    if (it != g_handles.end() && it->second.folder >= 0) {
      folder = it->second.folder;
      for (Folder &f : g_folders)
        if (f.fd == folder) ++f.refs;
    }
  }
  return open_noted(folder, name, (flags & O_ACCMODE) == O_RDONLY, ph);
}

int host_close(int h) {
  {
    /* forgotten before it is closed: until then no open can be given its number */
    Guard g(g_mu);
    auto it = g_handles.find(h);
    if (it != g_handles.end()) {
      folder_release(it->second.folder);
      content_release(it->second);
      watch_release(it->second.watch.links);
      g_handles.erase(it);
    }
    forget_family(h);
  }
  return ::close(h) == 0 ? IO_OK : IO_FAIL;
}

int host_create_new(const char *name, int *ph) {
  /* under the mutex throughout: an exclusive create never waits */
  Guard g(g_mu);
  int folder = folder_hold(name);
  Watch watch = watch_name(folder, name);
  int fd = ::openat(folder < 0 ? AT_FDCWD : folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) fd = io_lift(fd);
  if (fd < 0 || fd > INT16_MAX) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    folder_release(folder);
    watch_release(watch.links);
    return fd >= 0 ? IO_FAIL : e == EEXIST ? IO_EXISTS : io_result(e);
  }
  remember(fd, folder, std::move(watch));
  *ph = fd;
  return IO_OK;
}

int host_read_at(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot) {
  bool keep = false;
  uint64_t gen = 0;
  {
    Guard g(g_mu);
    auto it = g_handles.find(h);
    if (it != g_handles.end() && cache_known(it->second)) {
      if (n <= kCacheMax && cache_get(it->second, off, static_cast<uint8_t *>(buf), n)) {
        *pgot = n;
        return IO_OK;
      }
      keep = true;
      gen = it->second.gen;
    }
  }
  ssize_t got;
  do got = ::pread(h, buf, n, static_cast<off_t>(off));
  while (got < 0 && errno == EINTR);
  *pgot = got > 0 ? static_cast<unsigned>(got) : 0;
  if (got < 0) return io_result(errno);
  if (static_cast<unsigned>(got) != n) return IO_FAIL;
  if (keep) {
    Guard g(g_mu);
    auto it = g_handles.find(h);
    /* a long read keeps nothing new, but the pages it passed over were read
    ** from the file under this lock as well */
    if (it != g_handles.end() && it->second.gen == gen && cache_known(it->second) && it->second.gen == gen)
      cache_put(it->second, off, static_cast<const uint8_t *>(buf), n, n <= kCacheMax);
  }
  return IO_OK;
}

int host_write_at(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  ssize_t put;
  do put = ::pwrite(h, buf, n, static_cast<off_t>(off));
  while (put < 0 && errno == EINTR);
  *pput = put > 0 ? static_cast<unsigned>(put) : 0;
  {
    Guard g(g_mu);
    auto it = g_handles.find(h);
    if (it != g_handles.end() && it->second.cache_on) {
      Handle &hd = it->second;
      ++hd.gen;
      if (put < 0 || static_cast<unsigned>(put) != n) {
        cache_drop(hd); /* what a failed write left is not known */
      } else {
        const bool known = cache_known(hd);
        cache_put(hd, off, static_cast<const uint8_t *>(buf), n, known && n <= kCacheMax);
        if (hd.size >= 0 && static_cast<int64_t>(uint64_t{off} + n) > hd.size) hd.size = static_cast<int64_t>(uint64_t{off} + n);
      }
    }
  }
  if (put < 0) return io_result(errno);
  return static_cast<unsigned>(put) == n ? IO_OK : IO_FAIL;
}

int host_lockop(int h, uint32_t off, uint32_t len, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(off);
  fl.l_len = static_cast<off_t>(len);
  /* The family lock's range from 0 is the only one the engine takes. Let go
  ** of as "from 0 to the end" (l_len 0), the same for a descriptor that holds
  ** nothing past it, and the system skips making room to split a range it
  ** keeps part of: about a sixth of the call. */
  if (type == F_UNLCK && off == 0 && len == 0xFFFFFFFFu) fl.l_len = 0;
#ifdef F_OFD_SETLK
  int cmd = F_OFD_SETLK;
#else
  int cmd = F_SETLK;
#endif
  int r;
  do r = fcntl(h, cmd, &fl);
  while (r < 0 && errno == EINTR);
  if (r == 0) {
    Guard g(g_mu);
    watch_locked(h, type != F_UNLCK);
    return IO_OK;
  }
  if (errno == EAGAIN || errno == EACCES) return IO_BUSY;
  return IO_FAIL;
}

int host_lock(int h, uint32_t off, uint32_t len) { return host_lockop(h, off, len, F_WRLCK); }
int host_unlock(int h, uint32_t off, uint32_t len) { return host_lockop(h, off, len, F_UNLCK); }

void host_sleep_ms(unsigned ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* The length from the end of the file, not from a stat: a stat marks the
** file's change time as seen, and the file's next write then pays for a
** fine-grained time stamp and an inode update. Every transfer names its
** offset (pread/pwrite), so moving the descriptor's offset changes nothing. */
int host_get_size(int h, uint32_t *plen) {
  bool keep = false;
  uint64_t gen = 0;
  {
    Guard g(g_mu);
    auto it = g_handles.find(h);
    if (it != g_handles.end() && cache_known(it->second)) {
      if (it->second.size >= 0) {
        *plen = static_cast<uint32_t>(it->second.size);
        return IO_OK;
      }
      keep = true;
      gen = it->second.gen;
    }
  }
  const off_t end = ::lseek(h, 0, SEEK_END);
  if (end < 0) return io_result(errno);
  if (static_cast<uint64_t>(end) > UINT32_MAX) return IO_FAIL;
  *plen = static_cast<uint32_t>(end);
  if (keep) {
    Guard g(g_mu);
    auto it = g_handles.find(h);
    if (it != g_handles.end() && it->second.gen == gen && cache_known(it->second) && it->second.gen == gen)
      it->second.size = end;
  }
  return IO_OK;
}

int host_set_size(int h, uint32_t len) {
  int r;
  do r = ftruncate(h, static_cast<off_t>(len));
  while (r < 0 && errno == EINTR);
  {
    /* what a cut took away is gone; the length is asked anew */
    Guard g(g_mu);
    auto it = g_handles.find(h);
    if (it != g_handles.end() && it->second.cache_on) cache_drop(it->second);
  }
  return r == 0 ? IO_OK : io_result(errno);
}

int host_sync(int h) {
  int r;
  do r = fsync(h);
  while (r < 0 && errno == EINTR);
  return r == 0 ? IO_OK : io_result(errno);
}

int host_same_file(int h, const char *name) {
  struct stat a {}, b {};
  int base = AT_FDCWD;
  {
    Guard g(g_mu);
    auto it = g_handles.find(h);
    if (it == g_handles.end()) {
      if (fstat(h, &a) != 0) return io_result(errno);
    } else {
      if (watch_says_same(it->second, name)) return IO_OK;
      a.st_dev = it->second.dev;
      a.st_ino = it->second.ino;
      if (it->second.folder >= 0) base = it->second.folder; /* held while h is open */
    }
  }
  if (::fstatat(base, name, &b, 0) != 0) return IO_FAIL;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? IO_OK : IO_FAIL;
}

int host_remove(const char *name) { return ::unlink(name) == 0 ? IO_OK : io_result(errno); }

/* A scratch file with no name: an O_TMPFILE in the folder where its file
** system offers one (nothing is ever left, even after a crash), else a name
** created exclusively, never through a link, and removed at once. Only its
** descriptor is ever used, so nobody can slip another file in its place. */
int host_create_scratch(const char *beside, int *ph) {
  const std::string name = beside ? beside : "";
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  if (name.empty() || slash + 1 == name.size()) return IO_FAIL;
  int fd = -1;
#ifdef O_TMPFILE
  fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    /* appended piece by piece: g++ 12 at -O3 takes "-" + std::string for an
    ** overlapping copy (a false -Wrestrict) */
    std::string each = name;
    each += '.';
    each += std::to_string(::getpid());
    if (attempt) {
      each += '-';
      each += std::to_string(attempt);
    }
    each += ".tmp";
    fd = ::open(each.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlink(each.c_str());
    else if (errno != EEXIST) break;
  }
  if (fd >= 0) fd = io_lift(fd);
  if (fd < 0 || fd > INT16_MAX) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return fd >= 0 ? IO_FAIL : io_result(e);
  }
  Guard g(g_mu);
  remember(fd, -1, Watch{}); /* no name leads to it */
  *ph = fd;
  return IO_OK;
}

int host_file_id(int h, uint64_t *pdev, uint64_t *pino) {
  struct stat st {};
  Guard g(g_mu);
  auto it = g_handles.find(h);
  if (it != g_handles.end()) {
    st.st_dev = it->second.dev;
    st.st_ino = it->second.ino;
  } else if (fstat(h, &st) != 0) {
    return io_result(errno);
  }
  *pdev = static_cast<uint64_t>(st.st_dev);
  *pino = static_cast<uint64_t>(st.st_ino);
  return IO_OK;
}

/* ASCII letters compared without their case; every other byte as it is,
** so the answer does not depend on the locale. */
bool same_ignoring_case(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return *a == *b;
}

int host_case_matches(const char *name, char *out, unsigned room, unsigned *pcount) {
  *pcount = 0;
  const size_t n = std::strlen(name);
  auto give = [&](const char *whole) {
    if ((static_cast<size_t>(*pcount) + 1) * (n + 1) <= room)
      std::memcpy(out + static_cast<size_t>(*pcount) * (n + 1), whole, n + 1);
    ++*pcount;
  };
  struct stat st {};
  if (::lstat(name, &st) == 0) {
    give(name);
    return IO_OK;
  }
  const char *slash = std::strrchr(name, '/');
  const std::string folder = !slash ? "." : slash == name ? "/" : std::string(name, slash);
  const char *base = slash ? slash + 1 : name;
  if (!*base) return IO_OK;
  DIR *d = ::opendir(folder.c_str());
  if (!d) return errno == ENOENT || errno == ENOTDIR ? IO_OK : io_result(errno);
  std::string whole(name, static_cast<size_t>(base - name));
  const size_t head = whole.size();
  while (const struct dirent *e = ::readdir(d))
    if (same_ignoring_case(e->d_name, base)) {
      whole.resize(head);
      whole += e->d_name;
      give(whole.c_str());
    }
  ::closedir(d);
  return IO_OK;
}

const io_methods kHost = {host_open,     host_close,    host_create_new, host_read_at,
                          host_write_at, host_lock,     host_unlock,     host_sleep_ms,
                          host_get_size, host_set_size, host_sync,       host_same_file,
                          host_now_us,   host_sleep_us, host_remove,     host_reopen,
                          host_create_scratch, host_file_id, host_case_matches};

} // namespace

const io_methods *io_system(void) { return &kHost; }

extern "C" void cla_set_keep_pages(int on) { g_keep.store(on ? 1 : 0, std::memory_order_relaxed); }

int io_host_watched(int h) {
  Guard g(g_mu);
  auto it = g_handles.find(h);
  return it != g_handles.end() && !it->second.watch.name.empty() ? 1 : 0;
}

void io_host_family(const int *hs, unsigned n) {
  Guard g(g_mu);
  for (unsigned i = 0; i < n; ++i) {
    auto it = g_handles.find(hs[i]);
    if (it != g_handles.end()) it->second.family = i == 0 || hs[i] == hs[0] ? 0 : hs[0];
  }
}

uint64_t io_host_queue_reads(void) {
#ifdef __linux__
  return g_polls.load(std::memory_order_relaxed);
#else
  return 0;
#endif
}

int io_host_journal_unchanged(int jh, int hlocked) {
  Guard g(g_mu);
  auto it = g_handles.find(jh);
  if (it == g_handles.end()) return 0;
  Handle &hd = it->second;
#ifdef __linux__
  if (hd.cwd < 0 || g_w.fd < 0) return hd.watch.dirty ? 2 : 0;
  /* the queue must have been read after the family's lock was granted */
  auto lk = g_handles.find(hlocked);
  const uint64_t at = lk != g_handles.end() ? lk->second.locked_at : 0;
  if (at == 0 || g_w.drained_at < at) drain();
#else
  (void)hlocked;
#endif
  if (hd.watch.dirty) return 2;
#ifdef __linux__
  /* written since: by another program (this one settles its own writes) */
  if (hd.cwd >= 0 && hd.cdirty) ++hd.others;
  else hd.others = 0;
#endif
  return hd.cwd >= 0 && !hd.cdirty ? 1 : 0;
}

int io_host_journal_arm(int jh) {
  Guard g(g_mu);
  auto it = g_handles.find(jh);
  if (it == g_handles.end()) return 0;
  Handle &hd = it->second;
#ifdef __linux__
  /* Locks in a row found another program's update: the table is shared
  ** with other writers, the journal is read at every lock anyway, and
  ** every journal write of theirs would cost the system an event for each
  ** program that watches. It goes unwatched for a while (as the table
  ** files do, see io_host_settle) and is tried again after that. */
  if (hd.cwd >= 0 && hd.others >= kOthersInARow) {
    content_unwatch(hd);
    hd.others = 0;
    hd.rest = kRestSettles;
    return 0;
  }
  if (hd.cwd < 0 && hd.rest > 0) {
    --hd.rest;
    return 0;
  }
#endif
  return content_arm(jh, hd) ? 1 : 0;
}

int io_host_settle(int jh, const int *hs, unsigned n) {
  Guard g(g_mu);
#ifdef __linux__
  if (g_w.fd < 0) return 0;
  /* Every write queued before the lock was granted is read (and its file
  ** marked) before the files are looked at here. */
  auto first = n ? g_handles.find(hs[0]) : g_handles.end();
  if (first == g_handles.end() || first->second.locked_at == 0) return 0;
  if (g_w.drained_at < first->second.locked_at) drain();
  bool known[2 + 255] = {};
  if (n > 2 + 255) n = 2 + 255;
  for (unsigned i = 0; i < n; ++i) {
    auto it = g_handles.find(hs[i]);
    if (it == g_handles.end() || it->second.locked_at == 0) continue;
    Handle &hd = it->second;
    if (hd.others_at != hd.locked_at) hd.others = 0; /* nobody else wrote it before this lock */
    if (hd.cache_on && hd.others >= kOthersInARow) {
      /* Other programs write this table too. Then little is found kept, and
      ** every write of theirs costs the system an event for each program
      ** that watches: the file goes unwatched for a while, and is tried
      ** again after that many of this program's updates. */
      cache_drop(hd);
      content_unwatch(hd);
      hd.cache_on = false;
      hd.others = 0;
      hd.rest = kRestSettles;
    } else if (hd.cwd < 0 && hd.rest > 0) {
      --hd.rest;
    } else if (hd.cwd < 0 && keep_pages()) {
      /* watched from now on, and kept from the next lock */
      cache_drop(hd);
      hd.cache_on = content_arm(hs[i], hd);
      known[i] = hd.cache_on;
    } else {
      known[i] = hd.cache_on && !hd.cdirty;
    }
  }
  /* The update's own writes are queued: read them without asking first.
  ** The mount table is not looked at here; a change of it stays reported
  ** until the next lock's look. Nothing of the family watched for its
  ** bytes: none of its writes made an event. */
  auto j = g_handles.find(jh);
  bool any = j != g_handles.end() && j->second.cwd >= 0;
  for (unsigned i = 0; i < n && !any; ++i) {
    auto it = g_handles.find(hs[i]);
    any = it != g_handles.end() && it->second.cwd >= 0;
  }
  if (any) read_events();
  for (unsigned i = 0; i < n; ++i) {
    auto it = g_handles.find(hs[i]);
    if (it != g_handles.end() && known[i] && it->second.cwd >= 0) it->second.cdirty = false;
  }
  j = g_handles.find(jh);
  if (j == g_handles.end() || j->second.cwd < 0) return 0;
  j->second.cdirty = false;
  return 1;
#else
  (void)jh;
  (void)hs;
  (void)n;
  return 0;
#endif
}

int io_host_kept_read(int h, uint32_t off, void *buf, unsigned n, int again) {
  Guard g(g_mu);
  auto it = g_handles.find(h);
  return it != g_handles.end() && n <= kKeptReadMax && cache_known(it->second) &&
         cache_get(it->second, off, static_cast<uint8_t *>(buf), n, again != 0);
}

int io_host_journal_mark(int jh, uint32_t off, uint8_t v) {
  Guard g(g_mu);
  auto it = g_handles.find(jh);
  if (it == g_handles.end() || it->second.cwd < 0 || off >= page_size()) return IO_FAIL;
  Handle &hd = it->second;
  if (!hd.map) {
    void *m = ::mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_SHARED, jh, 0);
    if (m == MAP_FAILED) return IO_FAIL;
    hd.map = static_cast<uint8_t *>(m);
  }
  __atomic_store_n(hd.map + off, v, __ATOMIC_RELEASE);
  return IO_OK;
}
