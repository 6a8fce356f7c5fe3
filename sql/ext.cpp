/*
** ext.cpp: the entry point of the loadable extension (".load cla" in the
** sqlite3 shell, sqlite3_load_extension, Python's load_extension).
*/
#include "sqlite_api.h"
SQLITE_EXTENSION_INIT1

#include "cla_sql.h"


extern "C" __attribute__((visibility("default"))) int sqlite3_cla_init(sqlite3 *db, char **,
                                                                        const sqlite3_api_routines *api) {
  SQLITE_EXTENSION_INIT2(api);
  return clasql::register_module(db);
}
