/*
** schema.cpp: a table's shape from JSON or SQL text, and the header area
** it becomes (see schema.h).
*/
#include "schema.h"

#include "cla_errors.h"
#include "clalib.h"
#include "field_store.h"
#include "header_check.h"
#include "json.h"
#include "table.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>

namespace cla {

namespace {

// Turns JSON or SQL text into a Schema, turns a Schema into the bytes of a header area, and writes
// the SQL comments that carry a field's or key's exact layout. parse_schema picks the reader:
// from_json walks a parsed node tree, SqlReader the list made by tokens. The comments written by
// field_layout, hidden_layout and key_layout come back through SqlReader, which gives a field's
// JSON to the same json_field as the JSON form. build_header resolves names, checks limits, joins
// the sections and has check_header read the result. Errors found on the way are thrown through
// bad, so no half-built result is returned.
[[noreturn]] void bad(const std::string &why) { throw Failure("cla " + g_command + ": the schema: " + why); }

/* What begins a layout comment: of a column, of a field with no column. */
const char kLayoutTag[] = "cla ";
// tokens compares and skips these tags by their lengths, written there as 4, 6 and 10, so a change
// to either text must be made there too.
const char kHiddenTag[] = "field ";

// The cast matters: tolower is undefined for a negative char, which a UTF-8 byte can be where char
// is signed.
std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The place in names is the code stored in the file, LONG being 1 and DECIMAL 8, so the order must
// not change. 0 means no such name; json_field then tries the numeric type_code.
uint8_t type_code(const std::string &name) {
  static const char *const names[] = {"LONG", "REAL", "STRING", "PICT", "BYTE", "SHORT", "GROUP", "DECIMAL"};
  for (uint8_t i = 0; i < 8; ++i)
    if (lower(name) == lower(names[i])) return static_cast<uint8_t>(i + 1);
  return 0;
}

/* ------------------------------------------------------------ JSON */

unsigned long json_uint(const JsonNode *n, const std::string &what, unsigned long max) {
  // A missing member and a null both count as 0, so the callers cannot tell them from a written 0.
  // Where that matters, as for offset, the caller tests the node itself first.
  if (!n || n->type == JsonNode::Null) return 0;
  // The literal must be digits alone, so 1.0, 1e3 and -1 are refused even where their value would
  // fit. The limit of 9 digits is tested before stoul, which therefore stays below 2^32 and does
  // not throw.
  if (n->type != JsonNode::Number || n->text.empty() || n->text.find_first_not_of("0123456789") != std::string::npos ||
      n->text.size() > 9 || std::stoul(n->text) > max)
    bad(what + " must be a whole number from 0 to " + std::to_string(max));
  return std::stoul(n->text);
}

std::string json_text(const JsonNode *n, const std::string &what) {
  if (!n || n->type == JsonNode::Null) return "";
  if (n->type != JsonNode::String) bad(what + " must be a string");
  return n->text;
}

bool json_bool(const JsonNode *n, const std::string &what) {
  if (!n || n->type == JsonNode::Null) return false;
  if (n->type != JsonNode::Bool) bad(what + " must be true or false");
  return n->b;
}

/* One field of the JSON form, as 'cla info --json' describes it. */
SchemaField json_field(const JsonNode &j, const std::string &at) {
  if (j.type != JsonNode::Object) bad(at + " must be an object");
  SchemaField f;
  // full_name is preferred because it can carry a prefix before a colon; name is the fallback. A
  // field with neither gets an empty name, and messages then show its position alone.
  f.name = json_text(j.get("full_name"), at + " full_name");
  if (f.name.empty()) f.name = json_text(j.get("name"), at + " name");
  const std::string label = at + (f.name.empty() ? "" : " " + f.name);
  const std::string tname = json_text(j.get("type"), label + " type");
  f.type = type_code(tname);
  if (!f.type) f.type = static_cast<uint8_t>(json_uint(j.get("type_code"), label + " type_code", 255));
  if (f.type < 1 || f.type > 8) bad(label + ": type '" + tname + "'; the types are LONG, REAL, STRING, PICT, BYTE, SHORT, GROUP and DECIMAL");
  // Without an offset, f.offset keeps the value SchemaField starts with. build_header takes a
  // negative offset as "right after the field before", so a written 0 must stay distinct from no
  // offset.
  if (const JsonNode *o = j.get("offset"); o && o->type != JsonNode::Null)
    f.offset = static_cast<int32_t>(json_uint(o, label + " offset", 65535));
  f.length = static_cast<uint16_t>(json_uint(j.get("length"), label + " length", 65535));
  f.digits = static_cast<uint8_t>(json_uint(j.get("digits"), label + " digits", 255));
  f.decimals = static_cast<uint8_t>(json_uint(j.get("decimals"), label + " decimals", 255));
  if (const JsonNode *d = j.get("dimensions"); d && d->type != JsonNode::Null) {
    if (d->type != JsonNode::Array || d->items.size() > 255) bad(label + " dimensions must be an array of numbers");
    // A null in the list becomes 0 here and is refused later by build_header, which accepts no
    // dimension of 0.
    for (const auto &e : d->items) f.dims.push_back(static_cast<uint16_t>(json_uint(&e, label + " dimension", 65535)));
  }
  f.picture = json_text(j.get("picture"), label + " picture");
  return f;
}

Schema from_json(const std::string &text) {
  JsonNode root;
  std::string why;
  if (!parse_json(text, root, why)) bad("not JSON " + why);
  if (root.type != JsonNode::Object) bad("the JSON document must be an object");
  Schema s;
  s.record_name = json_text(root.get("record_name"), "record_name");
  s.record_prefix = json_text(root.get("record_prefix"), "record_prefix");
  s.record_length = static_cast<uint32_t>(json_uint(root.get("record_length"), "record_length", 65535));
  s.memo = json_bool(root.get("memo"), "memo");
  s.reclaim = json_bool(root.get("reclaim"), "reclaim");
  // Read only when it is an object; any other value of memo_file is passed over without an error,
  // unlike the members above.
  if (const JsonNode *m = root.get("memo_file"); m && m->type == JsonNode::Object) {
    s.memo_name = json_text(m->get("name"), "memo_file.name");
    s.memo_length = static_cast<uint16_t>(json_uint(m->get("length"), "memo_file.length", 65535));
    s.memo_width = static_cast<uint16_t>(json_uint(m->get("width"), "memo_file.width", 65535));
  }
  const JsonNode *fields = root.get("fields");
  // The member must be there, but an empty array is accepted; build_header then gives the record a
  // single byte after its prefix.
  if (!fields || fields->type != JsonNode::Array) bad("\"fields\" must be an array");
  for (size_t i = 0; i < fields->items.size(); ++i)
    s.fields.push_back(json_field(fields->items[i], "field " + std::to_string(i + 1)));
  if (const JsonNode *keys = root.get("keys"); keys && keys->type != JsonNode::Null) {
    if (keys->type != JsonNode::Array) bad("\"keys\" must be an array");
    for (size_t i = 0; i < keys->items.size(); ++i) {
      const JsonNode &j = keys->items[i];
      const std::string at = "key " + std::to_string(i + 1);
      if (j.type != JsonNode::Object) bad(at + " must be an object");
      SchemaKey k;
      k.name = json_text(j.get("full_name"), at + " full_name");
      if (k.name.empty()) k.name = json_text(j.get("name"), at + " name");
      const JsonNode *kf = j.get("fields");
      if (!kf || kf->type != JsonNode::Array) bad(at + " fields must be an array of field names");
      // The names are kept as written and not looked up here. build_header resolves them, once the
      // fields are known.
      for (const auto &e : kf->items) k.fields.push_back(json_text(&e, at + " field"));
      // Left out, this is false, and build_header marks the key as allowing duplicates.
      k.unique = json_bool(j.get("unique"), at + " unique");
      k.nocase = json_bool(j.get("case_insensitive"), at + " case_insensitive");
      s.keys.push_back(std::move(k));
    }
  }
  return s;
}

/* ------------------------------------------------------------- SQL */

struct Token {
  enum Kind { Word, Ident, Number, String, Punct, End } kind = End;
  std::string text;
  /* The layout comments that follow it, in order: whether of a field with
  ** no column, and the JSON. */
  std::vector<std::pair<bool, std::string>> layouts;
};

// Splits the text in one pass. Keywords are not told apart from names here: that is left to
// SqlReader, which can accept a word as either. Comments starting with "--" are dropped whole, so
// a layout is read from the other comment form only.
std::vector<Token> tokens(const std::string &sql) {
  std::vector<Token> out;
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t e = sql.find("*/", i + 2);
      if (e == std::string::npos) bad("a comment is not closed");
      /* A layout comment belongs to the column or index it ends. */
      const std::string body = sql.substr(i + 2, e - i - 2);
      const size_t b = body.find_first_not_of(" \t\r\n");
      if (b != std::string::npos && body.compare(b, 4, kLayoutTag) == 0 && !out.empty()) {
        const bool hidden = body.compare(b + 4, 6, kHiddenTag) == 0;
        out.back().layouts.emplace_back(hidden, body.substr(b + (hidden ? 10 : 4)));
      }
      i = e + 2;
    } else if (c == '"' || c == '`' || c == '[' || c == '\'') {
      const char close = c == '[' ? ']' : c;
      Token t;
      t.kind = c == '\'' ? Token::String : Token::Ident;
      ++i;
      for (;;) {
        if (i >= n) bad("a quoted name or string is not closed");
        if (sql[i] == close) {
          // A doubled quote stands for one: 'it''s' gives it's. Brackets have no such form, so the
          // first ']' ends the name; a name that holds ']' needs the double quotes or backquotes.
          if (close != ']' && i + 1 < n && sql[i + 1] == close) {
            t.text += close;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        t.text += sql[i++];
      }
      out.push_back(std::move(t));
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
      Token t;
      t.kind = Token::Word;
      // Bytes of 0x80 and above count as letters, so a UTF-8 name needs no quotes. '$' is taken
      // inside a word but does not begin one.
      while (i < n && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' || sql[i] == '$' ||
                       static_cast<unsigned char>(sql[i]) >= 0x80))
        t.text += sql[i++];
      out.push_back(std::move(t));
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      Token t;
      t.kind = Token::Number;
      while (i < n && std::isdigit(static_cast<unsigned char>(sql[i]))) t.text += sql[i++];
      out.push_back(std::move(t));
    } else {
      out.push_back({Token::Punct, std::string(1, c), {}});
      ++i;
    }
  }
  // An End token closes the list. peek and the loops that look ahead stop at it instead of testing
  // the length, so pos_ must not be moved past it.
  out.push_back({});
  return out;
}

// A recursive descent over the tokens. word and punct move on only when they match, expect throws
// when they do not. pos_ only grows, so a function can save it in from and later search from there
// to pos_ for the layout comments of what it read.
class SqlReader {
public:
  explicit SqlReader(const std::string &sql) : t_(tokens(sql)) {}

  Schema read() {
    Schema s;
    // SQL has no word for this flag, so a table made from SQL gets it set; the JSON form takes it
    // as false when it is left out.
    s.reclaim = true;
    std::string table;
    bool have_table = false;
    while (peek().kind != Token::End) {
      if (punct(";")) continue;
      if (!word("create")) bad("only CREATE TABLE and CREATE INDEX statements are read, not '" + peek().text + "'");
      if (word("table")) {
        if (have_table) bad("more than one CREATE TABLE");
        have_table = true;
        if_not_exists();
        table = name("the table's name");
        columns(s);
      } else {
        const bool unique = word("unique");
        if (!word("index")) bad("CREATE is followed by TABLE or [UNIQUE] INDEX");
        if_not_exists();
        SchemaKey k;
        k.unique = unique;
        k.name = name("the index's name");
        if (!word("on")) bad("index " + k.name + ": ON was expected");
        const std::string on = name("the indexed table");
        // Statement order matters: table is empty until CREATE TABLE has been read, so an index
        // written before its table fails this comparison.
        if (lower(on) != lower(table)) bad("index " + k.name + " is on " + on + ", not on " + table);
        // An index name begun with the table's name loses that part: people_byname on people
        // becomes byname. The size test keeps "people_" as it is, since nothing would be left of
        // it.
        if (lower(k.name).rfind(lower(table) + "_", 0) == 0 && k.name.size() > table.size() + 1)
          k.name = k.name.substr(table.size() + 1);
        const size_t from = pos_;
        index_columns(k);
        const std::string lay = layout_in(from);
        if (!lay.empty()) {
          const JsonNode j = layout_json(lay, "index " + k.name);
          const std::string at = "index " + k.name;
          const std::string full = json_text(j.get("full_name"), at + " full_name");
          if (!full.empty()) k.name = full;
          // What the layout states wins over the SQL words, but only member by member: one it
          // leaves out keeps the value from UNIQUE or from the columns.
          if (const JsonNode *u = j.get("unique")) k.unique = json_bool(u, at + " unique");
          if (const JsonNode *n = j.get("case_insensitive")) k.nocase = json_bool(n, at + " case_insensitive");
          if (const JsonNode *kf = j.get("fields"); kf && kf->type != JsonNode::Null) {
            if (kf->type != JsonNode::Array) bad(at + ": the layout's fields must be an array of field names");
            // The layout's list replaces the columns, it does not add to them. It holds the stored
            // field names, which the column names of the SQL text may not match.
            k.fields.clear();
            for (const auto &e : kf->items) k.fields.push_back(json_text(&e, at + " field"));
          }
        }
        s.keys.push_back(std::move(k));
      }
    }
    if (!have_table) bad("no CREATE TABLE statement");
    return s;
  }

private:
  const Token &peek() const { return t_[pos_]; }
  bool word(const char *w) {
    // w must be given in lower case. Only bare words match: a quoted name has the kind Ident, so a
    // column quoted as "primary" is read as a name and not as a constraint.
    if (peek().kind == Token::Word && lower(peek().text) == w) return ++pos_, true;
    return false;
  }
  bool punct(const char *p) {
    if (peek().kind == Token::Punct && peek().text == p) return ++pos_, true;
    return false;
  }
  void expect(const char *p, const std::string &where) {
    if (!punct(p)) bad(where + ": '" + p + "' was expected" + (peek().text.empty() ? "" : ", not '" + peek().text + "'"));
  }
  void if_not_exists() {
    if (word("if")) {
      if (!word("not") || !word("exists")) bad("IF NOT EXISTS was expected");
    }
  }
  std::string name(const std::string &what) {
    const Token &t = peek();
    if (t.kind != Token::Word && t.kind != Token::Ident) bad(what + " was expected");
    ++pos_;
    std::string n = t.text;
    if (punct(".")) n = name(what); /* schema.table: the table's own name counts */
    return n;
  }
  /* The layout comment among the tokens from `from` to here, if any. */
  std::string layout_in(size_t from) const {
    for (size_t i = from; i < pos_; ++i)
      for (const auto &[hidden, json] : t_[i].layouts)
        if (!hidden) return json;
    return "";
  }
  /* The fields with no column whose comments lie among the tokens from
  ** `from` to here, in order. */
  void hidden_fields(size_t from, Schema &s) {
    // Fields found here are appended at once, so the moment of the call decides their place in the
    // record. They are also noted in laid_out_, because their length is already that of the whole
    // array.
    for (size_t i = from; i < pos_; ++i)
      for (const auto &[hidden, json] : t_[i].layouts)
        if (hidden) {
          const std::string at = "the field after column " + last_base_;
          s.fields.push_back(json_field(layout_json(json, at), at));
          laid_out_.push_back(s.fields.size() - 1);
        }
  }
  static JsonNode layout_json(const std::string &text, const std::string &where) {
    JsonNode j;
    std::string why;
    if (!parse_json(text, j, why) || j.type != JsonNode::Object)
      bad(where + ": the layout comment is not a JSON object " + why);
    return j;
  }
  unsigned long number(const std::string &where) {
    // At most five digits are let through before stoul, so the conversion cannot overflow; the
    // exact limit follows, refusing 65536 to 99999.
    if (peek().kind != Token::Number || peek().text.size() > 5) bad(where + ": a size from 0 to 65535 was expected");
    const unsigned long v = std::stoul(t_[pos_++].text);
    if (v > 65535) bad(where + ": a size from 0 to 65535 was expected");
    return v;
  }

  /* Whether the column or index that begins here carries a layout comment
  ** (up to the ',' or ')' that ends it). */
  bool layout_ahead() const {
    // depth separates the comma inside DECIMAL(10,2), at depth 1, from the one that ends the
    // column at depth 0. The ')' that closes the whole list takes depth to -1. Nothing is
    // consumed.
    int depth = 0;
    for (size_t i = pos_; t_[i].kind != Token::End; ++i) {
      for (const auto &l : t_[i].layouts)
        if (!l.first) return true;
      if (t_[i].kind != Token::Punct) continue;
      if (t_[i].text == "(") ++depth;
      if (t_[i].text == ")" && --depth < 0) return false;
      if (t_[i].text == "," && depth == 0) return false;
    }
    return false;
  }

  /* One column's type: its words, then sizes in parentheses. With a layout
  ** comment the type says nothing more: the comment gives the field. */
  void column_type(const std::string &col, SchemaField &f, bool laid) {
    std::string type;
    while (peek().kind == Token::Word) {
      const std::string w = lower(peek().text);
      // The words that begin a constraint end the type, which may itself have several words, as in
      // "double precision". Without this list, "integer not null" would be looked up as one type
      // name.
      if (w == "not" || w == "null" || w == "default" || w == "primary" || w == "unique" || w == "check" ||
          w == "collate" || w == "references" || w == "constraint")
        break;
      type += (type.empty() ? "" : " ") + w;
      ++pos_;
    }
    // Sizes are kept apart from the words, and "unsigned" may follow them: tinyint(3) unsigned
    // becomes "tinyint unsigned" with the size 3, which no whole-number type uses.
    std::vector<unsigned long> size;
    if (punct("(")) {
      size.push_back(number(col));
      if (punct(",")) size.push_back(number(col));
      expect(")", col);
    }
    while (word("unsigned")) type += " unsigned";
    const bool sized = !size.empty();
    const std::string where = "column " + col + " (" + (type.empty() ? "no type" : type) + ")";
    // An empty branch on purpose: with a layout to come, the type is neither looked up nor
    // refused, so a column type unknown to this list is still accepted.
    if (laid) {
    } else if (type == "integer" || type == "int" || type == "mediumint") {
      f.type = CLA_TYPE_LONG;
    } else if (type == "smallint") {
      f.type = CLA_TYPE_SHORT;
    } else if (type == "tinyint unsigned" || type == "tinyint") {
      f.type = CLA_TYPE_BYTE;
    } else if (type == "real" || type == "double" || type == "double precision" || type == "float") {
      f.type = CLA_TYPE_REAL;
    } else if (type == "date") {
      // There is no type code for a day, so the column becomes a LONG and its picture carries the
      // difference. The time type below does the same.
      f.type = CLA_TYPE_LONG;
      f.picture = "@D1";
    } else if (type == "time") {
      f.type = CLA_TYPE_LONG;
      f.picture = "@T4";
    } else if (type == "decimal" || type == "numeric" || type == "decimal blob") {
      if (size.size() != 2 && size.size() != 1) bad(where + ": DECIMAL(p,s) needs its digits");
      const unsigned long p = size[0], sc = size.size() > 1 ? size[1] : 0;
      if (p < 1 || p > 31 || sc > p) bad(where + ": a DECIMAL holds 1 to 31 digits, at most that many after the point");
      f.type = CLA_TYPE_DECIMAL;
      f.digits = static_cast<uint8_t>(p);
      f.decimals = static_cast<uint8_t>(sc);
      // Two digits to a byte with one half byte over: 7 digits take 4 bytes and 8 take 5. This
      // matches check_header, which allows 2 * 4 - 1 = 7 digits in 4 bytes. The limit of 31 digits
      // gives 16 bytes.
      f.length = static_cast<uint16_t>(p / 2 + 1);
    } else if (type == "varchar" || type == "char" || type == "character" || type == "character varying" ||
               type == "text" || type == "nvarchar" || type == "nchar") {
      if (!sized || size.size() != 1 || size[0] == 0)
        bad(where + ": a text column needs its length, as VARCHAR(n); the comments 'cla schema' writes and "
                    "'cla info --json' give it");
      f.type = CLA_TYPE_STRING;
      f.length = static_cast<uint16_t>(size[0]);
    } else if (type == "blob" || type == "varbinary" || type == "binary" || type == "bytea") {
      if (!sized || size.size() != 1 || size[0] == 0)
        bad(where + ": a binary column needs its length, as VARBINARY(n); 'cla info --json' prints it");
      f.type = CLA_TYPE_GROUP;
      f.length = static_cast<uint16_t>(size[0]);
    } else {
      bad(where + ": a CLA table has no such type");
    }
    /* Constraints and defaults say nothing about the layout: skipped to
    ** the end of the column. */
    int depth = 0;
    while (peek().kind != Token::End) {
      // Tested before the parentheses are consumed, so the ',' or ')' that ends the column is left
      // for columns to read. Inside parentheses depth is above 0, and a comma in a CHECK or a
      // DEFAULT does not end the column.
      if (depth == 0 && peek().kind == Token::Punct && (peek().text == "," || peek().text == ")")) break;
      if (punct("(")) {
        ++depth;
        continue;
      }
      if (punct(")")) {
        --depth;
        continue;
      }
      ++pos_;
    }
  }

  /* "NAME[2][1]": NAME and the indexes; false for a plain name. */
  static bool element(const std::string &col, std::string &base, std::vector<unsigned long> &idx) {
    const size_t b = col.find('[');
    if (b == std::string::npos || b == 0 || col.back() != ']') return false;
    base = col.substr(0, b);
    size_t p = b;
    while (p < col.size()) {
      if (col[p] != '[') return false;
      const size_t e = col.find(']', p);
      // Refuses an empty index and one of more than five digits, so stoul below cannot overflow.
      // QTY[2][1] gives the base QTY and the indexes 2 and 1; after a false return, base and idx
      // may be partly filled.
      if (e == std::string::npos || e == p + 1 || e - p > 6) return false;
      const std::string n = col.substr(p + 1, e - p - 1);
      if (n.find_first_not_of("0123456789") != std::string::npos) return false;
      idx.push_back(std::stoul(n));
      p = e + 1;
    }
    return true;
  }

  // Reads the column list in order, turning each column into a field, a part of an array, or
  // nothing. A column with a layout comment takes its field from there; without one, the SQL type
  // decides. Array lengths are settled only after the last column, when all the indexes have been
  // seen.
  void columns(Schema &s) {
    expect("(", "CREATE TABLE");
    // A comment after the opening '(' is stored on that token, so the search starts one token
    // back. This is how fields that come before the first column get in first.
    hidden_fields(pos_ - 1, s);
    for (;;) {
      if (word("primary") || word("unique") || word("constraint") || word("check") || word("foreign"))
        bad("table constraints are not read: give each key as a CREATE INDEX");
      const size_t from = pos_;
      const std::string col = name("a column's name");
      SchemaField f;
      // The look ahead comes before the type is read, because the comment stands after the type
      // but decides whether the type must be understood at all.
      column_type(col, f, layout_ahead());
      const std::string lay = layout_in(from);
      std::string base;
      std::vector<unsigned long> idx;
      const bool is_element = element(col, base, idx);
      if (col == "_record" || col == "_deleted" || col == "_empty") {
        /* the export's own columns, not fields */
      } else if (!lay.empty()) {
        /* The field exactly as the table had it: its stored name, type,
        ** place, length, digits, dimensions and picture. An array's other
        ** elements follow without a comment of their own. */
        s.fields.push_back(json_field(layout_json(lay, "column " + col), "column " + col));
        laid_out_.push_back(s.fields.size() - 1);
        last_base_ = is_element ? base : col;
        // Dimensions 2 and 3 make 6 elements. This column is the first, so the next 5 columns are
        // skipped; a field without dimensions leaves 0 to skip.
        unsigned long count = 1;
        for (uint16_t d : s.fields.back().dims) count = std::min(count * d, 1ul << 20);
        elements_left_ = count - 1;
      } else if (elements_left_ > 0) {
        --elements_left_; /* the next element of the array the last layout gave, whatever its name */
      } else if (is_element) {
        /* The elements of an array, in order: the first makes the field,
        ** the others widen its dimensions. */
        if (s.fields.empty() || s.fields.back().name != base || s.fields.back().dims.size() != idx.size()) {
          // A new array must start with every index at 1. A gap at the start, such as a first
          // column QTY[2], would otherwise shift all elements by one place.
          for (unsigned long i : idx)
            if (i != 1) bad("column " + col + ": an array's first element is " + base + "[1]");
          f.name = base;
          // Starts at one element and grows with each column: QTY[1][1], QTY[1][2], QTY[2][1],
          // QTY[2][2] take the dimensions from 1,1 to 1,2 and then 2,2.
          f.dims.assign(idx.size(), 1);
          s.fields.push_back(f);
        } else {
          SchemaField &a = s.fields.back();
          // The lengths can be compared because a.length is still that of one element here; it is
          // multiplied only after the whole list has been read.
          if (a.type != f.type || a.length != f.length || a.picture != f.picture || a.digits != f.digits)
            bad("column " + col + ": the elements of an array share one type");
          for (size_t k = 0; k < idx.size(); ++k)
            a.dims[k] = static_cast<uint16_t>(std::max<unsigned long>(a.dims[k], std::min(idx[k], 65535ul)));
        }
      } else {
        f.name = col;
        s.fields.push_back(f);
      }
      // Called after the column's own field was added, so a field with no column that follows it
      // in the table also follows it in the schema. The call after the comma picks up comments
      // written on the other side of it.
      hidden_fields(from, s);
      if (punct(",")) {
        hidden_fields(pos_ - 1, s);
        continue;
      }
      expect(")", "CREATE TABLE");
      break;
    }
    /* An array's length is all of its elements (a layout gives it). */
    for (size_t i = 0; i < s.fields.size(); ++i) {
      SchemaField &f = s.fields[i];
      // Fields from a layout are told by their index in s.fields, since their length is already
      // complete and would be multiplied a second time. That needs fields to be appended only, not
      // inserted or moved.
      if (f.dims.empty() || std::find(laid_out_.begin(), laid_out_.end(), i) != laid_out_.end()) continue;
      unsigned long count = 1;
      for (uint16_t d : f.dims) count *= d;
      const unsigned long w = type_width(f.type) ? type_width(f.type) : f.length;
      // Tested before the cast to 16 bits, which would drop the high bits. Three elements of
      // VARCHAR(10) give 30.
      if (count * w > 65535) bad("column " + f.name + ": the array takes more than 65535 bytes");
      f.length = static_cast<uint16_t>(count * w);
    }
  }

  void index_columns(SchemaKey &k) {
    expect("(", "index " + k.name);
    for (;;) {
      bool nocase = false;
      std::string col;
      // "lower" is the function only when a '(' follows, so a column with that name can still be
      // indexed. Looking one token on is within the list, because an End token stands behind any
      // word.
      if (peek().kind == Token::Word && lower(peek().text) == "lower" && t_[pos_ + 1].text == "(") {
        pos_ += 2;
        col = name("index " + k.name + ": a column");
        expect(")", "index " + k.name);
        nocase = true;
      } else {
        col = name("index " + k.name + ": a column");
      }
      if (word("collate")) {
        const std::string c = name("a collation");
        if (lower(c) == "nocase") nocase = true;
      }
      // Sort directions are read and dropped; the key keeps no trace of them.
      while (word("asc") || word("desc")) {
      }
      k.fields.push_back(col);
      // The flag belongs to the whole key, so one column under LOWER or NOCASE makes every part of
      // it ignore case.
      k.nocase = k.nocase || nocase;
      if (punct(",")) continue;
      expect(")", "index " + k.name);
      break;
    }
  }

  std::vector<Token> t_;
  size_t pos_ = 0;
  std::vector<size_t> laid_out_; /* the fields a layout comment gave, in order */
  std::string last_base_;        /* the column name of the last of them, without [..] */
  unsigned long elements_left_ = 0; /* columns still to come for its elements */
};

/* --------------------------------------------------------- header */

void put16(std::string &a, size_t at, unsigned long v) {
  // Low byte first, to match Reader. Only the low 16 bits are kept, so 65536 would be stored as 0:
  // the callers check or cap their values before they come here.
  a[at] = static_cast<char>(v & 0xFF);
  a[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string &a, size_t at, unsigned long v) {
  put16(a, at, v & 0xFFFF);
  put16(a, at + 2, (v >> 16) & 0xFFFF);
}

/* A name in the table's code page, blank-padded to `width` bytes. */
std::string padded(const Encoder &enc, const std::string &utf8, size_t width, const std::string &what) {
  std::string bytes;
  if (!enc.encode(utf8.data(), utf8.size(), bytes)) bad(what + " '" + utf8 + "' holds a character " + enc.name() + " cannot hold");
  // Measured after encoding, since the width counts bytes in the table's code page. A letter that
  // takes two bytes in UTF-8 may take one there.
  if (bytes.size() > width)
    bad(what + " '" + utf8 + "' takes " + std::to_string(bytes.size()) + " bytes; it has room for " + std::to_string(width));
  bytes.resize(width, ' ');
  return bytes;
}

std::string stripped(const std::string &n) {
  // CUS:NAME becomes NAME, so a key can name a field without its prefix.
  const size_t c = n.find(':');
  std::string s = c == std::string::npos ? n : n.substr(c + 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

} // namespace

namespace {

/* A comment that holds `json`. Nothing in it may end the comment early or,
** for PostgreSQL, whose comments nest, open another: no '/' is written at
** all (only strings hold one), each is the escape "\u002F", which JSON reads
** as '/'. */
std::string layout_comment(const std::string &json) {
  std::string c = std::string("/* ") + kLayoutTag;
  for (char ch : json) {
    if (ch == '/')
      c += "\\u002F";
    else
      c += ch;
  }
  return c + " */";
}

} // namespace

// Writes one field under the member names that json_field reads, so a table's exact layout
// survives the trip through SQL text. A new member has to be added on both sides.
std::string field_layout(const FieldInfo &f) {
  std::string out;
  Json j(out, false);
  j.begin_object(true).key("full_name").str(f.full);
  j.key("type").str(f.type >= 1 && f.type <= 8 ? f.type_name() : "UNKNOWN");
  j.key("offset").num(f.foffset).key("length").num(f.length);
  // Written for a DECIMAL even when both are 0, and for other types only when the descriptor holds
  // something there, so that stray digits in a descriptor are not lost.
  if (f.type == CLA_TYPE_DECIMAL || f.decsig || f.decdec) j.key("digits").num(f.decsig).key("decimals").num(f.decdec);
  if (!f.dims.empty()) {
    j.key("dimensions").begin_array(true);
    for (uint16_t d : f.dims) j.num(d);
    j.end_array();
  }
  if (f.picnum) j.key("picture").str(f.picture);
  j.end_object();
  return layout_comment(out);
}

std::string hidden_layout(const FieldInfo &f) {
  std::string c = field_layout(f);
  c.insert(3 + std::strlen(kLayoutTag), kHiddenTag);
  return c + "\n  ";
}

// Keeps the parts in key order, which decides how key values sort. Both flags are written even
// when false, so that on reading they override what the SQL words say.
std::string key_layout(const std::string &full_name, const std::vector<std::string> &fields, bool unique,
                       bool nocase) {
  std::string out;
  Json j(out, false);
  j.begin_object(true).key("full_name").str(full_name).key("fields").begin_array(true);
  for (const auto &f : fields) j.str(f);
  j.end_array().key("unique").boolean(unique).key("case_insensitive").boolean(nocase).end_object();
  return layout_comment(out);
}

Schema parse_schema(const std::string &text) {
  size_t p = 0;
  while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
  // Only a '{' as the first character after blanks means JSON. All else goes to the SQL reader,
  // even empty text, which is refused there for having no CREATE TABLE.
  if (p < text.size() && text[p] == '{') return from_json(text);
  return SqlReader(text).read();
}

// Builds each kind of section in a string of its own, because one pass over the fields produces
// descriptors, pictures and arrays together while the file wants them one kind after another. The
// fixed header is filled in last, when counts and lengths are known.
std::string build_header(const Schema &s, const Encoder &enc) {
  if (s.fields.size() > 2000) bad("more than 2000 fields");
  // The key count has a single byte in the header, so 256 keys would be stored as 0.
  if (s.keys.size() > 255) bad("more than 255 keys");
  std::string area(CLA_HDR_LEN, '\0');
  std::string fields, keys, pics, arrays;
  uint16_t numpics = 0, nummars = 0;
  // next is where a field without an offset goes; end is the furthest byte used so far. They
  // differ once a given offset steps back, as for the members of a GROUP, and the record length
  // needs the furthest one.
  unsigned long next = 0, end = 0;
  std::vector<uint32_t> widths;
  // Three ways for a key to name a field: the full name, the name without its prefix, and that in
  // lower case. emplace keeps the first entry, so when two fields share a name the earlier one is
  // found.
  std::map<std::string, size_t> by_name, by_full, by_lower;
  for (size_t i = 0; i < s.fields.size(); ++i) {
    const SchemaField &f = s.fields[i];
    const std::string label = "field " + std::to_string(i + 1) + " " + f.name;
    if (f.type < 1 || f.type > 8) bad(label + ": no such type");
    unsigned long count = 1;
    for (uint16_t d : f.dims) {
      if (d == 0) bad(label + ": a dimension of 0");
      // The cap of 2^20 lies above any length that is allowed, so an array that is too large still
      // fails the length tests below while the product stops growing.
      count = std::min(count * d, 1ul << 20);
    }
    const uint32_t fixed = type_width(f.type);
    // A fixed width of 4 with dimensions 2 and 3 gives 24. A type without a fixed width has 0
    // here, so leaving out its length gives 0 and is refused on the next line.
    unsigned long length = f.length ? f.length : fixed * count;
    if (length == 0) bad(label + ": no length");
    if (length > 65535) bad(label + ": longer than 65535 bytes");
    // The size of one element: the type's width if it has one, else an equal share. A STRING of 30
    // bytes with 3 elements has 10 for each.
    const unsigned long elm = f.dims.empty() ? length : fixed ? fixed : length / count;
    if (!f.dims.empty() && (elm == 0 || elm * count > length))
      bad(label + ": " + std::to_string(count) + " elements do not fit in " + std::to_string(length) + " bytes");
    const unsigned long off = f.offset >= 0 ? static_cast<unsigned long>(f.offset) : next;
    next = off + length;
    end = std::max(end, next);
    std::string d(27, '\0');
    d[0] = static_cast<char>(f.type);
    d.replace(1, 16, padded(enc, f.name, 16, label + ": the name"));
    put16(d, 17, off);
    put16(d, 19, length);
    // A DECIMAL given without digits gets the most its bytes can hold: 4 bytes give 7.
    d[21] = static_cast<char>(f.type == CLA_TYPE_DECIMAL && !f.digits ? 2 * length - 1 : f.digits);
    d[22] = static_cast<char>(f.decimals);
    if (!f.dims.empty()) {
      if (f.dims.size() > 255) bad(label + ": more than 255 dimensions");
      // Raised before it is stored, since numbers start at 1 and 0 means no array. Sections are
      // appended in the same order, so number n is the nth section.
      ++nummars;
      put16(d, 23, nummars);
      std::string a(6, '\0');
      put16(a, 0, f.dims.size());
      put16(a, 2, f.dims.size());
      put16(a, 4, elm);
      // The bytes that one step in each dimension covers. For dimensions 2 and 3 with elements of
      // 4 bytes it starts at 24, then gives 12 and 4. Dimensions of 0 were refused above, so the
      // division holds.
      unsigned long stride = elm * count;
      for (uint16_t dim : f.dims) {
        stride /= dim;
        std::string part(4, '\0');
        put16(part, 0, dim);
        put16(part, 2, std::min(stride, 65535ul));
        a += part;
      }
      arrays += a;
    }
    if (!f.picture.empty()) {
      std::string bytes;
      if (!enc.encode(f.picture.data(), f.picture.size(), bytes) || bytes.size() > 256)
        bad(label + ": the picture must be at most 256 characters of " + enc.name());
      ++numpics;
      put16(d, 25, numpics);
      // Two bytes of length and 256 of text, whatever the picture's size; the rest stays zero. The
      // fixed size lets a reader step from one picture to the next by 258.
      std::string p(258, '\0');
      put16(p, 0, bytes.size());
      p.replace(2, bytes.size(), bytes);
      pics += p;
    }
    fields += d;
    // What the field gives to a key: one value of a fixed type, even for an array, else the whole
    // length. check_header measures key parts by the same rule.
    widths.push_back(static_cast<uint32_t>(fixed ? fixed : length));
    const std::string plain = stripped(f.name);
    by_name.emplace(plain, i);
    by_full.emplace(f.name, i);
    by_lower.emplace(lower(plain), i);
  }
  for (size_t k = 0; k < s.keys.size(); ++k) {
    const SchemaKey &key = s.keys[k];
    const std::string label = "key " + std::to_string(k + 1) + " " + key.name;
    if (key.fields.empty()) bad(label + ": no fields");
    if (key.fields.size() > 255) bad(label + ": more than 255 parts");
    std::string sect(19, '\0');
    sect[0] = static_cast<char>(key.fields.size());
    sect.replace(1, 16, padded(enc, key.name, 16, label + ": the name"));
    // The stored flag means that duplicates are allowed, so it is the opposite of unique.
    sect[17] = static_cast<char>((key.unique ? 0 : KEY_DUPSW) | (key.nocase ? KEY_UPRSW : 0));
    unsigned long complen = 0;
    for (const auto &fname : key.fields) {
      auto it = by_full.find(fname);
      if (it == by_full.end()) it = by_name.find(fname);
      if (it == by_name.end()) it = by_lower.find(lower(fname));
      if (it == by_lower.end()) bad(label + ": no field named '" + fname + "'");
      const size_t i = it->second;
      std::string part(6, '\0');
      part[0] = static_cast<char>(s.fields[i].type);
      put16(part, 1, i + 1);
      // The width has one byte in the part. A STRING of 300 bytes counts as 255 here, which is
      // still above the 245 a key value may take, so the check after the loop refuses it instead
      // of storing a wrapped width.
      const uint32_t w = std::min<uint32_t>(widths[i], 255);
      part[5] = static_cast<char>(w);
      complen += w;
      sect += part;
    }
    if (complen + 4 > KEY_MAX_KEYLEN)
      bad(label + ": its value takes " + std::to_string(complen) + " bytes; a key value takes at most 245");
    sect[18] = static_cast<char>(complen);
    keys += sect;
  }
  // This order is fixed: readers find each kind of section only by stepping over the ones before
  // it, as check_header does.
  area += fields + keys + pics + arrays;
  if (area.size() > 65534) bad("the header takes " + std::to_string(area.size()) + " bytes; it has room for 65534");
  // A table with no fields still gets one byte after the prefix, because check_header refuses a
  // record without one. A given length may be larger than the fields need but not smaller.
  unsigned long reclen = s.record_length ? s.record_length : REC_PREFIX + std::max(end, 1ul);
  if (reclen < REC_PREFIX + end)
    bad("record length " + std::to_string(reclen) + " leaves no room for the fields, which end at byte " +
        std::to_string(REC_PREFIX + end));
  if (reclen > 65535) bad("the fields take " + std::to_string(reclen) + " bytes; a record holds at most 65535");
  put16(area, 0, CLA_FILESIG);
  put16(area, 2, (s.memo ? CLA_FILE_MEMO : 0u) | (s.reclaim ? CLA_FILE_RECLAIM : 0u));
  area[4] = static_cast<char>(s.keys.size());
  put16(area, 13, s.fields.size());
  put16(area, 15, numpics);
  put16(area, 17, nummars);
  put16(area, 19, reclen);
  // The area has its final size by now and the lines below only replace bytes in place, so the
  // stored length stays right.
  put32(area, 21, area.size());
  area.replace(37, 12, padded(enc, s.record_name, 12, "the record name"));
  area.replace(49, 12, padded(enc, s.memo_name, 12, "the memo name"));
  area.replace(61, 3, std::string(3, ' '));
  area.replace(64, 3, padded(enc, s.record_prefix, 3, "the record prefix"));
  put16(area, 67, s.memo_length);
  put16(area, 69, s.memo_width);
  /* The day and time of the creation, as the programs that change a table
  ** set them. */
  uint32_t xd = 0;
  int32_t xt = 0;
  // If the clock cannot be encoded, both values stay 0 and the table is made all the same. The day
  // goes to byte 79 and the time to byte 75.
  if (cla_now_encode(&xd, &xt) == ERR_NONE) {
    put32(area, 79, xd);
    put32(area, 75, static_cast<uint32_t>(xt));
  }
  // The finished bytes are read back by the same checks used on existing files. This catches what
  // is not tested above, such as two plain fields given overlapping offsets, or more DECIMAL
  // digits than the length holds.
  const std::vector<std::string> findings = check_header(area);
  if (!findings.empty()) {
    std::string all;
    for (const auto &f : findings) all += (all.empty() ? "" : "; ") + f;
    bad(all);
  }
  return area;
}

} // namespace cla
