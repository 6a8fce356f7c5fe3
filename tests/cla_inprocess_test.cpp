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

TEST(ClaInProcess, AWriteFailureReportedOnlyAtTheCloseFailsTheRebuild) {
  // A network file system may report a write it could not finish only when
  // the handle that made it is synced or closed. From the first close (the
  // new file's creation) or the second (after its entries went in) on,
  // every close reports a failure: the new key file is never put in place,
  // none is left behind, and the old one, which a rebuild would change,
  // stays as it was.
  for (int from : {1, 2}) {
    SCOPED_TRACE("closes fail from the " + std::to_string(from) + ". on");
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
      io.close_fails_from(from);
      status = cla::run_cla({"rebuild", t.data_path()});
    }
    EXPECT_EQ(1, status);
    EXPECT_TRUE(before == read_file(t.key_path(1)));
    int files = 0;
    for (const auto &e : std::filesystem::directory_iterator(d.dir()))
      files += e.is_regular_file();
    EXPECT_EQ(2, files); // no new key file left beside the old one
  }
}
#endif
