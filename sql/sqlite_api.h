/*
** sqlite_api.h: the SQLite interface of the module. Built into the
** loadable extension, every call goes through the table of routines that
** the loading program hands over (sqlite3_api); built into cla (SQLITE_CORE
** defined) the calls go straight to the linked library.
*/
#ifndef CLA_SQL_SQLITE_API_H
#define CLA_SQL_SQLITE_API_H

#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT3

#endif /* CLA_SQL_SQLITE_API_H */
