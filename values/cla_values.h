/*
** cla_values.h: the values layer in one include, for a front end over
** tables (a command, a language module, a sync to another database):
**   cla_errors.h   the early endings (UsageError, Failure) and warnings
**   table.h        opening a table with its key files; its fields and keys
**   codepage.h     text in the table's code page to and from UTF-8
**   values.h       a field's bytes to typed values and back
**   field_value.h  a field as a Value, and as an SQLite column and value
**   field_store.h  a value back into a field's bytes, checked
**   export_plan.h  the columns a table becomes and each record's row (a Sink)
**   slots.h        block reads of record slots
**   json.h         JSON text
**   sys.h          the file calls that differ between POSIX and Windows
*/
#ifndef CLA_VALUES_LAYER_H
#define CLA_VALUES_LAYER_H

#include "cla_errors.h"
#include "codepage.h"
#include "export_plan.h"
#include "field_store.h"
#include "field_value.h"
#include "json.h"
#include "slots.h"
#include "sys.h"
#include "table.h"
#include "values.h"

#endif /* CLA_VALUES_LAYER_H */
