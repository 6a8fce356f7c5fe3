/*
** cla_sql.h: the "cla" virtual table module of SQLite over live CLA tables.
**
**   CREATE VIRTUAL TABLE orders USING cla('path/orders.dat' [, encoding=cp866] [, dates=iso|raw]);
**
** Reads go to the files on every query; keys serve =, IN, ranges and
** ORDER BY; INSERT, UPDATE and DELETE go through the engine's record
** operations under the family lock. The format has no transactions: every
** row changes at once and ROLLBACK cannot undo it.
*/
#ifndef CLA_SQL_H
#define CLA_SQL_H

#include "sqlite_api.h"

namespace clasql {

/* Registers the module "cla" with db; an SQLite result code. */
int register_module(sqlite3 *db);

} // namespace clasql

#endif /* CLA_SQL_H */
