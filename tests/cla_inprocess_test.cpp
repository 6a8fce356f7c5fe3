// The cla commands run in this process, where the fault table can make the
// file system fail in ways a real one does only over a network.
#ifdef CLA_TOOL_CLA
#include "cla_tool.h"
#include "fault_io.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
      files += e.is_regular_file() && e.path().extension() != ".jnl"; // the journal stays, marked done
    EXPECT_EQ(2, files); // no new key file left beside the old one
  }
}
#endif
