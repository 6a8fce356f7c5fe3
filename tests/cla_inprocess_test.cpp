// The cla commands run in this process, where the fault table can make the
// file system fail in ways a real one does only over a network.
#ifdef CLA_TOOL_CLA
#include "cla_tool.h"
#include "fault_io.h"
#include "orders_table.h"
#include "sys.h"
#include "table_check.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

TEST(ClaInProcess, AWriteFailureReportedOnlyAtTheSyncOrCloseFailsTheRebuild) {
  // A network file system may report a write it could not finish only when
  // the handle that made it is synced or closed. The rebuild writes the new
  // tree into the key file itself and syncs that handle before it is done:
  // when the sync fails, the old tree is put back and the rebuild fails; when
  // the closes at the end fail, the rebuild fails too, with the new tree
  // synced in place. No file is ever left beside the table.
  for (bool sync_fails : {true, false}) {
    SCOPED_TRACE(sync_fails ? "the sync fails" : "every close fails");
    TempDir d;
    TableMaker t(d.dir());
    t.field("N", CLA_TYPE_LONG, 4).key("BYN", {1}, 0);
    for (int32_t n : {3, 1, 2}) {
      std::string r = t.blank();
      t.set_long(r, 1, n);
      t.record(r);
    }
    t.write(); // with an empty key file
    const std::string before = read_file(t.key_path(1));
    int status;
    {
      FaultIo io;
      if (sync_fails)
        io.sync_fails(true);
      else
        io.close_fails_from(1);
      status = cla::run_cla({"rebuild", t.data_path(), "--no-backup"}); // the install's own sync and close
    }
    EXPECT_EQ(1, status);
    if (sync_fails) {
      EXPECT_TRUE(before == read_file(t.key_path(1)));
    } else {
      EXPECT_EQ(0, cla::run_cla({"check", t.data_path()})); // the new tree, whole
    }
    int files = 0;
    for (const auto &e : std::filesystem::directory_iterator(d.dir()))
      files += e.is_regular_file() && e.path().extension() != ".jnl"; // the journal stays, marked done
    EXPECT_EQ(2, files); // no new key file left beside the old one
  }
}

namespace {

// The calls of cla's output, watched: every sync with the file it synced
// (device and inode), every rename, in order; and an open of `swap_at` for
// writing first puts a regular file of our own under that name.
struct Watched {
  std::vector<std::string> log;
  std::string swap_at;
  bool keep_old = false; // the old file is renamed away, not removed
};
Watched *g_watched = nullptr;

std::string id_text(const cla::sys::FileId &id) { return std::to_string(id.dev) + ":" + std::to_string(id.ino); }

int watched_fsync(int fd) {
  cla::sys::FileId id;
  g_watched->log.push_back("sync " + (cla::sys::file_id(fd, &id) ? id_text(id) : std::string("?")));
  return cla::sys::system_calls().fsync(fd);
}
int watched_rename(const std::string &from, const std::string &to) {
  g_watched->log.push_back("rename to " + to);
  return cla::sys::system_calls().rename(from, to);
}
#ifndef _WIN32
int watched_open(const std::string &path, int flags) {
  if (path == g_watched->swap_at && (flags & O_ACCMODE) == O_WRONLY && !(flags & O_NONBLOCK)) {
    if (g_watched->keep_old)
      std::rename(path.c_str(), (path + ".old").c_str());
    else
      ::unlink(path.c_str()); // its inode number is free for the new file
    write_file(path, "another file");
  }
  return cla::sys::system_calls().open(path, flags);
}
#endif

struct WatchCalls {
  Watched w;
  cla::sys::Calls calls = cla::sys::system_calls();
  const cla::sys::Calls *prev;
  WatchCalls() {
    g_watched = &w;
    calls.fsync = watched_fsync;
    calls.rename = watched_rename;
#ifndef _WIN32
    calls.open = watched_open;
#endif
    prev = cla::sys::set_calls(&calls);
  }
  ~WatchCalls() {
    cla::sys::set_calls(prev);
    g_watched = nullptr;
  }
};

TableMaker two_records(const std::string &dir) {
  TableMaker t(dir);
  t.field("N", CLA_TYPE_LONG, 4);
  for (int32_t n : {1, 2}) {
    std::string r = t.blank();
    t.set_long(r, 1, n);
    t.record(r);
  }
  t.write();
  return t;
}

} // namespace

// An export to a named file is written beside it and renamed into place
// only once its bytes are on disk: the file renamed is the file synced
// just before, whether the name is new or an old file is replaced.
TEST(ClaInProcess, AnExportIsSyncedBeforeItIsRenamedIntoPlace) {
  TempDir d;
  TableMaker t = two_records(d.dir());
  const std::string out = d.path("out.csv");
  for (const char *what : {"a new name", "an old file"}) {
    SCOPED_TRACE(what);
    std::vector<std::string> log;
    {
      WatchCalls watch;
      EXPECT_EQ(0, cla::run_cla({"export", t.data_path(), "-o", out}));
      log = watch.w.log;
    }
    cla::sys::FileId id;
    ASSERT_TRUE(cla::sys::file_id(out, false, &id));
    EXPECT_EQ((std::vector<std::string>{"sync " + id_text(id), "rename to " + out}), log);
    EXPECT_EQ("N\r\n1\r\n2\r\n", read_file(out));
  }
}

#ifndef _WIN32
// A FIFO named as output is looked at without blocking, then opened for
// writing; another program that puts another file under the name between
// the two has its file refused, not written: also when the FIFO was
// removed and the new file got its inode number.
TEST(ClaInProcess, AFifoReplacedBetweenTheLookAndTheOpenIsRefused) {
  for (bool keep_old : {true, false}) {
    SCOPED_TRACE(keep_old ? "the FIFO is renamed away" : "the FIFO is removed");
    TempDir d;
    TableMaker t = two_records(d.dir());
    const std::string out = d.path("pipe");
    ASSERT_EQ(0, ::mkfifo(out.c_str(), 0600));
    int status;
    std::string err;
    {
      WatchCalls watch;
      watch.w.swap_at = out;
      watch.w.keep_old = keep_old;
      testing::internal::CaptureStderr();
      status = cla::run_cla({"export", t.data_path(), "-o", out});
      err = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(1, status);
    EXPECT_EQ("cla export: " + out + ": was replaced while it was opened\n", err);
    EXPECT_EQ("another file", read_file(out));
  }
}
#endif

#ifndef _WIN32
namespace {

// A platform table that sends this process a signal at the n-th write into
// one file (known by its device and inode), then lets the write go on.
struct SignalAtWrite {
  io_methods self;
  const io_methods *prev;
  dev_t dev;
  ino_t ino;
  int n, sig;
};
SignalAtWrite *g_at = nullptr;
dev_t g_journal_dev = 0;
ino_t g_journal_ino = 0;

int signalling_write(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  uint64_t dev = 0, ino = 0;
  if (g_at->prev->file_id(h, &dev, &ino) == IO_OK && dev == g_at->dev && ino == g_at->ino && --g_at->n == 0)
    kill(getpid(), g_at->sig);
  return g_at->prev->write_at(h, off, buf, n, pput);
}

} // namespace

// Ctrl-C, SIGTERM or SIGHUP while cla rebuild writes the new tree into a
// key file is acted on once the key file holds a whole tree again: the
// rebuild dies of the signal, and the key file is the new tree, sound. One
// that comes before (while the scratch file is built) stops it with the key
// file untouched. The old tree, grown by adds and deletes, is laid out
// unlike the rebuilt one, so a stop half-way would leave a broken key.
TEST(ClaInProcess, SignalsDuringTheInstallWaitUntilTheKeyFileIsWhole) {
  TempDir d;
  TableMaker t = orders_table(d.dir(), CLA_FILE_RECLAIM);
  t.write();
  {
    OpenTable o(t.data_path());
    ASSERT_EQ(ERR_NONE, o.err);
    for (int i = 0; i < 3000; ++i) {
      uint32_t r = 0;
      ASSERT_EQ(ERR_NONE, cla_put(&o.pd, order(t, (i * 7919) % 10007, "n" + std::to_string(i % 97),
                                               static_cast<int16_t>(i % 13)).data(), &r));
    }
    for (uint32_t r = 5; r <= 3000; r += 5) ASSERT_EQ(ERR_NONE, cla_delete(&o.pd, r));
  }
  const std::string old_key = read_file(t.key_path(2));
  struct stat key {}, data {}, journal {};
  ASSERT_EQ(0, stat(t.key_path(2).c_str(), &key));
  ASSERT_EQ(0, stat(t.data_path().c_str(), &data));
  ASSERT_EQ(0, stat(d.path("tst.jnl").c_str(), &journal)); // the updates above made it
  struct Case {
    int sig;
    const char *when;
    dev_t dev;
    ino_t ino;
    int nth; // which write into that file
  };
  const Case cases[] = {
      {SIGINT, "at the first write into the key file", key.st_dev, key.st_ino, 1},
      {SIGTERM, "at the write of the install's journal", journal.st_dev, journal.st_ino, 1},
      {SIGHUP, "at the first write into the key file", key.st_dev, key.st_ino, 1},
      {SIGTERM, "before the install, at a write elsewhere", 0, 0, 1},
  };
  int damaged = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + " " + c.when);
    write_file(t.key_path(2), old_key); // in place: every run installs a tree unlike the one there
    const std::string before = read_file(t.key_path(2));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SignalAtWrite at{*io_get(), io_get(), c.dev, c.ino, c.nth, c.sig};
      at.self.write_at = signalling_write;
      if (c.dev == 0) { // any write into a file that is neither the key, the data file nor the journal
        at.self.write_at = [](int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
          uint64_t dev = 0, ino = 0;
          if (g_at->prev->file_id(h, &dev, &ino) == IO_OK && !(dev == g_at->dev && ino == g_at->ino) &&
              !(dev == g_journal_dev && ino == g_journal_ino))
            kill(getpid(), g_at->sig);
          return g_at->prev->write_at(h, off, buf, n, pput);
        };
        at.dev = key.st_dev;
        at.ino = key.st_ino;
        g_journal_dev = journal.st_dev;
        g_journal_ino = journal.st_ino;
      }
      g_at = &at;
      io_set(&at.self);
      _exit(cla::run_cla({"rebuild", t.data_path(), "--key", "2"}) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
    OpenTable o(t.data_path());
    ASSERT_EQ(ERR_NONE, o.err);
    const std::string problem = keys_problem(&o.pd);
    damaged += !problem.empty();
    EXPECT_EQ("", problem);
    if (c.dev == 0) EXPECT_TRUE(before == read_file(t.key_path(2))) << "written before the install";
    else EXPECT_FALSE(old_key == read_file(t.key_path(2))) << "the new tree is in place";
  }
  std::printf("[ signals ] %zu interrupted rebuilds, %d key files damaged\n", std::size(cases), damaged);
}
#endif

#endif
