/*
** json.h: JSON text. json_string escapes UTF-8 text; Json builds a
** document with two-space indentation (or one line) and keeps the commas;
** parse_json reads one document back (a schema, a line of an import).
*/
#ifndef CLA_JSON_H
#define CLA_JSON_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cla {

/* Appends s as a JSON string: quotes, backslashes and control characters
** escaped; valid UTF-8 copied; each maximal invalid start of a sequence
** (bytes of a file name, say) replaced by U+FFFD. */
void json_string(std::string &out, std::string_view s);

/* The length of the valid UTF-8 sequence that begins with the byte s[i]
** (0x80 or above), or 0 with `bad` set to the bytes of its maximal invalid
** start (at least 1), which stand for one U+FFFD: no overlong forms, no
** surrogates, nothing above U+10FFFF. */
size_t utf8_sequence(std::string_view s, size_t i, size_t &bad);

class Json {
public:
  explicit Json(std::string &out, bool pretty = true) : out_(out), pretty_(pretty) {}

  Json &begin_object(bool one_line = false) { return open('{', one_line); }
  Json &end_object() { return close('}'); }
  Json &begin_array(bool one_line = false) { return open('[', one_line); }
  Json &end_array() { return close(']'); }
  Json &key(std::string_view k);
  Json &str(std::string_view s);
  Json &num(int64_t v);
  Json &boolean(bool v);
  Json &null();
  Json &raw(std::string_view text); /* a number already in JSON form */

  /* key(k) then the value */
  template <class F> Json &field(std::string_view k, F &&emit) {
    key(k);
    emit(*this);
    return *this;
  }

private:
  struct Level {
    bool one_line;
    int count;
  };
  Json &open(char c, bool one_line);
  Json &close(char c);
  void before_value();
  void newline(size_t depth);

  std::string &out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> stack_;
};

struct JsonMember;

/* A parsed JSON value. A number keeps its text as written, so a decimal
** of any length reaches its field exactly. */
struct JsonNode {
  enum Type { Null, Bool, Number, String, Array, Object } type = Null;
  bool b = false;
  std::string text; /* String: the UTF-8 text; Number: the literal */
  std::vector<JsonNode> items;
  std::vector<JsonMember> members; /* in the order written */

  /* The member named k, or null. */
  const JsonNode *get(std::string_view k) const;
};

struct JsonMember {
  std::string name;
  JsonNode value;
};

/* Reads one JSON value filling all of `in` (blanks around it allowed).
** False, with why ("at byte 12: a ',' or '}' was expected"), on anything
** else: nesting deeper than 64, bad escapes, invalid UTF-8, a lone
** surrogate, a duplicate member name. */
bool parse_json(std::string_view in, JsonNode &out, std::string &why);

} // namespace cla

#endif /* CLA_JSON_H */
