/*
** json.cpp: JSON text (see json.h).
*/
#include "json.h"

#include <cstdio>

namespace cla {

size_t utf8_sequence(std::string_view s, size_t i, size_t &bad) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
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
        i += n - 1;
        continue;
      }
      /* Not UTF-8 (a file name is only bytes): JSON text must be. */
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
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

void Json::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level &l = stack_.back();
  if (l.count++) out_ += l.one_line || !pretty_ ? (pretty_ ? ", " : ",") : ",";
  if (pretty_ && !l.one_line) newline(stack_.size());
}

Json &Json::open(char c, bool one_line) {
  before_value();
  out_ += c;
  bool parent_one_line = !stack_.empty() && stack_.back().one_line;
  stack_.push_back({one_line || parent_one_line, 0});
  return *this;
}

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

Json &Json::raw(std::string_view text) {
  before_value();
  out_ += text;
  return *this;
}

} // namespace cla
