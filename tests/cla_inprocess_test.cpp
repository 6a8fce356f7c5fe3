// The cla commands run in this process, where the fault table can make the
// file system fail in ways a real one does only over a network.
#ifdef CLA_TOOL_CLA
#include "cla_tool.h"
#include "fault_io.h"
#include "orders_table.h"
#include "table_check.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifndef _WIN32
#include <csignal>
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
      status = cla::run_cla({"rebuild", t.data_path()});
    }
    EXPECT_EQ(1, status);
    if (sync_fails) {
      EXPECT_TRUE(before == read_file(t.key_path(1)));
    } else {
      EXPECT_EQ(0, cla::run_cla({"check", t.data_path()})); // the new tree, whole
    }
    int files = 0;
    for (const auto &e : std::filesystem::directory_iterator(d.dir()))
      files += e.is_regular_file();
    EXPECT_EQ(2, files); // no new key file left beside the old one
  }
}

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
  struct stat key {}, data {};
  ASSERT_EQ(0, stat(t.key_path(2).c_str(), &key));
  ASSERT_EQ(0, stat(t.data_path().c_str(), &data));
  struct Case {
    int sig;
    const char *when;
    dev_t dev;
    ino_t ino;
    int nth; // which write into that file
  };
  const Case cases[] = {
      {SIGINT, "at the first write into the key file", key.st_dev, key.st_ino, 1},
      {SIGTERM, "at the second write into the key file", key.st_dev, key.st_ino, 2},
      {SIGHUP, "at the first write into the key file", key.st_dev, key.st_ino, 1},
      {SIGTERM, "before the install, at a write elsewhere", 0, 0, 1},
  };
  int damaged = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + " " + c.when);
    const std::string before = read_file(t.key_path(2));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SignalAtWrite at{*io_get(), io_get(), c.dev, c.ino, c.nth, c.sig};
      at.self.write_at = signalling_write;
      if (c.dev == 0) { // any write into a file that is neither the key nor the data file
        at.self.write_at = [](int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
          uint64_t dev = 0, ino = 0;
          if (g_at->prev->file_id(h, &dev, &ino) == IO_OK && !(dev == g_at->dev && ino == g_at->ino))
            kill(getpid(), g_at->sig);
          return g_at->prev->write_at(h, off, buf, n, pput);
        };
        at.dev = key.st_dev;
        at.ino = key.st_ino;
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
