/*
** ext.cpp: the loadable extension (".load cla" in the sqlite3 shell,
** sqlite3_load_extension, Python's load_extension). The table code it
** shares with the cla command reports through these few calls, which the
** command defines for itself; here a message names the file and the
** engine's error, without the command's prefix.
*/
#include "sqlite_api.h"
SQLITE_EXTENSION_INIT1

#include "cla_sql.h"
#include "cla_tool.h"

#include <cstdio>

namespace cla {

std::string g_command;

std::string errname(int16_t err) {
  char buf[32];
  cla_errstring(err, buf, static_cast<int16_t>(sizeof buf));
  return buf;
}

void fail(const std::string &file, const std::string &what, int16_t err) {
  throw Failure("cla: " + file + ": " + what + ": " + errname(err));
}

void warn(const std::string &text) { std::fprintf(stderr, "cla: warning: %s\n", text.c_str()); }

} // namespace cla

extern "C" __attribute__((visibility("default"))) int sqlite3_cla_init(sqlite3 *db, char **,
                                                                        const sqlite3_api_routines *api) {
  SQLITE_EXTENSION_INIT2(api);
  return clasql::register_module(db);
}
