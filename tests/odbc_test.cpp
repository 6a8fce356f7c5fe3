// ODBC clients reach the tables through the SQLite ODBC driver, which loads
// the extension (LoadExt) into a connection to a small catalog database
// holding the virtual table's definition. unixODBC's isql stands in for a
// report or spreadsheet program: the column types and sizes it is told, a
// key range, an UPDATE that reaches the data file, and a unique key's
// refusal. Runs only where isql and the driver are installed; the
// configuration lives in the test's own folder (ODBCSYSINI, ODBCINI).
#if defined(CLA_TOOL_MKSAMPLE) && defined(CLA_SQL_EXT) && !defined(_WIN32)
#include "cla_sql.h"
#include "run_tool.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <glob.h>
#include <cstdlib>
#include <string>

namespace {

// The SQLite 3 driver of the system's package, wherever its multiarch folder is.
std::string odbc_driver() {
  glob_t g{};
  std::string found;
  if (::glob("/usr/lib/*/odbc/libsqlite3odbc.so", 0, nullptr, &g) == 0 && g.gl_pathc > 0) found = g.gl_pathv[0];
  ::globfree(&g);
  return found;
}

// Sets the variables for the test's run and puts the old values back.
struct Env {
  explicit Env(const std::string &dir) {
    for (const char *n : {"ODBCSYSINI", "ODBCINSTINI", "ODBCINI"}) {
      const char *v = std::getenv(n);
      old_.emplace_back(n, v ? v : "\x01");
    }
    setenv("ODBCSYSINI", dir.c_str(), 1);
    setenv("ODBCINSTINI", "odbcinst.ini", 1);
    setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
  }
  ~Env() {
    for (const auto &[n, v] : old_) v == "\x01" ? unsetenv(n.c_str()) : setenv(n.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> old_;
};

} // namespace

TEST(Odbc, IsqlThroughTheSqliteDriverSeesTypesRangesUpdatesAndKeys) {
  const std::string driver = odbc_driver();
  if (!file_exists("/usr/bin/isql") || driver.empty())
    GTEST_SKIP() << "isql (unixodbc) or the SQLite ODBC driver (libsqliteodbc) is not installed";
  if (sanitized()) GTEST_SKIP() << "the sanitizer runtime cannot be loaded into the system's isql";
  TempDir d;
  ASSERT_EQ(0, run_tool(CLA_TOOL_MKSAMPLE, {d.path("s")}).status);
  // The catalog: a database whose one table is the virtual table over orders.dat.
  sqlite3 *db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(d.path("catalog.db").c_str(), &db));
  ASSERT_EQ(SQLITE_OK, clasql::register_module(db));
  const std::string create = "CREATE VIRTUAL TABLE orders USING cla('" + d.path("s/orders.dat") + "')";
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
  sqlite3_close(db);
  write_file(d.path("odbcinst.ini"), "[SQLite3]\nDriver=" + driver + "\n");
  write_file(d.path("odbc.ini"),
             "[orders]\nDriver=SQLite3\nDatabase=" + d.path("catalog.db") + "\nLoadExt=" CLA_SQL_EXT "\n");
  Env env(d.dir());

  // What a client is told about the columns: type code, name, size.
  ToolResult cols = run_tool("/usr/bin/isql", {"-b", "-c", "-d|", "orders"}, "help orders\n");
  ASSERT_EQ(0, cols.status) << cols.out << cols.err;
  for (const char *line : {"|orders|NUMBER|4|INTEGER|", "|orders|CUSTOMER|12|VARCHAR(24)|24|24|",
                           "|orders|DATE|9|DATE|", "|orders|AMOUNT|8|NUMERIC(11,2)|", "|orders|PRICE|8|REAL|"})
    EXPECT_NE(std::string::npos, cols.out.find(line)) << line << "\n" << cols.out;

  ToolResult r = run_tool("/usr/bin/isql", {"-v", "-b", "-c", "-d|", "orders"},
                          "SELECT NUMBER, CUSTOMER, DATE, AMOUNT FROM orders WHERE NUMBER BETWEEN 1003 AND 1005\n"
                          "UPDATE orders SET STATUS = 2, CUSTOMER = 'Renamed' WHERE NUMBER = 1004\n"
                          "INSERT INTO orders(NUMBER) VALUES (1004)\n");
  EXPECT_NE(std::string::npos, r.out.find("NUMBER|CUSTOMER|DATE|AMOUNT\n1003|ACME Supplies 1003|2024-03-03|34.65\n"
                                          "1004|Northwind 1004|2024-04-04|41.98\n1005|Blue Harbour 1005|2024-05-05|49.31\n"))
      << r.out << r.err;
  EXPECT_NE(std::string::npos, (r.out + r.err).find("UNIQUE constraint failed: key BYNUMBER")) << r.out << r.err;
  // The change is in the data file and its keys, as another program sees it.
  ToolResult after = run_tool(CLA_TOOL_CLA, {"sql", d.path("s/orders.dat"),
                                             "SELECT STATUS, CUSTOMER FROM orders WHERE CUSTOMER = 'Renamed'"});
  EXPECT_EQ("STATUS,CUSTOMER\r\n2,Renamed\r\n", after.out) << after.err;
  EXPECT_EQ(0, run_tool(CLA_TOOL_CLA, {"check", d.path("s/orders.dat")}).status);
}
#endif
