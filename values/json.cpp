/*
** json.cpp: JSON text (see json.h).
*/
#include "json.h"

#include <cstdio>
#include <unordered_set>

namespace cla {

// Writes JSON text and reads it back. On the writing side, Json's methods call before_value first,
// which sets the comma and line break from the innermost open Level, so a key must be followed at
// once by its value; strings go through json_string. On the reading side, parse_json empties the
// node and runs JsonReader, a recursive descent with one position, pos_: a failing step stores its
// reason in why_ and returns false up the chain, and document adds the byte. Both sides rest on
// utf8_sequence: the writer replaces what it rejects, the reader refuses the text.
size_t utf8_sequence(std::string_view s, size_t i, size_t &bad) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  // Only the second byte needs a special range. E0 80 80 would be an overlong U+0000, ED A0 80 the
  // surrogate U+D800, F0 80 80 80 overlong again, and F4 90 80 80 would be U+110000, above the
  // last code point.
  unsigned char lo = 0x80, hi = 0xBF; /* allowed range of the second byte */
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    // A byte past the end reads as 0, which is no continuation byte, so a cut sequence fails like
    // a wrong one. For E2 82 41 the test fails at k = 2: bad is 2, and the 41 is left to be read
    // on its own.
    const unsigned char b = i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
      bad = k;
      return 0;
    }
  }
  return n;
}

void json_string(std::string &out, std::string_view s) {
  out += '"';
  size_t run = 0; /* start of the run of bytes copied as they are */
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t bad = 0, n = utf8_sequence(s, i, bad);
      if (n) {
        // The loop's ++i adds the last byte. run is not moved, so valid sequences stay in the
        // pending run and are copied together with the ASCII around them.
        i += n - 1;
        continue;
      }
      /* Not UTF-8 (a file name is only bytes): JSON text must be. */
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      // With bad = 2 at i = 5, i becomes 6 and run 7: both bytes are dropped for one replacement
      // character and the loop goes on at 7.
      i += bad - 1;
      run = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void Json::newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// A value right after a key gets neither comma nor line break, because key has already called this
// function and counted the member. At the top level there is no Level, and nothing is written
// either.
void Json::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level &l = stack_.back();
  // The count is raised after the test, so the first item gets no comma. One-line levels of a
  // pretty document use ", ", compact text and indented levels use "," alone.
  if (l.count++) out_ += l.one_line || !pretty_ ? (pretty_ ? ", " : ",") : ",";
  if (pretty_ && !l.one_line) newline(stack_.size());
}

Json &Json::open(char c, bool one_line) {
  before_value();
  out_ += c;
  // Taken from the parent before the new Level is pushed. A container inside a one-line one is
  // one-line too; otherwise a line break would appear in the middle of the parent's line.
  bool parent_one_line = !stack_.empty() && stack_.back().one_line;
  stack_.push_back({one_line || parent_one_line, 0});
  return *this;
}

// Needs an open level. The pop comes before the line break so the bracket is indented like its
// parent; an empty container has count 0 and closes as {} or [] with no break.
Json &Json::close(char c) {
  Level l = stack_.back();
  stack_.pop_back();
  if (pretty_ && !l.one_line && l.count) newline(stack_.size());
  out_ += c;
  if (stack_.empty() && pretty_) out_ += '\n';
  return *this;
}

Json &Json::key(std::string_view k) {
  before_value();
  json_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Json &Json::str(std::string_view s) {
  before_value();
  json_string(out_, s);
  return *this;
}

Json &Json::num(int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Json &Json::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Json &Json::null() {
  before_value();
  out_ += "null";
  return *this;
}

// Nothing is escaped or checked, so the caller must hand over text that is valid JSON by itself.
Json &Json::raw(std::string_view text) {
  before_value();
  out_ += text;
  return *this;
}

} // namespace cla

namespace cla {

// A plain search in written order. The pointer reaches into members, so it holds only until that
// vector is changed.
const JsonNode *JsonNode::get(std::string_view k) const {
  for (const auto &m : members)
    if (m.name == k) return &m.value;
  return nullptr;
}

namespace {

const size_t kFewMembers = 16;

class JsonReader {
public:
  explicit JsonReader(std::string_view in) : in_(in) {}

  bool document(JsonNode &out, std::string &why) {
    blanks();
    if (!value(out, 0)) {
      why = "at byte " + std::to_string(pos_ + 1) + ": " + why_;
      return false;
    }
    blanks();
    if (pos_ != in_.size()) {
      why = "at byte " + std::to_string(pos_ + 1) + ": text after the JSON value";
      return false;
    }
    return true;
  }

private:
  bool fail(const char *why) {
    why_ = why;
    return false;
  }
  void blanks() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }
  bool word(std::string_view w) {
    // Only the prefix is compared: "nullx" passes here and is refused by whatever expects a comma,
    // a bracket or the end next.
    if (in_.substr(pos_, w.size()) != w) return fail("not a JSON value");
    pos_ += w.size();
    return true;
  }
  bool value(JsonNode &out, int depth) {
    // The outermost value has depth 0, so depth 64 is read and 65 refused. This bounds the
    // recursion, and with it the stack a deeply nested text can use.
    if (depth > 64) return fail("nested deeper than 64 levels");
    if (pos_ >= in_.size()) return fail("the text ends where a value was expected");
    const char c = in_[pos_];
    switch (c) {
    case 'n': out.type = JsonNode::Null; return word("null");
    case 't': out.type = JsonNode::Bool, out.b = true; return word("true");
    case 'f': out.type = JsonNode::Bool, out.b = false; return word("false");
    case '"': out.type = JsonNode::String; return string(out.text);
    case '[': {
      out.type = JsonNode::Array;
      ++pos_;
      blanks();
      if (pos_ < in_.size() && in_[pos_] == ']') return ++pos_, true;
      for (;;) {
        // The element is added first and parsed in place. After a comma another value is required,
        // so "[1,]" fails at the bracket.
        out.items.emplace_back();
        blanks();
        if (!value(out.items.back(), depth + 1)) return false;
        blanks();
        if (pos_ < in_.size() && in_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < in_.size() && in_[pos_] == ']') return ++pos_, true;
        return fail("a ',' or ']' was expected");
      }
    }
    case '{': {
      out.type = JsonNode::Object;
      ++pos_;
      blanks();
      if (pos_ < in_.size() && in_[pos_] == '}') return ++pos_, true;
      /* Names seen, looked up in a set once the object is past a few
      ** members: a hostile line of a million members must not cost a
      ** million squared comparisons. */
      std::unordered_set<std::string> seen;
      for (;;) {
        blanks();
        std::string k;
        if (pos_ >= in_.size() || in_[pos_] != '"') return fail("a member name was expected");
        if (!string(k)) return false;
        if (out.members.size() < kFewMembers) {
          if (out.get(k)) return fail("a member name appears twice");
        } else {
          // Runs once, at the 17th member: the 16 names checked by get so far go into the set, and
          // from then on insert both tests and records each name.
          if (seen.empty())
            for (const auto &m : out.members) seen.insert(m.name);
          if (!seen.insert(k).second) return fail("a member name appears twice");
        }
        blanks();
        if (pos_ >= in_.size() || in_[pos_] != ':') return fail("a ':' was expected");
        ++pos_;
        blanks();
        out.members.push_back(JsonMember{std::move(k), JsonNode{}});
        if (!value(out.members.back().value, depth + 1)) return false;
        blanks();
        if (pos_ < in_.size() && in_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < in_.size() && in_[pos_] == '}') return ++pos_, true;
        return fail("a ',' or '}' was expected");
      }
    }
    default: return number(out);
    }
  }
  bool number(JsonNode &out) {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t s = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      return pos_ > s;
    };
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    // A leading 0 ends the whole part. For "012" the number is "0", and the 1 after it is refused
    // by the caller, as JSON asks.
    if (pos_ < in_.size() && in_[pos_] == '0')
      ++pos_;
    else if (!digits())
      return fail("not a JSON value");
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digits()) return fail("a digit was expected after the point");
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits()) return fail("a digit was expected in the exponent");
    }
    out.type = JsonNode::Number;
    out.text.assign(in_.data() + start, pos_ - start);
    return true;
  }
  bool hex4(unsigned &u) {
    if (pos_ + 4 > in_.size()) return fail("a \\u escape needs four hexadecimal digits");
    u = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = in_[pos_++];
      u <<= 4;
      if (h >= '0' && h <= '9') u |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') u |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') u |= static_cast<unsigned>(h - 'A' + 10);
      else return fail("a \\u escape needs four hexadecimal digits");
    }
    return true;
  }
  // Packs 6 bits into each byte after the first: U+20AC becomes E2 82 AC.
  static void put_utf8(std::string &out, unsigned u) {
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  bool string(std::string &out) {
    ++pos_; /* the opening quote */
    for (;;) {
      /* A run of plain ASCII is copied whole. */
      size_t run = pos_;
      while (run < in_.size()) {
        const unsigned char p = static_cast<unsigned char>(in_[run]);
        if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
        ++run;
      }
      out.append(in_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= in_.size()) return fail("a string is not closed");
      const unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') return ++pos_, true;
      if (c < 0x20) return fail("a control character inside a string");
      if (c >= 0x80) {
        size_t bad = 0;
        const size_t n = utf8_sequence(in_, pos_, bad);
        if (n == 0) return fail("a string is not valid UTF-8");
        out.append(in_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= in_.size()) return fail("a string is not closed");
      const char e = in_[pos_++];
      switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned u = 0;
        if (!hex4(u)) return false;
        if (u >= 0xDC00 && u <= 0xDFFF) return fail("a lone low surrogate");
        if (u >= 0xD800 && u <= 0xDBFF) {
          unsigned lo = 0;
          if (in_.substr(pos_, 2) != "\\u") return fail("a high surrogate without its low one");
          pos_ += 2;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("a high surrogate without its low one");
          // Each half gives 10 bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          // The range tests above keep both differences below 0x400.
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        }
        put_utf8(out, u);
        break;
      }
      default: return fail("an unknown escape in a string");
      }
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  const char *why_ = "";
};

} // namespace

bool parse_json(std::string_view in, JsonNode &out, std::string &why) {
  /* Emptied in place: a reader of many lines keeps the room of the last. */
  out.type = JsonNode::Null;
  out.b = false;
  out.text.clear();
  out.items.clear();
  out.members.clear();
  return JsonReader(in).document(out, why);
}

} // namespace cla
