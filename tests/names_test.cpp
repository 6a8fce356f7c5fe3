// Table names as users give them: folders and files with national letters
// (UTF-8 in the interface; UTF-16 towards Windows) and paths longer than
// Windows' old 260-character limit. The whole family is found, updated and
// searched through such a name.
#include "clalib.h"
#include "orders_table.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// A UTF-8 name as a path, the same on every system.
fs::path utf8_path(const std::string &s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t *>(s.data()), s.size()));
}

TEST(Names, NationalLettersAndLongPathsReachEveryFileOfTheFamily) {
  TempDir d;
  TableMaker t = orders_table(d.dir());
  t.write();
  std::string dir = d.dir() + "/Zürich-Ærø-Łódź-Москва";
  while (dir.size() < 300) dir += "/folder-of-a-deep-tree-ääää";
  ASSERT_TRUE(fs::create_directories(utf8_path(dir)));
  const std::string data = dir + "/Bestellungen-Größe.dat";
  fs::copy_file(utf8_path(t.data_path()), utf8_path(data));
  for (int k = 1; k <= 3; ++k)
    fs::copy_file(utf8_path(t.key_path(k)),
                  utf8_path(dir + "/Bestellungen-Größe.k0" + std::to_string(k)));

  str_cla_filedescr pd{};
  ASSERT_EQ(ERR_NONE, cla_open(&pd, data.c_str(), 0));
  for (int k = 0; k < 3; ++k) EXPECT_GT(pd.keys[k].hf, 0) << "key " << k + 1;
  uint32_t rec = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&pd, order(t, 77, "Åsa", 3).data(), &rec));
  std::string key(4, '\0');
  uint32_t found = 0;
  ASSERT_EQ(ERR_NONE, key_fill(&pd, 1, order(t, 77, "Åsa", 3).data(), key.data()));
  EXPECT_EQ(ERR_NONE, key_find(pd.keys[0].hf, key.data(), &found, KEY_FIND_EQUAL));
  EXPECT_EQ(rec, found);
  EXPECT_EQ(ERR_NONE, cla_close(&pd));
  // the update went to the files of that name, not to the originals
  EXPECT_GT(fs::file_size(utf8_path(data)), fs::file_size(utf8_path(t.data_path())));
}

} // namespace
