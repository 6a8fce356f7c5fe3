/*
** schema.h: a table's shape as a person writes it, and the header area it
** becomes. A shape comes from the JSON document 'cla info --json' prints
** (every field with its offset, length, digits, dimensions and picture; every
** key with its fields and switches) or from a CREATE TABLE statement with
** its CREATE INDEX statements, as 'cla schema' prints them. Both are
** untrusted text: every count, length and name is checked, and the header
** built from them passes the same consistency checks as a table read from
** disk before anything is written.
*/
#ifndef CLA_SCHEMA_H
#define CLA_SCHEMA_H

#include <cstdint>
#include <string>
#include <vector>

namespace cla {

class Encoder;

struct SchemaField {
  std::string name;      /* as stored, prefix included (at most 16 bytes) */
  uint8_t type = 0;      /* CLA_TYPE_* */
  int32_t offset = -1;   /* in the record after its prefix; -1: after the previous field */
  uint16_t length = 0;   /* bytes, the whole array for an array */
  uint8_t digits = 0, decimals = 0; /* DECIMAL */
  std::vector<uint16_t> dims;       /* upper bound of each dimension */
  std::string picture;              /* empty: none */
};

struct SchemaKey {
  std::string name;                /* as stored, prefix included */
  std::vector<std::string> fields; /* the fields of its parts, by name */
  bool unique = false, nocase = false;
};

struct Schema {
  std::string record_name, record_prefix;
  uint32_t record_length = 0; /* the slot with its prefix; 0: the fields' end */
  bool memo = false, reclaim = false;
  std::string memo_name;
  uint16_t memo_length = 0, memo_width = 0;
  std::vector<SchemaField> fields;
  std::vector<SchemaKey> keys;
};

struct FieldInfo;

/* What SQL's types cannot say about a column or an index travels in a
** comment beside it, read back by parse_schema: "cla " and one line of JSON
** with the field as 'cla info --json' describes it (stored name, type, offset,
** length, digits and decimals, dimensions, picture), or the key's stored
** name, its fields' (an index may name other columns: those a GROUP
** covers) and its switches (MySQL's index has no case switch, and a unique
** key whose records share a value gets a plain index). Every dialect carries the same comment, and a comment is what
** SQLite, PostgreSQL and MySQL all skip, so the statements mean to them
** what they meant before. */
std::string field_layout(const FieldInfo &f);
/* The same for a field that has no column (a GROUP whose members are the
** columns): "cla field " and its JSON, on a line of its own ending in
** "\n  ", to stand before a column's name or before the closing ')'. */
std::string hidden_layout(const FieldInfo &f);
std::string key_layout(const std::string &full_name, const std::vector<std::string> &fields, bool unique,
                       bool nocase);

/* The shape in `text`: a JSON document when it begins with '{', else SQL.
** A Failure ("the schema: field 3 PRICE: ...") for anything that cannot be
** a table. */
Schema parse_schema(const std::string &text);

/* The header area (header and sections, no records) of a new, empty table
** of that shape; a Failure naming what does not fit (a field past the
** record, a key part naming no field, a key value over 245 bytes). Names
** and pictures are stored in the table's code page (enc). */
std::string build_header(const Schema &s, const Encoder &enc);

} // namespace cla

#endif /* CLA_SCHEMA_H */
